#include <WCrashHandler/WCrashHandler.h>

#include <cstdio>

int main(int argc, char** argv) {
    std::string text = "  installed  \r\n";
    MyExceptUtils::trim(text);
    curl_slist* none = nullptr;  // the upload manager's header declares its list type
    std::printf("%s %s %d\n", text.c_str(), MyExceptUtils::getFileMD5(argc > 1 ? argv[1] : argv[0]).c_str(),
                none == nullptr);
    return text == "installed" ? 0 : 1;
}

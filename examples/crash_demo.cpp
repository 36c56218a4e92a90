// A small host with the crash guard, as a game would start it: `crash_demo crash` installs the
// guard, sets its report parameters and writes through a null pointer; the next start,
// `crash_demo`, packs what the crash left (startMarrowfinch) and prints the archive's path.
#if defined(_WIN32)
// Before windows.h, which the controller's header brings, as curl's header wants it.
#  include <winsock2.h>
#  include <windows.h>
#endif
#include <WCrashHandler/MyCrashGuard.h>
#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int* volatile g_target = nullptr;

}  // namespace

int main(int argc, char** argv) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    if (argc > 1 && std::strcmp(argv[1], "crash") == 0) {
        handler->setParam("guid", "road-demo");
        handler->setParam("version", argc > 2 ? argv[2] : "1.0");
        if (!MyCrashGuard::install()) {
            std::fprintf(stderr, "the crash guard could not be installed\n");
            return 1;
        }
        *g_target = 42;
        return 1;
    }
    handler->startMarrowfinch();
    StringMap index;
    MyExceptUtils::getStringPair(MyExceptUtils::getStringFromFile("CrashDump/mymainupload.idx"), "\n", "=", index);
    const std::string archive = "CrashDump/mymaindump" + index["fileidx"] + ".zip";
    if (index.count("fileidx") == 0 || !MyExceptUtils::isFileExist(archive)) {
        std::fprintf(stderr, "no pending report was packed\n");
        return 1;
    }
    std::printf("%s\n", archive.c_str());
    return 0;
}

// A minimal host: captures one script error into CrashDump under the working directory, as
// a game's scripting layer would. Exit status 0 when the capture reports success.
//
//   wcrash_script_host [TEXT]
#include <WCrashHandler/MyCrashHandler.h>

#include <string>

int main(int argc, char** argv) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->setParam("app", "script_host");
    std::string text = argc > 1 ? argv[1] : "script.lua:7: attempt to call a nil value (global 'update')";
    text += std::string("\0trailing bytes after a zero\r\n", 30);
    return handler->dumpScriptError(text.data(), static_cast<int>(text.size())) ? 0 : 1;
}

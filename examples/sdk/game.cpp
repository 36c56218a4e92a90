// A game's start-up with the crash guard, through the C interface (any compiler, Visual C++ or
// mingw-w64). Run it three ways:
//   game capture          a script error report, as an engine's Lua error handler makes one
//   game crash            installs the guard and writes through a null pointer
//   game send URL         the next start: installs the guard and sends what is waiting to URL
#include <WCrashHandler/wcrash.h>

#include <cstdio>
#include <cstring>

namespace {

int* volatile g_nowhere = nullptr;

// Named so that a symbolized crash report shows where the game went wrong.
void updateInventory(int slot) {
    *g_nowhere = slot;
}

int start() {
    wcrash_set_param("version", "1.0");
    const int installed = wcrash_guard_install();
    if (installed < 0) {
        std::printf("the crash guard could not be installed: %d\n", installed);
        return 1;
    }
    std::printf("crash guard installed%s\n",
                installed == WCRASH_GUARD_WATCHER_THREAD ? " (no wcrash_watcher.exe: watching from a thread)" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* command = argc > 1 ? argv[1] : "";
    if (std::strcmp(command, "capture") == 0) {
        char archive[WCRASH_PATH_MAX];
        const char text[] = "scripts/ui/inventory.lua:12: attempt to index a nil value";
        const int result = wcrash_capture_script_error(text, sizeof text - 1, "LUA_ERROR", archive, sizeof archive);
        std::printf("capture: %s\n", result >= 0 ? archive : "failed");
        return result >= 0 ? 0 : 1;
    }
    if (std::strcmp(command, "crash") == 0) {
        if (start() != 0) return 1;
        std::fflush(stdout);
        updateInventory(7);
        return 2;
    }
    if (std::strcmp(command, "send") == 0 && argc > 2) {
        if (start() != 0) return 1;
        int sent = 0, left = 0;
        const int result = wcrash_send_all(argv[2], nullptr, 0, 20000, &sent, &left);
        std::printf("send: result %d, sent %d, left %d\n", result, sent, left);
        return result == WCRASH_OK ? 0 : 1;
    }
    std::printf("usage: %s capture | crash | send URL\n", argc > 0 ? argv[0] : "game");
    return 2;
}

/* The smallest C host: the library's version and a script error report.
 *   game_c [URL]      with a URL, the report is sent there too */
#include <WCrashHandler/wcrash.h>

#include <stdio.h>

int main(int argc, char** argv) {
    char archive[WCRASH_PATH_MAX];
    static const char text[] = "boot.lua:3: bad argument #1 to 'load'";
    int result;
    printf("WCrashHandler %s\n", wcrash_version());
    result = wcrash_capture_script_error(text, sizeof text - 1, "LUA_ERROR", archive, sizeof archive);
    if (result < 0) {
        printf("capture failed: %d\n", result);
        return 1;
    }
    printf("capture: %s\n", archive);
    if (argc > 1) {
        int status = 0;
        result = wcrash_send(argv[1], archive, NULL, 0, &status);
        printf("send: result %d, HTTP %d\n", result, status);
        return result == WCRASH_OK ? 0 : 1;
    }
    return 0;
}

/* A game as Visual C++ builds it for x86: clang-cl /O2 /Oy /Zi (no frame pointers), linked by
 * lld-link /debug, no C runtime. It installs the crash guard and crashes five calls deep,
 * level5 writing through a null pointer; level4 has a large frame, level3 saves registers.
 *
 *   frames_host crash       installs the guard, crashes
 *   frames_host send URL    sends the report the crash left to URL; exits 0 when it went */
#include <WCrashHandler/wcrash.h>

__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* Volatile, so that the optimizer neither knows the pointer is null nor folds the levels. */
volatile int sink;
volatile int* volatile target;

__declspec(noinline) int level5(int n) {
    int v = n * 3 + sink;
    *target = v;
    return v + sink;
}

__declspec(noinline) int level4(int n) {
    volatile char big[3000];
    int i;
    for (i = 0; i < 3000; i += 97) big[i] = (char)(n + i);
    return level5(n + big[n & 1023]) + big[7];
}

__declspec(noinline) int level3(int a, int b) {
    int x = a * b + sink, y = a + b + sink, z = a - b + sink;
    int r = level4(x ^ y);
    return r + x * y + z * sink;
}

__declspec(noinline) int level2(int n) { return level3(n, n + 1) + 1; }

__declspec(noinline) int level1(int n) { return level2(n * 2) * 5; }

/* The command line's words after the program's: up to two. */
static int words(char* line, char** first, char** second) {
    int count = 0, quoted = 0;
    char* p = line;
    *first = *second = 0;
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {}
        if (*p) ++p;
    }
    while (*p) {
        while (*p == ' ') *p++ = 0;
        if (!*p) break;
        if (count == 0) *first = p;
        else if (count == 1) *second = p;
        ++count;
        while (*p && (quoted || *p != ' ')) ++p;
    }
    return count;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

void host_main(void) {
    char* command = 0;
    char* url = 0;
    int status = 0;
    words(GetCommandLineA(), &command, &url);
    if (command && same(command, "crash")) {
        if (wcrash_guard_install() < 0) ExitProcess(70);
        ExitProcess((unsigned)level1(sink + 7));
    }
    if (command && same(command, "send") && url) {
        wcrash_set_consent(1);
        if (wcrash_guard_install() < 0) ExitProcess(70);
        ExitProcess(wcrash_send_pending(url, 0, 0, &status) == WCRASH_OK ? 0 : 71);
    }
    ExitProcess(64);
}

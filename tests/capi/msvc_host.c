/* A host built for the Visual C++ ABI (clang --target=i686-pc-windows-msvc, lld-link) with no
 * C runtime at all: it links WCrashHandler.lib and a kernel32 import library, and writes its
 * output with WriteFile. It calls a few C functions across the boundary and exits with the
 * number of failed checks.
 *
 *   msvc_host VERSION   (run in a scratch folder; the version is the third argument word) */
#include <WCrashHandler/wcrash.h>

typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) HANDLE __stdcall CreateFileA(const char* path, unsigned long access, unsigned long share,
                                                   void* security, unsigned long disposition, unsigned long flags,
                                                   HANDLE templateFile);
__declspec(dllimport) int __stdcall CloseHandle(HANDLE handle);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)
#define GENERIC_WRITE 0x40000000UL
#define CREATE_ALWAYS 2UL
#define FILE_ATTRIBUTE_NORMAL 0x80UL

static unsigned int failures;

static unsigned long length(const char* text) {
    unsigned long n = 0;
    while (text[n]) ++n;
    return n;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static void say(const char* text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length(text), &written, 0);
}

static void check(int ok, const char* what) {
    say(ok ? "ok   " : "FAIL ");
    say(what);
    say("\n");
    if (!ok) ++failures;
}

/* The last word of the command line: the expected version. */
static const char* last_word(char* line) {
    char* word = line;
    char* p;
    for (p = line; *p; ++p) {
        if (*p == ' ') word = p + 1;
    }
    return word;
}

void host_main(void) {
    char buffer[64];
    char hex[33];
    unsigned long written = 0;
    HANDLE file;
    const char* version = wcrash_version();

    say("version ");
    say(version);
    say("\n");
    check(same(version, last_word(GetCommandLineA())), "wcrash_version is the project's version");
    check(wcrash_set_param("host", "msvc-abi") == WCRASH_OK, "wcrash_set_param");
    check(wcrash_get_param("host", buffer, sizeof buffer) == 8 && same(buffer, "msvc-abi"), "wcrash_get_param");
    check(wcrash_get_param("host", buffer, 4) == 8 && same(buffer, "msv"), "wcrash_get_param, short buffer");
    check(wcrash_get_param(0, buffer, sizeof buffer) == WCRASH_E_ARGUMENT, "wcrash_get_param, null key");
    check(wcrash_capture_script_error("boom", 4, "LUA_ERROR", buffer, sizeof buffer) == 23 &&
              same(buffer, "CrashDump/myscript0.zip"),
          "wcrash_capture_script_error");
    check(wcrash_md5_file(buffer, hex) == WCRASH_OK && length(hex) == 32, "wcrash_md5_file of the archive");

    file = CreateFileA("abc.txt", GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
    WriteFile(file, "abc", 3, &written, 0);
    CloseHandle(file);
    check(wcrash_md5_file("abc.txt", hex) == WCRASH_OK && same(hex, "900150983cd24fb0d6963f7d28e17f72"),
          "wcrash_md5_file of abc.txt");
    check(wcrash_md5_file("missing.txt", hex) == WCRASH_E_IO, "wcrash_md5_file, missing file");
    ExitProcess(failures);
}

// The game of the Visual C++-ABI test: C++ built by clang-cl for i686-pc-windows-msvc and linked
// by lld-link with /safeseh against WCrashHandler.lib, with no C runtime. Commands as the SDK's
// example game: capture | crash | send URL. It writes its lines with WriteFile and exits with 0
// on success.
#include <WCrashHandler/wcrash.h>

extern "C" {
typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

// The compiler's own copies and fills call these; without a C runtime the game has them here
// (byte by byte through volatile, so that they are not turned into calls to themselves).
void* memcpy(void* to, const void* from, unsigned int size) {
    volatile unsigned char* out = static_cast<unsigned char*>(to);
    const unsigned char* in = static_cast<const unsigned char*>(from);
    while (size--) *out++ = *in++;
    return to;
}
void* memset(void* to, int value, unsigned int size) {
    volatile unsigned char* out = static_cast<unsigned char*>(to);
    while (size--) *out++ = static_cast<unsigned char>(value);
    return to;
}
}

namespace {

// The output, a line at a time.
class Line {
public:
    Line& operator<<(const char* text) {
        while (*text && used_ + 1 < sizeof text_) text_[used_++] = *text++;
        return *this;
    }
    Line& operator<<(int number) {
        char digits[12];
        unsigned n = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
        int count = 0;
        do digits[count++] = static_cast<char>('0' + n % 10); while ((n /= 10) != 0);
        if (number < 0) *this << "-";
        while (count > 0) {
            const char one[2] = {digits[--count], 0};
            *this << one;
        }
        return *this;
    }
    ~Line() {
        text_[used_++] = '\n';
        unsigned long written = 0;
        WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text_, used_, &written, nullptr);
    }

private:
    char text_[512];
    unsigned long used_ = 0;
};

bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The command line's words after the program's name (no quoting: the test's arguments have none).
struct Words {
    char* word[4] = {};
    int count = 0;
};

Words words(char* line) {
    Words out;
    bool first = true;
    while (*line) {
        while (*line == ' ') *line++ = 0;
        if (!*line) break;
        if (!first && out.count < 4) out.word[out.count++] = line;
        first = false;
        while (*line && *line != ' ') ++line;
    }
    return out;
}

int* volatile g_nowhere = nullptr;

// The frame the symbolized report must name.
__declspec(noinline) void msvcUpdateInventory(int slot) {
    *g_nowhere = slot;
}

int start() {
    wcrash_set_param("version", "1.0");
    const int installed = wcrash_guard_install();
    Line() << "guard install " << installed;
    return installed;
}

char g_archive[WCRASH_PATH_MAX];

unsigned run() {
    const Words args = words(GetCommandLineA());
    const char* command = args.count > 0 ? args.word[0] : "";
    Line() << "msvc game, WCrashHandler " << wcrash_version();
    if (same(command, "capture")) {
        static const char text[] = "scripts/ui/inventory.lua:12: attempt to index a nil value";
        const int result = wcrash_capture_script_error(text, sizeof text - 1, "LUA_ERROR", g_archive, sizeof g_archive);
        Line() << "capture " << result << " " << (result >= 0 ? g_archive : "");
        return result >= 0 ? 0 : 1;
    }
    if (same(command, "crash")) {
        if (start() < 0) return 1;
        msvcUpdateInventory(7);
        return 2;
    }
    if (same(command, "send") && args.count > 1) {
        if (start() < 0) return 1;
        int sent = 0, left = 0;
        const int result = wcrash_send_all(args.word[1], nullptr, 0, 20000, &sent, &left);
        Line() << "send " << result << " sent " << sent << " left " << left;
        return result == WCRASH_OK ? 0 : 1;
    }
    Line() << "usage: msvc_game capture | crash | send URL";
    return 2;
}

}  // namespace

extern "C" void game_main() {
    ExitProcess(run());
}

// A host for the test of paths in any language (platform/check_wide_paths.py). It reads its
// arguments as UTF-8 (on Windows from the wide command line, so no code page can spoil them)
// and prints what each call answered as key=value lines.
//
//   wcrash_wide_path_host acp                 the process's ANSI code page (0 off Windows)
//   wcrash_wide_path_host capture             a script error through the C interface
//   wcrash_wide_path_host crash               install the guard, tell whether the watcher runs, crash
//   wcrash_wide_path_host send URL            pack and send the pending report
//   wcrash_wide_path_host c NAME              wcrash_md5_file and wcrash_zip of NAME.txt (UTF-8)
//   wcrash_wide_path_host cxx NAME            the C++ classes with NAME in the code page's text
#if defined(_WIN32)
#  include <winsock2.h>
#  include <windows.h>
#  include <tlhelp32.h>
#  include <shellapi.h>
#endif
#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/wcrash.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> utf8Arguments(int argc, char** argv) {
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide && i < count; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(length > 0 ? length : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[0], length, nullptr, nullptr);
        text.resize(text.size() - 1);
        arguments.push_back(text);
    }
    LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

// The name in the code page's text; false when the code page has no spelling for it.
bool hostText(const std::string& utf8, std::string& text) {
#if defined(_WIN32)
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], wideLength);
    BOOL lost = FALSE;
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lost);
    if (length <= 0 || lost) return false;
    text.assign(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, &text[0], length, nullptr, &lost);
    text.resize(text.size() - 1);
    return !lost;
#else
    text = utf8;
    return true;
#endif
}

// 1 when a wcrash_watcher.exe started by this process runs, 0 when none does, -1 off Windows.
int watcherRunning() {
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    int found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(entry.szExeFile, L"wcrash_watcher.exe") == 0) {
            found = 1;
        }
    }
    CloseHandle(snapshot);
    return found;
#else
    return -1;
#endif
}

int* volatile g_null = nullptr;

int capture() {
    wcrash_set_param("app", "wide_path_host");
    char archive[1024];
    const char text[] = "game.lua:3: attempt to index a nil value";
    const int result = wcrash_capture_script_error(text, sizeof text - 1, nullptr, archive, sizeof archive);
    // Like snprintf: the archive path's length on success.
    std::printf("capture=%d\narchive=%s\n", result < 0 ? result : 0, result >= 0 ? archive : "");
    return result >= 0 ? 0 : 1;
}

int crash() {
    wcrash_set_param("app", "wide_path_host");
    const int installed = wcrash_guard_install();
    std::printf("installed=%d\nwatcher=%d\n", installed, watcherRunning());
    std::fflush(stdout);
    if (installed < 0) return 70;
    *g_null = 1;
    return 71;
}

int send(const std::string& url) {
    int status = 0;
    const int result = wcrash_send_pending(url.c_str(), nullptr, 0, &status);
    std::printf("send=%d\nstatus=%d\n", result, status);
    return result == WCRASH_OK ? 0 : 1;
}

int throughC(const std::string& name) {
    char hex[33] = "";
    const int md5 = wcrash_md5_file((name + ".txt").c_str(), hex);
    std::printf("md5=%d %s\n", md5, md5 == WCRASH_OK ? hex : "");
    const std::string file = name + ".txt";
    const char* files[] = {file.c_str()};
    std::printf("zip=%d\n", wcrash_zip((name + "-c.zip").c_str(), files, 1));
    // Not UTF-8 (a Latin-1 byte alone): no file can be named by it, and the call says so.
    std::printf("not_utf8=%d\n", wcrash_md5_file((name + "\xE4.txt").c_str(), hex));
    return 0;
}

int throughClasses(const std::string& utf8Name) {
    std::string name;
    if (!hostText(utf8Name, name)) {
        std::printf("representable=0\n");
        return 0;
    }
    std::printf("representable=1\n");
    const std::string file = name + ".txt";
    std::printf("exists=%d\n", MyExceptUtils::isFileExist(file) ? 1 : 0);
    std::printf("md5=%s\n", MyExceptUtils::getFileMD5(file).c_str());
    unsigned char* data = nullptr;
    int size = 0;
    const bool read = MyExceptUtils::getDataFromFile(file, data, size, false);
    std::free(data);
    std::printf("data=%d %d\n", read ? 1 : 0, size);
    std::printf("text=%d\n", static_cast<int>(MyExceptUtils::getStringFromFile(file).size()));
    std::printf("zipTo=%d\n", MyExceptUtils::zipTo(name + "-cxx.zip", StringList(1, file), ".") ? 1 : 0);
    MyExceptUtils::makeDirectory(name + "-tree/sub/leaf", false);
    std::printf("made=%d\n", MyExceptUtils::isFileExist(name + "-tree/sub/leaf") ? 1 : 0);
    MyCrashHandler::getInstance()->setParam("app", "wide_path_host");
    MyCrashHandler::getInstance()->dumpUploadInfo(name + "-tree/sub/params.log");
    MyCrashHandler::getInstance()->dumpDeviceInfo(name + "-tree/sub/device.di");
    std::printf("parameters=%d\n", MyExceptUtils::isFileExist(name + "-tree/sub/params.log") ? 1 : 0);
    std::printf("device=%d\n", MyExceptUtils::isFileExist(name + "-tree/sub/device.di") ? 1 : 0);
    std::printf("deleted=%d\n", MyExceptUtils::deleteDirectory(name + "-tree") ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = utf8Arguments(argc, argv);
    const std::string command = args.size() > 1 ? args[1] : "";
    if (command == "acp") {
#if defined(_WIN32)
        std::printf("acp=%u\n", GetACP());
#else
        std::printf("acp=0\n");
#endif
        return 0;
    }
    if (command == "capture") return capture();
    if (command == "crash") return crash();
    if (command == "send" && args.size() > 2) return send(args[2]);
    if (command == "c" && args.size() > 2) return throughC(args[2]);
    if (command == "cxx" && args.size() > 2) return throughClasses(args[2]);
    std::fprintf(stderr, "usage: wcrash_wide_path_host acp | capture | crash | send URL | c NAME | cxx NAME\n");
    return 2;
}

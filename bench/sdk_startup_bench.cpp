// What WCrashHandler.dll costs a game at start-up (Windows, under Wine here): loading the DLL
// beside the program, then installing the crash guard, in time and in memory (working set and committed
// bytes over the process's own before the load). The peer, in a process of its own, loads
// only the system DLLs that WCrashHandler.dll imports, which a game may have loaded anyway.
//
//   wcrash_sdk_startup_bench library | peer      one process, one line of figures
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

struct Memory {
    double workingSetKib;
    double committedKib;  // PagefileUsage: Wine leaves PrivateUsage at 0
};

Memory memoryNow() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return {static_cast<double>(counters.WorkingSetSize) / 1024.0, static_cast<double>(counters.PagefileUsage) / 1024.0};
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool peer = argc > 1 && std::strcmp(argv[1], "peer") == 0;
    const Memory before = memoryNow();
    const auto start = std::chrono::steady_clock::now();
    if (peer) {
        for (const wchar_t* name : {L"advapi32.dll", L"user32.dll", L"iphlpapi.dll", L"psapi.dll", L"bcrypt.dll",
                                    L"dbghelp.dll", L"winhttp.dll", L"ws2_32.dll", L"crypt32.dll"}) {
            if (!LoadLibraryW(name)) return 1;
        }
        const double loadMs = millisecondsSince(start);
        const Memory after = memoryNow();
        std::printf("peer load %.2f ms, working set +%.0f KiB, committed +%.0f KiB\n", loadMs,
                    after.workingSetKib - before.workingSetKib, after.committedKib - before.committedKib);
        return 0;
    }
    HMODULE library = LoadLibraryW(L"WCrashHandler.dll");
    if (!library) return 1;
    const double loadMs = millisecondsSince(start);
    const Memory loaded = memoryNow();
    using Install = int(__cdecl*)();
    const auto install = reinterpret_cast<Install>(reinterpret_cast<void*>(GetProcAddress(library, "wcrash_guard_install")));
    if (!install) return 1;
    const auto installStart = std::chrono::steady_clock::now();
    const int installed = install();
    const double installMs = millisecondsSince(installStart);
    const Memory after = memoryNow();
    std::printf("library load %.2f ms (working set +%.0f KiB, committed +%.0f KiB), guard install %.2f ms (result %d; "
                "working set +%.0f KiB, committed +%.0f KiB in all)\n",
                loadMs, loaded.workingSetKib - before.workingSetKib, loaded.committedKib - before.committedKib, installMs,
                installed, after.workingSetKib - before.workingSetKib, after.committedKib - before.committedKib);
    return 0;
}

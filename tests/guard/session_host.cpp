// A host that ends its session in the way it is told, for check_sessions.py. Every run sets
// version 9.0 and the player's guid (hashed, as the host asks for privacy) before the session
// starts.
//
//   session_host DIR clean            guard installed, then a normal return from main
//   session_host DIR uninstall        guard installed and uninstalled, then _exit
//   session_host DIR end              no guard: wcrash_session_start, wcrash_session_end
//   session_host DIR crash            guard installed, a write through a null pointer
//   session_host DIR abnormal         guard installed, a fast fail no handler sees (Windows)
//   session_host DIR hang             guard installed, a heartbeat, then none: killed from outside
//   session_host DIR wait             guard installed, then waits to be killed from outside
//   session_host DIR send URL TOKEN   wcrash_send_all only (no session of its own)
//   session_host DIR kill PID         ends that process with exit code 1 (Windows)
#include <WCrashHandler/wcrash.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

volatile int* volatile g_null = nullptr;

void pause(unsigned ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    ::usleep(ms * 1000);
#endif
}

unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

[[noreturn]] void endNow(int code) {
    std::fflush(stdout);
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
    std::_Exit(code);
}

#if defined(_WIN32)
// The host's own last word on a crash, as games have: it ends the process at once (Wine's
// default would start its debugger).
LONG WINAPI hostFilter(EXCEPTION_POINTERS*) {
    TerminateProcess(GetCurrentProcess(), 66);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

int install() {
    const int installed = wcrash_guard_install();
    std::printf("installed=%d pid=%lu\n", installed, processId());
    std::fflush(stdout);
    return installed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: session_host DIR MODE [ARGS]\n");
        return 2;
    }
    const std::string mode = argv[2];
    if (mode == "kill" && argc > 3) {
#if defined(_WIN32)
        const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::strtoul(argv[3], nullptr, 10));
        if (!process) return 3;
        const bool ended = TerminateProcess(process, 1) && WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
        CloseHandle(process);
        return ended ? 0 : 4;
#else
        return 2;
#endif
    }
    wcrash_set_trace(0);
    if (wcrash_set_report_dir(argv[1]) != WCRASH_OK) return 72;
    wcrash_set_param("version", "9.0");
    wcrash_set_param("guid", argc > 3 && mode != "send" ? argv[3] : "player-0");
    if (wcrash_set_hash_ids(1) != WCRASH_OK) return 73;
#if defined(_WIN32)
    SetUnhandledExceptionFilter(hostFilter);
#endif
    if (mode == "send" && argc > 4) {
        const wcrash_field fields[] = {{"token", argv[4]}};
        int sent = 0, left = 0;
        const int result = wcrash_send_all(argv[3], fields, 1, 0, &sent, &left);
        std::printf("send=%d sent=%d left=%d\n", result, sent, left);
        return result == WCRASH_OK ? 0 : 1;
    }
    if (mode == "end") {
        const int started = wcrash_session_start();
        const int again = wcrash_session_start();
        const int ended = wcrash_session_end();
        const int endedAgain = wcrash_session_end();
        std::printf("start=%d again=%d end=%d end_again=%d\n", started, again, ended, endedAgain);
        return started == WCRASH_OK && again == WCRASH_E_STATE && ended == WCRASH_OK && endedAgain == WCRASH_E_STATE
                   ? 0
                   : 1;
    }
    if (install() < 0) return 70;
    if (mode == "clean") return 0;
    if (mode == "uninstall") {
        wcrash_guard_uninstall();
        endNow(0);
    }
    if (mode == "crash") {
        *g_null = 1;
        return 71;
    }
#if defined(_WIN32)
    if (mode == "abnormal") {
        // __fastfail(FAST_FAIL_INVALID_ARG): only the watcher sees this death.
        asm volatile("int $0x29" : : "c"(5));
        return 71;
    }
#endif
    if (mode == "hang") {
        wcrash_set_hang_timeout(300);
        for (int beat = 0; beat < 5; ++beat) {
            wcrash_heartbeat();
            pause(20);
        }
        std::printf("hanging\n");
        std::fflush(stdout);
        for (;;) pause(1000);
    }
    if (mode == "wait") {
        std::printf("waiting\n");
        std::fflush(stdout);
        for (;;) pause(1000);
    }
    return 2;
}

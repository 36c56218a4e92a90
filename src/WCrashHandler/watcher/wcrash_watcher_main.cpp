// wcrash_watcher.exe: started by the crash guard at install, beside WCrashHandler.dll. It
// writes the host's reports from another process (those the host asks for, and its crash)
// and ends with it.
//
//   wcrash_watcher HOST_PID MAPPING CRASH_EVENT DONE_EVENT STOP_EVENT RECORD HOST
//   (inherited handles; RECORD 0: none; HOST: the host process, with query, read and synchronize)
#include "guard/crash_report.h"
#include "platform/crash_watch_win32.h"

#include <windows.h>

#include <cstdlib>

namespace {

HANDLE handleArgument(const char* text) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoul(text, nullptr, 10)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) return 2;
    const DWORD hostId = std::strtoul(argv[1], nullptr, 10);
    const HANDLE mapping = handleArgument(argv[2]);
    const HANDLE crash = handleArgument(argv[3]);
    const HANDLE done = handleArgument(argv[4]);
    const HANDLE stop = handleArgument(argv[5]);
    const HANDLE host = handleArgument(argv[7]);
    if (!host) return 3;
    auto* block = static_cast<wcrash::platform::WatchBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!block || block->hostProcessId != hostId) return 4;

    const HANDLE record = handleArgument(argv[6]);
    wcrash::platform::WatchSession session;
    if (record) {
        session.hostRecord = static_cast<wcrash::guard::HostRecord*>(MapViewOfFile(record, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    session.block = block;
    session.process = host;
    session.reportFiles = wcrash::guard::reportFileWriter();
    wcrash::platform::watchCrashes(session, crash, done, stop, host);
    return 0;
}

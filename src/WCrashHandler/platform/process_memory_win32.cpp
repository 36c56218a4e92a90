#include "platform/process_memory.h"

#include <windows.h>

#include <psapi.h>

namespace wcrash {
namespace platform {

namespace {

class Win32ProcessMemory final : public ProcessMemory {
public:
    PriorityBoost raisePriority() override {
        PriorityBoost boost;
        HANDLE process = GetCurrentProcess();
        HANDLE thread = GetCurrentThread();
        boost.previousClass = static_cast<int32_t>(GetPriorityClass(process));
        boost.previousThreadPriority = GetThreadPriority(thread);
        boost.classRaised = SetPriorityClass(process, REALTIME_PRIORITY_CLASS) != 0;
        boost.threadRaised = SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST) != 0;
        return boost;
    }

    void restorePriority(const PriorityBoost& boost) override {
        HANDLE process = GetCurrentProcess();
        HANDLE thread = GetCurrentThread();
        if (boost.classRaised) SetPriorityClass(process, static_cast<DWORD>(boost.previousClass));
        if (boost.threadRaised) SetThreadPriority(thread, boost.previousThreadPriority);
        // Pseudo-handles: closing them is harmless and keeps the pairing of every handle taken.
        CloseHandle(process);
        CloseHandle(thread);
    }

    bool physicalMemory(uint64_t& totalBytes, uint64_t& availableBytes) override {
        MEMORYSTATUSEX status;
        ZeroMemory(&status, sizeof status);
        status.dwLength = sizeof status;  // 64
        if (!GlobalMemoryStatusEx(&status)) {
            GetLastError();
            return false;
        }
        totalBytes = status.ullTotalPhys;
        availableBytes = status.ullAvailPhys;
        return true;
    }

    bool workingSetBytes(uint64_t& bytes) override {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
        if (!process) return false;
        PROCESS_MEMORY_COUNTERS counters;
        ZeroMemory(&counters, sizeof counters);
        const bool ok = GetProcessMemoryInfo(process, &counters, sizeof counters) != 0;
        CloseHandle(process);
        if (!ok) return false;
        bytes = counters.WorkingSetSize;
        return true;
    }
};

}  // namespace

ProcessMemory& systemProcessMemory() {
    static Win32ProcessMemory memory;
    return memory;
}

}  // namespace platform
}  // namespace wcrash

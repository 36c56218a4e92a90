#include "platform/process_memory.h"

#include "platform/file_system.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wcrash {
namespace platform {

namespace {

// Linux gives each thread its own nice value under its thread id; the process as a whole
// has no priority class, so only the thread is raised.
pid_t currentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// A decimal number after optional blanks; cursor moves past it.
bool parseUnsigned(const char*& cursor, uint64_t& value) {
    while (*cursor == ' ' || *cursor == '\t') ++cursor;
    if (*cursor < '0' || *cursor > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(cursor, &end, 10);
    if (errno != 0 || end == cursor) return false;
    cursor = end;
    value = parsed;
    return true;
}

// MemTotal and MemAvailable from one reading of /proc/meminfo: the kernel builds the whole
// text on every open, so reading it once per figure would cost twice.
bool readMeminfo(uint64_t& totalBytes, uint64_t& availableBytes) {
    StdioFile file = openStdioFile("/proc/meminfo", "r");
    if (!file) return false;
    struct Key {
        const char* name;
        uint64_t*   bytes;
        bool        found;
    } keys[] = {{"MemTotal", &totalBytes, false}, {"MemAvailable", &availableBytes, false}};
    char line[256];
    int left = 2;
    while (left > 0 && std::fgets(line, sizeof line, file.get())) {
        for (Key& key : keys) {
            const size_t keyLength = std::strlen(key.name);
            if (key.found || std::strncmp(line, key.name, keyLength) != 0 || line[keyLength] != ':') continue;
            const char* cursor = line + keyLength + 1;
            uint64_t kibibytes = 0;
            if (!parseUnsigned(cursor, kibibytes)) return false;
            *key.bytes = kibibytes * 1024;
            key.found = true;
            --left;
        }
    }
    return left == 0;
}

class PosixProcessMemory final : public ProcessMemory {
public:
    PriorityBoost raisePriority() override {
        PriorityBoost boost;
        const pid_t thread = currentThreadId();
        errno = 0;
        const int previous = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        if (previous == -1 && errno != 0) return boost;
        boost.previousThreadPriority = previous;
        // Best effort: without the privilege to go below the current nice value this fails and
        // the measurement runs at the normal priority.
        boost.threadRaised = ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), -20) == 0;
        return boost;
    }

    void restorePriority(const PriorityBoost& boost) override {
        if (boost.threadRaised) {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()), boost.previousThreadPriority);
        }
    }

    bool physicalMemory(uint64_t& totalBytes, uint64_t& availableBytes) override {
        uint64_t total = 0, available = 0;
        if (!readMeminfo(total, available)) return false;
        totalBytes = total;
        availableBytes = available;
        return true;
    }

    bool workingSetBytes(uint64_t& bytes) override {
        StdioFile file = openStdioFile("/proc/self/statm", "r");
        if (!file) return false;
        char line[256] = {};
        if (!std::fgets(line, sizeof line, file.get())) return false;
        const char* cursor = line;
        uint64_t sizePages = 0, residentPages = 0;
        if (!parseUnsigned(cursor, sizePages) || !parseUnsigned(cursor, residentPages)) return false;
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pageSize <= 0) return false;
        bytes = residentPages * static_cast<uint64_t>(pageSize);
        return true;
    }
};

}  // namespace

ProcessMemory& systemProcessMemory() {
    static PosixProcessMemory memory;
    return memory;
}

}  // namespace platform
}  // namespace wcrash

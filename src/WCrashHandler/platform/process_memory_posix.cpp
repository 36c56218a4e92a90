#include "platform/process_memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// A /proc file held open from one reading to the next: opening one costs about as much as the
// kernel's formatting of it (the path walk, and for /proc/self the process lookup), while a
// read from offset 0 has the kernel format the text afresh, so every reading is a new one.
// What the host may have done with descriptors is checked before each reading: a descriptor
// that is no longer this file (closed, or its number reused) is left alone and the file opened
// again; one inherited through fork names the parent's /proc/self, so the child closes its
// copy and opens its own.
class KeptProcFile {
public:
    explicit KeptProcFile(const char* path) : path_(path) {}
    ~KeptProcFile() {
        if (ours()) ::close(descriptor_);
    }
    KeptProcFile(const KeptProcFile&) = delete;
    KeptProcFile& operator=(const KeptProcFile&) = delete;

    // The file's text from its start, up to size - 1 bytes and zero-terminated; false when it
    // cannot be read.
    bool read(char* text, size_t size) {
        std::lock_guard<std::mutex> hold(lock_);
        if (descriptor_ >= 0 && !ours()) descriptor_ = -1;
        if (descriptor_ >= 0 && owner_ != ::getpid()) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
        if (descriptor_ < 0 && !open()) return false;
        const ssize_t got = ::pread(descriptor_, text, size - 1, 0);
        if (got < 0) return false;
        text[got] = '\0';
        return true;
    }

private:
    bool open() {
        const int descriptor = ::open(path_, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return false;
        struct stat info;
        if (::fstat(descriptor, &info) != 0) {
            ::close(descriptor);
            return false;
        }
        descriptor_ = descriptor;
        device_ = info.st_dev;
        inode_ = info.st_ino;
        owner_ = ::getpid();
        return true;
    }
    bool ours() const {
        struct stat info;
        return descriptor_ >= 0 && ::fstat(descriptor_, &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
    }

    const char* const path_;
    std::mutex        lock_;
    int               descriptor_ = -1;
    dev_t             device_ = 0;
    ino_t             inode_ = 0;
    pid_t             owner_ = 0;
};

// The value of a "Key:   123 kB" line of /proc/meminfo in bytes; false without the line.
bool meminfoBytes(const char* text, const char* key, uint64_t& bytes) {
    const size_t keyLength = std::strlen(key);
    for (const char* line = text; *line; ++line) {
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            const char* cursor = line + keyLength + 1;
            uint64_t kibibytes = 0;
            if (!parseUnsigned(cursor, kibibytes)) return false;
            bytes = kibibytes * 1024;
            return true;
        }
        line = std::strchr(line, '\n');
        if (!line) return false;
    }
    return false;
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
        // The whole file, a little over 1 KiB, in one reading: MemTotal and MemAvailable
        // come from the same moment.
        char text[4096];
        uint64_t total = 0, available = 0;
        if (!meminfo_.read(text, sizeof text) || !meminfoBytes(text, "MemTotal", total) ||
            !meminfoBytes(text, "MemAvailable", available)) {
            return false;
        }
        totalBytes = total;
        availableBytes = available;
        return true;
    }

    bool workingSetBytes(uint64_t& bytes) override {
        char line[256];
        if (!statm_.read(line, sizeof line)) return false;
        const char* cursor = line;
        uint64_t sizePages = 0, residentPages = 0;
        if (!parseUnsigned(cursor, sizePages) || !parseUnsigned(cursor, residentPages)) return false;
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pageSize <= 0) return false;
        bytes = residentPages * static_cast<uint64_t>(pageSize);
        return true;
    }

private:
    KeptProcFile meminfo_{"/proc/meminfo"};
    KeptProcFile statm_{"/proc/self/statm"};
};

}  // namespace

ProcessMemory& systemProcessMemory() {
    static PosixProcessMemory memory;
    return memory;
}

}  // namespace platform
}  // namespace wcrash

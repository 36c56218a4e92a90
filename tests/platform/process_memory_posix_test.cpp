// The system's memory figures on Linux, checked against /proc read independently, and kept
// right across what a host may do to the descriptors the readings keep open.
#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace platform = wcrash::platform;

namespace {

const uint64_t kMiB = uint64_t{1} << 20;

// "Key:  N kB" of /proc/meminfo in bytes, read with the standard library.
uint64_t meminfoBytes(const std::string& key) {
    std::ifstream file("/proc/meminfo");
    std::string name, unit;
    uint64_t kibibytes = 0;
    while (file >> name >> kibibytes) {
        std::getline(file, unit);
        if (name == key + ":") return kibibytes * 1024;
    }
    ADD_FAILURE() << "no " << key << " in /proc/meminfo";
    return 0;
}

uint64_t residentBytes() {
    std::ifstream file("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    file >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t distance(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

// The descriptor numbers of this process open on a path.
std::vector<int> descriptorsOn(const std::string& target) {
    std::vector<int> found;
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        char link[4096];
        const std::string name = "/proc/self/fd/" + std::to_string(descriptor);
        const ssize_t length = ::readlink(name.c_str(), link, sizeof link - 1);
        if (length > 0 && std::string(link, static_cast<size_t>(length)) == target) found.push_back(descriptor);
    }
    return found;
}

// 64 MiB touched page by page, so that they are resident until freed.
std::vector<char> touchedMemory() {
    return std::vector<char>(64 * kMiB, 1);
}

TEST(ProcessMemoryPosix, FiguresAreWhatProcSaysAtEachReading) {
    platform::ProcessMemory& memory = platform::systemProcessMemory();
    uint64_t total = 0, available = 0, resident = 0;
    ASSERT_TRUE(memory.physicalMemory(total, available));
    EXPECT_EQ(total, meminfoBytes("MemTotal"));
    EXPECT_LE(distance(available, meminfoBytes("MemAvailable")), 256 * kMiB);
    ASSERT_TRUE(memory.workingSetBytes(resident));
    EXPECT_LE(distance(resident, residentBytes()), 4 * kMiB);

    // A second reading is a new one, not the first one kept.
    const std::vector<char> held = touchedMemory();
    uint64_t grown = 0;
    ASSERT_TRUE(memory.workingSetBytes(grown));
    EXPECT_GE(grown, resident + 60 * kMiB);
    EXPECT_LE(distance(grown, residentBytes()), 4 * kMiB);
}

TEST(ProcessMemoryPosix, ADescriptorTheHostClosedAndReusedIsLeftToTheHost) {
    platform::ProcessMemory& memory = platform::systemProcessMemory();
    uint64_t total = 0, available = 0, resident = 0;
    ASSERT_TRUE(memory.physicalMemory(total, available));
    ASSERT_TRUE(memory.workingSetBytes(resident));
    const std::vector<int> kept = descriptorsOn("/proc/meminfo");
    ASSERT_EQ(kept.size(), 1u);

    // The host closes the kept descriptor and opens a file of its own under the same number.
    char pattern[] = "/tmp/wcrash-host-fileXXXXXX";
    const int host = ::mkstemp(pattern);
    ASSERT_GE(host, 0);
    ASSERT_EQ(::write(host, "host bytes", 10), 10);
    ASSERT_EQ(::lseek(host, 3, SEEK_SET), 3);
    ASSERT_EQ(::dup2(host, kept[0]), kept[0]);
    ::close(host);

    uint64_t againTotal = 0, againAvailable = 0;
    ASSERT_TRUE(memory.physicalMemory(againTotal, againAvailable));
    EXPECT_EQ(againTotal, total);
    // The host's file is still open under its number, untouched and at its own offset.
    EXPECT_EQ(::lseek(kept[0], 0, SEEK_CUR), 3);
    char bytes[16] = {};
    EXPECT_EQ(::pread(kept[0], bytes, sizeof bytes, 0), 10);
    EXPECT_STREQ(bytes, "host bytes");
    ::close(kept[0]);
    ::unlink(pattern);
    EXPECT_EQ(descriptorsOn("/proc/meminfo").size(), 1u);

    // A closed descriptor is opened again as well.
    for (int descriptor : descriptorsOn("/proc/meminfo")) ::close(descriptor);
    ASSERT_TRUE(memory.physicalMemory(againTotal, againAvailable));
    EXPECT_EQ(againTotal, total);
}

TEST(ProcessMemoryPosix, AForkedChildMeasuresItself) {
    platform::ProcessMemory& memory = platform::systemProcessMemory();
    uint64_t parent = 0;
    ASSERT_TRUE(memory.workingSetBytes(parent));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the child's own pages grow; the parent's figure would not. (A child starts with
        // fewer resident pages than its parent: fork copies no mappings of files.)
        const uint64_t before = residentBytes();
        const std::vector<char> held = touchedMemory();
        uint64_t own = 0;
        const bool read = memory.workingSetBytes(own);
        const bool right = read && own >= before + 60 * kMiB && distance(own, residentBytes()) <= 4 * kMiB;
        std::_Exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    uint64_t after = 0;
    ASSERT_TRUE(memory.workingSetBytes(after));
    EXPECT_LE(distance(after, residentBytes()), 4 * kMiB);
}

}  // namespace

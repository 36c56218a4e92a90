// Small crafted files that claim huge sizes and counts: every reader refuses them, or reads
// what is there, without allocating for what is merely claimed. Each read runs in a forked
// child that reports how far its resident memory grew.
#include "crash/call_frame_info.h"
#include "crash/debug_file.h"
#include "crash/file_sections.h"
#include "crash/minidump.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace wcrash::collector {
namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

struct ChildRun {
    bool exited = false;
    bool refused = false;  // the reader returned its error
    long growthMib = -1;   // peak resident memory gained during the read
};

// Runs `read` (true: refused) in a forked child.
ChildRun runInChild(const std::function<bool()>& read) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The peak starts again from here.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKib("VmRSS");
        bool refused = false;
        try {
            refused = read();
        } catch (...) {
            ::_exit(3);
        }
        const long growth = (statusKib("VmHWM") - before) / 1024;
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%d %ld", refused ? 1 : 0, growth);
        if (::write(fds[1], line, size_t(n)) != n) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildRun run;
    char line[64] = {};
    const ssize_t n = pid > 0 ? ::read(fds[0], line, sizeof line - 1) : -1;
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    run.exited = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    int refused = 0;
    if (n > 0 && std::sscanf(line, "%d %ld", &refused, &run.growthMib) == 2) run.refused = refused == 1;
    return run;
}

void put32(std::string& bytes, size_t at, uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char((value >> (8 * i)) & 0xff);
}
void put16(std::string& bytes, size_t at, uint32_t value) {
    if (bytes.size() < at + 2) bytes.resize(at + 2, '\0');
    bytes[at] = char(value & 0xff);
    bytes[at + 1] = char((value >> 8) & 0xff);
}
void put64(std::string& bytes, size_t at, uint64_t value) {
    put32(bytes, at, uint32_t(value));
    put32(bytes, at + 4, uint32_t(value >> 32));
}

constexpr uint32_t kPdbBlock = 4096;

// An MSF header whose block map (at block 1) names block 0 everywhere: a directory of any
// size can be built out of the same few blocks.
std::string pdbHeader(size_t fileSize) {
    std::string bytes("Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0", 32);
    bytes.resize(fileSize, '\0');
    put32(bytes, 32, kPdbBlock);
    put32(bytes, 36, 1);
    put32(bytes, 40, uint32_t(fileSize / kPdbBlock));
    put32(bytes, 52, 1);  // block map address
    return bytes;
}

// 4 MiB and a directory of 0xFFFFFFF0 bytes: the block map covers 1 Mi blocks of block 0.
std::string pdbWithHugeDirectory() {
    std::string bytes = pdbHeader(size_t{4} * 1024 * 1024 + 2 * kPdbBlock);
    put32(bytes, 44, 0xFFFFFFF0u);
    return bytes;
}

// A sane directory (at block 2) whose stream 1 claims 0xFFFFFF00 bytes out of block 0.
std::string pdbWithHugeStream() {
    std::string bytes = pdbHeader(size_t{4} * 1024 * 1024 + 3 * kPdbBlock);
    put32(bytes, 44, 4 + 2 * 4 + 4096);
    put32(bytes, kPdbBlock, 2);         // the directory lies in block 2
    const size_t directory = 2 * kPdbBlock;
    put32(bytes, directory, 2);         // two streams
    put32(bytes, directory + 4, 0);     // stream 0: empty
    put32(bytes, directory + 8, 0xFFFFFF00u);
    return bytes;
}

// A 64-bit ELF whose section headers claim a section of 2^62 bytes and another far outside.
std::string elfWithHugeSections() {
    std::string bytes("\x7f" "ELF\x02\x01\x01", 7);
    bytes.resize(4096, '\0');
    put16(bytes, 18, 62);    // x86-64
    put64(bytes, 0x28, 64);  // section headers at 64
    put16(bytes, 0x3a, 64);
    put16(bytes, 0x3c, 3);
    put16(bytes, 0x3e, 2);  // names in section 2
    const std::string names("\0.eh_frame\0.debug_info\0", 23);
    const size_t nameAt = 1024;
    bytes.replace(nameAt, names.size(), names);
    auto section = [&](size_t index, uint32_t name, uint32_t type, uint64_t flags, uint64_t offset, uint64_t size) {
        const size_t at = 64 + index * 64;
        put32(bytes, at, name);
        put32(bytes, at + 4, type);
        put64(bytes, at + 8, flags);
        put64(bytes, at + 24, offset);
        put64(bytes, at + 32, size);
    };
    section(0, 1, 1, 0x6, 512, uint64_t{1} << 62);  // .eh_frame, executable, claims 4 EiB
    section(1, 11, 7, 0, 2048, 0xFFFFFFFFFFFFull);  // a note section past the end
    section(2, 0, 3, 0, nameAt, names.size());
    return bytes;
}

// A minidump whose directory claims 2^32-1 streams, then one whose thread list claims
// 2^32-1 threads.
std::string minidumpWithHugeCounts(bool hugeDirectory) {
    std::string bytes("MDMP", 4);
    bytes.resize(8192, '\0');
    put32(bytes, 4, 0xa793);
    put32(bytes, 8, hugeDirectory ? 0xFFFFFFFFu : 1);
    put32(bytes, 12, 32);
    put32(bytes, 32, 3);      // thread list stream
    put32(bytes, 36, 4096);   // its size
    put32(bytes, 40, 64);     // its place
    put32(bytes, 64, 0xFFFFFFFFu);
    return bytes;
}

constexpr long kMemoryBoundMib = 64;

TEST(ParserBounds, CraftedFilesClaimingHugeSizesAreReadWithinAFewMegabytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::function<bool(std::string_view)> read;  // true: refused
    };
    auto debugFile = [](std::string_view bytes) {
        std::string error;
        const auto info = readDebugFile(bytes, error);
        // A damaged ELF is read for what it has: no identity here.
        return !info || info->debugId.empty();
    };
    auto sections = [](std::string_view bytes) {
        FileSections out;
        std::string error;
        // The claimed sections are dropped, never read: no bytes come out.
        return !readFileSections(bytes, out, error) || (!out.ehFrame && !out.debugFrame);
    };
    auto callFrames = [](std::string_view bytes) {
        std::string error;
        return !CallFrameInfo::load(bytes, error);
    };
    auto moduleCode = [](std::string_view bytes) {
        char word[4];
        return ModuleCode::fromFile(bytes).read(512, word, sizeof word) != CodeBytes::read;
    };
    auto minidump = [](std::string_view bytes) {
        std::string error;
        const auto dump = readMinidump(bytes, error);
        return !dump || dump->threads.empty();
    };
    const Case cases[] = {
        {"PDB, directory of 0xFFFFFFF0 bytes", pdbWithHugeDirectory(), debugFile},
        {"PDB, stream of 0xFFFFFF00 bytes", pdbWithHugeStream(), debugFile},
        {"ELF, sections of 2^62 bytes (identity)", elfWithHugeSections(), debugFile},
        {"ELF, sections of 2^62 bytes (sections)", elfWithHugeSections(), sections},
        {"ELF, sections of 2^62 bytes (call frames)", elfWithHugeSections(), callFrames},
        {"ELF, sections of 2^62 bytes (code)", elfWithHugeSections(), moduleCode},
        {"minidump, 2^32-1 streams", minidumpWithHugeCounts(true), minidump},
        {"minidump, 2^32-1 threads", minidumpWithHugeCounts(false), minidump},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& bytes = c.bytes;
        const ChildRun run = runInChild([&] { return c.read(bytes); });
        ASSERT_TRUE(run.exited) << "the reader died or threw";
        std::printf("%-44s %zu KiB file: refused %s, peak memory +%ld MiB\n", c.name, bytes.size() / 1024,
                    run.refused ? "yes" : "no", run.growthMib);
        EXPECT_TRUE(run.refused);
        EXPECT_GE(run.growthMib, 0);
        EXPECT_LT(run.growthMib, kMemoryBoundMib);
    }
}

}  // namespace
}  // namespace wcrash::collector

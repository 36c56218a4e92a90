// A reader of minidump files, the crash dumps that Windows' MiniDumpWriteDump and the
// library's crash guard write: the stream directory, system information, the exception,
// modules with their debug identities, threads with their register contexts, and memory.
// The bytes come from the network, so every offset, size and count is checked against
// the file before it is used; a damaged dump gives an error, never a read outside it.
#ifndef WCRASH_COLLECTOR_MINIDUMP_H
#define WCRASH_COLLECTOR_MINIDUMP_H

#include "minidump_private_stream.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

enum class CpuArchitecture { unknown, x86, amd64 };

const char* cpuArchitectureName(CpuArchitecture architecture);

// The registers a stack walk needs, plus every general register by its usual name for
// display ("eip", "rsp", ...), in the order the processor's manual lists them.
struct CpuContext {
    CpuArchitecture architecture = CpuArchitecture::unknown;
    uint64_t instructionPointer = 0;
    uint64_t stackPointer = 0;
    uint64_t framePointer = 0;
    std::vector<std::pair<std::string, uint64_t>> registers;
};

struct MinidumpSystemInfo {
    CpuArchitecture architecture = CpuArchitecture::unknown;
    uint16_t processorArchitecture = 0;  // the raw value, for architectures not read here
    uint32_t processorCount = 0;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    std::string servicePack;
    std::string os;  // "Windows NT 6.1.7601", "Linux", ...
};

struct MinidumpException {
    uint32_t threadId = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t address = 0;
    std::vector<uint64_t> parameters;
    std::optional<CpuContext> context;
};

// What finds a module's symbols: the PDB's GUID and age (CodeView "RSDS"), or an ELF build
// id. `debugId` is the usual key: 32 hexadecimal digits of the GUID in its printed byte
// order followed by the age in hexadecimal; for a build id, its first 16 bytes as such a
// GUID and age 0.
struct DebugIdentity {
    std::string debugId;
    std::string debugFile;  // the PDB's name or path as the module recorded it
    std::string buildId;    // hexadecimal, ELF modules only
};

struct MinidumpModule {
    std::string name;  // the path as the dump gives it, UTF-8
    uint64_t base = 0;
    uint32_t size = 0;
    uint32_t checksum = 0;
    uint32_t timeDateStamp = 0;
    std::string version;  // "1.2.3.4" from the fixed file version, empty without one
    DebugIdentity identity;

    bool contains(uint64_t address) const { return address >= base && address - base < size; }
    // The file name without its directories ("KERNEL32.dll").
    std::string fileName() const;
};

// The modules by address, so that a lookup bisects instead of trying every module (a dump
// may list thousands, and a walk looks up every stack word): disjoint ranges, each naming
// the module that holds it; where modules overlap, the one that starts lower.
class ModuleIndex {
public:
    ModuleIndex() = default;
    explicit ModuleIndex(const std::vector<MinidumpModule>& modules);
    // The index of a module holding the address, -1 when none does.
    int find(uint64_t address) const;

private:
    struct Range {
        uint64_t start = 0;
        uint64_t last = 0;  // its last byte, so that a module may end at the top of the address space
        int module = -1;
    };
    std::vector<Range> ranges_;
};

// A range of the crashed process's memory that the dump holds.
struct MemoryRange {
    uint64_t start = 0;
    uint64_t size = 0;
    size_t fileOffset = 0;
};

struct MinidumpThread {
    uint32_t id = 0;
    MemoryRange stack;  // size 0 when the dump holds none
    std::optional<CpuContext> context;
};

struct Minidump {
    uint32_t timeDateStamp = 0;
    std::vector<std::pair<uint32_t, MemoryRange>> streams;  // type, where its bytes are
    std::optional<MinidumpSystemInfo> system;
    std::optional<MinidumpException> exception;
    std::vector<MinidumpModule> modules;
    std::vector<MinidumpThread> threads;
    std::vector<MemoryRange> memory;  // sorted by start, overlaps removed
    ModuleIndex moduleIndex;          // of `modules`, as the reader found them

    // The module holding the address, or null.
    const MinidumpModule* moduleAt(uint64_t address) const;
    const MinidumpThread* thread(uint32_t id) const;
    // Where the first stream of that type lies in the file (user streams included), or null.
    const MemoryRange* stream(uint32_t type) const;
};

// Reads the dump held in `bytes`; the views and ranges it returns point into that buffer,
// which must outlive them. Returns nothing, with the reason in `error`, when the file is
// not a minidump or a stream it needs is damaged. Damage in an optional stream (modules,
// memory) drops that stream and adds a line to `warnings`.
std::optional<Minidump> readMinidump(std::string_view bytes, std::string& error, std::vector<std::string>* warnings = nullptr);

// The crashed process's memory as the dump holds it.
class DumpMemory {
public:
    DumpMemory(std::string_view bytes, const Minidump& dump) : bytes_(bytes), dump_(dump) {}
    // Copies `size` bytes at `address`; false when any of them is not in the dump.
    bool read(uint64_t address, void* out, size_t size) const;
    // A 4- or 8-byte little-endian word.
    std::optional<uint64_t> readWord(uint64_t address, unsigned width) const;

private:
    std::string_view bytes_;
    const Minidump& dump_;
};

// A minidump's stream types that the reader knows.
namespace minidump_stream {
constexpr uint32_t threadList = 3;
constexpr uint32_t moduleList = 4;
constexpr uint32_t memoryList = 5;
constexpr uint32_t exception = 6;
constexpr uint32_t systemInfo = 7;
constexpr uint32_t memory64List = 9;
constexpr uint32_t firstUser = 0x10000;
// The library's crash guard: each module's CodeView identity, for dump writers (Wine's)
// that leave the module list's CodeView records empty.
constexpr uint32_t moduleIdentities = minidump_private_stream::kStreamType;
}  // namespace minidump_stream

}  // namespace wcrash::collector

#endif

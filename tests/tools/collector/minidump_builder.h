// Writes small minidumps for the reader's and the stack walker's tests, field by field
// from the published layouts (winnt.h's CONTEXT, dbghelp's MINIDUMP_* structures).
#ifndef WCRASH_TESTS_MINIDUMP_BUILDER_H
#define WCRASH_TESTS_MINIDUMP_BUILDER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wcrash::collector::test {

// Assembles minidumps in memory, low byte first whatever the host. Bytes appends fields in a chain
// and patches ones already written; the two context functions and rsdsRecord make raw pieces for a
// caller's specs. MinidumpBuilder::build and sharedStackDump both reserve a 32-byte header, append
// streams and the data these point to, and note each stream in a directory, which finishDump
// appends before it fills the header. A position (rva) is the output's size at the moment of
// appending, so data goes in before a record that needs its rva.
class Bytes {
public:
    size_t size() const { return data.size(); }
    Bytes& u8(uint8_t v) { data += char(v); return *this; }
    Bytes& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Bytes& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Bytes& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Bytes& raw(const std::string& bytes) { data += bytes; return *this; }
    Bytes& zeros(size_t n) { data.append(n, '\0'); return *this; }
    // Overwrites and does not grow the buffer, so the four bytes from `at` on must have been
    // written before.
    void put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) data[at + size_t(i)] = char(v >> (8 * i)); }
    void put64(size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) data[at + size_t(i)] = char(v >> (8 * i)); }
    std::string data;
};

struct ModuleSpec {
    std::string name;
    uint64_t base = 0;
    uint32_t size = 0;
    uint32_t timeDateStamp = 0;
    uint32_t versionMs = 0, versionLs = 0;  // 0: no version resource
    std::string codeView;                   // the raw CodeView record, empty for none
};

struct ThreadSpec {
    uint32_t id = 0;
    uint64_t stackStart = 0;
    std::string stack;
    std::string context;  // a raw CONTEXT
};

struct MemorySpec {
    uint64_t start = 0;
    std::string bytes;
};

// x86 CONTEXT (716 bytes) with the registers a walk reads.
inline std::string x86Context(uint32_t eip, uint32_t esp, uint32_t ebp) {
    Bytes b;
    b.zeros(716);
    b.put32(0, 0x1003f);
    b.put32(184, eip);
    b.put32(196, esp);
    b.put32(180, ebp);
    return b.data;
}

// x86-64 CONTEXT (1232 bytes).
inline std::string amd64Context(uint64_t rip, uint64_t rsp, uint64_t rbp) {
    Bytes b;
    b.zeros(1232);
    // The 64-bit layout starts with six 8-byte home slots, so its flags are at 48 and not at 0.
    b.put32(48, 0x10003f);
    b.put64(248, rip);
    b.put64(152, rsp);
    b.put64(160, rbp);
    return b.data;
}

// guid16 must hold 16 bytes, as it is appended as given: the signature takes 0 to 3 ("RSDS" in the
// file), the GUID 4 to 19, the age 20 to 23, and the path runs from 24 to its closing zero.
inline std::string rsdsRecord(const std::string& guid16, uint32_t age, const std::string& pdb) {
    Bytes b;
    b.u32(0x53445352).raw(guid16).u32(age).raw(pdb).u8(0);
    return b.data;
}

// The stream directory after the streams, and the header that points to it.
inline std::string finishDump(Bytes& out, const std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>& directory) {
    const uint32_t directoryRva = uint32_t(out.size());
    for (const auto& [type, location] : directory) out.u32(type).u32(location.first).u32(location.second);
    // Patches the 32 bytes the caller reserved at the front. Low byte first, 0x504d444d reads
    // "MDMP" in the file. The fixed time stamp at 20 makes equal input give equal bytes.
    out.put32(0, 0x504d444d);
    out.put32(4, 0xa793);
    out.put32(8, uint32_t(directory.size()));
    out.put32(12, directoryRva);
    out.put32(20, 0x5f000000);
    return out.data;
}

// Set the fields, then call build(), which changes none of them and can be called again. Nothing
// checks that they agree: architecture does not choose the context's layout, and exceptionThread
// need not be one of threads.
class MinidumpBuilder {
public:
    uint16_t architecture = 0;  // 0 x86, 9 amd64
    uint32_t platformId = 2;
    bool withSystemInfo = true;
    bool withException = true;
    bool memory64 = false;  // memory in a Memory64ListStream instead of a MemoryListStream
    uint32_t exceptionCode = 0xc0000005;
    uint64_t exceptionAddress = 0;
    uint32_t exceptionThread = 0;
    std::string exceptionContext;
    std::vector<ModuleSpec> modules;
    std::vector<ThreadSpec> threads;
    std::vector<MemorySpec> memory;
    std::vector<std::pair<uint32_t, std::string>> userStreams;

    std::string build() const {
        Bytes out;
        std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> directory;  // type, size, rva
        // Room for the header, so the first stream or blob gets rva 32.
        out.zeros(32);
        // Notes the position before appending, or the entry would point past the body. The 56-byte
        // system information at 32, for example, puts whatever comes next at 88.
        auto stream = [&](uint32_t type, const std::string& body) {
            directory.push_back({type, {uint32_t(body.size()), uint32_t(out.size())}});
            out.raw(body);
        };
        auto blob = [&](const std::string& bytes) {
            const uint32_t rva = uint32_t(out.size());
            out.raw(bytes);
            return rva;
        };
        // The length counts bytes without the final zero: "ab" becomes 4, then 61 00 62 00, then
        // 00 00. The cast keeps a byte such as 0xe9 from widening to 0xffe9 where char is signed.
        auto dumpString = [&](const std::string& ascii) {
            Bytes s;
            s.u32(uint32_t(ascii.size() * 2));
            for (char c : ascii) s.u16(uint16_t(static_cast<unsigned char>(c)));
            s.u16(0);
            return blob(s.data);
        };
        if (withSystemInfo) {
            Bytes s;
            s.u16(architecture).u16(6).u16(0).u8(4).u8(1).u32(6).u32(1).u32(7601).u32(platformId).u32(0).u16(0).u16(0);
            s.zeros(24);
            stream(7, s.data);
        }
        if (withException) {
            const uint32_t contextRva = blob(exceptionContext);
            Bytes s;
            s.u32(exceptionThread).u32(0).u32(exceptionCode).u32(0).u64(0).u64(exceptionAddress).u32(2).u32(0);
            s.u64(1).u64(0x10);
            s.zeros(13 * 8);
            s.u32(uint32_t(exceptionContext.size())).u32(contextRva);
            stream(6, s.data);
        }
        if (!modules.empty()) {
            std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> refs;  // name rva, cv size, cv rva
            // Names and CodeView records go out first for all modules, because the stream's body
            // below has to hold their positions.
            for (const ModuleSpec& m : modules) {
                const uint32_t name = dumpString(m.name);
                const uint32_t cv = m.codeView.empty() ? 0 : blob(m.codeView);
                refs.push_back({name, {uint32_t(m.codeView.size()), cv}});
            }
            Bytes s;
            s.u32(uint32_t(modules.size()));
            for (size_t i = 0; i < modules.size(); ++i) {
                const ModuleSpec& m = modules[i];
                s.u64(m.base).u32(m.size).u32(0).u32(m.timeDateStamp).u32(refs[i].first);
                // The version block is 13 fields of 4 bytes, four written and nine zero, which
                // brings a module record to 108 bytes whatever its version.
                s.u32(m.versionMs ? 0xfeef04bd : 0).u32(0x10000).u32(m.versionMs).u32(m.versionLs).zeros(9 * 4);
                s.u32(refs[i].second.first).u32(refs[i].second.second).u32(0).u32(0).u64(0).u64(0);
            }
            stream(4, s.data);
        }
        if (!threads.empty()) {
            std::vector<std::pair<uint32_t, uint32_t>> refs;  // stack rva, context rva
            for (const ThreadSpec& t : threads) refs.push_back({blob(t.stack), blob(t.context)});
            Bytes s;
            s.u32(uint32_t(threads.size()));
            for (size_t i = 0; i < threads.size(); ++i) {
                const ThreadSpec& t = threads[i];
                s.u32(t.id).u32(0).u32(0).u32(0).u64(0);
                s.u64(t.stackStart).u32(uint32_t(t.stack.size())).u32(refs[i].first);
                s.u32(uint32_t(t.context.size())).u32(refs[i].second);
            }
            stream(3, s.data);
        }
        if (!memory.empty() && !memory64) {
            std::vector<uint32_t> rvas;
            for (const MemorySpec& m : memory) rvas.push_back(blob(m.bytes));
            Bytes s;
            s.u32(uint32_t(memory.size()));
            for (size_t i = 0; i < memory.size(); ++i) s.u64(memory[i].start).u32(uint32_t(memory[i].bytes.size())).u32(rvas[i]);
            stream(5, s.data);
        }
        if (!memory.empty() && memory64) {
            Bytes s;
            // These descriptors carry no rva: one base serves all, and a reader adds up the sizes
            // before a range to find it. Ranges of 0x100 and 0x20 bytes lie at base and base +
            // 0x100.
            s.u64(memory.size()).u64(0);
            for (const MemorySpec& m : memory) s.u64(m.start).u64(m.bytes.size());
            const size_t baseField = out.size() + 8;
            stream(9, s.data);
            // The base is known only once the stream is in, so it is patched now; the bytes must
            // follow at once and in the list's order.
            out.put64(baseField, out.size());
            for (const MemorySpec& m : memory) out.raw(m.bytes);
        }
        for (const auto& [type, body] : userStreams) stream(type, body);
        return finishDump(out, directory);
    }
};

// An x86 dump whose threads all share one stack and one context: `threads` threads on a stack of
// `stackBytes` bytes of `word`, none of them in any of the `modules` modules of 4 KiB (from
// 0x60000000 on). Small as a file, and as costly to walk as its threads and words make it.
inline std::string sharedStackDump(uint32_t threads, uint32_t modules, size_t stackBytes = 96 * 1024,
                                   uint32_t word = 0x01010101) {
    constexpr uint64_t kStackStart = 0x00200000;
    Bytes out;
    out.zeros(32);
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> directory;  // type, size, rva
    auto stream = [&](uint32_t type, const std::string& body) {
        directory.push_back({type, {uint32_t(body.size()), uint32_t(out.size())}});
        out.raw(body);
    };
    Bytes system;
    system.u16(0).u16(6).u16(0).u8(4).u8(1).u32(6).u32(1).u32(7601).u32(2).u32(0).u16(0).u16(0).zeros(24);
    stream(7, system.data);
    // The word is the instruction pointer as well, so it must lie outside the modules for the
    // first frame to be in none; the default is far below 0x60000000.
    const std::string context = x86Context(word, uint32_t(kStackStart), 0);
    const uint32_t contextRva = uint32_t(out.size());
    out.raw(context);
    Bytes exception;
    exception.u32(1).u32(0).u32(0xc0000005).u32(0).u64(0).u64(word).u32(0).u32(0).zeros(15 * 8);
    exception.u32(uint32_t(context.size())).u32(contextRva);
    stream(6, exception.data);
    const uint32_t stackRva = uint32_t(out.size());
    // The stack is written once. stackBytes has to be a multiple of 4, since whole words go out
    // while the thread records give stackBytes as the size.
    for (size_t i = 0; i < stackBytes / 4; ++i) out.u32(word);
    const uint32_t nameRva = uint32_t(out.size());
    const std::string name = "C:\\slow\\module.dll";
    out.u32(uint32_t(name.size() * 2));
    for (char c : name) out.u16(uint16_t(c));
    out.u16(0);
    Bytes moduleList;
    moduleList.u32(modules);
    for (uint32_t i = 0; i < modules; ++i) {
        moduleList.u64(0x60000000 + uint64_t(i) * 0x1000).u32(0x1000).u32(0).u32(0).u32(nameRva);
        moduleList.zeros(13 * 4).zeros(32);
    }
    stream(4, moduleList.data);
    Bytes threadList;
    threadList.u32(threads);
    for (uint32_t i = 0; i < threads; ++i) {
        // Ids start at 1, the thread the exception names, and each further thread costs only a
        // 48-byte record.
        threadList.u32(i + 1).u32(0).u32(0).u32(0).u64(0);
        threadList.u64(kStackStart).u32(uint32_t(stackBytes)).u32(stackRva).u32(uint32_t(context.size())).u32(contextRva);
    }
    stream(3, threadList.data);
    return finishDump(out, directory);
}

}  // namespace wcrash::collector::test

#endif

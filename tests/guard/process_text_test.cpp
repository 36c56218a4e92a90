// Reading what Linux tells of a process, in place: modules from a maps text, the stack's
// mapping from a stack pointer (one that overflowed its stack included), memory figures.
#include "guard/process_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace guard = wcrash::guard;

namespace {

// The last line has no line end, so the parser must also finish at the end of the text. Among the
// files, one is mapped only from offset 00002000 on, so its beginning is not in memory and it is
// not a module.
const char kMaps[] =
    "55d0c0000000-55d0c0001000 r--p 00000000 08:01 1234   /opt/game/bin/host\n"
    "55d0c0001000-55d0c0003000 r-xp 00001000 08:01 1234   /opt/game/bin/host\n"
    "55d0c0003000-55d0c0004000 rw-p 00003000 08:01 1234   /opt/game/bin/host\n"
    "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0      [heap]\n"
    "7f1000000000-7f1000028000 r--p 00000000 08:01 99     /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f1000028000-7f10001bd000 r-xp 00028000 08:01 99     /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f10001bd000-7f1000215000 r--p 001bd000 08:01 99     /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f1000300000-7f1000301000 rw-p 00000000 00:00 0 \n"
    "7f1000400000-7f1000401000 r--p 00002000 08:01 77     /usr/lib/only-a-tail.so\n"
    "7ffc00000000-7ffc00001000 ---p 00000000 00:00 0 \n"
    "7ffc00100000-7ffc00121000 rw-p 00000000 00:00 0      [stack]\n"
    "7ffc001f0000-7ffc001f2000 r-xp 00000000 00:00 0      [vdso]\n"
    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]";

// The name is taken with its length, as it is not promised to end in a zero byte.
std::string name(const guard::ModuleEntry& module) {
    return std::string(module.name, module.nameLength);
}

// The mappings of one file are joined from the first start to the last end: host runs from
// 55d0c0000000 to 55d0c0004000, hence 0x4000. Of the names in brackets only [vdso] counts as a
// module; heap, stack and vsyscall do not.
TEST(ProcessMaps, EachMappedFileOnceFromItsFirstMapping) {
    guard::ModuleEntry modules[8];
    const size_t count = guard::collectModules(kMaps, sizeof kMaps - 1, modules, 8);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(name(modules[0]), "/opt/game/bin/host");
    EXPECT_EQ(modules[0].base, 0x55d0c0000000u);
    EXPECT_EQ(modules[0].size, 0x4000u);
    EXPECT_EQ(name(modules[1]), "/usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(modules[1].size, 0x215000u);
    EXPECT_EQ(name(modules[2]), "[vdso]");
    // With room for one entry the result is the number stored, 1, not the number present.
    EXPECT_EQ(guard::collectModules(kMaps, sizeof kMaps - 1, modules, 1), 1u);
    EXPECT_EQ(guard::collectModules("not a maps text\n\n", 17, modules, 8), 0u);
}

// A pointer that lies in no mapping is matched to the next readable one above it, if that is near
// enough, because a stack grows down and an overflow ends just below it.
TEST(ProcessMaps, TheStackMappingOfAStackPointer) {
    struct Case {
        uint64_t address;
        bool     found;
        uint64_t start;
    } cases[] = {
        {0x7ffc00110000, true, 0x7ffc00100000},   // inside
        {0x7ffc000ffff8, true, 0x7ffc00100000},   // just below: an overflowed stack
        {0x7ffc00000800, false, 0},               // in a mapping that cannot be read
        {0x7ffbff000000, false, 0},               // far below anything readable
        {0xfffffffffff00000, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t start = 0, end = 0;
        // The reach is 0x100000 bytes. The address 7ffc000ffff8 is 8 bytes below the stack and is
        // accepted. 7ffc00000800 is also within reach, 0xFF800 bytes below, but it lies in an
        // unreadable mapping and is refused.
        EXPECT_EQ(guard::findReadableMapping(kMaps, sizeof kMaps - 1, c.address, 0x100000, start, end), c.found)
            << std::hex << c.address;
        if (c.found) {
            EXPECT_EQ(start, c.start) << std::hex << c.address;
        }
    }
}

TEST(ProcessMaps, TheAddressSpaceInUseReservedAndFree) {
    // The limits passed below are 0x10000 and 0x200000. Mappings without any access count as
    // reserved, the other ones as committed, and what no line covers as free.
    const char maps[] =
        "00010000-00020000 r--p 00000000 08:01 1 /opt/game/bin/host\n"
        "00120000-00130000 ---p 00000000 00:00 0 \n"  // after a free MiB: reserved
        "00130000-00140000 rw-p 00000000 00:00 0 \n"
        "ffff0000-ffff1000 r-xp 00000000 00:00 0 [vsyscall]";  // above the process's part
    const wcrash::platform::AddressSpace space = guard::addressSpaceOf(maps, sizeof maps - 1, 0x10000, 0x200000);
    EXPECT_TRUE(space.known);
    EXPECT_EQ(space.committed, 0x20000u);
    EXPECT_EQ(space.reserved, 0x10000u);
    // From 0x20000 to 0x120000 is 0x100000, from 0x140000 to the upper limit is 0xC0000. Only the
    // first gap reaches a MiB, so the block count below is 1.
    EXPECT_EQ(space.free, 0x1C0000u);  // the MiB between, and 768 KiB at the top
    EXPECT_EQ(space.largestFree, 0x100000u);
    EXPECT_EQ(space.freeBlocksOf1MiB, 1u);
    // Without a single mapping the figures are marked unknown, so that an unreadable text does not
    // pass for an entirely free address space.
    EXPECT_FALSE(guard::addressSpaceOf("", 0, 0x10000, 0x200000).known);
    const wcrash::platform::AddressSpace full = guard::addressSpaceOf(kMaps, sizeof kMaps - 1, 0x10000, 0x7FFFFFFFF000);
    // The three parts must add up to the whole range, with nothing counted twice and the vsyscall
    // mapping above the limit left out.
    EXPECT_EQ(full.committed + full.reserved + full.free, 0x7FFFFFFFF000u - 0x10000u);
    EXPECT_EQ(full.reserved, 0x1000u);
}

TEST(ProcessMemoryText, MeminfoAndStatmFigures) {
    const char meminfo[] = "MemTotal:       16318756 kB\nMemFree:  100 kB\nMemAvailable:    9000000 kB\n";
    uint64_t bytes = 0;
    EXPECT_TRUE(guard::meminfoBytes(meminfo, sizeof meminfo - 1, "MemAvailable", bytes));
    EXPECT_EQ(bytes, 9000000ull * 1024);
    EXPECT_TRUE(guard::meminfoBytes(meminfo, sizeof meminfo - 1, "MemTotal", bytes));
    EXPECT_EQ(bytes, 16318756ull * 1024);
    // The key has to match in full: "Mem" is the beginning of all three names but is none of them.
    EXPECT_FALSE(guard::meminfoBytes(meminfo, sizeof meminfo - 1, "Mem", bytes));
    EXPECT_FALSE(guard::meminfoBytes(meminfo, sizeof meminfo - 1, "SwapTotal", bytes));

    const char statm[] = "12345 2345 300 20 0 900 0\n";
    uint64_t pages = 0;
    EXPECT_TRUE(guard::statmResidentPages(statm, sizeof statm - 1, pages));
    // The second field is the resident size, counted in pages, so a caller still has to multiply
    // by the page size. A text with one field only is refused.
    EXPECT_EQ(pages, 2345u);
    EXPECT_FALSE(guard::statmResidentPages("12345", 5, pages));
}

}  // namespace

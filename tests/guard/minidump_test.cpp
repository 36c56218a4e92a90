// The minidump writer through a fake file: every stream the directory lists lies inside the
// file where it says, names come back as UTF-16, and stack memory that cannot be read keeps
// the layout whole. The real dumps of crashed hosts are read by check_crash.py.
#include "guard/minidump.h"

#include "guard/fake_crash_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace guard = wcrash::guard;
using wcrash_test::FakeCrashFiles;

namespace {

// Reads by copying bytes, because the offsets in a dump need not be aligned for T. Beyond the end
// it records a failure and returns zero instead of reading outside the string.
template <typename T>
T field(const std::string& data, size_t at) {
    T value{};
    EXPECT_LE(at + sizeof value, data.size());
    if (at + sizeof value <= data.size()) std::memcpy(&value, data.data() + at, sizeof value);
    return value;
}

// A name in a minidump is a 32-bit length in bytes followed by UTF-16 units. The 18 characters of
// the libc path therefore have length 36, and the length does not cover a terminator.
std::u16string nameAt(const std::string& data, uint32_t rva) {
    const uint32_t bytes = field<uint32_t>(data, rva);
    std::u16string name(bytes / 2, u'\0');
    if (rva + 4 + bytes <= data.size()) std::memcpy(&name[0], data.data() + rva + 4, bytes);
    return name;
}

// content only points at the arrays of this fixture, so they must outlive each write. The tests
// compare the dump with these same arrays and mark their addresses as unreadable.
class MinidumpWriter : public ::testing::Test {
protected:
    unsigned char          context[guard::kAmd64ContextSize] = {};
    char                   stack[300] = {};
    // The two paths follow each other without a separator, so a writer that ignored nameLength
    // would run from the first into the second. The first is 18 bytes long, which is where the
    // second module's pointer starts.
    const char             maps[64] = "/usr/lib/libc.so.6/opt/spiel/bibliothek-\xC3\xBC.so";
    guard::ModuleEntry     modules[2];
    guard::MinidumpContent content;
    FakeCrashFiles         files;

    MinidumpWriter() {
        // Neighbouring bytes differ, so a copy that is shifted or cut does not compare equal.
        for (size_t i = 0; i < sizeof stack; ++i) stack[i] = static_cast<char>(i);
        context[0x30] = 0x0F;
        modules[0] = {0x7f0000000000, 0x1c0000, maps, 18};
        modules[1] = {0x400000, 0x2000, maps + 18, std::strlen(maps + 18)};
        content.timeDateStamp = 1798675200;
        content.threadId = 4242;
        content.exceptionCode = 11;
        content.exceptionFlags = 1;
        content.exceptionAddress = 0x10;
        content.context = context;
        content.contextSize = sizeof context;
        content.stackStart = 0x7ffd0000f000;
        content.stack = stack;
        content.stackSize = sizeof stack;
        content.modules = modules;
        content.moduleCount = 2;
        content.architecture = guard::kArchitectureAmd64;
        content.processorCount = 8;
    }

    std::string write() {
        const int file = files.create("test.dmp");
        EXPECT_TRUE(guard::writeMinidump(files, file, content));
        return files.files.at("test.dmp");
    }
};

// Walks the dump as a reader would, from the header to the directory and from there to each
// stream, and follows the offsets inside the streams to the shared context and stack bytes.
TEST_F(MinidumpWriter, EveryListedStreamLiesInsideTheFile) {
    const std::string dump = write();
    EXPECT_EQ(field<uint32_t>(dump, 0), guard::kMinidumpSignature);
    EXPECT_EQ(field<uint32_t>(dump, 4), guard::kMinidumpVersion);
    const uint32_t count = field<uint32_t>(dump, 8);
    const uint32_t directory = field<uint32_t>(dump, 12);
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;
    for (uint32_t i = 0; i < count; ++i) {
        // A directory entry takes 12 bytes: type, size, and offset from the start of the file.
        const uint32_t type = field<uint32_t>(dump, directory + 12 * i);
        const uint32_t size = field<uint32_t>(dump, directory + 12 * i + 4);
        const uint32_t rva = field<uint32_t>(dump, directory + 12 * i + 8);
        EXPECT_LE(rva + size, dump.size()) << "stream " << type;
        streams[type] = {rva, size};
    }
    // The map is keyed by type, so a stream listed twice would also bring this below five.
    ASSERT_EQ(streams.size(), 5u);

    const uint32_t exception = streams.at(guard::kExceptionStream).first;
    EXPECT_EQ(field<uint32_t>(dump, exception), 4242u);
    // The thread id and its padding take 8 bytes, then the exception record begins: its code at 8,
    // its address at 24. After the record come the size of the context at 160 and its offset at
    // 164.
    EXPECT_EQ(field<uint32_t>(dump, exception + 8), 11u);
    EXPECT_EQ(field<uint64_t>(dump, exception + 24), 0x10u);
    const uint32_t contextRva = field<uint32_t>(dump, exception + 164);
    EXPECT_EQ(field<uint32_t>(dump, exception + 160), guard::kAmd64ContextSize);
    EXPECT_EQ(dump.substr(contextRva, sizeof context), std::string(reinterpret_cast<char*>(context), sizeof context));

    const uint32_t threads = streams.at(guard::kThreadListStream).first;
    EXPECT_EQ(field<uint32_t>(dump, threads), 1u);
    // The list starts with a 4-byte count. Within the thread entry the stack's start address is at
    // 24, the offset of its bytes at 36 and the offset of the context at 44.
    EXPECT_EQ(field<uint64_t>(dump, threads + 4 + 24), content.stackStart);
    const uint32_t stackRva = field<uint32_t>(dump, threads + 4 + 36);
    EXPECT_EQ(dump.substr(stackRva, sizeof stack), std::string(stack, sizeof stack));
    // The thread and the exception refer to one stored context, not to two copies.
    EXPECT_EQ(field<uint32_t>(dump, threads + 4 + 44), contextRva);

    const uint32_t memory = streams.at(guard::kMemoryListStream).first;
    // After the 4-byte count, an 8-byte address and a 4-byte size, the offset is at 16. It has to
    // lead to the same stack bytes as the thread entry.
    EXPECT_EQ(field<uint32_t>(dump, memory + 16), stackRva);

    const uint32_t system = streams.at(guard::kSystemInfoStream).first;
    EXPECT_EQ(field<uint16_t>(dump, system), guard::kArchitectureAmd64);
    EXPECT_EQ(field<uint32_t>(dump, system + 20), guard::kPlatformLinux);
    EXPECT_EQ(nameAt(dump, field<uint32_t>(dump, system + 24)), u"");
}

TEST_F(MinidumpWriter, ModuleNamesComeBackAsUtf16) {
    const std::string dump = write();
    const uint32_t directory = field<uint32_t>(dump, 12);
    uint32_t list = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        if (field<uint32_t>(dump, directory + 12 * i) == guard::kModuleListStream) {
            list = field<uint32_t>(dump, directory + 12 * i + 8);
        }
    }
    // If no module stream was found, list is still 0 and this reads the file's signature, which
    // stops the test here.
    ASSERT_EQ(field<uint32_t>(dump, list), 2u);
    EXPECT_EQ(field<uint64_t>(dump, list + 4), 0x7f0000000000u);
    EXPECT_EQ(field<uint32_t>(dump, list + 4 + 8), 0x1c0000u);
    EXPECT_EQ(nameAt(dump, field<uint32_t>(dump, list + 4 + 20)), u"/usr/lib/libc.so.6");
    // Module entries are 108 bytes each, with the name's offset at 20. The two UTF-8 bytes C3 BC
    // come back as the single unit 00FC.
    EXPECT_EQ(nameAt(dump, field<uint32_t>(dump, list + 4 + 108 + 20)), u"/opt/spiel/bibliothek-\u00FC.so");
}

TEST_F(MinidumpWriter, UnreadableStackBecomesZerosOfTheSameSize) {
    // The fake compares the address a write starts from, so this fails exactly the write that
    // begins at the stack.
    files.unreadable.insert(stack);
    const std::string dump = write();
    const std::string expectedTail(sizeof stack, '\0');
    ASSERT_GE(dump.size(), sizeof stack);
    // The stack is the last thing in the file. Its 300 bytes must still be there as zeros, since
    // the sizes and offsets already written count on them.
    EXPECT_EQ(dump.substr(dump.size() - sizeof stack), expectedTail);
}

TEST_F(MinidumpWriter, AFailingWriteIsReported) {
    files.unreadable.insert(context);  // not stack memory: the context is written as is, zeros stand in
    const int file = files.create("test.dmp");
    EXPECT_TRUE(guard::writeMinidump(files, file, content));
    // Here the substitute zeros cannot be written either, which separates a broken file from
    // unreadable memory: only the former makes writeMinidump return false.
    struct FailingFiles : FakeCrashFiles {
        bool write(int, const void*, size_t) override { return false; }
    } failing;
    EXPECT_FALSE(guard::writeMinidump(failing, failing.create("x.dmp"), content));
}

}  // namespace

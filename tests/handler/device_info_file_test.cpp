// The device-information file apart from the controller, through fakes of the clock and the
// process.
#include "device/fake_device_platform.h"
#include "handler/device_info_file.h"
#include "platform/file_system.h"

#include "support/text_lines.h"
#include "support/scratch_dir.h"

#include <WCrashHandler/MyCrashHandler.h>

#include <gtest/gtest.h>

#include <climits>
#if defined(_WIN32)
#  include <fcntl.h>
#  include <stdlib.h>
#endif
#include <sstream>

using wcrash_test::FakeDevicePlatform;
using wcrash_test::kLineEnd;
using wcrash_test::linesOf;
using wcrash_test::readFile;
using wcrash_test::writeFile;
namespace handler = wcrash::handler;
namespace stdfs = std::filesystem;

namespace {

// Drives the writer with a hand-made clock, memory figures and device map, so the printed lines
// can be worked out in advance. The tests build a MyDeviceInfo over the fake and then let dump()
// write and read back info.di in the scratch directory. Figures set on the fake after the record
// is built reach the dump alone.
class DeviceInfoFileTest : public wcrash_test::ScratchDirTest {
protected:
    // One fake serves both sides: fake.platform() feeds the record's constructor, while its cpu
    // and process members feed the dump.
    FakeDevicePlatform fake;
    StringMap          deviceInfo = {{"cpu_freq", "2400MHz"}, {"cpu_model", "Intel Pentium-4"},
                                     {"cpu_vendor", "GenuineIntel"}, {"gpu_model", "G"}, {"gpu_vendor", "G"},
                                     {"hd_serail", "S M"}, {"mac_address", "1c:2b:3c:4d:5e:6f"},
                                     {"os_version", "WV_UNKOWN"}, {"process_number", "1"}, {"total_mem", "8192MB"}};

    std::vector<std::string> dump(MyDeviceInfo& record, const void* exceptionInfo = nullptr) {
        handler::writeDeviceInfoFile("info.di", deviceInfo, exceptionInfo, record,
                                     handler::DumpPlatform{&fake.cpu, &fake.process});
        return linesOf(readFile("info.di"));
    }

    std::vector<std::string> deviceLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : deviceInfo) lines.push_back(entry.first + "=" + entry.second);
        return lines;
    }
};

// The clock gives 5000000 / 10000000 s = 500 ms, and the working set 157286400 / 1048576 = 150 MB.
// The two refreshes see different free memory: the first, 2048 MB, gives used_mem as 8192 - 2048 =
// 6144, and the second gives avl_mem as 3072. That is why the two figures do not add up to the
// total.
TEST_F(DeviceInfoFileTest, FourteenLinesWithoutAnException) {
    fake.cpu.frequency = 10000000;
    fake.cpu.counters[0] = fake.cpu.counters[1] = 5000000;
    fake.process.workingSet = 157286400;
    MyDeviceInfo record(fake.platform());
    // The probe took one figure; the dump refreshes twice and prints one figure of each.
    fake.process.availableSequence = {2147483648ull, 3221225472ull};

    std::vector<std::string> expected = deviceLines();
    for (const char* line : {"timestamp=500", "used_mem=6144MB", "avl_mem=3072MB", "app_mem=150MB"}) expected.push_back(line);
    EXPECT_EQ(dump(record), expected);
    EXPECT_EQ(record.availableMemoryMB, 3072);  // the record keeps the later refresh

    // A record whose first member is null carries no exception.
    EXCEPTION_POINTERS noRecord{};
    // Pointers that are given but hold no record must count as no exception, so the two Exception
    // lines are left out instead of a null record being read.
    EXPECT_EQ(dump(record, &noRecord).size(), 14u);
}

TEST_F(DeviceInfoFileTest, SixteenLinesWithAnException) {
    MyDeviceInfo record(fake.platform());
    EXCEPTION_RECORD exception{};
    exception.ExceptionCode = 0xC0000005;
    exception.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x00401000));
    EXCEPTION_POINTERS pointers{};
    pointers.ExceptionRecord = &exception;
    const std::vector<std::string> lines = dump(record, &pointers);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[14], "ExceptionCode=C0000005");
    EXPECT_EQ(lines[15], "ExceptionAddress=00401000");

    // The second address has only six digits, ABCDEF, and must come out padded with zeros to
    // eight. The same file is written again, so the dump also has to replace the earlier sixteen
    // lines.
    exception.ExceptionCode = 0x80000003;
    exception.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0xABCDEF));
    EXPECT_EQ(dump(record, &pointers)[15], "ExceptionAddress=00ABCDEF");
}

// Eight upper-case digits are a minimum width, not a limit: zero is padded to 00000000, while a
// 64-bit address keeps its twelve digits. The wide case is compiled only where uintptr_t can hold
// it.
TEST(ExceptionAddress, KeepsEveryDigit) {
    EXPECT_EQ(handler::formatExceptionAddress(0x00401000), "00401000");
    EXPECT_EQ(handler::formatExceptionAddress(0), "00000000");
    EXPECT_EQ(handler::formatExceptionAddress(0xFFFFFFFFu), "FFFFFFFF");
#if UINTPTR_MAX > 0xFFFFFFFFu
    EXPECT_EQ(handler::formatExceptionAddress(static_cast<uintptr_t>(0x7ffd12345678ull)), "7FFD12345678");
#endif
}

TEST_F(DeviceInfoFileTest, TimestampAndWorkingSetArithmetic) {
    struct Case {
        int64_t  counter, frequency;
        uint64_t workingSet;
        bool     workingSetOk;
        const char* timestamp;
        const char* appMemory;
    };
    // The milliseconds are cut to their low 32 bits and read as signed. In the second case
    // 2147483648 ticks at 1000 per second are 2^31 ms, which reads as -2147483648. In the fourth,
    // 9000000000000 ms less 2095 times 2^32 leaves 2043514880. Megabytes are rounded down, so
    // 1048575 bytes print as 0 and one byte more as 1.
    const Case cases[] = {
        {5000000, 10000000, 157286400, true, "timestamp=500", "app_mem=150MB"},
        {2147483648LL, 1000, 1048575, true, "timestamp=-2147483648", "app_mem=0MB"},   // low 32 bits, signed
        {4294967296LL * 1000 + 7000, 1000, 1048576, true, "timestamp=7000", "app_mem=1MB"},
        // A nanosecond counter after 104 days: the product with 1000 would not fit 64 bits.
        {9000000000000000000LL, 1000000000, 0, false, "timestamp=2043514880", "app_mem=0MB"},
        {123456789, 0, 5 << 20, true, "timestamp=0", "app_mem=5MB"},                 // no counter rate
        {-1500, 1000000, 0, true, "timestamp=-1", "app_mem=0MB"},                       // truncated toward zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp);
        fake.cpu.frequency = c.frequency;
        // Both counters get the same value, so the expected timestamp does not depend on which of
        // them the dump reads.
        fake.cpu.counters[0] = fake.cpu.counters[1] = c.counter;
        fake.process.workingSet = c.workingSet;
        fake.process.workingSetOk = c.workingSetOk;
        MyDeviceInfo record(fake.platform());
        const std::vector<std::string> lines = dump(record);
        ASSERT_EQ(lines.size(), 14u);
        EXPECT_EQ(lines[10], c.timestamp);
        EXPECT_EQ(lines[13], c.appMemory);
    }
}

TEST_F(DeviceInfoFileTest, UnopenablePathWritesAndMeasuresNothing) {
    MyDeviceInfo record(fake.platform());
    // The call counts are taken after the record is built, so that calls made by its construction
    // are not held against the dump.
    const size_t clockCalls = fake.cpu.calls.size();
    const size_t memoryCalls = fake.process.calls.size();
    handler::writeDeviceInfoFile("missing/info.di", deviceInfo, nullptr, record,
                                 handler::DumpPlatform{&fake.cpu, &fake.process});
    // The writer must not create the directory it lacks, and it must find out that the file cannot
    // be opened before it asks for the time or the memory.
    EXPECT_FALSE(stdfs::exists("missing"));
    EXPECT_EQ(fake.cpu.calls.size(), clockCalls);
    EXPECT_EQ(fake.process.calls.size(), memoryCalls);
}

TEST_F(DeviceInfoFileTest, FailedMemoryQueryPrintsZeros) {
    MyDeviceInfo record(fake.platform());
    // The query is made to fail only after construction, so the zeros below come from the dump's
    // own refresh.
    fake.process.memoryOk = false;
    const std::vector<std::string> lines = dump(record);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[11], "used_mem=0MB");
    EXPECT_EQ(lines[12], "avl_mem=0MB");
    EXPECT_EQ(lines[0], "cpu_freq=2400MHz");  // the map keeps what construction measured
}

// The capture packs the bytes the writer says it put in the file: they must be the file's own,
// line ends included (CR LF through Windows' text mode, LF when a host made binary the default),
// and the time must be the file's.
TEST_F(DeviceInfoFileTest, HeldBytesAndTimeAreTheFilesOwn) {
    MyDeviceInfo record(fake.platform());
    EXCEPTION_RECORD exception{};
    exception.ExceptionCode = 0xC0000005;
    EXCEPTION_POINTERS pointers{};
    pointers.ExceptionRecord = &exception;
    // The length of 12 is needed to carry the zero byte and what follows it into the string: 6 + 1
    // + 5 bytes. Without it the value would end at "before" and the case would test nothing.
    deviceInfo["zz_nul"] = std::string("before\0after", 12);  // written up to the zero byte
    for (const bool binaryDefault : {false, true}) {
        SCOPED_TRACE(binaryDefault ? "binary default" : "text default");
#if defined(_WIN32)
        // The C runtime's own default, which every module's fopen reads.
        int& fmode = *__p__fmode();
        // The mode is a setting of the whole process, so the old value is kept here and put back
        // right after the write, before an expectation can fail or another file is written in the
        // wrong mode.
        const int previous = fmode;
        if (binaryDefault) fmode = _O_BINARY;
#else
        if (binaryDefault) continue;  // no text mode to change here
#endif
        // A new HeldFile for each pass, so that bytes or a time from the first mode cannot satisfy
        // the checks of the second.
        handler::HeldFile held;
        const bool whole = handler::writeDeviceInfoFile("held.di", deviceInfo, &pointers, record,
                                                        handler::DumpPlatform{&fake.cpu, &fake.process}, &held);
#if defined(_WIN32)
        fmode = previous;
#endif
        EXPECT_TRUE(whole);
        const std::string file = readFile("held.di");
        // This is the heart of the test: a CR added by text mode, or a value cut at its zero byte,
        // must show in the held bytes exactly as it does on disk.
        EXPECT_EQ(held.bytes, file);
        const std::string lineEnd = binaryDefault ? "\n" : kLineEnd;
        EXPECT_EQ(file.find('\r') != std::string::npos, lineEnd == "\r\n");
        EXPECT_NE(file.find("zz_nul=before" + lineEnd), std::string::npos);
        uint32_t byPath = 0;
        // The time is asked for again by path, independently of the writer, and must match the one
        // it reported for the file it wrote.
        ASSERT_TRUE(wcrash::platform::lastWriteDosTime(std::string("held.di"), byPath));
        EXPECT_TRUE(held.timeKnown);
        EXPECT_EQ(held.dosDate, byPath);
    }
}

}  // namespace

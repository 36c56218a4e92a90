// The files a crash leaves, composed through a fake of the crash path's file operations: the
// same device lines as a device dump with an exception record, the parameters as last handed
// over, the report number, and an index that is only ever put in place whole.
#include "guard/crash_report.h"

#include "device/fake_device_platform.h"
#include "guard/fake_crash_files.h"
#include "guard/host_record.h"
#include "handler/device_info_file.h"
#include "handler/report_figures.h"
#include "report_folder/report_names.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>

#include <gtest/gtest.h>

#include <cstring>

namespace guard = wcrash::guard;
namespace handler = wcrash::handler;
using wcrash_test::FakeCrashFiles;
using wcrash_test::kLineEnd;
using wcrash_test::linesOf;

namespace {

// The ten entries here are counted in the device file test: it expects 16 lines and finds the
// exception in the last two, so adding or dropping an entry shifts that total and the indices 14
// and 15.
const StringMap kDevice = {{"cpu_freq", "2400MHz"}, {"cpu_model", "Intel Pentium-4"}, {"cpu_vendor", "GenuineIntel"},
                           {"gpu_model", "G"}, {"gpu_vendor", "G"}, {"hd_serail", "S M"},
                           {"mac_address", "1c:2b:3c:4d:5e:6f"}, {"os_version", "WV_UNKOWN"},
                           {"process_number", "1"}, {"total_mem", "8192MB"}};

// Fixture that holds everything one call of writeCompanionFiles needs, ready to use, so a test
// only changes the field it is about. The scratch directory base matters because one test also
// writes a real file, dumped.di, for comparison.
class CompanionFiles : public wcrash_test::ScratchDirTest {
protected:
    std::string            deviceText = guard::renderDeviceLines(kDevice, kLineEnd);
    // Besides the text this carries codeOffset, the place of an eight-digit exception code
    // placeholder that is filled in when the log file is written.
    guard::ParameterText   parameters = guard::renderParameters({{"app", "demo"}, {"version", "1.2"}}, kLineEnd);
    guard::PreparedReport  prepared = guard::preparedNames();
    guard::CrashSummary    crash;
    FakeCrashFiles         files;
    // The zero byte in the middle makes any handling as a C string visible: the copy would stop
    // after "st" instead of giving five bytes.
    const char             stack[5] = {'s', 't', '\0', 'c', 'k'};

    CompanionFiles() {
        // prepared borrows the characters of deviceText and owns nothing. A test that assigns a
        // new deviceText must set this pointer and the length again, or the report reads the old
        // buffer.
        prepared.deviceText = deviceText.c_str();
        prepared.deviceLength = deviceText.size();
        prepared.lineEnd = kLineEnd;
        crash.code = 0xC0000005;
        crash.address = 0x00401000;
        crash.stack = stack;
        crash.stackSize = sizeof stack;
    }

    bool write(int number) { return writeTo(files, number); }
    // The parameters are read at the moment of the call, so a test may replace them in the fixture
    // first. The target is passed in so that a loop can give each case its own empty set of files.
    bool writeTo(FakeCrashFiles& target, int number) {
        return guard::writeCompanionFiles(target, number, prepared, parameters.text.data(), parameters.text.size(),
                                          parameters.codeOffset, crash);
    }
};

// Two independent writers are held against each other: the ordinary device dump writes a real
// file, the crash path writes into the fake, and both have to yield the same lines in the same
// order.
TEST_F(CompanionFiles, DeviceFileReadsAsADeviceDumpWithTheSameExceptionRecord) {
    wcrash_test::FakeDevicePlatform fake;
    fake.cpu.frequency = 10000000;
    // Both counter readings are equal, so the time stamp is the same whichever one the dump takes,
    // and the crash's own stamp below can be worked out from the same 5000000.
    fake.cpu.counters[0] = fake.cpu.counters[1] = 5000000;
    MyDeviceInfo record(fake.platform());
    EXCEPTION_RECORD exception{};
    exception.ExceptionCode = 0xC0000005;
    exception.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x00401000));
    EXCEPTION_POINTERS pointers{};
    pointers.ExceptionRecord = &exception;
    handler::writeDeviceInfoFile("dumped.di", kDevice, &pointers, record,
                                 handler::DumpPlatform{&fake.cpu, &fake.process});

    // The figures the device dump measured, as the crash path measures them itself.
    crash.timestampMs = handler::millisecondStamp(5000000, 10000000);
    // These are copied from record only now, after writeDeviceInfoFile has had it. Taken earlier,
    // they would not be the figures that went into dumped.di.
    crash.availableMemoryMB = record.availableMemoryMB;
    crash.usedMemoryMB = record.usedMemoryMB;
    crash.appMemoryMB = handler::wholeMebibytes(fake.process.workingSet);
    ASSERT_TRUE(write(7));
    const std::vector<std::string> lines = linesOf(files.files.at("mymaindump7.di"));
    EXPECT_EQ(lines, linesOf(wcrash_test::readFile("dumped.di")));
    ASSERT_EQ(lines.size(), 16u);
    // Code and address are written as eight upper-case hexadecimal digits without a prefix.
    EXPECT_EQ(lines[14], "ExceptionCode=C0000005");
    EXPECT_EQ(lines[15], "ExceptionAddress=00401000");
}

// The caller's own error_type, SCRIPT_ERROR, gives way to NATIVE_CRASH, and exception_code is
// slotted in by key between error_type and zone. The code 0xB is padded to 0000000B, which fits
// the placeholder exactly, so the text keeps its length.
TEST_F(CompanionFiles, ParameterFileHasTheCrashTypeAndItsCodeInKeyOrder) {
    parameters = guard::renderParameters({{"app", "demo"}, {"error_type", "SCRIPT_ERROR"}, {"zone", "3"}}, kLineEnd);
    crash.code = 0xB;
    ASSERT_TRUE(write(2));
    EXPECT_EQ(linesOf(files.files.at("mymaindump2.log")),
              (std::vector<std::string>{"app=demo", "error_type=NATIVE_CRASH", "exception_code=0000000B", "zone=3"}));
    // The prepared text keeps its placeholder: the next crash patches its own copy.
    EXPECT_EQ(parameters.text.substr(parameters.codeOffset, 8), "00000000");
}

// The stack file is numbered 0 whatever the report number, here 3, so its name can be prepared
// before any crash. The path check ties that fixed name to the one pendingReportPath builds for
// number 0.
TEST_F(CompanionFiles, StackFileIsTheRawBytesUnderTheControllersName) {
    ASSERT_TRUE(write(3));
    // The expected string is built with an explicit size, otherwise it would end at the zero byte
    // inside the stack.
    EXPECT_EQ(files.files.at("mymaindump0.other"), std::string(stack, sizeof stack));
    EXPECT_EQ(wcrash::report_folder::pendingReportPath(wcrash::report_folder::kReportDirectory, 0, "other"), std::string("CrashDump/") + prepared.stackFileName);
}

// The index is first written as mymainupload.idx.new and then moved over the final name as the
// last operation on the files. Until that move, someone reading the index sees the earlier one or
// none, not a half-written one.
TEST_F(CompanionFiles, IndexComesLastAndWholeAndNamesEveryFile) {
    ASSERT_TRUE(write(12));
    ASSERT_FALSE(files.log.empty());
    EXPECT_EQ(files.log.back(), "replace mymainupload.idx.new mymainupload.idx");
    EXPECT_EQ(files.files.count("mymainupload.idx.new"), 0u);
    const StringMap index = [&] {
        StringMap entries;
        MyExceptUtils::getStringPair(files.files.at("mymainupload.idx"), "\n", "=", entries);
        return entries;
    }();
    // Comparing the whole map also rules out extra entries: with no module text set there is no
    // modules key. The stack file keeps number 0 while the others carry 12.
    EXPECT_EQ(index, (StringMap{{"di", "CrashDump/mymaindump12.di"}, {"dmp", "CrashDump/mymaindump12.dmp"},
                                {"fileidx", "12"}, {"log", "CrashDump/mymaindump12.log"},
                                {"other", "CrashDump/mymaindump0.other"}}));
}

// A report the watcher makes of its own accord: an exit no handler saw (no dump, the module
// list of install) and a hang (its own type, how long the heartbeat is missing).
TEST_F(CompanionFiles, AWatchersOwnReportHasItsTypeItsLinesAndNoDumpWhenThereIsNone) {
    struct Case {
        const char* errorType;
        // Given without a line end; the loop adds it, since the crash summary expects finished
        // lines.
        const char* extra;
        bool        withDump;
        const char* modules;
    };
    const Case cases[] = {
        {"ABNORMAL_EXIT", nullptr, false, "00400000\t00010000\tC:\\game.exe\n"},
        {"HANG", "heartbeat_missing_ms=1250", true, nullptr},
    };
    // The crash summary belongs to the fixture and survives from one round to the next, so each
    // round sets every field it varies, the null ones too. Otherwise the hang would inherit the
    // module list of the abnormal exit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorType);
        FakeCrashFiles out;
        crash.errorType = c.errorType;
        // This string has to live until writeTo returns, because the summary only points into it.
        const std::string extra = c.extra ? std::string(c.extra) + kLineEnd : std::string();
        crash.extraLines = c.extra ? extra.c_str() : nullptr;
        crash.extraLength = extra.size();
        crash.withDump = c.withDump;
        crash.moduleText = c.modules;
        crash.moduleLength = c.modules ? std::strlen(c.modules) : 0;
        ASSERT_TRUE(writeTo(out, 4));
        std::vector<std::string> expected = {"app=demo", std::string("error_type=") + c.errorType,
                                             "exception_code=C0000005", "version=1.2"};
        // The extra line stands after version, although its key would sort before it: extra lines
        // are appended at the end as they are, not merged into key order.
        if (c.extra) expected.push_back("heartbeat_missing_ms=1250");
        EXPECT_EQ(linesOf(out.files.at("mymaindump4.log")), expected);
        StringMap index;
        MyExceptUtils::getStringPair(out.files.at("mymainupload.idx"), "\n", "=", index);
        EXPECT_EQ(index.count("dmp"), c.withDump ? 1u : 0u);
        EXPECT_EQ(index.count("modules"), c.modules ? 1u : 0u);
        if (c.modules) {
            EXPECT_EQ(out.files.at("mymaindump4.modules"), c.modules);
        }
    }
}

// The watcher's reading of the heartbeat, check by check: no hang before the first beat or with
// the timeout off, one report per hang, the next only after beats came again.
TEST(HangClock, OneReportPerHangOnceTheGameBeats) {
    // One check of the clock: the time in milliseconds, whether a beat arrived since the previous
    // check, the timeout in force, and the expected result, where 0 means nothing to report.
    struct Step {
        uint64_t now;
        bool     beat;
        uint32_t timeout;
        uint64_t missing;  // what the check gives
    };
    // The order matters, as each step builds on the state left by those before. The last beat
    // before the first hang is at 2050, so at 3050 exactly 1000 ms are missing and reaching the
    // timeout already counts; at 2900 it was only 850. The second hang gives 10100 - 9050 = 1050.
    // The beat at 10150 comes while the watch is off and does not count later, so 22000 still
    // gives 0.
    const Step steps[] = {
        {0, false, 1000, 0},     {2000, false, 1000, 0},  // loading: no beat yet
        {2050, true, 1000, 0},   {2900, false, 1000, 0},  // beating, then quiet within the timeout
        {3050, false, 1000, 1000}, {3100, false, 1000, 0}, {9000, false, 1000, 0},  // one report
        {9050, true, 1000, 0},   {10100, false, 1000, 1050},  // beats again, a second hang
        {10150, true, 0, 0},     {20000, false, 0, 0},   // off
        {20050, false, 1000, 0}, {22000, false, 1000, 0},  // on again: waits for a first beat
    };
    wcrash::guard::HangWatch watch{};
    // One clock runs through all steps, since it has to remember the last beat and whether the
    // hang was already reported.
    wcrash::guard::HangClock clock;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now);
        if (step.beat) watch.beat.store(1);
        watch.timeoutMs.store(step.timeout);
        EXPECT_EQ(clock.check(watch, step.now), step.missing);
        // Each check takes the beat and clears the flag, with the timeout off as well. A flag left
        // standing would pass for a new beat at the next check.
        EXPECT_EQ(watch.beat.load(), 0u);
    }
}

// Either way of failing, at the temporary file or at the final move, must return false and leave
// the earlier index untouched.
TEST_F(CompanionFiles, AnIndexThatCannotBePutInPlaceLeavesNoneAndSaysSo) {
    struct Case {
        const char* what;
        bool        replaceFails;
        const char* unopenable;
    } cases[] = {{"rename refused", true, ""}, {"temporary file cannot be made", false, "mymainupload.idx.new"}};
    for (const Case& c : cases) {
        FakeCrashFiles local;
        local.files["mymainupload.idx"] = "fileidx=4\n";  // an earlier index stays as it was
        local.replaceFails = c.replaceFails;
        local.unopenable.insert(c.unopenable);
        EXPECT_FALSE(writeTo(local, 5)) << c.what;
        EXPECT_EQ(local.files.at("mymainupload.idx"), "fileidx=4\n") << c.what;
        // The device file is already written when the index fails, and it is not taken back.
        EXPECT_EQ(local.files.count("mymaindump5.di"), 1u) << c.what;
    }
}

// The result is the highest number found in the file names or in the index's fileidx, plus one.
// Numbers 3, 12 and 7 give 13, and an index of 20 outweighs a file numbered 3. Foreign names,
// names without a number or an extension, and negative or non-numeric values are ignored. The
// largest int cannot be raised by one, so counting starts again at 1.
TEST(CrashReportNumber, OneAboveEveryNumberInUse) {
    struct Case {
        std::vector<std::string> names;
        const char*              index;
        int                      expected;
    } cases[] = {
        {{}, "", 1},
        {{".", "..", "mymaindump0.other", "myscript9.zip"}, "", 1},
        {{"mymaindump3.dmp", "mymaindump12.zip", "mymaindump7.log"}, "", 13},
        {{"mymaindump3.dmp"}, "fileidx=20\nother=x\n", 21},
        {{"mymaindump3.dmp"}, "fileidx=abc\n", 4},
        {{"mymaindump-5.di", "mymaindumpx.di", "mymaindump4"}, "fileidx=-2", 1},
        {{"mymaindump2147483647.zip"}, "", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guard::chooseReportNumber(c.names, c.index), c.expected) << c.index;
    }
}

// Choosing a number does not claim it; creating the .dmp under that name does. Starting at 4 with
// 4 and 5 taken, the reservation moves on to 6 and hands back the open file.
TEST(CrashReportNumber, TheCrashTakesTheFirstFreeNumber) {
    FakeCrashFiles files;
    files.files["mymaindump4.dmp"] = "taken by another process";
    files.files["mymaindump5.dmp"] = "and another";
    int file = -1;
    EXPECT_EQ(guard::reserveReportNumber(files, 4, file), 6);
    EXPECT_GE(file, 0);
    // A name in use must be refused rather than opened again, which would empty the other
    // process's dump.
    EXPECT_EQ(files.files.at("mymaindump4.dmp"), "taken by another process");

    FakeCrashFiles full;
    // Number 65 would still be free here, so the -1 shows that the search gives up after at most
    // 64 names.
    for (int n = 1; n <= 64; ++n) full.unopenable.insert("mymaindump" + std::to_string(n) + ".dmp");
    EXPECT_EQ(guard::reserveReportNumber(full, 1, file), -1);
    // The variable still held the handle of the first reservation, so a failure has to overwrite
    // it.
    EXPECT_EQ(file, -1);
}

}  // namespace

namespace {

TEST(RequestedReportParameters, TheTypeFollowsTheExceptionAndTheReasonIsOneCleanLine) {
    const std::string katakana = "\xE3\x82\xB2";  // three bytes
    std::string longKatakana;
    // 400 characters of three bytes make 1200 bytes, more than the limit, which does not fall
    // between two characters.
    for (int i = 0; i < 400; ++i) longKatakana += katakana;
    const std::string longAscii(2000, 'x');
    struct Case {
        const char* name;
        const char* reason;
        std::string kept;  // "" : no reason entry
    };
    // Each control byte turns into one space, so carriage return and tab leave two. An equals sign
    // becomes a colon because the parameters are lines of key=value that are split at that sign
    // again.
    const Case cases[] = {
        {"null", nullptr, ""},
        {"empty", "", ""},
        {"plain", "out of memory in level 3", "out of memory in level 3"},
        {"line breaks and controls", "a\nb\r\tc\x7F!", "a b  c !"},
        {"equals", "hp == 0", "hp :: 0"},
        {"long ascii", longAscii.c_str(), std::string(wcrash::guard::kReasonLimit, 'x')},
        // 1200 bytes cut on a character boundary below the limit: 341 whole characters.
        {"long utf-8", longKatakana.c_str(), longKatakana.substr(0, 1023)},
    };
    for (const Case& c : cases) {
        const char* reason = c.reason;
        EXPECT_EQ(wcrash::guard::reportReason(reason), c.kept) << c.name;
        // The reason is handled alike in both runs; only error_type depends on whether an
        // exception came with the request.
        for (const bool withException : {false, true}) {
            const auto rendered = wcrash::guard::renderRequestedParameters({{"app", "game"}}, reason, withException, "\n");
            StringMap entries;
            MyExceptUtils::getStringPair(rendered.text, "\n", "=", entries);
            EXPECT_EQ(entries["error_type"], withException ? "NATIVE_CRASH" : "REPORTED") << c.name;
            EXPECT_EQ(entries["app"], "game");
            // The placeholder is there even for a report without an exception, so the code can be
            // patched in the same way in both cases.
            EXPECT_EQ(rendered.text.substr(rendered.codeOffset, 8), "00000000") << c.name;
            EXPECT_EQ(entries.count("reason"), c.kept.empty() ? 0u : 1u) << c.name;
            if (!c.kept.empty()) {
                EXPECT_EQ(entries["reason"], c.kept) << c.name;
            }
        }
    }
}

}  // namespace

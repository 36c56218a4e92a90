// The report operations as a host calls them, each test in a fresh working directory.
// Archives are read back with minizip's unzip API, python's zipfile and unzip -t.
#include <WCrashHandler/MyCrashHandler.h>

#include "support/text_lines.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "support/zip_reader.h"

#include <WCrashHandler/MyExceptUtils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using wcrash_test::kLineEnd;
using wcrash_test::linesOf;
using wcrash_test::readFile;
using wcrash_test::readZipEntries;
using wcrash_test::writeFile;
using wcrash_test::ZipEntry;
namespace stdfs = std::filesystem;

namespace {

// "key=" then decimal digits (a "-" first where allowed) then the suffix, nothing else.
bool isNumberLine(const std::string& line, const std::string& key, const std::string& suffix, bool signedValue) {
    // The "+ 1" demands at least one character between key and suffix. "total_mem=MB" has 12
    // characters where 10 + 2 + 1 = 13 are needed, so it is refused, and the prefix and the suffix
    // can never overlap in the substr below.
    const std::string prefix = key + "=";
    if (line.size() < prefix.size() + suffix.size() + 1 || line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // Only one leading minus is dropped, so "-" alone leaves nothing and fails, and "--5" still
    // holds a character that is not a digit.
    if (signedValue && !digits.empty() && digits[0] == '-') digits.erase(0, 1);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

// Every file below the working directory with its bytes.
std::map<std::string, std::string> snapshot() {
    // Directories appear as entries of their own, so an empty snapshot also proves that no
    // directory was made, and the counts in the tests below include CrashDump itself.
    return wcrash_test::treeSnapshot(".");
}

// Runs each test in its own directory against the one controller of the process. The files are
// fresh every time, but parameters set by earlier tests stay, so a test may rely only on the keys
// it sets itself.
class HandlerReportsTest : public wcrash_test::ScratchDirTest {
protected:
    MyCrashHandler* handler = MyCrashHandler::getInstance();

    void SetUp() override {
        ScratchDirTest::SetUp();
        callbackCalls_ = 0;
        // The callback holds a pointer to this fixture while the controller outlives it, so
        // TearDown has to clear it before the object goes away.
        handler->setCrashCallback([this] { ++callbackCalls_; });
    }
    void TearDown() override {
        EXPECT_EQ(callbackCalls_, 0) << "the library called the crash callback";
        handler->setCrashCallback(nullptr);
        ScratchDirTest::TearDown();
    }

    // zipTo prints its progress; the tests keep it out of their own output.
    bool captureQuietly(const std::string& text, const char* errorType = nullptr) {
        // GoogleTest allows one stdout capture at a time, so neither of these helpers may be
        // called while another capture is open. Expectations belong after the call, when the
        // output is restored.
        testing::internal::CaptureStdout();
        // A null errorType picks the plain call, while an empty string still goes through the call
        // that takes a type; the tests use that difference. The size is passed along, so zero
        // bytes in the text do not end it.
        const bool result = errorType ? handler->dumpScriptErrorWithErrorType(text.data(), static_cast<int>(text.size()), errorType)
                                      : handler->dumpScriptError(text.data(), static_cast<int>(text.size()));
        testing::internal::GetCapturedStdout();
        return result;
    }
    bool startQuietly() {
        testing::internal::CaptureStdout();
        const bool result = handler->startMarrowfinch();
        testing::internal::GetCapturedStdout();
        return result;
    }

    static void expectOutsideReadersAgree(const std::string& archive, const std::vector<std::string>& sources) {
        // An empty path leaves this reader out, so the test still runs on a machine without
        // python; unzip is treated the same way below.
        const std::string python = WCRASH_TEST_PYTHON;
        if (!python.empty()) {
            std::string command = wcrash_test::shellQuote(python) + " " +
                                  wcrash_test::shellQuote(WCRASH_TEST_SOURCE_DIR "/utils/describe_zip.py") + " " +
                                  wcrash_test::shellQuote(archive);
            for (const std::string& source : sources) command += " " + wcrash_test::shellQuote(source);
            const wcrash_test::ToolResult run = wcrash_test::runTool(command);
            EXPECT_EQ(run.status, 0) << run.output;
            // rfind with position 0 only accepts a match at the very start. For two sources the
            // output must therefore begin with the line "entries=2 comment=0 crc=ok".
            EXPECT_EQ(run.output.rfind("entries=" + std::to_string(sources.size()) + " comment=0 crc=ok\n", 0), 0u)
                << run.output;
            // Each source must yield one "content=same". Counting them catches an entry whose
            // bytes differ even though the number of entries is right.
            size_t same = 0;
            for (size_t at = run.output.find("content=same"); at != std::string::npos;
                 at = run.output.find("content=same", at + 1)) {
                ++same;
            }
            EXPECT_EQ(same, sources.size()) << run.output;
        }
        const std::string unzip = WCRASH_TEST_UNZIP;
        if (!unzip.empty()) {
            const wcrash_test::ToolResult run = wcrash_test::runTool(wcrash_test::shellQuote(unzip) + " -t " +
                                                                     wcrash_test::shellQuote(archive));
            EXPECT_EQ(run.status, 0) << run.output;
        }
    }

    // The archive's entries, named after the files and holding their bytes, in list order.
    static void expectArchiveOf(const std::string& archive, const std::vector<std::string>& sources) {
        // The expected bytes are read from the sources now, not when they were packed, so a caller
        // must not change the files in between. Entries carry the bare file name:
        // elsewhere/first.dmp is expected as first.dmp.
        std::vector<ZipEntry> expected;
        for (const std::string& source : sources) {
            expected.push_back({stdfs::path(source).filename().string(), readFile(source)});
        }
        EXPECT_EQ(readZipEntries(archive), expected);
        expectOutsideReadersAgree(archive, sources);
    }

private:
    int callbackCalls_ = 0;
};

// ---- device and parameter dumps ----------------------------------------------------------

TEST_F(HandlerReportsTest, DeviceInfoHasFourteenLinesInKeyOrder) {
    // The directory has to be there first, because the dump does not create it.
    stdfs::create_directory("CrashDump");
    handler->dumpDeviceInfo("CrashDump/host.di");
    const std::vector<std::string> lines = linesOf(readFile("CrashDump/host.di"));
    ASSERT_EQ(lines.size(), 14u);
    // The first ten keys come sorted from the device map; the last four are measured at the time
    // of the dump and follow in a fixed order, which is why timestamp stands after total_mem.
    const char* const keys[] = {"cpu_freq", "cpu_model", "cpu_vendor", "gpu_model", "gpu_vendor", "hd_serail",
                                "mac_address", "os_version", "process_number", "total_mem", "timestamp",
                                "used_mem", "avl_mem", "app_mem"};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(std::string(keys[i]) + "=", 0), 0u) << lines[i];
    }
    // A minus sign is accepted for the frequency and the timestamp only; the memory figures must
    // be plain digits.
    EXPECT_TRUE(isNumberLine(lines[0], "cpu_freq", "MHz", true)) << lines[0];
#if defined(_WIN32)
    // The running system's entry of the version table.
    EXPECT_EQ(lines[7].rfind("os_version=WV_", 0), 0u) << lines[7];
    EXPECT_NE(lines[7], "os_version=WV_UNKOWN");
#else
    EXPECT_EQ(lines[7], "os_version=WV_UNKOWN");  // the version table has no Linux entry
#endif
    EXPECT_TRUE(isNumberLine(lines[9], "total_mem", "MB", false)) << lines[9];
    EXPECT_TRUE(isNumberLine(lines[10], "timestamp", "", true)) << lines[10];
    EXPECT_TRUE(isNumberLine(lines[11], "used_mem", "MB", false)) << lines[11];
    EXPECT_TRUE(isNumberLine(lines[12], "avl_mem", "MB", false)) << lines[12];
    EXPECT_TRUE(isNumberLine(lines[13], "app_mem", "MB", false)) << lines[13];
    EXPECT_NE(lines[13], "app_mem=0MB");  // a running test has a working set of at least 1 MB
}

TEST_F(HandlerReportsTest, DeviceInfoWithAnExceptionRecord) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x00401000));
    EXCEPTION_POINTERS pointers{};
    pointers.ExceptionRecord = &record;
    handler->dumpDeviceInfo("crash.di", &pointers);
    const std::vector<std::string> lines = linesOf(readFile("crash.di"));
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[14], "ExceptionCode=C0000005");
    EXPECT_EQ(lines[15], "ExceptionAddress=00401000");

    EXCEPTION_POINTERS empty{};
    // The same path is used again, so the count of 14 also shows that the sixteen lines of the
    // first dump were replaced and not added to.
    handler->dumpDeviceInfo("crash.di", &empty);
    EXPECT_EQ(linesOf(readFile("crash.di")).size(), 14u);
}

// Every argument is otherwise valid, so the missing CrashDump directory is the only reason for
// nothing being written. Script capture behaves differently and makes the directory itself.
TEST_F(HandlerReportsTest, DumpsIntoAMissingDirectoryWriteNothing) {
    handler->dumpDeviceInfo("CrashDump/host.di");
    handler->dumpUploadInfo("CrashDump/host.log");
    const char data[] = "stack";
    handler->setStackFileData(data, 5);
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(HandlerReportsTest, UploadInfoWritesTheParametersInKeyOrder) {
    // The later key is set first, so the order in the file can only come from sorting.
    handler->setParam("reports.zeta", "last");
    handler->setParam("reports.alpha", "first");
    writeFile("params.log", std::string(5000, 'x'));  // truncated, not appended to
    handler->dumpUploadInfo("params.log");
    std::string expected;
    // The expectation is built from the controller's whole map, because parameters left by other
    // tests in the same process are written to the file too.
    for (const auto& entry : handler->getUploadParam()) expected += entry.first + "=" + entry.second + kLineEnd;
    EXPECT_EQ(readFile("params.log"), expected);
    // The two lines must be direct neighbours. This holds as long as no other test sets a key that
    // sorts between reports.alpha and reports.zeta.
    EXPECT_NE(expected.find(std::string("reports.alpha=first") + kLineEnd + "reports.zeta=last"), std::string::npos);
}

TEST_F(HandlerReportsTest, StackFileHoldsExactlyTheBytes) {
    stdfs::create_directory("CrashDump");
    // The tail is made of bytes that a text-mode write or a zero-terminated copy would change or
    // drop, and it needs its explicit length of 4 because of the zero byte inside.
    const std::string bytes = wcrash_test::pseudoRandomBytes(70000) + std::string("\r\n\0\n", 4);
    handler->setStackFileData(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(readFile("CrashDump/mymaindump0.other"), bytes);

    // Zero bytes at a valid pointer are still data and empty the file, whereas a negative size or
    // a null pointer below leaves it alone. dumpScriptError differs here: it refuses a size of 0.
    handler->setStackFileData("", 0);
    EXPECT_TRUE(stdfs::exists("CrashDump/mymaindump0.other"));
    EXPECT_EQ(stdfs::file_size("CrashDump/mymaindump0.other"), 0u);

    // No bytes to give: nothing is written, the file stays as it was.
    writeFile("CrashDump/mymaindump0.other", "kept");
    handler->setStackFileData(bytes.data(), -1);
    handler->setStackFileData(nullptr, 10);
    EXPECT_EQ(readFile("CrashDump/mymaindump0.other"), "kept");
    // The two entries are the CrashDump directory and the one file in it.
    EXPECT_EQ(snapshot().size(), 2u);
}

// ---- script error capture ----------------------------------------------------------------

TEST_F(HandlerReportsTest, FirstCaptureInAnEmptyDirectory) {
    // The directory starts out empty, so the capture has to create CrashDump itself, and without
    // an index file it begins at slot 0.
    const std::string text = "error in script.lua:12: attempt to index a nil value";
    ASSERT_TRUE(captureQuietly(text));
    EXPECT_EQ(handler->getParam("error_type"), "SCRIPT_ERROR");
    EXPECT_EQ(readFile("CrashDump/myscript.idx"), "0");
    EXPECT_EQ(readFile("CrashDump/myscript0.script"), text);
    EXPECT_EQ(linesOf(readFile("CrashDump/myscript0.di")).size(), 14u);
    const std::vector<std::string> params = linesOf(readFile("CrashDump/myscript0.log"));
    EXPECT_NE(std::find(params.begin(), params.end(), "error_type=SCRIPT_ERROR"), params.end());
    // Only the device information and the raw text are packed; the parameters in the .log stay
    // beside the archive.
    expectArchiveOf("CrashDump/myscript0.zip", {"CrashDump/myscript0.di", "CrashDump/myscript0.script"});

    // The full list of names is compared, so a leftover temporary file or a second slot would fail
    // the test.
    std::set<std::string> names;
    for (const auto& file : snapshot()) names.insert(file.first);
    EXPECT_EQ(names, (std::set<std::string>{"CrashDump", "CrashDump/myscript.idx", "CrashDump/myscript0.di",
                                            "CrashDump/myscript0.log", "CrashDump/myscript0.script",
                                            "CrashDump/myscript0.zip"}));
}

TEST_F(HandlerReportsTest, SeventeenCapturesRotateThroughSixteenSlots) {
    for (int capture = 0; capture < 17; ++capture) {
        // Captures 0 to 15 fill slots 0 to 15 and capture 16 returns to slot 0, so the index file
        // reads "0" again after the last one.
        const int slot = capture % 16;
        const std::string text = "error number " + std::to_string(capture);
        ASSERT_TRUE(captureQuietly(text)) << capture;
        EXPECT_EQ(readFile("CrashDump/myscript.idx"), std::to_string(slot)) << capture;
        EXPECT_EQ(readFile("CrashDump/myscript" + std::to_string(slot) + ".script"), text);
    }
    for (int slot = 0; slot < 16; ++slot) {
        const std::string stem = "CrashDump/myscript" + std::to_string(slot);
        EXPECT_EQ(readZipEntries(stem + ".zip").size(), 2u) << slot;
    }
    // The wrap replaces the oldest report and leaves no seventeenth slot behind.
    EXPECT_EQ(readFile("CrashDump/myscript0.script"), "error number 16");
    EXPECT_FALSE(stdfs::exists("CrashDump/myscript16.di"));
}

// The file stores the slot used last, and the next capture takes the one after it. A value that is
// not a number or lies outside 0 to 15 counts as 0.
TEST_F(HandlerReportsTest, StoredIndexDecidesTheSlot) {
    struct Case {
        std::string stored;
        int         slot;
    };
    // "14" leads to 15 and "15" wraps to 0, while "16", "-3", "99" and "abc" count as 0 and so
    // lead to 1. An empty file also gives 1, unlike a missing one, which gives 0. Space and line
    // ends around the number do no harm: " 4\r\n" gives 5.
    const Case cases[] = {{"16", 1}, {"-3", 1}, {"99", 1}, {"abc", 1}, {"", 1}, {"14", 15}, {"15", 0}, {" 4\r\n", 5}};
    stdfs::create_directory("CrashDump");
    for (const Case& c : cases) {
        SCOPED_TRACE("stored \"" + c.stored + "\"");
        writeFile("CrashDump/myscript.idx", c.stored);
        ASSERT_TRUE(captureQuietly("text"));
        EXPECT_EQ(readFile("CrashDump/myscript.idx"), std::to_string(c.slot));
        EXPECT_TRUE(stdfs::exists("CrashDump/myscript" + std::to_string(c.slot) + ".zip"));
    }
}

TEST_F(HandlerReportsTest, RawTextIsStoredWholeWithZeroBytes) {
    // The length of 15 takes in both zero bytes and the CR LF: 6 + 1 + 5 + 2 + 1. The raw file has
    // to be written in binary and by size for the comparison to hold.
    const std::string text = std::string("before\0after\r\n\0", 15) + wcrash_test::pseudoRandomBytes(100000);
    ASSERT_TRUE(captureQuietly(text));
    EXPECT_EQ(stdfs::file_size("CrashDump/myscript0.script"), text.size());
    EXPECT_EQ(readFile("CrashDump/myscript0.script"), text);
    expectArchiveOf("CrashDump/myscript0.zip", {"CrashDump/myscript0.di", "CrashDump/myscript0.script"});
}

TEST_F(HandlerReportsTest, NoDataChangesNothing) {
    // The marker shows that the arguments are checked before error_type is set, and the empty
    // snapshot shows that CrashDump is not created either.
    handler->setParam("error_type", "BEFORE");
    EXPECT_FALSE(handler->dumpScriptError("text", 0));
    EXPECT_FALSE(handler->dumpScriptError("text", -5));
    EXPECT_FALSE(handler->dumpScriptError(nullptr, 4));
    EXPECT_FALSE(handler->dumpScriptErrorWithErrorType(nullptr, 4, "LUA"));
    EXPECT_FALSE(handler->dumpScriptErrorWithErrorType("text", 0, "LUA"));
    EXPECT_FALSE(handler->dumpScriptErrorWithErrorType("text", 4, nullptr));
    EXPECT_EQ(handler->getParam("error_type"), "BEFORE");
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(HandlerReportsTest, ErrorTypeIsRecordedAndKept) {
    ASSERT_TRUE(captureQuietly("text", "LUA_ERROR"));
    EXPECT_EQ(handler->getParam("error_type"), "LUA_ERROR");
    const std::vector<std::string> params = linesOf(readFile("CrashDump/myscript0.log"));
    EXPECT_NE(std::find(params.begin(), params.end(), "error_type=LUA_ERROR"), params.end());

    // An empty type is a value like any other and is recorded; only a null one is refused. This is
    // the second capture of the test, so its files are those of slot 1.
    ASSERT_TRUE(captureQuietly("text", ""));
    EXPECT_EQ(handler->getParam("error_type"), "");
    const std::vector<std::string> emptyType = linesOf(readFile("CrashDump/myscript1.log"));
    EXPECT_NE(std::find(emptyType.begin(), emptyType.end(), "error_type="), emptyType.end());
    StringMap readBack;
    MyExceptUtils::getStringPair(readFile("CrashDump/myscript1.log"), "\n", "=", readBack);
    // Read back, the empty type is gone (LF) or empty (CR LF, where "\r" is trimmed off later).
    EXPECT_TRUE(readBack.count("error_type") == 0 || readBack["error_type"].empty());

    // The plain call sets its own type again, so the type given to an earlier capture does not
    // carry over to this one.
    ASSERT_TRUE(captureQuietly("text"));
    EXPECT_EQ(handler->getParam("error_type"), "SCRIPT_ERROR");
}

// A directory under the raw file's name makes opening it fail, which shows the order of a capture.
// The error type and the index are written before the raw text, so they keep their new values,
// while the device information, the parameters and the archive come later and are never made. The
// slot counts as used although the capture failed.
TEST_F(HandlerReportsTest, RawFileBlockedByADirectory) {
    stdfs::create_directories("CrashDump/myscript0.script");
    EXPECT_FALSE(captureQuietly("text"));
    EXPECT_EQ(readFile("CrashDump/myscript.idx"), "0");
    EXPECT_FALSE(stdfs::exists("CrashDump/myscript0.di"));
    EXPECT_FALSE(stdfs::exists("CrashDump/myscript0.log"));
    EXPECT_FALSE(stdfs::exists("CrashDump/myscript0.zip"));
    EXPECT_EQ(handler->getParam("error_type"), "SCRIPT_ERROR");
}

// Without a usable index the capture must stop before it picks a slot. Falling back to slot 0
// would overwrite the report that is already there.
TEST_F(HandlerReportsTest, UnusableIndexFileTakesNoSlot) {
    stdfs::create_directories("CrashDump/myscript.idx");  // neither opened for update nor created
    writeFile("CrashDump/myscript0.di", "an earlier report");
    EXPECT_FALSE(captureQuietly("text"));
    EXPECT_EQ(readFile("CrashDump/myscript0.di"), "an earlier report");
    // The three entries are CrashDump, the directory standing in for the index, and the earlier
    // report.
    EXPECT_EQ(snapshot().size(), 3u);
}

TEST_F(HandlerReportsTest, FailedPackingKeepsTheReportFiles) {
    stdfs::create_directory("CrashDump");
    // Packing is the last step, so when it fails the call returns false but the raw text, device
    // information and parameters are already on disk and must stay there.
    stdfs::create_directory("CrashDump/myscript0.zip");  // the archive cannot be created
    EXPECT_FALSE(captureQuietly("text"));
    EXPECT_EQ(readFile("CrashDump/myscript0.script"), "text");
    EXPECT_TRUE(stdfs::exists("CrashDump/myscript0.di"));
    EXPECT_TRUE(stdfs::exists("CrashDump/myscript0.log"));
}

// ---- packaging and the pending-report scan -------------------------------------------------

TEST_F(HandlerReportsTest, UploadDumpInfoPacksAndIgnoresTheParameters) {
    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/a.di", "a");
    writeFile("CrashDump/b.script", wcrash_test::pseudoRandomBytes(5000));
    // These calls go to the handler directly and not through a helper, so the test has to hold
    // back the progress output itself.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(handler->uploadDumpInfo("CrashDump/plain.zip", {}, {"CrashDump/a.di", "CrashDump/b.script"}));
    EXPECT_TRUE(handler->uploadDumpInfo("CrashDump/params.zip", {{"k", "v"}}, {"CrashDump/a.di", "CrashDump/b.script"}));
    // An empty list fails without leaving an archive behind, and a target directory that does not
    // exist is not created.
    EXPECT_FALSE(handler->uploadDumpInfo("CrashDump/none.zip", {}, {}));
    EXPECT_FALSE(handler->uploadDumpInfo("missing/dir.zip", {}, {"CrashDump/a.di"}));
    testing::internal::GetCapturedStdout();
    // The parameters are accepted but change nothing: both archives must have the same entries.
    EXPECT_EQ(readZipEntries("CrashDump/plain.zip"), readZipEntries("CrashDump/params.zip"));
    expectArchiveOf("CrashDump/params.zip", {"CrashDump/a.di", "CrashDump/b.script"});
    EXPECT_FALSE(stdfs::exists("CrashDump/none.zip"));
}

// Only mymainupload.idx announces a pending report. A .log without it is left alone, and having
// nothing to do still counts as success, even when CrashDump itself is missing.
TEST_F(HandlerReportsTest, PendingScanWithoutAnIndexTouchesNothing) {
    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/mymaindump0.log", "a=b\n");
    const auto before = snapshot();
    EXPECT_TRUE(startQuietly());
    EXPECT_EQ(snapshot(), before);
    stdfs::remove_all("CrashDump");
    EXPECT_TRUE(startQuietly());
    EXPECT_TRUE(snapshot().empty());
}

// An index that can never lead to a report is removed, so that later scans do not stumble over it
// again. Only the index goes: the files it lists and the parameter log stay, no archive is made,
// and the call still returns true.
TEST_F(HandlerReportsTest, PendingScanDeletesAnIndexItCannotUse) {
    struct Case {
        const char* name;
        std::string index;
        bool        writeLog;
        std::string log;
    };
    // Each case lacks one thing only. Keys are matched with their case, so "FileIdx=3" does not
    // count as fileidx; the last two name report 3 correctly but find mymaindump3.log missing or
    // empty.
    const Case cases[] = {
        {"empty index", "", true, "k=v\n"},
        {"only blank lines", "\n\r\n  \n", true, "k=v\n"},
        {"no fileidx", "file=CrashDump/kept.txt\nFileIdx=3\n", true, "k=v\n"},
        {"missing log", "fileidx=3\nfile=CrashDump/kept.txt\n", false, ""},
        {"empty log", "fileidx=3\nfile=CrashDump/kept.txt\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all("CrashDump");
        stdfs::create_directory("CrashDump");
        writeFile("CrashDump/kept.txt", "kept");
        writeFile("CrashDump/mymainupload.idx", c.index);
        if (c.writeLog) writeFile("CrashDump/mymaindump3.log", c.log);
        EXPECT_TRUE(startQuietly());
        EXPECT_FALSE(stdfs::exists("CrashDump/mymainupload.idx"));
        EXPECT_EQ(readFile("CrashDump/kept.txt"), "kept");
        EXPECT_FALSE(stdfs::exists("CrashDump/mymaindump3.zip"));
        // The log must still be there exactly when the case wrote it, which includes the empty
        // one.
        EXPECT_EQ(stdfs::exists("CrashDump/mymaindump3.log"), c.writeLog);
    }
}

TEST_F(HandlerReportsTest, PendingReportIsPackedInKeyOrderAndEverythingStays) {
    stdfs::create_directories("CrashDump");
    stdfs::create_directories("elsewhere");
    // The stack file carries number 0 and the dump lies in another directory on purpose: the files
    // come from the paths in the index, while fileidx only picks the names of the log and the
    // archive.
    writeFile("CrashDump/mymaindump0.other", wcrash_test::pseudoRandomBytes(30000));
    writeFile("elsewhere/first.dmp", "dump bytes");
    writeFile("CrashDump/mymaindump3.di", "cpu_vendor=GenuineIntel\n");
    // Keys order the entries ("aaa" sorts before "fileidx" and is packed like the others);
    // a missing file is left out.
    const std::string index = "zz_stack=CrashDump/mymaindump0.other\r\nfileidx=3\r\naaa=elsewhere/first.dmp\r\n"
                              "mid=CrashDump/mymaindump3.di\r\nnone=CrashDump/missing.bin\r\n";
    writeFile("CrashDump/mymainupload.idx", index);
    writeFile("CrashDump/mymaindump3.log", "error_type=CRASH\n");
    const auto before = snapshot();

    EXPECT_TRUE(startQuietly());
    // Sorted by key the index reads aaa, fileidx, mid, none, zz_stack. fileidx is the report's
    // number and not a file, and none points to a missing one, which leaves these three in this
    // order, although zz_stack comes first in the index.
    const std::vector<std::string> packed = {"elsewhere/first.dmp", "CrashDump/mymaindump3.di",
                                             "CrashDump/mymaindump0.other"};
    expectArchiveOf("CrashDump/mymaindump3.zip", packed);
    // With the new archive taken out of the picture the directory must be as before, so index, log
    // and sources are neither deleted nor rewritten.
    auto after = snapshot();
    after.erase("CrashDump/mymaindump3.zip");
    EXPECT_EQ(after, before);

    // A second scan packs the same report again, replacing the archive.
    writeFile("CrashDump/mymaindump3.di", "cpu_vendor=AuthenticAMD\n");
    // The new text is as long as the old one, so only the entry's bytes can tell whether the
    // archive was really packed again.
    EXPECT_TRUE(startQuietly());
    expectArchiveOf("CrashDump/mymaindump3.zip", packed);
    EXPECT_TRUE(stdfs::exists("CrashDump/mymainupload.idx"));
}

TEST_F(HandlerReportsTest, PendingReportNumbersAndEmptyFileLists) {
    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/f.txt", "f");
    struct Case {
        const char* fileidx;
        const char* stem;
    };
    // The number is read up to the first character that does not fit: "-1" stays -1, "abc" gives 0
    // and " 12x" gives 12. The value read, not the text, forms the file names.
    for (const Case& c : {Case{"-1", "CrashDump/mymaindump-1"}, Case{"abc", "CrashDump/mymaindump0"},
                          Case{" 12x", "CrashDump/mymaindump12"}}) {
        SCOPED_TRACE(c.fileidx);
        writeFile("CrashDump/mymainupload.idx", std::string("fileidx=") + c.fileidx + "\nf=CrashDump/f.txt\n");
        // The log has to exist and hold something, or the scan would drop the index before it came
        // to packing.
        writeFile(std::string(c.stem) + ".log", "k=v\n");
        EXPECT_TRUE(startQuietly());
        expectArchiveOf(std::string(c.stem) + ".zip", {"CrashDump/f.txt"});
    }

    // Only missing files: packing fails, the index stays, and an archive packed earlier is kept.
    writeFile("CrashDump/mymainupload.idx", "fileidx=12\ngone=CrashDump/gone.txt\n");
    // Report 12 still has its log and its archive from the last round of the loop, so the scan
    // gets as far as packing, and the archive's old bytes are there to compare with.
    const std::string earlier = readFile("CrashDump/mymaindump12.zip");
    EXPECT_TRUE(startQuietly());
    EXPECT_TRUE(stdfs::exists("CrashDump/mymainupload.idx"));
    EXPECT_EQ(readFile("CrashDump/mymaindump12.zip"), earlier);

    // A number without any files is a valid index with nothing to pack. It is kept, in contrast to
    // an index without fileidx, which is deleted.
    writeFile("CrashDump/mymainupload.idx", "fileidx=12\n");
    EXPECT_TRUE(startQuietly());
    EXPECT_TRUE(stdfs::exists("CrashDump/mymainupload.idx"));
}

}  // namespace

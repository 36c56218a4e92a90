// The report operations meet a failing file system: a CrashDump that is read-only or full,
// listed files that exist but cannot be read, an archive that cannot be read back. Whatever
// fails, the call returns with the result it owes, and every report that was on disk before
// the call is still there byte for byte.
//
// Linux makes the read-only and full file systems in a forked child with its own mount
// namespace (a read-only bind mount, a small tmpfs); Windows has no such thing for a test
// program under Wine, so those two cases run on Linux only. The unreadable files are made on
// both: on Windows by holding the file open without sharing, on Linux with file modes in a
// child that has given up root's right to ignore them.
#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>

#include "support/confined_child.h"
#include "support/scratch_dir.h"
#include "support/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#endif

using wcrash_test::readFile;
using wcrash_test::treeSnapshot;
using wcrash_test::readZipEntries;
using wcrash_test::writeFile;
using wcrash_test::ZipEntry;
namespace stdfs = std::filesystem;

namespace {

using Snapshot = std::map<std::string, std::string>;

Snapshot without(Snapshot files, const std::set<std::string>& names) {
    for (const std::string& name : names) files.erase(name);
    return files;
}

std::vector<ZipEntry> entriesOf(const stdfs::path& root, const std::vector<std::string>& sources) {
    std::vector<ZipEntry> entries;
    for (const std::string& source : sources) entries.push_back({stdfs::path(source).filename().string(), readFile(root / source)});
    return entries;
}

// Keeps zipTo's progress lines out of the test's output while it lives (a forked child sends
// its standard output to /dev/null instead).
class Quiet {
public:
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

MyCrashHandler* handler() {
    return MyCrashHandler::getInstance();
}

bool capture(const std::string& text) {
    return handler()->dumpScriptError(text.data(), static_cast<int>(text.size()));
}

const std::vector<std::string> kPendingFiles = {"CrashDump/mymaindump7.di", "CrashDump/mymaindump0.other"};

const char kPendingIndex[] = "fileidx=7\nfirst=CrashDump/mymaindump7.di\nsecond=CrashDump/mymaindump0.other\n";

// Reports as a host leaves them: five script captures (slots 0 to 4, so the index holds 4)
// and a pending report, number 7, packed once already. "" when all went well.
std::string recordEarlierReports() {
    Quiet quiet;
    for (int i = 0; i < 5; ++i) {
        if (!capture("earlier script error " + std::to_string(i))) return "capture " + std::to_string(i) + " failed";
    }
    const std::string stack = wcrash_test::pseudoRandomBytes(20000);
    handler()->setStackFileData(stack.data(), static_cast<int>(stack.size()));
    writeFile("CrashDump/mymaindump7.di", "cpu_vendor=GenuineIntel\n");
    writeFile("CrashDump/mymaindump7.log", "error_type=CRASH\n");
    writeFile("CrashDump/mymainupload.idx", kPendingIndex);
    handler()->startMarrowfinch();
    if (!stdfs::exists("CrashDump/mymaindump7.zip")) return "the pending report was not packed";
    return "";
}

class ReportFaultTest : public wcrash_test::ScratchDirTest {};

using Results = std::map<std::string, std::string>;

std::string yes(bool value) {
    return value ? "1" : "0";
}

// What a host may call while CrashDump is read-only or full, with each result. With
// overwriteHostFiles the calls also aim at files of the earlier reports that the host names.
Results callsOnABrokenCrashDump(const std::string& text, bool overwriteHostFiles) {
    Quiet quiet;
    Results results;
    results["capture"] = yes(capture(text));
    results["typed"] = yes(handler()->dumpScriptErrorWithErrorType(text.data(), 4096, "LUA_ERROR"));
    results["scan"] = yes(handler()->startMarrowfinch());
    results["upload"] = yes(handler()->uploadDumpInfo("CrashDump/new.zip", {}, kPendingFiles));
    results["zip"] = yes(MyExceptUtils::zipTo("CrashDump/other.zip", kPendingFiles, "CrashDump"));
    handler()->dumpDeviceInfo("CrashDump/host.di");
    if (overwriteHostFiles) {
        handler()->dumpUploadInfo("CrashDump/mymaindump7.log");
        handler()->setStackFileData("new stack", 9);
    }
    return results;
}

const Results kBrokenCrashDumpResults = {{"capture", "0"}, {"typed", "0"}, {"scan", "1"}, {"upload", "0"}, {"zip", "0"}};

Results callsWithRoomAgain() {
    Quiet quiet;
    Results results;
    results["scan_with_room"] = yes(handler()->startMarrowfinch());
    results["capture_with_room"] = yes(capture("after the disk had room again"));
    return results;
}

const Results kRoomAgainResults = {{"scan_with_room", "1"}, {"capture_with_room", "1"}};

// Trees copied before the disk filled up, while it was full, and after room came back.
void expectTheFullDiskLostNothing(const stdfs::path& beforeDir, const stdfs::path& fullDir,
                                  const stdfs::path& recoveredDir) {
    // Slots 5 and 6 were taken on the full disk, whatever of them got written; the index moved
    // on in place; the pending report's archive was being made anew when room ran out.
    const Snapshot before = without(treeSnapshot(beforeDir), {"filler"});
    ASSERT_FALSE(before.empty());
    const Snapshot full = without(treeSnapshot(fullDir), {"filler"});
    EXPECT_EQ(full.at("CrashDump/myscript.idx"), "6");
    const std::set<std::string> madeOnTheFullDisk = {
        "CrashDump/myscript.idx",     "CrashDump/myscript5.di",  "CrashDump/myscript5.script",
        "CrashDump/myscript5.log",    "CrashDump/myscript5.zip", "CrashDump/myscript6.di",
        "CrashDump/myscript6.script", "CrashDump/myscript6.log", "CrashDump/myscript6.zip",
        "CrashDump/mymaindump7.zip",  "CrashDump/new.zip",       "CrashDump/other.zip",
        "CrashDump/host.di"};
    EXPECT_EQ(without(full, madeOnTheFullDisk), without(before, madeOnTheFullDisk));

    // Nothing was lost: with room again the pending report packs whole, and so does a capture.
    EXPECT_EQ(readZipEntries((recoveredDir / "CrashDump/mymaindump7.zip").string()), entriesOf(beforeDir, kPendingFiles));
    EXPECT_EQ(readZipEntries((recoveredDir / "CrashDump/myscript7.zip").string()),
              entriesOf(recoveredDir, {"CrashDump/myscript7.di", "CrashDump/myscript7.script"}));
    EXPECT_EQ(without(without(treeSnapshot(recoveredDir), madeOnTheFullDisk),
                      {"filler", "CrashDump/myscript7.di", "CrashDump/myscript7.script", "CrashDump/myscript7.log",
                       "CrashDump/myscript7.zip"}),
              without(before, madeOnTheFullDisk));
}

#if !defined(_WIN32)

const int kChildLimitSeconds = 60;

#  define EXPECT_CHILD_REPORTED(run)                                                         \
      do {                                                                                   \
          if ((run).end == wcrash_test::ChildEnd::Skipped) GTEST_SKIP() << (run).detail;     \
          ASSERT_EQ((run).end, wcrash_test::ChildEnd::Reported) << (run).detail;             \
      } while (0)

void reportAll(wcrash_test::ChildReport& report, const Results& results) {
    for (const auto& result : results) report.set(result.first, result.second);
}

TEST_F(ReportFaultTest, ReadOnlyCrashDumpKeepsEveryReport) {
    ASSERT_EQ(recordEarlierReports(), "");
    const Snapshot before = treeSnapshot(".");

    const wcrash_test::ChildRun run = wcrash_test::runConfined(
        [](wcrash_test::ChildReport& report) {
            const std::string failure = wcrash_test::remountReadOnly("CrashDump");
            if (!failure.empty()) return failure;
            reportAll(report, callsOnABrokenCrashDump(wcrash_test::pseudoRandomBytes(4096), true));
            return std::string();
        },
        kChildLimitSeconds);
    EXPECT_CHILD_REPORTED(run);
    EXPECT_EQ(run.values, kBrokenCrashDumpResults);
    EXPECT_EQ(treeSnapshot("."), before);
}

TEST_F(ReportFaultTest, FullCrashDumpKeepsEveryReportAndPacksAgainOnceThereIsRoom) {
    stdfs::create_directories("disk");
    // The tmpfs lives as long as the child, so the child copies out what the parent checks.
    const wcrash_test::ChildRun run = wcrash_test::runConfined(
        [](wcrash_test::ChildReport& report) {
            std::string failure = wcrash_test::mountSmallTmpfs("disk", 1024 * 1024);
            if (!failure.empty()) return failure;
            stdfs::current_path("disk");
            failure = recordEarlierReports();
            if (!failure.empty()) throw std::runtime_error(failure);
            stdfs::copy(".", "../before", stdfs::copy_options::recursive);

            failure = wcrash_test::fillUp("filler");
            if (!failure.empty()) return failure;
            reportAll(report, callsOnABrokenCrashDump(wcrash_test::pseudoRandomBytes(64 * 1024), false));
            stdfs::remove("filler");
            stdfs::copy(".", "../full", stdfs::copy_options::recursive);

            reportAll(report, callsWithRoomAgain());
            stdfs::copy(".", "../recovered", stdfs::copy_options::recursive);
            stdfs::current_path("..");
            return std::string();
        },
        kChildLimitSeconds);
    EXPECT_CHILD_REPORTED(run);
    Results expected = kBrokenCrashDumpResults;
    expected.insert(kRoomAgainResults.begin(), kRoomAgainResults.end());
    EXPECT_EQ(run.values, expected);
    expectTheFullDiskLostNothing("before", "full", "recovered");
}

#endif  // !_WIN32

#if defined(_WIN32)
// Under Wine the read-only and full file systems come from tests/handler/fault_mounts_under_wine.sh,
// which mounts them around separate runs of these tests (the wineserver opens the files, so the
// mounts cannot be made from inside the program). WCRASH_FAULT_PHASE says which step to run;
// the working directory is the mounted tree, and its parent keeps copies for the later steps.
std::string faultPhase() {
    const char* phase = std::getenv("WCRASH_FAULT_PHASE");
    return phase ? phase : "";
}

#  define SKIP_UNLESS_MOUNTED()                                                                    \
      do {                                                                                         \
          if (faultPhase().empty()) {                                                              \
              GTEST_SKIP() << "run by fault_mounts_under_wine.sh, which makes the file systems";   \
          }                                                                                        \
      } while (0)

TEST(ReportFaultUnderMount, ReadOnlyCrashDumpKeepsEveryReport) {
    SKIP_UNLESS_MOUNTED();
    if (faultPhase() == "prepare") {
        ASSERT_EQ(recordEarlierReports(), "");
        stdfs::remove_all("../read-only-before");
        stdfs::copy(".", "../read-only-before", stdfs::copy_options::recursive);
    } else if (faultPhase() == "fault") {
        ASSERT_FALSE(capture("a probe")) << "CrashDump is not read-only";
        EXPECT_EQ(callsOnABrokenCrashDump(wcrash_test::pseudoRandomBytes(4096), true), kBrokenCrashDumpResults);
        EXPECT_EQ(treeSnapshot("."), treeSnapshot("../read-only-before"));
    }
}

TEST(ReportFaultUnderMount, FullCrashDumpKeepsEveryReportAndPacksAgainOnceThereIsRoom) {
    SKIP_UNLESS_MOUNTED();
    if (faultPhase() == "prepare") {
        ASSERT_EQ(recordEarlierReports(), "");
        stdfs::remove_all("../full-before");
        stdfs::copy(".", "../full-before", stdfs::copy_options::recursive);
    } else if (faultPhase() == "fault") {
        EXPECT_EQ(callsOnABrokenCrashDump(wcrash_test::pseudoRandomBytes(64 * 1024), false), kBrokenCrashDumpResults);
        stdfs::remove_all("../full-during");
        stdfs::copy(".", "../full-during", stdfs::copy_options::recursive);
    } else if (faultPhase() == "room") {
        EXPECT_EQ(callsWithRoomAgain(), kRoomAgainResults);
        stdfs::remove_all("../full-after");
        stdfs::copy(".", "../full-after", stdfs::copy_options::recursive);
        expectTheFullDiskLostNothing("../full-before", "../full-during", "../full-after");
    }
}

// Another program's handle on a file, with the sharing it allows others.
class HeldOpen {
public:
    HeldOpen(const char* path, DWORD access, DWORD sharing)
        : handle_(CreateFileA(path, access, sharing, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};
#endif

// A listed path that exists when the scan lists it but cannot be read when it is packed (a
// directory; a file another program holds without sharing, or one of mode 000 read by a
// process that obeys modes; on Linux also a file whose read fails) gives no entry: an empty
// one would pass for an empty file. uploadDumpInfo packs the rest; the pending scan makes no
// archive, since a send would drop the index with a file left out, and leaves the earlier one
// as it was. Every file stays.
TEST_F(ReportFaultTest, ListedFilesThatCannotBeReadAreLeftOutAndKept) {
    ASSERT_EQ(recordEarlierReports(), "");
    stdfs::create_directory("CrashDump/adir");
    writeFile("CrashDump/locked.bin", wcrash_test::pseudoRandomBytes(3000));
    std::vector<std::string> listed = {"CrashDump/adir", "CrashDump/locked.bin", "CrashDump/mymaindump7.di",
                                       "CrashDump/mymaindump0.other"};
#if !defined(_WIN32)
    listed.push_back("/proc/self/mem");  // opens, but reading its first page fails with EIO
#endif
    std::string index = "fileidx=7\n";
    for (size_t i = 0; i < listed.size(); ++i) index += "k" + std::to_string(i) + "=" + listed[i] + "\n";
    writeFile("CrashDump/mymainupload.idx", index);
    const Snapshot before = treeSnapshot(".");

    std::map<std::string, std::string> values;
#if defined(_WIN32)
    {
        HeldOpen locked("CrashDump/locked.bin", GENERIC_READ, 0);
        ASSERT_TRUE(locked.isOpen());
        ASSERT_TRUE(MyExceptUtils::isFileExist("CrashDump/locked.bin"));
        Quiet quiet;
        values["scan"] = handler()->startMarrowfinch() ? "1" : "0";
        values["upload"] = handler()->uploadDumpInfo("CrashDump/direct.zip", {}, listed) ? "1" : "0";
    }
#else
    stdfs::permissions("CrashDump/locked.bin", stdfs::perms::none);
    const wcrash_test::ChildRun run = wcrash_test::runConfined(
        [&listed](wcrash_test::ChildReport& report) {
            const std::string failure = wcrash_test::obeyFilePermissions();
            if (!failure.empty()) return failure;
            if (std::FILE* probe = std::fopen("CrashDump/locked.bin", "rb")) {
                std::fclose(probe);
                return std::string("a file of mode 000 still opens for this process");
            }
            report.set("scan", handler()->startMarrowfinch());
            report.set("upload", handler()->uploadDumpInfo("CrashDump/direct.zip", {}, listed));
            return std::string();
        },
        kChildLimitSeconds, false);
    stdfs::permissions("CrashDump/locked.bin", stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_CHILD_REPORTED(run);
    values = run.values;
#endif
    const std::map<std::string, std::string> expected = {{"scan", "1"}, {"upload", "1"}};
    EXPECT_EQ(values, expected);

    const std::vector<ZipEntry> packed = {{"mymaindump7.di", readFile("CrashDump/mymaindump7.di")},
                                          {"mymaindump0.other", readFile("CrashDump/mymaindump0.other")}};
    EXPECT_EQ(readZipEntries("CrashDump/direct.zip"), packed);
    EXPECT_EQ(without(treeSnapshot("."), {"CrashDump/direct.zip"}), before);
}

// The archive is made beside its place but cannot be moved into it (another program holds the
// file there open and lets nobody replace it; on Linux: a folder stands there). The capture and
// the packing report failure; the report files stay, the file in the archive's place is as it
// was, and no half-made archive is left beside it.
TEST_F(ReportFaultTest, ArchiveThatCannotBePutInPlaceFailsAndKeepsTheReport) {
    ASSERT_EQ(recordEarlierReports(), "");
    const std::vector<std::string> blocked = {"CrashDump/myscript5.zip", "CrashDump/mymaindump7.zip",
                                              "CrashDump/direct.zip"};
    for (const std::string& path : blocked) {
        stdfs::remove(path);
#if defined(_WIN32)
        writeFile(path, "earlier");
#else
        stdfs::create_directory(path);
#endif
    }
    const std::set<std::string> changed = {"CrashDump/myscript.idx", "CrashDump/myscript5.di",
                                           "CrashDump/myscript5.script", "CrashDump/myscript5.log"};
    const Snapshot before = without(treeSnapshot("."), changed);
    const std::string text = "a script error whose archive has no place";

    std::map<std::string, std::string> values;
    {
#if defined(_WIN32)
        std::vector<std::unique_ptr<HeldOpen>> holds;
        for (const std::string& path : blocked) {
            holds.emplace_back(new HeldOpen(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
            ASSERT_TRUE(holds.back()->isOpen()) << path;
        }
#endif
        Quiet quiet;
        values["capture"] = capture(text) ? "1" : "0";
        values["scan"] = handler()->startMarrowfinch() ? "1" : "0";
        values["upload"] = handler()->uploadDumpInfo(blocked[2], {}, kPendingFiles) ? "1" : "0";
    }
    const std::map<std::string, std::string> expected = {{"capture", "0"}, {"scan", "1"}, {"upload", "0"}};
    EXPECT_EQ(values, expected);

    EXPECT_EQ(readFile("CrashDump/myscript.idx"), "5");
    EXPECT_EQ(readFile("CrashDump/myscript5.script"), text);
    EXPECT_TRUE(stdfs::exists("CrashDump/myscript5.log"));
    EXPECT_EQ(without(treeSnapshot("."), changed), before);
    for (const std::string& path : blocked) EXPECT_FALSE(stdfs::exists(path + ".part")) << path;
}

}  // namespace

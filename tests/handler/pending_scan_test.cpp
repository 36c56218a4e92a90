// The pending-report scan's steps and what each answers: the outcome, what stays on disk and
// what the caller is handed (number, archive, parameters).
#include "handler/pending_scan.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace handler = wcrash::handler;
namespace stdfs = std::filesystem;
using handler::PendingOutcome;
using wcrash_test::readFile;
using wcrash_test::writeFile;

namespace {

class PendingScanTest : public wcrash_test::ScratchDirTest {};

TEST_F(PendingScanTest, EachOutcomeAndWhatItLeaves) {
    struct Case {
        const char*    name;
        const char*    index;  // null: no index file
        const char*    log;    // null: no parameter file of report 3
        bool           file;   // the listed file exists
        PendingOutcome outcome;
        bool           indexStays;
        bool           archive;
    };
    const Case cases[] = {
        {"no index", nullptr, "k=v\n", true, PendingOutcome::NoIndex, false, false},
        {"empty index", "", "k=v\n", true, PendingOutcome::NoIndex, false, false},
        {"blank lines", "\n\r\n  \n", "k=v\n", true, PendingOutcome::NoNumber, false, false},
        {"no fileidx", "f=CrashDump/f.txt\nFileIdx=3\n", "k=v\n", true, PendingOutcome::NoNumber, false, false},
        {"no log", "fileidx=3\nf=CrashDump/f.txt\n", nullptr, true, PendingOutcome::NoParameters, false, false},
        {"empty log", "fileidx=3\nf=CrashDump/f.txt\n", "", true, PendingOutcome::NoParameters, false, false},
        {"packed", "fileidx=3\nf=CrashDump/f.txt\n", "k=v\n", true, PendingOutcome::Packed, true, true},
        {"file gone", "fileidx=3\nf=CrashDump/f.txt\n", "k=v\n", false, PendingOutcome::PackFailed, true, false},
        {"nothing listed", "fileidx=3\n", "k=v\n", true, PendingOutcome::PackFailed, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all("CrashDump");
        stdfs::create_directory("CrashDump");
        if (c.file) writeFile("CrashDump/f.txt", "f");
        if (c.index) writeFile("CrashDump/mymainupload.idx", c.index);
        if (c.log) writeFile("CrashDump/mymaindump3.log", c.log);

        const handler::PendingPack pack = handler::scanPendingReport();
        EXPECT_EQ(pack.outcome, c.outcome);
        EXPECT_EQ(stdfs::exists("CrashDump/mymainupload.idx"), c.indexStays);
        EXPECT_EQ(stdfs::exists("CrashDump/mymaindump3.zip"), c.archive);
        EXPECT_EQ(stdfs::exists("CrashDump/mymaindump3.log"), c.log != nullptr);  // never removed
        EXPECT_EQ(stdfs::exists("CrashDump/f.txt"), c.file);
        if (c.outcome == PendingOutcome::Packed || c.outcome == PendingOutcome::PackFailed) {
            EXPECT_EQ(pack.number, 3);
            EXPECT_EQ(pack.archivePath, "CrashDump/mymaindump3.zip");
            EXPECT_EQ(pack.params, (StringMap{{"k", "v"}}));
        }
    }
}

// A file that is there but cannot be read (here a folder in its place) is not a missing one:
// the scan keeps everything for a later call instead of dropping the report.
TEST_F(PendingScanTest, AFileThatCannotBeReadKeepsTheReport) {
    const char* const unreadable[] = {"CrashDump/mymainupload.idx", "CrashDump/mymaindump3.log"};
    for (const char* path : unreadable) {
        SCOPED_TRACE(path);
        stdfs::remove_all("CrashDump");
        stdfs::create_directory("CrashDump");
        writeFile("CrashDump/f.txt", "f");
        writeFile("CrashDump/mymainupload.idx", "fileidx=3\nf=CrashDump/f.txt\n");
        writeFile("CrashDump/mymaindump3.log", "k=v\n");
        stdfs::remove(path);
        stdfs::create_directory(path);

        EXPECT_EQ(handler::scanPendingReport().outcome, PendingOutcome::Unreadable);
        EXPECT_TRUE(stdfs::exists("CrashDump/mymainupload.idx"));
        EXPECT_TRUE(stdfs::exists("CrashDump/mymaindump3.log"));
        EXPECT_FALSE(stdfs::exists("CrashDump/mymaindump3.zip"));
        EXPECT_EQ(readFile("CrashDump/f.txt"), "f");
    }
}

TEST_F(PendingScanTest, ReadingTheIndexRemovesNothing) {
    stdfs::create_directory("CrashDump");
    handler::PendingIndex index = handler::readPendingIndex();
    EXPECT_FALSE(index.present);
    EXPECT_FALSE(index.numbered);

    writeFile("CrashDump/mymainupload.idx", "f=CrashDump/f.txt\n");
    index = handler::readPendingIndex();
    EXPECT_TRUE(index.present);
    EXPECT_FALSE(index.numbered);
    EXPECT_TRUE(stdfs::exists("CrashDump/mymainupload.idx"));

    writeFile("CrashDump/mymainupload.idx", "fileidx=-1\r\nf=CrashDump/f.txt\r\n");
    index = handler::readPendingIndex();
    EXPECT_TRUE(index.numbered);
    EXPECT_EQ(index.number, -1);
    EXPECT_EQ(index.entries, (StringMap{{"fileidx", "-1"}, {"f", "CrashDump/f.txt"}}));
}

TEST_F(PendingScanTest, FinishingRemovesTheIndexOnlyWhileItNamesTheReport) {
    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/mymainupload.idx", "fileidx=4\n");
    handler::finishPendingReport(3);  // another report by now
    EXPECT_EQ(readFile("CrashDump/mymainupload.idx"), "fileidx=4\n");
    handler::finishPendingReport(4);
    EXPECT_FALSE(stdfs::exists("CrashDump/mymainupload.idx"));
    handler::finishPendingReport(4);  // nothing left: no error
    EXPECT_TRUE(stdfs::is_empty("CrashDump"));
}

}  // namespace

// The report folder's names and the two readers of them: the slot archive's name, and the
// pending index's number and file list.
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"
#include "report_folder/slot_archive.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace rf = wcrash::report_folder;
using wcrash_test::writeFile;

namespace {

// The longest number text an int can give is INT_MIN's, eleven characters with its sign, so that
// row shows nothing is cut short. Negative numbers and unknown extensions are formed like any
// others: these functions do not validate, the parsers tested below do.
TEST(ReportNames, FormsEveryNameWithoutALimit) {
    const std::string d = rf::kReportDirectory;
    EXPECT_EQ(rf::scriptIndexPath(d), "CrashDump/myscript.idx");
    EXPECT_EQ(rf::scriptFilePath(d, 3, "di"), "CrashDump/myscript3.di");
    EXPECT_EQ(rf::scriptFilePath(d, 15, rf::kReportFileExtensions[rf::kScriptExtension]), "CrashDump/myscript15.script");
    EXPECT_EQ(rf::pendingIndexPath(d), "CrashDump/mymainupload.idx");
    EXPECT_EQ(rf::pendingReportPath(d, 7, "log"), "CrashDump/mymaindump7.log");
    EXPECT_EQ(rf::pendingReportPath(d, -1, "zip"), "CrashDump/mymaindump-1.zip");
    EXPECT_EQ(rf::pendingReportPath(d, INT_MIN, "log"), "CrashDump/mymaindump-2147483648.log");
    EXPECT_EQ(rf::pendingReportPath(d, 0, "other"), "CrashDump/mymaindump0.other");
    // stackFileName() carries no folder, so it has to be joined with reportPath. The result must
    // stay the same path as report 0 with the extension "other", or code using one form would miss
    // a file written through the other.
    EXPECT_EQ(rf::reportPath(d, rf::stackFileName()), rf::pendingReportPath(d, 0, "other"));
    EXPECT_EQ(rf::reportPath(d, rf::kSendQueueStateName), "CrashDump/mysendqueue.state");
    EXPECT_EQ(rf::reportPath(d, rf::kConsentName), "CrashDump/myconsent.state");
    EXPECT_EQ(rf::reportPath(d, rf::kSaltName), "CrashDump/mysalt.key");
    EXPECT_EQ(rf::rejectedDirectory(d), "CrashDump/rejected");
    // Order counts as well as content: kScriptExtension is an index into this table, and the
    // myscript15.script check above depends on it landing on "script".
    const std::vector<std::string> extensions(rf::kReportFileExtensions, rf::kReportFileExtensions + 4);
    EXPECT_EQ(extensions, (std::vector<std::string>{"di", "dmp", "script", "other"}));
}

// Any folder the host names, absolute or relative, with the one separator added.
TEST(ReportNames, FormsPathsInTheFolderGiven) {
    // One folder and the three paths expected from it: slot 2 with "zip", report 4 with "dmp", and
    // the rejected folder.
    struct Case {
        std::string folder, script, pending, rejected;
    };
    // The folder's text is kept as given. A Windows folder keeps its backslashes while the
    // separator added after it is still "/", so the expected paths there mix both.
    const Case cases[] = {
        {"/home/p/.local/share/MyGame/CrashReports", "/home/p/.local/share/MyGame/CrashReports/myscript2.zip",
         "/home/p/.local/share/MyGame/CrashReports/mymaindump4.dmp", "/home/p/.local/share/MyGame/CrashReports/rejected"},
        {"C:\\Users\\p\\AppData\\Local\\MyGame\\CrashReports", "C:\\Users\\p\\AppData\\Local\\MyGame\\CrashReports/myscript2.zip",
         "C:\\Users\\p\\AppData\\Local\\MyGame\\CrashReports/mymaindump4.dmp",
         "C:\\Users\\p\\AppData\\Local\\MyGame\\CrashReports/rejected"},
        {"saves/reports", "saves/reports/myscript2.zip", "saves/reports/mymaindump4.dmp", "saves/reports/rejected"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rf::scriptFilePath(c.folder, 2, "zip"), c.script);
        EXPECT_EQ(rf::pendingReportPath(c.folder, 4, "dmp"), c.pending);
        EXPECT_EQ(rf::rejectedDirectory(c.folder), c.rejected);
    }
}

// The report files of a number, as the disk limit and the set-aside index read them.
TEST(ReportNames, PendingFileNamesOnlyAsTheLibraryFormsThem) {
    // The refused rows hold the same values the outputs start with, -1 and an empty extension, so
    // one pair of comparisons covers both outcomes.
    struct Case {
        std::string name;
        int         number;  // -1: refused
        std::string extension;
    };
    // Nine digits are accepted and ten refused, although 1234567890 would still fit an int. A lone
    // 0 is a number but 01 is not, and a second dot refuses the name, which keeps
    // mymaindump1.zip.tmp out. The name mymaindump-1.zip can be formed by pendingReportPath, yet a
    // minus sign is refused here.
    const Case cases[] = {
        {"mymaindump0.other", 0, "other"}, {"mymaindump1.dmp", 1, "dmp"}, {"mymaindump17.idx", 17, "idx"},
        {"mymaindump123456789.zip", 123456789, "zip"},
        {"mymaindump.dmp", -1, ""}, {"mymaindump01.dmp", -1, ""}, {"mymaindump-1.dmp", -1, ""},
        {"mymaindump1.", -1, ""}, {"mymaindump1", -1, ""}, {"mymaindump1.zip.tmp", -1, ""},
        {"mymaindump1234567890.dmp", -1, ""}, {"mymainupload.idx", -1, ""}, {"myscript1.zip", -1, ""},
        {"Mymaindump1.dmp", -1, ""}, {"mymaindump1a.dmp", -1, ""},
    };
    for (const Case& c : cases) {
        // Both outputs are made anew for each row, so a value parsed from an earlier name cannot
        // satisfy a later one.
        int number = -1;
        std::string extension;
        EXPECT_EQ(rf::parsePendingFileName(c.name, number, extension), c.number >= 0) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_EQ(extension, c.extension) << c.name;
    }
}

// Exactly the names the capture forms: "myscript", the slot as "%d" prints 0 to 15, ".zip".
TEST(SlotArchiveName, OnlyTheSixteenNamesTheCaptureForms) {
    struct Case {
        std::string name;
        int         slot;  // -1: refused
    };
    // 4294967296 is 2 to the power 32 and would wrap to slot 0 in 32-bit arithmetic; the
    // twenty-digit number exceeds even 64 bits. The explicit length 14 keeps the zero byte and the
    // ".zip" after it inside the string, which would otherwise end at "myscript1".
    const Case cases[] = {
        {"myscript0.zip", 0}, {"myscript7.zip", 7}, {"myscript9.zip", 9}, {"myscript10.zip", 10},
        {"myscript15.zip", 15},
        // Above the rotation, however written.
        {"myscript16.zip", -1}, {"myscript99.zip", -1}, {"myscript100.zip", -1},
        {"myscript4294967296.zip", -1}, {"myscript99999999999999999999.zip", -1},
        // Not as "%d" prints: leading zeros, signs, white space.
        {"myscript00.zip", -1}, {"myscript01.zip", -1}, {"myscript007.zip", -1}, {"myscript+1.zip", -1},
        {"myscript-1.zip", -1}, {"myscript-0.zip", -1}, {"myscript 1.zip", -1}, {"myscript1 .zip", -1},
        // Not digits, or no number at all.
        {"myscript.zip", -1}, {"myscriptA.zip", -1}, {"myscript1a.zip", -1}, {"myscript0x1.zip", -1},
        {std::string("myscript1\0.zip", 14), -1},
        // Another stem, extension or place.
        {"myscript3.log", -1}, {"myscript3.zip.bak", -1}, {"myscript3.ZIP", -1}, {"Myscript3.zip", -1},
        {"xmyscript3.zip", -1}, {"mymaindump3.zip", -1}, {"CrashDump/myscript3.zip", -1}, {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        // 42 lies outside 0 to 15 and is not the -1 used for refusal, so a write on the refused
        // path would show.
        int slot = 42;
        EXPECT_EQ(rf::parseSlotArchiveName(c.name, slot), c.slot >= 0);
        EXPECT_EQ(slot, c.slot >= 0 ? c.slot : 42);  // untouched when refused
    }
}

// Takes a whole path, unlike parseSlotArchiveName, which refuses anything with a folder in front.
// The folder is carried over unchanged and only the extension differs in the result.
TEST(SlotArchiveName, ParameterFileBesideTheArchive) {
    struct Case {
        const char* archive;
        const char* log;  // null: not a slot archive
    };
    // Both "/" and "\" end the folder part, and a bare name needs neither. The stem must start
    // right there, so xmyscript3.zip fails, and a trailing "/" leaves no archive name to match.
    const Case cases[] = {
        {"CrashDump/myscript0.zip", "CrashDump/myscript0.log"},
        {"CrashDump/myscript15.zip", "CrashDump/myscript15.log"},
        {"/tmp/game/CrashDump/myscript7.zip", "/tmp/game/CrashDump/myscript7.log"},
        {"C:\\game\\CrashDump\\myscript3.zip", "C:\\game\\CrashDump\\myscript3.log"},
        {"myscript4.zip", "myscript4.log"},
        {"CrashDump/myscript16.zip", nullptr},
        {"CrashDump/myscript01.zip", nullptr},
        {"CrashDump/myscript-1.zip", nullptr},
        {"CrashDump/myscript.zip", nullptr},
        {"CrashDump/myscript3.zip.bak", nullptr},
        {"CrashDump/mymaindump3.zip", nullptr},
        {"CrashDump/myscript3.log", nullptr},
        {"CrashDump/xmyscript3.zip", nullptr},
        {"CrashDump/myscript3.zip/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string log = "untouched";
        EXPECT_EQ(rf::slotParameterPath(c.archive, log), c.log != nullptr) << c.archive;
        EXPECT_EQ(log, c.log ? c.log : "untouched") << c.archive;
    }
}

// The return value tells only whether a "fileidx" entry exists, not whether it holds a number:
// "abc" and "" both return true with 0. Values beyond the int range are held at INT_MAX or
// INT_MIN.
TEST(PendingIndex, TheNumberAsAtoiReadsIt) {
    struct Case {
        const char* value;  // null: no "fileidx" entry
        int         number;
    };
    const Case cases[] = {
        {"3", 3}, {"-1", -1}, {" 12", 12}, {"+7", 7}, {"7x", 7}, {"abc", 0}, {"", 0},
        {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN}, {nullptr, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        // The unrelated "di" entry keeps the map from being empty, so in the null row it is the
        // absent key itself that gives false.
        StringMap index = {{"di", "CrashDump/a.di"}};
        if (c.value) index["fileidx"] = c.value;
        // The null row expects this same 99 back: without an entry the caller's number is left
        // alone.
        int number = 99;
        EXPECT_EQ(rf::pendingReportNumber(index, number), c.value != nullptr);
        EXPECT_EQ(number, c.number);
    }
}

// Needs real files, because the list depends on which of the named paths exist.
class PendingIndexFiles : public wcrash_test::ScratchDirTest {};

TEST_F(PendingIndexFiles, ExistingFilesInKeyOrderWithoutTheNumber) {
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) writeFile(name, name);
    // A key before "fileidx" is packed like any other; only the exact key is left out.
    const StringMap index = {{"zz", "a.bin"},          {"fileidx", "3"},       {"aa", "b.bin"},
                             {"mm", "missing.bin"},    {"fileidx2", "d.bin"},  {"FILEIDX", "c.bin"}};
    // Keys sort by byte value, capitals first: FILEIDX, aa, fileidx2, mm, zz. That gives c, b, d,
    // a, with mm dropped because missing.bin was never written.
    EXPECT_EQ(rf::pendingReportFiles(index), (StringList{"c.bin", "b.bin", "d.bin", "a.bin"}));
    EXPECT_TRUE(rf::pendingReportFiles({{"fileidx", "3"}}).empty());
}

}  // namespace

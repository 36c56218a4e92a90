// The script slot counter: the next slot from any stored text, and the file left holding it.
#include "report_folder/script_slot.h"

#include "report_folder/report_names.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace rf = wcrash::report_folder;
using wcrash_test::readFile;
using wcrash_test::writeFile;

namespace {

// The leading integer is read past white space, and trailing text is ignored, so "3abc" gives 4.
// From 0 to 14 the next slot is one more, and 15 wraps to 0. Text without a number, or a number
// outside 0 to 15, counts as 0 and gives 1.
TEST(ScriptSlot, NextSlotFromTheStoredText) {
    struct Case {
        const char* stored;
        int         next;
    };
    const Case cases[] = {
        {"0", 1},     {"14", 15},   {"15", 0},    {"16", 1},   {"-3", 1},   {"99", 1},
        {"abc", 1},   {"", 1},      {" 7", 8},    {"\n\t 2", 3}, {"+3", 4},  {"3abc", 4},
        {"-", 1},     {"99999999999999999999", 1}, {"-99999999999999999999", 1}, {"2\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
        EXPECT_EQ(rf::nextScriptSlot(c.stored), c.next);
    }
}

class ScriptSlotFile : public wcrash_test::ScratchDirTest {};

TEST_F(ScriptSlotFile, HoldsExactlyTheNewSlot) {
    struct Case {
        const char* stored;  // null: no counter yet
        int         slot;
    };
    // A missing counter starts at slot 0, but an empty one reads as 0 and moves on to 1.
    const Case cases[] = {{nullptr, 0}, {"3", 4}, {"15", 0}, {"14", 15}, {"9  \n", 10}, {"", 1}};
    // advanceScriptSlot does not create the folder, as NoFolderNoSlot shows.
    std::filesystem::create_directory(rf::kReportDirectory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        // Clears the previous row's counter, so that a null row really starts without one.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(rf::scriptIndexPath(rf::kReportDirectory));
        if (c.stored) writeFile(rf::scriptIndexPath(rf::kReportDirectory), c.stored);
        int slot = -1;
        ASSERT_TRUE(rf::advanceScriptSlot(rf::kReportDirectory, slot));
        EXPECT_EQ(slot, c.slot);
        // In place, and a shorter number leaves nothing of a longer one behind.
        EXPECT_EQ(readFile(rf::scriptIndexPath(rf::kReportDirectory)), std::to_string(c.slot));
    }
}

// Failure must leave no folder behind.
TEST_F(ScriptSlotFile, NoFolderNoSlot) {
    int slot = -1;
    EXPECT_FALSE(rf::advanceScriptSlot(rf::kReportDirectory, slot));
    EXPECT_FALSE(std::filesystem::exists(rf::kReportDirectory));
}

}  // namespace

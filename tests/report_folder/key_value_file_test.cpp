// The key=value files: written in key order with the platform's line end, and what comes
// back when such a file is read again.
#include "report_folder/key_value_file.h"

#include "support/scratch_dir.h"
#include "support/text_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace rf = wcrash::report_folder;
namespace stdfs = std::filesystem;
using wcrash_test::kLineEnd;
using wcrash_test::readFile;
using wcrash_test::writeFile;

namespace {

class KeyValueFileTest : public wcrash_test::ScratchDirTest {};

TEST_F(KeyValueFileTest, LinesInKeyOrderWithThePlatformLineEnd) {
    rf::writeKeyValueFile("p.log", {{"zeta", "last"}, {"error_type", "SCRIPT_ERROR"}});
    EXPECT_EQ(readFile("p.log"), std::string("error_type=SCRIPT_ERROR") + kLineEnd + "zeta=last" + kLineEnd);
    rf::writeKeyValueFile("empty.log", {});
    EXPECT_TRUE(stdfs::exists("empty.log"));
    EXPECT_EQ(stdfs::file_size("empty.log"), 0u);
    rf::writeKeyValueFile("no/such/dir.log", {{"a", "b"}});
    EXPECT_FALSE(stdfs::exists("no"));
}

TEST_F(KeyValueFileTest, WhatComesBackWhenReadAgain) {
    rf::writeKeyValueFile("p.log", {{"empty", ""}, {"eq", "a=b"}, {"spaced", " v "}, {"zero", std::string("ab\0cd", 5)}});
    StringMap readBack = rf::readKeyValueFile("p.log");
    // An empty value never comes back as text. With LF ends its line is dropped; with CR LF the
    // reader sees "\r" as the value before trimming, so the key returns with an empty value.
    const auto empty = readBack.find("empty");
    if (empty != readBack.end()) {
        EXPECT_EQ(empty->second, "");
        EXPECT_STREQ(kLineEnd, "\r\n");
        readBack.erase(empty);
    }
    EXPECT_EQ(readBack, (StringMap{{"eq", "a"}, {"spaced", "v"}, {"zero", "ab"}}));
    writeFile("lf.log", "a=1\nb=2\n");
    writeFile("crlf.log", "a=1\r\nb=2\r\n");
    EXPECT_EQ(rf::readKeyValueFile("lf.log"), rf::readKeyValueFile("crlf.log"));
    EXPECT_EQ(rf::readKeyValueFile("lf.log"), (StringMap{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(rf::readKeyValueFile("missing.log").empty());
}

}  // namespace

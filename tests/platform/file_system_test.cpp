#include "platform/file_system.h"

#include "support/links.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>

namespace fs = wcrash::platform;
namespace stdfs = std::filesystem;
using wcrash_test::writeFile;

namespace {

class FileSystemTest : public wcrash_test::ScratchDirTest {};

std::set<std::pair<std::string, fs::EntryKind>> listAll(const std::string& pattern) {
    std::set<std::pair<std::string, fs::EntryKind>> seen;
    fs::DirectoryListing listing(pattern);
    fs::DirectoryEntry entry;
    while (listing.next(entry)) seen.insert({entry.name, entry.kind});
    return seen;
}

TEST_F(FileSystemTest, BothSeparatorsReachTheSameFile) {
    stdfs::create_directories("a/b");
    writeFile("a/b/f.txt", "x");
    for (const char* path : {"a/b/f.txt", "a\\b\\f.txt", "a\\b/f.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(fs::pathExists(path));
        EXPECT_TRUE(fs::openStdioFile(path, "rb"));
        EXPECT_TRUE(fs::ReadOnlyFile(path).isOpen());
    }
    EXPECT_TRUE(fs::pathExists("a\\b"));
    EXPECT_FALSE(fs::pathExists("a\\c"));
}

TEST_F(FileSystemTest, ListingYieldsDotEntriesAndKinds) {
    stdfs::create_directories("top/sub");
    writeFile("top/file", "");
    writeFile("top/name.with.dots", "");

    std::set<std::pair<std::string, fs::EntryKind>> expected = {
        {".", fs::EntryKind::Directory},   {"..", fs::EntryKind::Directory},
        {"sub", fs::EntryKind::Directory}, {"file", fs::EntryKind::File},
        {"name.with.dots", fs::EntryKind::File}};
    if (wcrash_test::makeDirectoryLink(root() / "top" / "sub", "top/link")) expected.insert({"link", fs::EntryKind::Link});

    EXPECT_EQ(listAll("top\\*.*"), expected);
    EXPECT_TRUE(listAll("missing\\*.*").empty());
}

TEST_F(FileSystemTest, CreatesAndRemovesOneDirectoryAtATime) {
    fs::createDirectory("one");
    fs::createDirectory("one");  // already there: no harm
    fs::createDirectory("x\\y");  // parent missing: nothing happens
    EXPECT_TRUE(stdfs::is_directory("one"));
    EXPECT_FALSE(stdfs::exists("x"));

    writeFile("one/f", "");
    EXPECT_FALSE(fs::removeDirectory("one"));
    EXPECT_TRUE(fs::deleteFile("one\\f"));
    EXPECT_FALSE(fs::deleteFile("one\\f"));
    EXPECT_TRUE(fs::removeDirectory("one"));
    EXPECT_FALSE(stdfs::exists("one"));
}

TEST_F(FileSystemTest, ReadOnlyFileIsNotDeleted) {
    writeFile("ro.txt", "keep");
    wcrash_test::setReadOnly("ro.txt", true);

    EXPECT_FALSE(fs::deleteFile("ro.txt"));
    EXPECT_EQ(wcrash_test::readFile("ro.txt"), "keep");
}

TEST_F(FileSystemTest, RemovingALinkLeavesItsTarget) {
    stdfs::create_directory("target");
    writeFile("target/kept", "data");
    if (!wcrash_test::makeDirectoryLink(root() / "target", "link")) GTEST_SKIP() << "directory links cannot be made here";

    EXPECT_TRUE(fs::removeLink("link"));
    EXPECT_FALSE(stdfs::exists("link"));
    EXPECT_TRUE(stdfs::is_directory("target"));
    EXPECT_EQ(wcrash_test::readFile("target/kept"), "data");
    EXPECT_FALSE(fs::removeLink("target"));  // a real directory is no link
}

TEST_F(FileSystemTest, ReadsAFileToItsEnd) {
    const std::string content = std::string("head\0tail", 9) + std::string(70000, 'z');
    writeFile("data.bin", content);

    fs::ReadOnlyFile file("data.bin");
    ASSERT_TRUE(file.isOpen());
    uint64_t size = 0;
    ASSERT_TRUE(file.size(size));
    EXPECT_EQ(size, content.size());

    std::string read;
    char chunk[4096];
    size_t got = 0;
    while (file.read(chunk, sizeof chunk, got) && got > 0) read.append(chunk, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(read, content);
}

TEST_F(FileSystemTest, MissingFileAndDirectoryDoNotOpenForReading) {
    stdfs::create_directory("dir");
    EXPECT_FALSE(fs::ReadOnlyFile("missing").isOpen());
    EXPECT_FALSE(fs::ReadOnlyFile("dir").isOpen());
    EXPECT_FALSE(fs::openStdioFile("missing", "rb"));
}

TEST_F(FileSystemTest, LastWriteTimeIsLocalTimeInDosFormat) {
    const std::time_t before = std::time(nullptr);
    writeFile("now.txt", "x");
    uint32_t dos = 0;
    ASSERT_TRUE(fs::lastWriteDosTime("now.txt", dos));

    std::tm stored = {};
    stored.tm_year = static_cast<int>(dos >> 25) + 80;
    stored.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    stored.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    stored.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    stored.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    stored.tm_sec = static_cast<int>(dos & 0x1F) * 2;
    stored.tm_isdst = -1;
    const double seconds = std::difftime(std::mktime(&stored), before);
    EXPECT_GE(seconds, -2.0);
    EXPECT_LE(seconds, 5.0);
}

TEST_F(FileSystemTest, LastWriteTimeFailsWithoutTouchingTheResult) {
    stdfs::create_directory("d");
    uint32_t dos = 0x12345678;
    EXPECT_FALSE(fs::lastWriteDosTime("", dos));
    EXPECT_FALSE(fs::lastWriteDosTime("missing.txt", dos));
    EXPECT_FALSE(fs::lastWriteDosTime("d\\missing.txt", dos));
    EXPECT_EQ(dos, 0x12345678u);
}

TEST_F(FileSystemTest, PathIsReadAsUtf8) {
    // The name is made through a wide path on Windows, so only a UTF-8 lookup finds it.
    writeFile(stdfs::u8path("caf\xc3\xa9 \xe6\x97\xa5.txt"), "x");
    uint32_t dos = 0;
    EXPECT_TRUE(fs::lastWriteDosTime("caf\xc3\xa9 \xe6\x97\xa5.txt", dos));
    EXPECT_NE(dos, 0u);

    for (const char* name : {"bad\xff", "overlong\xc0\xaf", "surrogate\xed\xa0\x80", "cut\xe2\x82"}) {
        SCOPED_TRACE(name);
#if !defined(_WIN32)
        writeFile(name, "x");  // the bytes exist as a name on POSIX, yet are not UTF-8
#endif
        dos = 7;
        EXPECT_FALSE(fs::lastWriteDosTime(name, dos));
        EXPECT_EQ(dos, 7u);
    }
}

}  // namespace

/*
 * Checks the platform layer's directory listing, file opening, reading, deletion and time lookup
 * against real files, which the tests prepare and inspect through std::filesystem and the support
 * helpers. Paths are mostly relative, so they depend on the scratch directory of the fixture being
 * the current one. Listings are compared through listAll, or walked directly where failed()
 * matters. On POSIX, directories that cannot be opened are tried in a forked child, whose exit
 * code carries the outcome back to the test.
 */
#include "platform/file_system.h"

#include "support/links.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <utility>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = wcrash::platform;
namespace stdfs = std::filesystem;
using wcrash_test::writeFile;

namespace {

class FileSystemTest : public wcrash_test::ScratchDirTest {};

// Drains a listing into a set, so comparisons do not depend on the order in which the system
// returns entries. A repeated entry would be folded into one, and failed() is not asked, so a
// failed listing looks like an empty one here.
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

    // "file" has no dot and is still expected: "*.*" has to match every name, as it does on
    // Windows, not only names that contain a dot.
    std::set<std::pair<std::string, fs::EntryKind>> expected = {
        {".", fs::EntryKind::Directory},   {"..", fs::EntryKind::Directory},
        {"sub", fs::EntryKind::Directory}, {"file", fs::EntryKind::File},
        {"name.with.dots", fs::EntryKind::File}};
    // The link joins the expected set only where the system let the test make one. It must be
    // reported as Link, although what it points to is a directory.
    if (wcrash_test::makeDirectoryLink(root() / "top" / "sub", "top/link")) expected.insert({"link", fs::EntryKind::Link});

    EXPECT_EQ(listAll("top\\*.*"), expected);
    EXPECT_TRUE(listAll("missing\\*.*").empty());
}

// A name that leads nowhere lists nothing and is no failure: the folder is simply not there
// (a path through a file counts the same on both systems). A whole listing is none either.
TEST_F(FileSystemTest, AMissingDirectoryIsNoFailedListing) {
    stdfs::create_directories("there/sub");
    writeFile("there/plain.txt", "");
    // The counts include the two dot entries: "there" gives ".", "..", "sub" and "plain.txt", so
    // 4, and the empty "there/sub" gives 2.
    const struct {
        const char* pattern;
        size_t      entries;
    } rows[] = {{"there\\*.*", 4}, {"there/sub/*.*", 2}, {"missing\\*.*", 0},
                {"there/missing/deeper/*.*", 0}, {"there/plain.txt/*.*", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pattern);
        fs::DirectoryListing listing(row.pattern);
        fs::DirectoryEntry entry;
        size_t entries = 0;
        while (listing.next(entry)) ++entries;
        EXPECT_EQ(entries, row.entries);
        EXPECT_FALSE(listing.failed());
        EXPECT_FALSE(listing.next(entry));  // the end stays the end
        EXPECT_FALSE(listing.failed());
    }
}

TEST_F(FileSystemTest, CreatesAndRemovesOneDirectoryAtATime) {
    fs::createDirectory("one");
    fs::createDirectory("one");  // already there: no harm
    fs::createDirectory("x\\y");  // parent missing: nothing happens
    EXPECT_TRUE(stdfs::is_directory("one"));
    EXPECT_FALSE(stdfs::exists("x"));

    writeFile("one/f", "");
    // A directory that still holds a file is refused; it goes only after the file has been
    // deleted.
    EXPECT_FALSE(fs::removeDirectory("one"));
    EXPECT_TRUE(fs::deleteFile("one\\f"));
    EXPECT_FALSE(fs::deleteFile("one\\f"));
    EXPECT_TRUE(fs::removeDirectory("one"));
    EXPECT_FALSE(stdfs::exists("one"));
}

TEST_F(FileSystemTest, ReadOnlyFileIsNotDeleted) {
    writeFile("ro.txt", "keep");
    wcrash_test::setReadOnly("ro.txt", true);

    // On POSIX, unlink asks for write permission on the directory, not on the file, so the refusal
    // has to come from deleteFile itself.
    EXPECT_FALSE(fs::deleteFile("ro.txt"));
    EXPECT_EQ(wcrash_test::readFile("ro.txt"), "keep");
}

TEST_F(FileSystemTest, RemovingALinkLeavesItsTarget) {
    stdfs::create_directory("target");
    writeFile("target/kept", "data");
    if (!wcrash_test::makeDirectoryLink(root() / "target", "link")) GTEST_SKIP() << "directory links cannot be made here";

    EXPECT_TRUE(fs::removeLink("link"));
    // exists() follows links, and the target is still there, so false here means that the link
    // itself is gone.
    EXPECT_FALSE(stdfs::exists("link"));
    EXPECT_TRUE(stdfs::is_directory("target"));
    EXPECT_EQ(wcrash_test::readFile("target/kept"), "data");
    EXPECT_FALSE(fs::removeLink("target"));  // a real directory is no link
}

TEST_F(FileSystemTest, ReadsAFileToItsEnd) {
    // The explicit length 9 keeps the zero byte and "tail"; without it the string would end after
    // "head". The total of 70009 bytes takes 17 full chunks of 4096 and a rest of 377, so both
    // full and partial reads occur.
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
    // POSIX lets a directory be opened read-only, so a successful open alone is not enough for
    // isOpen().
    EXPECT_FALSE(fs::ReadOnlyFile("dir").isOpen());
    EXPECT_FALSE(fs::openStdioFile("missing", "rb"));
}

TEST_F(FileSystemTest, LastWriteTimeIsLocalTimeInDosFormat) {
    const std::time_t before = std::time(nullptr);
    writeFile("now.txt", "x");
    uint32_t dos = 0;
    ASSERT_TRUE(fs::lastWriteDosTime("now.txt", dos));

    // Unpacks the DOS layout: years since 1980 from bit 25, then month, day, hour, minute, and
    // seconds halved in the low five bits. For example, a year field of 44 gives tm_year 124,
    // which is 2024, and a seconds field of 15 gives 30.
    std::tm stored = {};
    stored.tm_year = static_cast<int>(dos >> 25) + 80;
    stored.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    stored.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    stored.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    stored.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    stored.tm_sec = static_cast<int>(dos & 0x1F) * 2;
    // Lets mktime work out whether daylight saving time applies, since the DOS value does not say.
    stored.tm_isdst = -1;
    const double seconds = std::difftime(std::mktime(&stored), before);
    // The stored time may lie slightly before the start, because DOS seconds come in steps of two:
    // a file written at second 31 can read back as 30.
    EXPECT_GE(seconds, -2.0);
    EXPECT_LE(seconds, 5.0);
}

TEST_F(FileSystemTest, LastWriteTimeFailsWithoutTouchingTheResult) {
    stdfs::create_directory("d");
    // One marker value runs through all three failing calls, so a write by any of them shows in
    // the final check.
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

    // In turn: a byte that never occurs in UTF-8, a two-byte form of "/", an encoded surrogate
    // (U+D800), and a three-byte sequence without its last byte.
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

#if !defined(_WIN32)
// A directory that is there but cannot be opened: one the process may not read, and one it
// has no descriptor left for. Each runs in a forked child, which drops to the user nobody
// (root reads any directory) or lowers its own descriptor limit. The child's exit code: 0 the
// listing failed and gave nothing, 1 it passed for an empty one, 2 it listed entries, 77 the
// case cannot be set up here.
int listInChild(const std::string& directory, const std::function<bool()>& confine) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Confinement must come before the listing is constructed, or the directory could be
        // opened with the parent's rights. The child leaves through _exit, so it neither flushes
        // output buffers copied from the parent nor runs the parent's exit handlers.
        if (!confine()) ::_exit(77);
        fs::DirectoryListing listing(directory + "/*.*");
        fs::DirectoryEntry entry;
        if (listing.next(entry)) ::_exit(2);
        ::_exit(listing.failed() ? 0 : 1);
    }
    int status = 0;
    // A failed fork or wait, or a child ended by a signal, gives -1, which matches none of the
    // child's codes and so fails the test.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(FileSystemTest, ADirectoryThatCannotBeOpenedIsAFailedListing) {
    // Each directory holds a file, so a listing that did work would show entries.
    for (const char* directory : {"locked", "readable"}) {
        stdfs::create_directory(directory);
        writeFile(stdfs::path(directory) / "report.zip", "x");
    }
    stdfs::permissions("locked", stdfs::perms::none);
    const struct {
        const char*           directory;
        std::function<bool()> confine;
    } rows[] = {
        {"locked",
         [] {
             const uid_t nobody = 65534;
             // Other users are already stopped by the empty permissions. For root the group has to
             // change first, because after setuid the process may no longer change it.
             return ::geteuid() != 0 || (::setgid(nobody) == 0 && ::setuid(nobody) == 0 && ::geteuid() == nobody);
         }},
        {"readable",
         [] {
             struct rlimit limit;
             if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
             // New descriptors must be numbered below the soft limit, so at 0 every further open
             // fails, while those already open stay usable.
             limit.rlim_cur = 0;
             return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.directory);
        const int outcome = listInChild(row.directory, row.confine);
        // Skips just this row, so the other case still runs.
        if (outcome == 77) {
            std::printf("skipped \"%s\": the child cannot be confined here\n", row.directory);
            continue;
        }
        EXPECT_EQ(outcome, 0) << "1: it passed for an empty directory, 2: it listed entries";
    }
    // Without its permissions back, a user other than root could not remove the file inside when
    // the scratch directory is cleared.
    stdfs::permissions("locked", stdfs::perms::owner_all);
}
#endif

}  // namespace

#include <WCrashHandler/MyExceptUtils.h>

#include "support/links.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#  include <sys/wait.h>
#  include <unistd.h>
#endif

namespace {

namespace stdfs = std::filesystem;
using wcrash_test::pseudoRandomBytes;
using wcrash_test::readFile;
using wcrash_test::setReadOnly;
using wcrash_test::writeFile;

class PathHelpersTest : public wcrash_test::ScratchDirTest {};

// Bytes that a text-mode reader would alter or stop at: zero, CR LF, Ctrl-Z and high bytes.
std::string binarySample() {
    std::string bytes("a\0b\r\n\n\x1a\r\x7f\x80\xff\0", 12);
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}


// A relative path of depth components of the given length; long enough to pass MAX_PATH.
std::string longRelativePath(const std::string& top, int depth, size_t componentLength) {
    std::string path = top;
    for (int i = 0; i < depth; ++i) {
        path += "/" + std::string(componentLength - 1, static_cast<char>('a' + i)) + std::to_string(i % 10);
    }
    return path;
}

// ---------------------------------------------------------------- pure path text

TEST(PathText, NormalizePathTurnsEverySlashIntoABackslashAndNothingElse) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a/b\\c/", "a\\b\\c\\"},
        {"abc", "abc"},
        {"", ""},
        {"//x/./../y", "\\\\x\\.\\..\\y"},  // repeated separators, "." and ".." stay
        {"C:\\dir\\f.txt", "C:\\dir\\f.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(MyExceptUtils::normalizePath(c.in), c.out);
    }
}

TEST(PathText, PathJoinNormalizesTheBaseAndAppendsTheSubPathUnchanged) {
    const struct {
        std::string base;
        std::string sub;
        std::string out;
    } cases[] = {
        {"a/b", "c", "a\\b\\c"},
        {"a/", "c", "a\\c"},
        {"a\\", "c", "a\\c"},
        {"", "x/y", "x/y"},
        {"C:\\", "f", "C:\\f"},
        {"a\\b", "c/d", "a\\b\\c/d"},      // slashes of the sub path are kept
        {"a", "/b", "a\\/b"},              // a leading separator of the sub path is kept
        {"a", "", "a\\"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("base=\"" + c.base + "\" sub=\"" + c.sub + "\"");
        EXPECT_EQ(MyExceptUtils::pathJoin(c.base, c.sub), c.out);
    }
}

TEST(PathText, SplitPathCutsAtTheLastSlashOrElseTheLastBackslash) {
    const struct {
        std::string path;
        std::string dir;
        std::string file;
    } cases[] = {
        {"C:\\dir\\file.zip", "C:\\dir", "file.zip"},
        {"dir/sub/file.zip", "dir/sub", "file.zip"},
        {"file.zip", "", "file.zip"},
        {"dir/", "dir", ""},
        {"dir\\", "dir", ""},
        {"C:\\dir/sub\\f", "C:\\dir", "sub\\f"},  // any slash wins over a later backslash
        {"a\\b/c\\d/e", "a\\b/c\\d", "e"},
        {"/f", "", "f"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string dir = "stale dir";
        std::string file = "stale file";
        EXPECT_TRUE(MyExceptUtils::splitPath(c.path, dir, file));
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(file, c.file);
    }
}

// ---------------------------------------------------------------- isFileExist

TEST_F(PathHelpersTest, IsFileExistIsTrueForFilesAndDirectoriesOnly) {
    stdfs::create_directories("d/sub");
    writeFile("d/f.txt", "x");
    writeFile("empty.txt", "");
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {"", false},
        {"d", true},
        {"d/sub", true},
        {"d\\sub", true},
        {"d/f.txt", true},
        {"d\\f.txt", true},
        {"empty.txt", true},
        {(root() / "d" / "f.txt").string(), true},
        {"missing.txt", false},
        {"d/missing", false},
        {"missing/f.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(MyExceptUtils::isFileExist(c.path), c.exists);
    }
}

// ---------------------------------------------------------------- makeDirectory

TEST_F(PathHelpersTest, MakeDirectoryCreatesEveryComponentExceptAFileName) {
    const std::string absolute = (root() / "abs").string() + "/x/y";
    const struct {
        std::string path;
        bool isFilePath;
        std::vector<std::string> created;
        std::vector<std::string> absent;
    } cases[] = {
        {"CrashDump/a/b", false, {"CrashDump", "CrashDump/a", "CrashDump/a/b"}, {}},
        {"CrashDump/a/b", true, {"CrashDump", "CrashDump/a"}, {"CrashDump/a/b"}},
        {"CrashDump", false, {"CrashDump"}, {}},
        {"CrashDump", true, {}, {"CrashDump"}},
        {"CrashDump\\a\\b", false, {"CrashDump", "CrashDump/a", "CrashDump/a/b"}, {}},
        {"m\\n/o", true, {"m", "m/n"}, {"m/n/o"}},
        // A trailing separator leaves an empty last component: everything named is a directory.
        {"t/u/", false, {"t", "t/u"}, {}},
        {"t/u/", true, {"t", "t/u"}, {}},
        // Root and drive components fail to be created, and that is harmless.
        {absolute, false, {"abs", "abs/x", "abs/x/y"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.isFilePath ? " (file path)" : " (directory path)"));
        for (const char* top : {"CrashDump", "m", "t", "abs"}) stdfs::remove_all(top);

        MyExceptUtils::makeDirectory(c.path, c.isFilePath);

        for (const std::string& dir : c.created) EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
        for (const std::string& path : c.absent) EXPECT_FALSE(stdfs::exists(path)) << path;
    }
}

TEST_F(PathHelpersTest, MakeDirectoryOnlyCreatesWhatItNames) {
    MyExceptUtils::makeDirectory("CrashDump/a/report.zip", true);
    std::vector<std::string> entries;
    for (const auto& entry : stdfs::recursive_directory_iterator(".")) {
        entries.push_back(entry.path().lexically_relative(".").generic_string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"CrashDump", "CrashDump/a"}));
}

TEST_F(PathHelpersTest, MakeDirectoryAgainLeavesExistingContentAlone) {
    MyExceptUtils::makeDirectory("CrashDump/a/b", false);
    writeFile("CrashDump/a/b/report.txt", "keep me");
    writeFile("CrashDump/top.txt", "and me");

    MyExceptUtils::makeDirectory("CrashDump/a/b", false);
    MyExceptUtils::makeDirectory("CrashDump\\a\\b\\report.txt", true);

    EXPECT_TRUE(stdfs::is_directory("CrashDump/a/b"));
    EXPECT_EQ(readFile("CrashDump/a/b/report.txt"), "keep me");
    EXPECT_EQ(readFile("CrashDump/top.txt"), "and me");
}

TEST_F(PathHelpersTest, MakeDirectoryHandlesPathsLongerThanMaxPath) {
#if defined(_WIN32)
    GTEST_SKIP() << "narrow Windows file calls stop at MAX_PATH unless the host opts into long paths";
#endif
    const std::string path = longRelativePath("deep", 6, 60);  // about 370 characters
    ASSERT_GT(path.size(), 300u);

    MyExceptUtils::makeDirectory(path, false);
    EXPECT_TRUE(stdfs::is_directory(path));

    const std::string filePath = longRelativePath("deeper", 6, 60) + "/file.txt";
    MyExceptUtils::makeDirectory(filePath, true);
    const stdfs::path parent = stdfs::path(filePath).parent_path();
    EXPECT_TRUE(stdfs::is_directory(parent));
    EXPECT_FALSE(stdfs::exists(filePath));
}

// ---------------------------------------------------------------- deleteDirectory

TEST_F(PathHelpersTest, DeleteDirectoryRemovesATreeTwoLevelsDeep) {
    stdfs::create_directories("outer/tree/a/b");
    stdfs::create_directories("outer/tree/empty");
    writeFile("outer/tree/top.txt", "1");
    writeFile("outer/tree/a/mid.txt", "2");
    writeFile("outer/tree/a/b/low.txt", "3");
    writeFile("outer/tree/a/b/low2.bin", std::string("\0\1", 2));
    writeFile("outer/sibling.txt", "stays");

    EXPECT_TRUE(MyExceptUtils::deleteDirectory("outer\\tree"));

    EXPECT_FALSE(stdfs::exists("outer/tree"));
    EXPECT_TRUE(stdfs::is_directory("outer"));
    EXPECT_EQ(readFile("outer/sibling.txt"), "stays");
}

TEST_F(PathHelpersTest, DeleteDirectoryOfAnEmptyDirectorySucceeds) {
    stdfs::create_directory("empty");
    EXPECT_TRUE(MyExceptUtils::deleteDirectory("empty"));
    EXPECT_FALSE(stdfs::exists("empty"));
}

TEST_F(PathHelpersTest, DeleteDirectoryOfAMissingDirectoryFails) {
    EXPECT_FALSE(MyExceptUtils::deleteDirectory("missing"));
    EXPECT_FALSE(MyExceptUtils::deleteDirectory("missing/deeper"));
}

// An empty path must not turn into the root of the file system. The call runs in a child
// confined to the scratch directory, so that a regression here cannot reach the real root.
TEST_F(PathHelpersTest, DeleteDirectoryOfAnEmptyPathTouchesNothing) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs a process confined to a scratch root";
#else
    stdfs::create_directory("sub");
    writeFile("sub/kept.txt", "kept");
    writeFile("top.txt", "top");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chroot(root().c_str()) != 0 || chdir("/") != 0) _exit(77);
        _exit(MyExceptUtils::deleteDirectory("") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot confine a child here (chroot needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "deleteDirectory(\"\") returned true";
    EXPECT_EQ(readFile("sub/kept.txt"), "kept");
    EXPECT_EQ(readFile("top.txt"), "top");
#endif
}

TEST_F(PathHelpersTest, DeleteDirectoryRefusesARegularFile) {
    writeFile("plain.txt", "data");
    EXPECT_FALSE(MyExceptUtils::deleteDirectory("plain.txt"));
    EXPECT_EQ(readFile("plain.txt"), "data");
}

TEST_F(PathHelpersTest, DeleteDirectoryStopsAtAReadOnlyFileAndKeepsItsParents) {
    stdfs::create_directories("tree/a/b");
    writeFile("tree/a/b/locked.txt", "locked");
    writeFile("tree/a/b/other.txt", "x");
    writeFile("tree/top.txt", "y");
    setReadOnly("tree/a/b/locked.txt", true);

    EXPECT_FALSE(MyExceptUtils::deleteDirectory("tree"));

    EXPECT_EQ(readFile("tree/a/b/locked.txt"), "locked");
    EXPECT_TRUE(stdfs::is_directory("tree/a/b"));
    EXPECT_TRUE(stdfs::is_directory("tree/a"));
    EXPECT_TRUE(stdfs::is_directory("tree"));
}

TEST_F(PathHelpersTest, DeleteDirectoryRemovesSymlinksWithoutFollowingThem) {
    stdfs::create_directories("outside/inner");
    writeFile("outside/keep.txt", "target content");
    writeFile("outside/inner/deep.txt", "deep content");
    stdfs::create_directories("tree/sub");
    writeFile("tree/sub/own.txt", "goes");

    if (!wcrash_test::makeDirectoryLink(root() / "outside", "tree/sub/dirlink")) {
        GTEST_SKIP() << "no directory link or junction can be made here";
    }
    // A file link where the system allows one; Windows asks for a privilege.
    std::error_code error;
    stdfs::create_symlink(root() / "outside" / "keep.txt", "tree/filelink", error);

    EXPECT_TRUE(MyExceptUtils::deleteDirectory("tree"));

    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status("tree")));
    EXPECT_EQ(readFile("outside/keep.txt"), "target content");
    EXPECT_EQ(readFile("outside/inner/deep.txt"), "deep content");
}

TEST_F(PathHelpersTest, DeleteDirectoryRemovesADanglingSymlink) {
    stdfs::create_directory("tree");
    std::error_code error;
    stdfs::create_directory_symlink(root() / "gone", "tree/dangling", error);
    if (error || !stdfs::is_symlink(stdfs::symlink_status("tree/dangling"))) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }

    EXPECT_TRUE(MyExceptUtils::deleteDirectory("tree"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status("tree")));
}

TEST_F(PathHelpersTest, DeleteDirectoryHandlesEntryPathsLongerThanMaxPath) {
#if defined(_WIN32)
    GTEST_SKIP() << "narrow Windows file calls stop at MAX_PATH unless the host opts into long paths";
#endif
    const std::string deepest = longRelativePath("long", 6, 100);  // about 610 characters
    ASSERT_GT(deepest.size(), 520u);
    ASSERT_TRUE(stdfs::create_directories(deepest));
    writeFile(deepest + "/" + std::string(120, 'f') + ".txt", "bottom");
    writeFile(stdfs::path(deepest).parent_path() / "middle.txt", "middle");
    writeFile("long/top.txt", "top");

    EXPECT_TRUE(MyExceptUtils::deleteDirectory("long"));
    EXPECT_FALSE(stdfs::exists("long"));
}

// ---------------------------------------------------------------- getDataFromFile

TEST_F(PathHelpersTest, GetDataFromMissingFileGivesNullAndMinusOne) {
    for (bool withTerminator : {false, true}) {
        SCOPED_TRACE(withTerminator ? "with terminator" : "without terminator");
        unsigned char sentinel = 7;
        unsigned char* data = &sentinel;
        int size = 12345;
        EXPECT_FALSE(MyExceptUtils::getDataFromFile("missing.bin", data, size, withTerminator));
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, -1);
    }
}

TEST_F(PathHelpersTest, GetDataFromEmptyPathLeavesOutputsUntouched) {
    for (bool withTerminator : {false, true}) {
        SCOPED_TRACE(withTerminator ? "with terminator" : "without terminator");
        unsigned char sentinel = 7;
        unsigned char* data = &sentinel;
        int size = 777;
        EXPECT_FALSE(MyExceptUtils::getDataFromFile("", data, size, withTerminator));
        EXPECT_EQ(data, &sentinel);
        EXPECT_EQ(size, 777);
    }
}

TEST_F(PathHelpersTest, GetDataFromEmptyFileGivesSizeZero) {
    writeFile("empty.bin", "");

    unsigned char* data = nullptr;
    int size = -5;
    EXPECT_TRUE(MyExceptUtils::getDataFromFile("empty.bin", data, size, false));
    EXPECT_EQ(size, 0);
    std::free(data);

    data = nullptr;
    size = -5;
    ASSERT_TRUE(MyExceptUtils::getDataFromFile("empty.bin", data, size, true));
    EXPECT_EQ(size, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    std::free(data);
}

TEST_F(PathHelpersTest, GetDataFromFileReturnsEveryByteUnchanged) {
    stdfs::create_directory("sub");
    const struct {
        const char* name;
        std::string diskPath;  // where the test writes the file
        std::string path;      // how the library is asked for it
        std::string bytes;
    } cases[] = {
        {"one byte", "one.bin", "one.bin", "x"},
        {"binary sample", "sample.bin", "sample.bin", binarySample()},
        {"backslash path", "sub/nested.bin", "sub\\nested.bin", binarySample()},
        {"only zero bytes", "zeros.bin", "zeros.bin", std::string(4096, '\0')},
        {"larger than one read", "large.bin", "large.bin", pseudoRandomBytes(3 * 1024 * 1024 + 17)},
    };
    for (const auto& c : cases) {
        writeFile(c.diskPath, c.bytes);
        for (bool withTerminator : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withTerminator ? ", with terminator" : ", without terminator"));
            unsigned char* data = nullptr;
            int size = -5;
            ASSERT_TRUE(MyExceptUtils::getDataFromFile(c.path, data, size, withTerminator));
            ASSERT_NE(data, nullptr);
            ASSERT_EQ(size, static_cast<int>(c.bytes.size()));
            EXPECT_EQ(std::memcmp(data, c.bytes.data(), c.bytes.size()), 0);
            if (withTerminator) {
                EXPECT_EQ(data[size], 0);
            }
            std::free(data);
        }
    }
}

TEST_F(PathHelpersTest, GetDataFromDirectoryFailsWithNullData) {
    stdfs::create_directory("dir");
    for (bool withTerminator : {false, true}) {
        SCOPED_TRACE(withTerminator ? "with terminator" : "without terminator");
        unsigned char sentinel = 7;
        unsigned char* data = &sentinel;
        int size = 0;
        EXPECT_FALSE(MyExceptUtils::getDataFromFile("dir", data, size, withTerminator));
        EXPECT_EQ(data, nullptr);
    }
}

TEST_F(PathHelpersTest, GetDataRefusesFilesOfTwoGibibytesOrMore) {
    // Sparse files: sizes that do not fit the signed 32-bit size, including one whose low
    // 32 bits alone would look like a small file.
    const struct {
        const char* name;
        std::uintmax_t size;
    } cases[] = {
        {"exactly 2 GiB", std::uintmax_t(1) << 31},
        {"4 GiB plus 5 bytes", (std::uintmax_t(1) << 32) + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("huge.bin", "");
        std::error_code error;
        stdfs::resize_file("huge.bin", c.size, error);
        if (error || stdfs::file_size("huge.bin", error) != c.size) {
            GTEST_SKIP() << "this file system cannot hold a sparse file of " << c.size << " bytes";
        }
        for (bool withTerminator : {false, true}) {
            SCOPED_TRACE(withTerminator ? "with terminator" : "without terminator");
            unsigned char sentinel = 7;
            unsigned char* data = &sentinel;
            int size = 0;
            EXPECT_FALSE(MyExceptUtils::getDataFromFile("huge.bin", data, size, withTerminator));
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, -1);
            std::free(data == &sentinel ? nullptr : data);
        }
        stdfs::remove("huge.bin");
    }
}

// ---------------------------------------------------------------- getStringFromFile

TEST_F(PathHelpersTest, GetStringFromFileStopsAtTheFirstZeroByteAndKeepsLineEnds) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"zero byte inside", std::string("a\0b", 3), "a"},
        {"zero byte first", std::string("\0abc", 4), ""},
        {"CR LF kept", "line1\r\nline2\r\n", "line1\r\nline2\r\n"},
        {"lone CR and LF kept", "a\rb\nc", "a\rb\nc"},
        {"Ctrl-Z and high bytes kept", "x\x1ay\x80\xff", "x\x1ay\x80\xff"},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("text.txt", c.bytes);

        EXPECT_EQ(MyExceptUtils::getStringFromFile("text.txt"), c.text);

        std::string content = "previous";
        EXPECT_TRUE(MyExceptUtils::getStringFromFile("text.txt", content));
        EXPECT_EQ(content, c.text);
    }
}

TEST_F(PathHelpersTest, GetStringFromMissingFileGivesEmptyOrFalse) {
    EXPECT_EQ(MyExceptUtils::getStringFromFile("missing.txt"), "");
    EXPECT_EQ(MyExceptUtils::getStringFromFile(""), "");

    std::string content = "unchanged";
    EXPECT_FALSE(MyExceptUtils::getStringFromFile("missing.txt", content));
    EXPECT_EQ(content, "unchanged");
    EXPECT_FALSE(MyExceptUtils::getStringFromFile("", content));
    EXPECT_EQ(content, "unchanged");
}

TEST_F(PathHelpersTest, GetStringFromFileAcceptsBackslashSeparators) {
    stdfs::create_directories("CrashDump/slot");
    writeFile("CrashDump/slot/params.log", "k=v\r\n");
    EXPECT_EQ(MyExceptUtils::getStringFromFile("CrashDump\\slot\\params.log"), "k=v\r\n");
}

}  // namespace

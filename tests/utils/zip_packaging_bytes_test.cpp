// The archive's bytes do not depend on the road they take: entries deflated from bytes held in
// memory (minizip's raw mode with a kept compressor) and archives put together in memory come
// out byte for byte as minizip writes them with its own deflate and file functions, which this
// file drives directly as the reference. A script-error capture, which takes both roads, is
// checked against the reference made from its own files, and read by python's zipfile.
#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>

#include "handler/archive_packing.h"
#include "platform/file_system.h"
#include "utils/zip_packaging.h"

#include "support/run_tool.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using wcrash_test::readFile;
using wcrash_test::writeFile;
namespace stdfs = std::filesystem;
namespace utils = wcrash::utils;

namespace {

// The archive as minizip makes it from the files: its standard file functions, its own
// deflate at level 6, the files read in 16 KiB pieces; entry times from the files, as zipTo
// takes them.
std::string referenceArchive(const std::string& zipPath, const std::vector<std::string>& files) {
    zipFile zip = zipOpen(zipPath.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    if (!zip) return "";
    for (const std::string& path : files) {
        zip_fileinfo info;
        std::memset(&info, 0, sizeof info);
        // The time as the library stamps it, from the same file, so that whole archives compare.
        uint32_t dosDate = 0;
        if (wcrash::platform::lastWriteDosTime(path, dosDate)) info.dosDate = dosDate;
        const std::string name = stdfs::path(path).filename().string();
        EXPECT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_OK);
        const std::string bytes = readFile(path);
        for (size_t done = 0; done < bytes.size(); done += 16384) {
            const size_t piece = std::min<size_t>(16384, bytes.size() - done);
            EXPECT_EQ(zipWriteInFileInZip(zip, bytes.data() + done, static_cast<unsigned>(piece)), ZIP_OK);
        }
        EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
    return readFile(zipPath);
}

uint32_t little(const std::string& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
    return value;
}

// The archive with every entry's time zeroed, in the central directory and the local headers;
// everything else as it is. An archive whose directory cannot be walked comes back marked.
std::string withoutTimes(std::string archive) {
    if (archive.size() < 22 || little(archive, archive.size() - 22, 4) != 0x06054b50u) return "not a zip: " + archive;
    const size_t end = archive.size() - 22;
    const uint32_t entries = little(archive, end + 10, 2);
    size_t central = little(archive, end + 16, 4);
    for (uint32_t i = 0; i < entries; ++i) {
        if (central + 46 > archive.size() || little(archive, central, 4) != 0x02014b50u) return "bad directory: " + archive;
        const size_t local = little(archive, central + 42, 4);
        if (local + 30 > archive.size() || little(archive, local, 4) != 0x04034b50u) return "bad local header: " + archive;
        std::memset(&archive[central + 12], 0, 4);
        std::memset(&archive[local + 10], 0, 4);
        central += 46 + little(archive, central + 28, 2) + little(archive, central + 30, 2) + little(archive, central + 32, 2);
    }
    return archive;
}

// Equal, or where the two first part; archives are too long to print whole.
testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                       << " expected; first difference at offset " << at;
}

std::string textOf(size_t size, const char* lineEnd) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        text += "[string \"scripts/ui/inventory.lua\"]:" + std::to_string(100 + line % 900) +
                ": attempt to index a nil value (field 'slot" + std::to_string(line) + "')" + lineEnd;
    }
    text.resize(size);
    return text;
}

struct Contents {
    const char* name;
    std::string bytes;
};

// Text, binary and degenerate contents around the sizes where deflate and the packer change
// step: minizip's 16 KiB reads and 64 KiB output buffer, the kept compressor's 256 KiB buffer.
std::vector<Contents> contentsTable() {
    std::string mixed = textOf(300000, "\n");
    mixed.replace(100000, 50000, wcrash_test::pseudoRandomBytes(50000, 7));
    std::string nuls = "before\0after\0\0" + textOf(2000, "\n");
    nuls[6] = '\0';
    return {
        {"one byte", "x"},
        {"empty", ""},
        {"1 KiB text", textOf(1024, "\n")},
        {"CR LF text", textOf(5000, "\r\n")},
        {"text with zero bytes", nuls},
        {"random 16383", wcrash_test::pseudoRandomBytes(16383, 1)},
        {"random 16384", wcrash_test::pseudoRandomBytes(16384, 2)},
        {"random 16385", wcrash_test::pseudoRandomBytes(16385, 3)},
        {"text 65537", textOf(65537, "\n")},
        {"zeros 300000", std::string(300000, '\0')},
        {"text and random 300000", mixed},
        {"random 1 MiB", wcrash_test::pseudoRandomBytes(1 << 20, 4)},
        {"text 3 MiB", textOf(3 << 20, "\n")},
    };
}

class ArchiveBytesTest : public wcrash_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        stdfs::create_directory("CrashDump");
    }
};

std::string packQuietly(const std::string& zipPath, const std::vector<utils::ArchiveSource>& sources, utils::ArchiveWrite write,
                        std::string* output = nullptr) {
    testing::internal::CaptureStdout();
    const bool packed = utils::packArchive(zipPath, sources, "CrashDump", write);
    const std::string lines = testing::internal::GetCapturedStdout();
    if (output) *output = lines;
    EXPECT_TRUE(packed) << lines;
    return readFile(zipPath);
}

TEST_F(ArchiveBytesTest, EveryRoadWritesTheBytesMinizipWrites) {
    // Two entries per archive, as a capture has: a small text beside the contents, so that
    // the kept compressor goes from one entry to the next.
    const std::string info = "cpu_vendor=GenuineIntel\nos_version=WV_WIN10\ntimestamp=123\n";
    writeFile("CrashDump/a.di", info);
    for (const Contents& contents : contentsTable()) {
        SCOPED_TRACE(contents.name);
        writeFile("CrashDump/a.script", contents.bytes);
        const std::vector<std::string> files = {"CrashDump/a.di", "CrashDump/a.script"};
        const std::string reference = referenceArchive("CrashDump/reference.zip", files);
        ASSERT_FALSE(reference.empty());

        std::vector<utils::ArchiveSource> fromFiles(2), fromMemory(2);
        fromFiles[0].path = fromMemory[0].path = files[0];
        fromFiles[1].path = fromMemory[1].path = files[1];
        fromMemory[0].bytes = info.data();
        fromMemory[0].size = info.size();
        fromMemory[1].bytes = contents.bytes.data();
        fromMemory[1].size = contents.bytes.size();

        std::string streamedLines, memoryLines;
        EXPECT_TRUE(sameBytes(packQuietly("CrashDump/files.zip", fromFiles, utils::ArchiveWrite::Streamed, &streamedLines), reference));
        EXPECT_TRUE(sameBytes(packQuietly("CrashDump/files-in-memory.zip", fromFiles, utils::ArchiveWrite::InMemory), reference));
        EXPECT_TRUE(sameBytes(packQuietly("CrashDump/files.zip", fromMemory, utils::ArchiveWrite::Streamed), reference));
        EXPECT_TRUE(sameBytes(packQuietly("CrashDump/files.zip", fromMemory, utils::ArchiveWrite::InMemory, &memoryLines), reference));
        EXPECT_EQ(memoryLines, streamedLines);
        // The contents deflated ahead, with and without their CRC, for both ways of writing.
        utils::PreparedEntry prepared;
        ASSERT_TRUE(utils::deflateAhead(contents.bytes.data(), contents.bytes.size(), prepared));
        fromMemory[1].prepared = &prepared;
        for (const bool crcKnown : {false, true}) {
            prepared.crcKnown = crcKnown;
            prepared.crc = crcKnown ? utils::crc32Of(contents.bytes.data(), contents.bytes.size()) : 0;
            for (const utils::ArchiveWrite write : {utils::ArchiveWrite::InMemory, utils::ArchiveWrite::Streamed}) {
                std::string preparedLines;
                EXPECT_TRUE(sameBytes(packQuietly("CrashDump/files.zip", fromMemory, write, &preparedLines), reference));
                EXPECT_EQ(preparedLines, streamedLines);
            }
        }
        fromMemory[1].prepared = nullptr;
    }
}

TEST_F(ArchiveBytesTest, ATakenCompressorIsNotShared) {
    // Packing from memory while another packing holds the kept compressor: each deflates with
    // its own, and both archives come out whole.
    const std::string text = textOf(200000, "\n");
    writeFile("CrashDump/t.script", text);
    const std::string reference = referenceArchive("CrashDump/reference.zip", {"CrashDump/t.script"});
    std::vector<utils::ArchiveSource> sources(1);
    sources[0].path = "CrashDump/t.script";
    sources[0].bytes = text.data();
    sources[0].size = text.size();
    std::vector<std::string> archives(4);
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < archives.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::string path = "CrashDump/t" + std::to_string(i) + ".zip";
            for (int round = 0; round < 5; ++round) utils::packArchive(path, sources, "CrashDump", utils::ArchiveWrite::InMemory);
            archives[i] = readFile(path);
        });
    }
    for (std::thread& thread : threads) thread.join();
    testing::internal::GetCapturedStdout();
    for (const std::string& archive : archives) EXPECT_TRUE(sameBytes(archive, reference));
}

// Captures of several sizes, including ones beyond the in-memory limit: each archive is the
// reference archive of the capture's own .di and .script files, apart from entry times, and
// the capture prints the lines zipTo prints for those files.
TEST_F(ArchiveBytesTest, CaptureArchivesAreTheReferenceArchivesOfTheirFiles) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    const std::vector<std::string> texts = {textOf(1024, "\n"), textOf(1 << 20, "\r\n"),
                                            wcrash_test::pseudoRandomBytes(100000, 9),
                                            textOf(wcrash::handler::kInMemoryArchiveLimit + 1, "\n")};
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("capture " + std::to_string(i));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(handler->dumpScriptError(texts[i].data(), static_cast<int>(texts[i].size())));
        const std::string captureLines = testing::internal::GetCapturedStdout();
        const std::string slot = std::to_string(i);
        const std::vector<std::string> files = {"CrashDump/myscript" + slot + ".di", "CrashDump/myscript" + slot + ".script"};
        ASSERT_EQ(readFile(files[1]), texts[i]);

        const std::string archive = readFile("CrashDump/myscript" + slot + ".zip");
        EXPECT_TRUE(sameBytes(withoutTimes(archive), withoutTimes(referenceArchive("CrashDump/reference.zip", files))));

        testing::internal::CaptureStdout();
        MyExceptUtils::zipTo("CrashDump/myscript" + slot + ".zip", StringList(files.begin(), files.end()), "CrashDump");
        EXPECT_EQ(captureLines, testing::internal::GetCapturedStdout());
        // zipTo of the same files, same times: the very bytes.
        EXPECT_TRUE(sameBytes(readFile("CrashDump/myscript" + slot + ".zip"), archive));

        const std::string python = WCRASH_TEST_PYTHON;
        if (python.empty()) continue;
        // An unrelated reader: CRCs, contents, and the text flag zlib's own deflate would set.
        std::string check = "import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "assert z.testzip() is None\n"
                            "for info, path in zip(z.infolist(), sys.argv[2:]):\n"
                            "    assert z.read(info) == open(path, 'rb').read(), path\n"
                            "    print(info.filename, info.internal_attr)\n";
        writeFile("check.py", check);
        const wcrash_test::ToolResult run =
            wcrash_test::runTool(wcrash_test::shellQuote(python) + " check.py CrashDump/myscript" + slot + ".zip " + files[0] + " " + files[1]);
        EXPECT_EQ(run.status, 0) << run.output;
        const bool binary = i == 2;
        EXPECT_EQ(run.output, "myscript" + slot + ".di 1\nmyscript" + slot + ".script " + (binary ? "0" : "1") + "\n");
    }
}

}  // namespace

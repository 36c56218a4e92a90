// The archive reader on archives made by minizip's writer, damaged byte by byte; unzip -t
// says independently which of them are damaged.
#include "report/archive_reader.h"

#include "collector_client.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;
using wcrash::collector::ArchiveSummary;
using wcrash::collector::inspectArchive;

// Makes zip archives, damages single bytes in them and compares what inspectArchive reports with
// what is known of each archive. zipOf turns a list of entries into an archive's bytes and flipped
// changes one of these; the fixture's inspect and unzipSaysGood write the bytes to a file under
// root() again, since the reader and unzip both get a path. Entries keep their order, which the
// checks on names and on the bound rely on.
struct Entry {
    std::string name;
    std::string content;
    int method = Z_DEFLATED;  // or 0: stored as it is
};

// Returns an empty string when the file cannot be created. The path is the same on each call, so
// calls that share a scratch folder must not overlap.
std::string zipOf(const fs::path& scratch, const std::vector<Entry>& entries) {
    const fs::path path = scratch / "made.zip";
    zipFile zip = zipOpen(path.string().c_str(), APPEND_STATUS_CREATE);
    if (!zip) return {};
    for (const Entry& entry : entries) {
        zip_fileinfo info{};
        zipOpenNewFileInZip(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, entry.method,
                            entry.method == 0 ? 0 : Z_DEFAULT_COMPRESSION);
        zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size()));
        zipCloseFileInZip(zip);
    }
    // Closing writes the central directory, so the file is read only after it.
    zipClose(zip, nullptr);
    std::string bytes = readBytes(path);
    fs::remove(path);
    return bytes;
}

// Flips one byte of an entry's data: `offset` bytes after its local header's name.
std::string flipped(std::string archive, const std::string& entryName, size_t offset) {
    // The name must be in the archive and not earlier in another entry's data. zipOf writes no
    // extra field, so offset 0 is the data's first byte.
    const size_t name = archive.find(entryName);  // the local header comes before the directory
    archive[name + entryName.size() + offset] ^= 0x5a;
    return archive;
}

class ArchiveReaderTest : public ScratchDirTest {
protected:
    ArchiveSummary inspect(const std::string& bytes, uint64_t maxChecked = wcrash::collector::kMaxCheckedBytes) {
        writeFile(root() / "a.zip", bytes);
        return inspectArchive((root() / "a.zip").string(), maxChecked);
    }
    // unzip's own verdict: true when every entry tests good.
    bool unzipSaysGood(const std::string& bytes) {
        writeFile(root() / "u.zip", bytes);
        return runTool("unzip -tqq " + shellQuote((root() / "u.zip").string())).status == 0;
    }
};

TEST_F(ArchiveReaderTest, EveryEntrysCrcIsCheckedAndTheFirstFaultNamed) {
    const std::string script = "main.lua:42: attempt to index a nil value\n" + std::string(3000, 's');
    // Pseudo-random bytes hardly shrink, so offset 5000 still falls inside this entry's deflated
    // data.
    const std::string dump = pseudoRandomBytes(20000);
    const std::vector<Entry> entries = {{"myscript1.di", deviceInfo() + deviceInfo(), Z_DEFLATED},
                                        {"myscript1.script", script, 0},
                                        {"myscript1.dmp", dump, Z_DEFLATED}};
    const std::string good = zipOf(root(), entries);
    struct Case {
        const char* what;
        std::string bytes;
        bool damaged;
        const char* damage;  // a part of the reason
        bool hasScript;
        bool hasDeviceInfo;
    };
    // A changed stored byte is found by the CRC alone, while a changed deflated one can already
    // break the inflating, so the last two rows ask only for the entry's name. The flags show that
    // a fault in one entry does not hide the good ones after it.
    const std::vector<Case> cases = {
        {"intact", good, false, "", true, true},
        {"stored script text changed", flipped(good, "myscript1.script", 2000), true,
         "entry \"myscript1.script\" fails its CRC check", false, true},
        {"deflated device info changed", flipped(good, "myscript1.di", 12), true, "entry \"myscript1.di\"", true, false},
        // Only an entry the collector never shows: before, this read as "ok".
        {"other entry changed", flipped(good, "myscript1.dmp", 5000), true, "entry \"myscript1.dmp\"", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unzipSaysGood(c.bytes), !c.damaged) << c.what;
        const ArchiveSummary summary = inspect(c.bytes);
        EXPECT_TRUE(summary.isZip) << c.what;
        EXPECT_EQ(summary.damaged, c.damaged) << c.what;
        // An empty part is found in whatever text there is, so the intact row needs the next check
        // to prove that no reason is given.
        EXPECT_NE(summary.damage.find(c.damage), std::string::npos) << c.what << ": " << summary.damage;
        EXPECT_EQ(summary.damage.empty(), !c.damaged) << c.what;
        EXPECT_EQ(summary.status(), c.damaged ? "damaged archive" : "ok") << c.what;
        EXPECT_EQ(summary.hasScript, c.hasScript) << c.what;
        EXPECT_EQ(summary.hasDeviceInfo, c.hasDeviceInfo) << c.what;
        EXPECT_EQ(summary.entries, (std::vector<std::string>{"myscript1.di", "myscript1.script", "myscript1.dmp"}))
            << c.what;
    }
    // substr stops at the end of a shorter text, so this holds for any limit.
    EXPECT_EQ(inspect(good).scriptHead, script.substr(0, wcrash::collector::kMaxScriptHeadBytes));
}

// A native crash's report (the crash guard's layout) has a minidump instead of a script text.
TEST_F(ArchiveReaderTest, StatusNamesWhatIsMissing) {
    const std::string dump = pseudoRandomBytes(3000);
    struct Case {
        std::vector<Entry> entries;
        const char* status;
    };
    // A .dmp entry takes the place of the .script, but does not replace the .di.
    const std::vector<Case> cases = {
        {{{"myscript1.di", deviceInfo()}, {"myscript1.script", "boom"}}, "ok"},
        {{{"mymaindump1.di", deviceInfo()}, {"mymaindump1.dmp", dump}, {"mymaindump0.other", dump}}, "ok"},
        {{{"myscript1.di", deviceInfo()}}, "no .script entry"},
        {{{"mymaindump1.dmp", dump}}, "no .di entry"},
        {{{"myscript1.script", "boom"}}, "no .di entry"},
        {{{"readme.txt", "hello"}}, "no .di or .script entry"},
    };
    for (const Case& c : cases) {
        const ArchiveSummary summary = inspect(zipOf(root(), c.entries));
        EXPECT_EQ(summary.status(), c.status) << c.entries.front().name << ", " << c.entries.size() << " entries";
    }
}

TEST_F(ArchiveReaderTest, InflatingIsBoundedAndPastTheBoundIsNotCalledIntact) {
    // The script inflates to 100005 bytes but is far smaller in the archive, so the bound of 50000
    // is passed only if inflated bytes are counted. It comes first, so the device info is still
    // ahead when the reader stops.
    const std::string archive = zipOf(root(), {{"myscript1.script", "boom\n" + std::string(100000, 'z')},
                                               {"myscript1.di", deviceInfo()}});
    EXPECT_FALSE(inspect(archive, 200000).damaged);
    const ArchiveSummary bounded = inspect(archive, 50000);
    EXPECT_TRUE(bounded.damaged);
    EXPECT_NE(bounded.damage.find("not checked"), std::string::npos) << bounded.damage;
    EXPECT_FALSE(bounded.hasDeviceInfo);  // the reader stopped before it
}

TEST_F(ArchiveReaderTest, EntryNamesOfAnyLengthAreRead) {
    // 1023 and 1024 lie on both sides of what a 1024-byte buffer holds with its closing zero, and
    // 65000 is near the 65535 that a zip's name length can hold.
    for (const size_t length : {size_t{1023}, size_t{1024}, size_t{5000}, size_t{65000}}) {
        // "/myscript1.script" has 17 characters, so 1023 gives a folder of 1006 and a whole name
        // of exactly 1023.
        const std::string folder = std::string(length - std::string("/myscript1.script").size(), 'd');
        const std::string name = folder + "/myscript1.script";
        const ArchiveSummary summary = inspect(zipOf(root(), {{name, "boom"}, {folder + "/myscript1.di", deviceInfo()}}));
        EXPECT_EQ(summary.status(), "ok") << length;
        EXPECT_TRUE(summary.hasScript) << length;
        EXPECT_EQ(summary.scriptHead, "boom") << length;
        ASSERT_EQ(summary.entries.size(), 2u) << length;
        EXPECT_EQ(summary.entries[0], name) << length;
    }
}

// Only "<name>.attach<digits>" entries are a report's attachments.
TEST(ArchiveAttachments, NamesAreAttachEntriesWithTheirNumber) {
    // An attachment needs a name before the dot, "attach" in lower case, at least one digit and
    // nothing after the digits.
    const struct {
        const char* name;
        bool attachment;
    } cases[] = {
        {"mymaindump1.attach1", true}, {"mymaindump12.attach8", true}, {"dir/mymaindump1.attach3", true},
        {"mymaindump1.attach", false}, {".attach1", false},          {"mymaindump1.attach1.txt", false},
        {"mymaindump1.attachx", false}, {"mymaindump1.dmp", false},   {"mymaindump1.ATTACH1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wcrash::collector::isAttachmentEntry(c.name), c.attachment) << c.name;
}

}  // namespace
}  // namespace wcrash_test

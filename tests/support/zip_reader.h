// Reads a zip archive back with minizip's unzip API, independently of the library's writer.
#ifndef WCRASH_TESTS_SUPPORT_ZIP_READER_H
#define WCRASH_TESTS_SUPPORT_ZIP_READER_H

#include <gtest/gtest.h>

#include <unzip.h>

#include <string>
#include <utility>
#include <vector>

namespace wcrash_test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool operator==(const ZipEntry& other) const { return name == other.name && bytes == other.bytes; }
};

inline std::ostream& operator<<(std::ostream& out, const ZipEntry& entry) {
    return out << entry.name << " (" << entry.bytes.size() << " bytes)";
}

// The entries in archive order; an archive that cannot be opened or read fails the test.
inline std::vector<ZipEntry> readZipEntries(const std::string& archive) {
    std::vector<ZipEntry> entries;
    unzFile zip = unzOpen(archive.c_str());
    EXPECT_NE(zip, nullptr) << "cannot open " << archive;
    if (!zip) return entries;
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info info;
        char name[512] = {};
        if (unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        ZipEntry entry;
        entry.name = name;
        EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK) << name;
        char chunk[8192];
        int got;
        while ((got = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) entry.bytes.append(chunk, static_cast<size_t>(got));
        EXPECT_EQ(got, 0) << "read error in " << name;
        EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "CRC mismatch in " << name;
        EXPECT_EQ(entry.bytes.size(), info.uncompressed_size) << name;
        entries.push_back(std::move(entry));
    }
    unzClose(zip);
    return entries;
}

}  // namespace wcrash_test

#endif

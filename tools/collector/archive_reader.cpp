/*
 * Walks a zip archive's directory with minizip, lists the entry names and takes in the device info
 * and the start of the script on the way. A file that does not open as a zip returns with isZip
 * unset. Trouble after that sets damaged and keeps what was gathered so far, so a summary can be
 * both filled and damaged. Entries are inflated into memory, each up to a fixed limit.
 */
#include "archive_reader.h"

#include <unzip.h>

#include <algorithm>
#include <memory>

namespace wcrash::collector {

namespace {

struct UnzipCloser {
    // unique_ptr does not call its deleter for a null handle, so a failed open closes nothing.
    void operator()(void* handle) const { unzClose(handle); }
};
using UnzipHandle = std::unique_ptr<void, UnzipCloser>;

// Lowers only the text, so the suffix must be given in lower case.
bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// Reads up to `limit` bytes of the current entry; false when the entry cannot be inflated.
bool readCurrentEntry(unzFile zip, size_t limit, std::string& out) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    out.clear();
    char chunk[8192];
    bool good = true;
    while (out.size() < limit) {
        // Asks for no more than is still wanted: with a limit of 10000, the first read takes up to
        // 8192 bytes and later ones only the rest, so out never passes the limit.
        const size_t want = std::min(sizeof chunk, limit - out.size());
        const int got = unzReadCurrentFile(zip, chunk, static_cast<unsigned>(want));
        if (got < 0) {
            good = false;
            break;
        }
        if (got == 0) break;
        out.append(chunk, static_cast<size_t>(got));
    }
    // A CRC mismatch shows only when the whole entry was read.
    const int closed = unzCloseCurrentFile(zip);
    return good && (closed == UNZ_OK || (closed == UNZ_CRCERROR && out.size() >= limit));
}

}  // namespace

ArchiveSummary inspectArchive(const std::string& path) {
    ArchiveSummary summary;
    UnzipHandle zip(unzOpen64(path.c_str()));
    if (!zip) return summary;
    summary.isZip = true;

    int step = unzGoToFirstFile(zip.get());
    // The entry count comes from the archive; a cap keeps a forged directory cheap.
    for (size_t listed = 0; step == UNZ_OK && listed < 10000; ++listed) {
        unz_file_info64 info{};
        char name[1024] = {};
        // minizip does not terminate a name that fills the buffer. Passing one byte less leaves
        // the last zero of the array in place, and longer names are cut at 1023 bytes.
        if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
            summary.damaged = true;
            break;
        }
        const std::string entry(name);
        summary.entries.push_back(entry);
        std::string content;
        // The flag is set only after a good read, so when one .di entry fails a later one still
        // gets its turn. The same holds for the script.
        if (!summary.hasDeviceInfo && endsWithIgnoringCase(entry, ".di")) {
            if (readCurrentEntry(zip.get(), kMaxDeviceInfoBytes, content)) {
                summary.hasDeviceInfo = true;
                summary.device = parseKeyValueLines(content);
            } else {
                summary.damaged = true;
            }
        } else if (!summary.hasScript && endsWithIgnoringCase(entry, ".script")) {
            if (readCurrentEntry(zip.get(), kMaxScriptHeadBytes, content)) {
                summary.hasScript = true;
                summary.scriptHead = headLines(content, kMaxScriptHeadLines, kMaxScriptHeadBytes);
            } else {
                summary.damaged = true;
            }
        }
        step = unzGoToNextFile(zip.get());
    }
    // Stopping at the cap leaves step at UNZ_OK, so a very long directory alone does not count as
    // damage.
    if (step != UNZ_OK && step != UNZ_END_OF_LIST_OF_FILE) summary.damaged = true;
    return summary;
}

}  // namespace wcrash::collector

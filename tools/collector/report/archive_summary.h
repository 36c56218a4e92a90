// What the collector keeps of an uploaded report archive, and the plain text rules it
// reads the archive's entries with.
#ifndef WCRASH_COLLECTOR_ARCHIVE_SUMMARY_H
#define WCRASH_COLLECTOR_ARCHIVE_SUMMARY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wcrash::collector {

// Reads are bounded, so that an archive that inflates to gigabytes costs little.
constexpr size_t kMaxDeviceInfoBytes = size_t{64} * 1024;
constexpr size_t kMaxScriptHeadBytes = size_t{16} * 1024;
constexpr size_t kMaxScriptHeadLines = 40;
// The script text that the grouping rule reads (a traceback's last line may be far down),
// and the largest minidump analysed; neither is stored.
constexpr size_t kMaxScriptTextBytes = size_t{256} * 1024;
constexpr size_t kMaxMinidumpBytes = size_t{64} * 1024 * 1024;
// Every entry is inflated to check its CRC, up to this many bytes in all per archive, and
// at most this many entries are listed; an archive beyond either counts as damaged.
constexpr uint64_t kMaxCheckedBytes = uint64_t{1} << 30;
constexpr size_t kMaxEntries = 10000;

struct ArchiveSummary {
    bool isZip = false;
    bool damaged = false;           // an entry could not be read, failed its CRC, or was past the bounds
    bool hasDeviceInfo = false;     // a ".di" entry was found and read
    bool hasScript = false;         // a ".script" entry was found and read
    bool hasMinidump = false;       // a ".dmp" entry was found and read (a native crash's report)
    std::vector<std::string> entries;
    std::map<std::string, std::string> device;  // key=value lines of the ".di" entry
    std::string scriptHead;                     // the first lines of the ".script" entry
    std::string scriptText;                     // the ".script" entry, up to kMaxScriptTextBytes
    std::string minidump;                       // the ".dmp" entry, when it is whole and not too large
    std::string damage;                         // what is damaged, for people; empty when nothing

    // "ok", or what is wrong, for people: "not a zip archive", "damaged archive", ...
    std::string status() const;
};

// key=value lines, split at the first "="; CR LF and LF line ends alike; lines without
// "=" or with an empty key are skipped.
std::map<std::string, std::string> parseKeyValueLines(const std::string& text);

// The first `maxLines` lines of `text`, at most `maxBytes` bytes, line ends kept.
std::string headLines(const std::string& text, size_t maxLines, size_t maxBytes);

}  // namespace wcrash::collector

#endif

/*
 * Looks into zip archives through minizip, entry by entry and in memory. inspectArchive inflates
 * entries whole to check their CRCs and keeps the first good device info, script and minidump;
 * readReportContext walks the archive for breadcrumbs and attachment tails; readAttachment fetches
 * one entry by name. Each opens the path anew and they share no state. Minizip works on a current
 * entry, which has to be opened, read and closed before the walk goes on. Limits on entries and
 * inflated bytes hold throughout, because an archive's own numbers cannot be relied on.
 */
#include "report/archive_reader.h"

#include <unzip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace wcrash::collector {

namespace {

// unique_ptr does not call this for a null handle, which is what a failed unzOpen64 leaves.
struct UnzipCloser {
    void operator()(void* handle) const { unzClose(handle); }
};
using UnzipHandle = std::unique_ptr<void, UnzipCloser>;

// Only the text is folded to lower case, and only A to Z, so the suffix has to be passed in lower
// case: "X.DI" matches ".di", but nothing matches ".DI".
bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The caller goes on to the next entry after damaged but stops after overBudget, since nothing is
// left to check the others with.
enum class EntryCheck { good, damaged, overBudget };

// Inflates the whole current entry so that its CRC is checked, keeping its first `keep`
// bytes in `out` and counting what it inflates against `budget`; the reason goes to
// `problem` when the entry cannot be inflated, its CRC is wrong, or the budget runs out.
EntryCheck checkCurrentEntry(unzFile zip, const std::string& name, size_t keep, uint64_t limit, uint64_t& budget,
                             std::string& out, std::string& problem) {
    out.clear();
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        problem = "entry \"" + name + "\" cannot be opened";
        return EntryCheck::damaged;
    }
    std::vector<char> chunk(size_t{64} * 1024);
    int got = 0;
    // Goes on past `keep` to the end of the entry: minizip compares the CRC on closing, and only
    // when all the data was read.
    while ((got = unzReadCurrentFile(zip, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
        const auto size = static_cast<size_t>(got);
        if (out.size() < keep) out.append(chunk.data(), std::min(size, keep - out.size()));
        // A chunk as large as the remaining budget still passes and leaves 0; the next byte in
        // this or a later entry then ends the check. Testing before subtracting keeps the unsigned
        // budget from wrapping.
        if (size > budget) {
            unzCloseCurrentFile(zip);
            problem = "the entries inflate to more than the " + std::to_string(limit) +
                      " bytes checked; the rest is not checked";
            return EntryCheck::overBudget;
        }
        budget -= size;
    }
    // Closed before the results are looked at, so that a failed read does not leave the entry open
    // when the walk moves on.
    const int closed = unzCloseCurrentFile(zip);
    if (got < 0) {
        problem = "entry \"" + name + "\" cannot be inflated";
        return EntryCheck::damaged;
    }
    if (closed == UNZ_CRCERROR) {
        problem = "entry \"" + name + "\" fails its CRC check";
        return EntryCheck::damaged;
    }
    if (closed != UNZ_OK) {
        problem = "entry \"" + name + "\" cannot be read";
        return EntryCheck::damaged;
    }
    return EntryCheck::good;
}

// The current entry's name, however long (a zip name holds at most 65,535 bytes).
bool currentEntryName(unzFile zip, std::string& name) {
    // The first call only asks for the name's length, the second fills a buffer of that size plus
    // one byte for the terminating zero.
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    std::vector<char> buffer(static_cast<size_t>(info.size_filename) + 1);
    if (unzGetCurrentFileInfo64(zip, &info, buffer.data(), static_cast<uLong>(buffer.size()), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        return false;
    }
    // Assigned by length, so a zero byte within the name does not cut it short.
    name.assign(buffer.data(), static_cast<size_t>(info.size_filename));
    return true;
}

}  // namespace

ArchiveSummary inspectArchive(const std::string& path, uint64_t maxCheckedBytes) {
    ArchiveSummary summary;
    UnzipHandle zip(unzOpen64(path.c_str()));
    if (!zip) return summary;
    summary.isZip = true;
    auto damage = [&summary](const std::string& problem) {
        // The first fault found is the one shown.
        if (!summary.damaged) summary.damage = problem;
        summary.damaged = true;
    };

    // One budget for the whole archive, reduced by checkCurrentEntry, so many small entries are
    // bounded like a single large one.
    uint64_t budget = maxCheckedBytes;
    int step = unzGoToFirstFile(zip.get());
    size_t listed = 0;
    // The entry count comes from the archive; a cap keeps a forged directory cheap.
    for (; step == UNZ_OK && listed < kMaxEntries; ++listed) {
        std::string entry;
        if (!currentEntryName(zip.get(), entry)) {
            damage("the central directory cannot be read");
            break;
        }
        summary.entries.push_back(entry);
        // At most one of the three is true, and only while no good entry of that kind was found.
        // The has flags are set after the check passes, so a damaged ".di" leaves the next one its
        // chance.
        const bool deviceInfo = !summary.hasDeviceInfo && endsWithIgnoringCase(entry, ".di");
        const bool script = !deviceInfo && !summary.hasScript && endsWithIgnoringCase(entry, ".script");
        const bool dump = !deviceInfo && !script && !summary.hasMinidump && endsWithIgnoringCase(entry, ".dmp");
        // Entries of other kinds keep nothing but are still inflated for their CRC. The extra byte
        // for a dump tells one of exactly the maximum size from a larger one, which is noted as
        // present but not kept.
        const size_t keep = deviceInfo ? kMaxDeviceInfoBytes
                            : script   ? kMaxScriptTextBytes
                            : dump     ? kMaxMinidumpBytes + 1
                                       : 0;
        std::string content;
        std::string problem;
        const EntryCheck check = checkCurrentEntry(zip.get(), entry, keep, maxCheckedBytes, budget, content, problem);
        if (check != EntryCheck::good) {
            damage(problem);
            if (check == EntryCheck::overBudget) break;
        } else if (deviceInfo) {
            summary.hasDeviceInfo = true;
            summary.device = parseKeyValueLines(content);
        } else if (script) {
            summary.hasScript = true;
            // Taken before the content is moved away on the next line.
            summary.scriptHead = headLines(content, kMaxScriptHeadLines, kMaxScriptHeadBytes);
            summary.scriptText = std::move(content);
        } else if (dump) {
            summary.hasMinidump = true;
            if (content.size() <= kMaxMinidumpBytes) summary.minidump = std::move(content);
        }
        step = unzGoToNextFile(zip.get());
    }
    // Only a walk that hit the cap with another entry waiting is reported; an archive of exactly
    // kMaxEntries ends with the end-of-list code. A break inside the loop leaves `listed` below
    // the cap, so it adds nothing here.
    if (step == UNZ_OK && listed == kMaxEntries) damage("more than " + std::to_string(kMaxEntries) + " entries");
    else if (step != UNZ_OK && step != UNZ_END_OF_LIST_OF_FILE) damage("the central directory cannot be read");
    return summary;
}

// The last ".attach" counts, something has to precede it, and only digits may follow. In
// "dump1.attach2" it is found at 5, the digits start at 5 + 7 = 12 and the size is 13. Case
// matters here, unlike for the other suffixes.
bool isAttachmentEntry(const std::string& name) {
    const size_t dot = name.rfind(".attach");
    if (dot == std::string::npos || dot == 0) return false;
    const size_t digits = dot + 7;
    if (digits == name.size()) return false;
    for (size_t i = digits; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

namespace {

// Inflates the current entry, keeping its first `keepHead` or its last `keepTail` bytes;
// false when it cannot be read, fails its CRC or inflates past `limit` bytes. A head stops
// once it is full.
bool readCurrentEntry(unzFile zip, size_t keepHead, size_t keepTail, uint64_t limit, std::string& out, uint64_t& size) {
    // A keepTail of 0 selects the head mode. `size` counts the bytes inflated, which for a head
    // that filled up is less than the whole entry.
    out.clear();
    size = 0;
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    std::vector<char> chunk(size_t{64} * 1024);
    int got = 0;
    while ((got = unzReadCurrentFile(zip, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
        const auto bytes = static_cast<size_t>(got);
        size += bytes;
        if (size > limit) break;
        if (keepTail != 0) {
            out.append(chunk.data(), bytes);
            // Trimmed only past twice the tail, so the bytes are not shifted at each chunk; the
            // last cut follows after the loop. Memory stays near two tails plus a chunk, whatever
            // the entry's size.
            if (out.size() > 2 * keepTail) out.erase(0, out.size() - keepTail);
        } else {
            out.append(chunk.data(), std::min(bytes, keepHead - out.size()));
            if (out.size() == keepHead) break;
        }
    }
    // A head that stopped early is closed before the end of its data, so its CRC is not compared.
    const int closed = unzCloseCurrentFile(zip);
    if (got < 0 || closed != UNZ_OK || size > limit) return false;
    if (out.size() > keepTail && keepTail != 0) out.erase(0, out.size() - keepTail);
    return true;
}

// The inflated size the entry's header declares.
uint64_t declaredSize(unzFile zip) {
    // Taken from the header without inflating anything, so it is a claim, not a measurement; 0
    // when the header cannot be read.
    unz_file_info64 info{};
    return unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK ? info.uncompressed_size : 0;
}

}  // namespace

ReportContext readReportContext(const std::string& path) {
    ReportContext context;
    UnzipHandle zip(unzOpen64(path.c_str()));
    if (!zip) return context;
    bool breadcrumbs = false;
    // A page view inflates this much of the attachments at most; a bomb among them is listed unread.
    uint64_t budget = kMaxAttachmentsInflated;
    int step = unzGoToFirstFile(zip.get());
    for (size_t listed = 0; step == UNZ_OK && listed < kMaxEntries; ++listed, step = unzGoToNextFile(zip.get())) {
        std::string entry;
        if (!currentEntryName(zip.get(), entry)) break;
        std::string content;
        uint64_t size = 0;
        // The flag is set only on success, so after an unreadable entry the next ".breadcrumbs"
        // one is tried.
        if (!breadcrumbs && endsWithIgnoringCase(entry, ".breadcrumbs")) {
            breadcrumbs = readCurrentEntry(zip.get(), kMaxBreadcrumbsBytes, 0, UINT64_MAX, content, size);
            if (breadcrumbs) context.breadcrumbs = std::move(content);
        } else if (context.attachments.size() < kMaxAttachments && isAttachmentEntry(entry)) {
            // Starts out unread with the declared size; a successful read replaces that with the
            // counted one.
            ArchiveAttachment attachment{entry, declaredSize(zip.get()), {}, false};
            if (readCurrentEntry(zip.get(), 0, kMaxAttachmentShownBytes, budget, content, size)) {
                attachment.size = size;
                attachment.tail = std::move(content);
                attachment.read = true;
                // Cannot wrap: a successful read means that size was within the budget.
                budget -= size;
            }
            context.attachments.push_back(std::move(attachment));
        }
    }
    return context;
}

std::optional<std::string> readAttachment(const std::string& path, const std::string& name, size_t maxBytes) {
    // Keeps other entries, such as the dump or the script, from being fetched by name.
    if (!isAttachmentEntry(name)) return std::nullopt;
    UnzipHandle zip(unzOpen64(path.c_str()));
    // Case-sensitive: the name is one the report's page listed.
    if (!zip || unzLocateFile(zip.get(), name.c_str(), 1) != UNZ_OK) return std::nullopt;
    std::string content;
    uint64_t size = 0;
    // With the head one byte above the limit, the limit always strikes first, so a success means
    // the entry was read to its end and its CRC compared. For maxBytes 10, an entry of 11 bytes
    // fails and one of 10 is returned whole.
    if (!readCurrentEntry(zip.get(), maxBytes + 1, 0, maxBytes, content, size)) return std::nullopt;
    return content;
}

}  // namespace wcrash::collector

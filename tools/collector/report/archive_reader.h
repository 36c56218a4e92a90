// Reads an uploaded report archive in place. It never extracts to disk.
#ifndef WCRASH_COLLECTOR_ARCHIVE_READER_H
#define WCRASH_COLLECTOR_ARCHIVE_READER_H

#include "report/archive_summary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wcrash::collector {

// `maxCheckedBytes` bounds the bytes inflated to check the entries' CRCs.
ArchiveSummary inspectArchive(const std::string& path, uint64_t maxCheckedBytes = kMaxCheckedBytes);

// What a crash report carries beside its dump: the breadcrumbs and the tails of the files the
// game attached, read when its page is asked for (they are not stored apart from the archive).
constexpr size_t kMaxBreadcrumbsBytes = size_t{256} * 1024;
constexpr size_t kMaxAttachmentShownBytes = size_t{64} * 1024;
constexpr size_t kMaxAttachments = 16;
constexpr uint64_t kMaxAttachmentsInflated = uint64_t{256} << 20;

struct ArchiveAttachment {
    std::string name;  // the entry, "mymaindump<N>.attach<k>"
    uint64_t size = 0;  // inflated
    std::string tail;  // its last kMaxAttachmentShownBytes bytes at most
    bool read = false;  // false: damaged or past the bytes a page view inflates; size is the declared one
};

struct ReportContext {
    std::string breadcrumbs;  // the ".breadcrumbs" entry, up to kMaxBreadcrumbsBytes
    std::vector<ArchiveAttachment> attachments;  // in the archive's order
};

// An entry named "<anything>.attach<digits>".
bool isAttachmentEntry(const std::string& name);

// Only the breadcrumbs and attachment entries are inflated; an entry that cannot be read is left out.
ReportContext readReportContext(const std::string& path);

// One attachment entry whole; nothing when it is not there, is not an attachment, cannot be
// read or inflates to more than `maxBytes`.
std::optional<std::string> readAttachment(const std::string& path, const std::string& name, size_t maxBytes);

}  // namespace wcrash::collector

#endif

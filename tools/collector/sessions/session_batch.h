// A POST /api/sessions file part: gzip (or zlib, or raw deflate) of
// {"sessions": [{"id", "started", "duration_ms", "outcome", "fields"}, ...]}, inflated within
// a bound and checked whole: one bad record refuses the batch.
#ifndef WCRASH_COLLECTOR_SESSION_BATCH_H
#define WCRASH_COLLECTOR_SESSION_BATCH_H

#include "sessions/session_record.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace wcrash::collector {

constexpr size_t kMaxSessionsPerBatch = 1000;
// The JSON of a batch once inflated: far above 1,000 records with their fields, and what a
// compressed bomb reaches before it is refused.
constexpr size_t kMaxInflatedSessionBytes = size_t{16} << 20;
// The JSON values a batch may hold (every record's keys and fields with room to spare): the
// parsed document's memory stays bounded, however small the values the 16 MiB are made of.
constexpr size_t kMaxSessionValues = kMaxSessionsPerBatch * 300;

struct SessionBatch {
    std::vector<SessionRecord> records;
    int status = 0;  // 0: read; else the HTTP status that refuses it
    std::string error;
};

// The compressed bytes of the file at `path`, inflated: its format told by its first bytes
// (gzip's magic, a zlib header, else raw deflate).
bool inflateSessionFile(const std::string& path, std::string& inflated, int& status, std::string& error);

// The records of an inflated batch. Each record's version and user are its fields named
// `versionField` and `userField`, or else the form's; a record names no user when neither
// has one.
SessionBatch parseSessionBatch(const std::string& text, const std::map<std::string, std::string>& formFields,
                               const std::string& versionField, const std::string& userField);

const char* sessionOutcomeName(SessionOutcome outcome);

}  // namespace wcrash::collector

#endif

// How an uploaded file name becomes the name of a file in the collector's directory.
#ifndef WCRASH_COLLECTOR_FILE_NAME_RULE_H
#define WCRASH_COLLECTOR_FILE_NAME_RULE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wcrash::collector {

// Longest stored name, leaving room under NAME_MAX for ".fields" beside it.
constexpr size_t kMaxStoredNameLength = 180;

// The single path component under which an uploaded file is stored, or nothing when the
// name is refused: a name with a ".." component, or one that is empty or "." once its
// directory part is gone (a plain directory part, such as "CrashDump/", is dropped). The result never
// holds "/", "\\" or control bytes, never starts with "." (the collector's own files do),
// and never ends in ".fields" (the form fields stored beside a report do).
std::optional<std::string> storedFileName(std::string_view uploaded);

// The n-th alternative of a stored name that is already taken: "a.zip" gives "a-1.zip",
// "a-2.zip", ...; the result keeps every property of storedFileName's.
std::string numberedFileName(const std::string& storedName, unsigned number);

// The name an archive is kept under: its content's (MD5 and size), so that no other upload
// and no other collector sharing the directory can take it and no name is ever tried twice;
// the uploaded stem stays in front for whoever reads the directory: "myscript.zip" of 2048
// bytes gives "myscript-<md5>-2048.zip". Keeps every property of storedFileName's.
std::string contentFileName(const std::string& storedName, const std::string& md5, uint64_t size);

}  // namespace wcrash::collector

#endif

// The grouping signature of a report: reports of the same error share it whatever the
// numbers, addresses and quoted texts in the message, so that one bug shows as one group.
#ifndef WCRASH_COLLECTOR_SIGNATURE_H
#define WCRASH_COLLECTOR_SIGNATURE_H

#include "report/archive_summary.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace wcrash::collector {

// Only this much of the first line is looked at, and the normalised line is cut to the
// second figure, so that any input costs bounded time and space.
constexpr size_t kSignatureLineInput = 1024;
constexpr size_t kSignatureLineOutput = 300;

// The first line of text that holds more than white space, without its line end and
// without white space at either end; empty when there is none.
std::string_view firstNonEmptyLine(std::string_view text);

// The line with quoted strings, hexadecimal addresses and numbers replaced by "<str>",
// "<hex>" and "<num>", runs of white space and control bytes folded into one space.
std::string normalizeErrorLine(std::string_view line);

// "error type|error line|traceback frames" of the script text (script_signature.h says
// which line names the error).
std::string reportSignature(std::string_view errorType, std::string_view scriptText);
// The group's name: the error line, normalised.
std::string reportTitle(std::string_view scriptText);
// The error line as written (trimmed, at most kSignatureLineInput bytes): the example a person reads.
std::string reportExample(std::string_view scriptText);

// The text a report's signature and title are made from: the head of its script, or, for
// an archive without one, what it holds instead in parentheses ("(not a zip archive)",
// "(no script text)"), so that such uploads group by what is wrong with them.
std::string signatureText(const ArchiveSummary& archive);

}  // namespace wcrash::collector

#endif

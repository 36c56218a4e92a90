// Which text of a script error tells what went wrong, and the signature made from it: the
// error line (a Lua-style "chunk:line: message" line, the last line of a Python traceback,
// else the first line that is not a banner) with numbers and addresses normalised but file
// and chunk names kept, plus the first frames of its traceback when there is one.
#ifndef WCRASH_COLLECTOR_SCRIPT_SIGNATURE_H
#define WCRASH_COLLECTOR_SCRIPT_SIGNATURE_H

#include "grouping/signature.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

// Bounds, so that any text costs bounded time.
constexpr size_t kScriptScanBytes = size_t{256} * 1024;
constexpr size_t kScriptSignatureFrames = 3;
// The longest chunk name an error line keeps, and so the longest signature after its type.
constexpr size_t kMaxChunkName = 256;
constexpr size_t kMaxScriptSignature =
    kMaxChunkName + 8 + kSignatureLineOutput + kScriptSignatureFrames * (1 + kSignatureLineOutput);

struct ScriptErrorText {
    std::string_view errorLine;            // as written, trimmed: the example a person reads
    std::vector<std::string_view> frames;  // the traceback's first frames (innermost first), trimmed
};

ScriptErrorText pickScriptErrorText(std::string_view text);

// The error line normalised; a leading "chunk:line:" keeps its chunk name.
std::string normalizeScriptErrorLine(std::string_view line);
// A traceback frame with its numbers normalised; names, quoted ones included, kept.
std::string normalizeTracebackFrame(std::string_view frame);

// "error type|normalised error line|frame|frame|frame".
std::string scriptErrorSignature(std::string_view errorType, std::string_view text);

}  // namespace wcrash::collector

#endif

/*
 * Parses a multipart form body as it arrives, in pieces of whatever size. feed() adds each piece
 * to `pending_` and run() steps through the states from there: text before the first delimiter is
 * dropped, then head and data alternate until the closing delimiter. A state that lacks bytes
 * trims what is consumed and returns true to wait for more. For each part `onPart_` comes first,
 * then `onData_` for its bytes in order; either stops the parse by returning false.
 * multipartBoundary() extracts the boundary that the constructor needs.
 */
#include "upload/multipart_parser.h"

#include <algorithm>
#include <utility>

namespace wcrash::collector {

namespace {

// Folds ASCII letters only, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls `visit(key, value)` for each ";"-separated parameter after the leading token of a
// header value such as `form-data; name="a"; filename="b.zip"`. A quoted value ends at the
// next double quote: browsers and the library send file names unescaped, backslashes and all.
template <typename Visit>
void forEachParameter(std::string_view value, Visit visit) {
    size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        ++at;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
        const size_t keyEnd = value.find_first_of("=;", at);
        const std::string_view key = trimmed(value.substr(at, keyEnd == std::string_view::npos ? keyEnd : keyEnd - at));
        // A key without `=` is visited with an empty value and false.
        if (keyEnd == std::string_view::npos || value[keyEnd] == ';') {
            visit(key, std::string_view(), false);
            at = keyEnd;
            continue;
        }
        at = keyEnd + 1;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
        if (at < value.size() && value[at] == '"') {
            // Semicolons inside quotes belong to the value, so `filename="a;b.zip"` gives
            // `a;b.zip`. An unclosed quote runs to the end.
            const size_t close = value.find('"', at + 1);
            const size_t end = close == std::string_view::npos ? value.size() : close;
            visit(key, value.substr(at + 1, end - at - 1), true);
            at = close == std::string_view::npos ? close : value.find(';', close + 1);
        } else {
            const size_t end = value.find(';', at);
            visit(key, trimmed(value.substr(at, end == std::string_view::npos ? end : end - at)), true);
            at = end;
        }
    }
}

}  // namespace

// The first `boundary` parameter wins. Type and key ignore case, while the value keeps its own,
// since it is matched byte for byte.
std::optional<std::string> multipartBoundary(std::string_view contentType) {
    const size_t semicolon = contentType.find(';');
    if (!equalsIgnoringCase(trimmed(contentType.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
    std::optional<std::string> boundary;
    forEachParameter(contentType, [&boundary](std::string_view key, std::string_view value, bool) {
        if (!boundary && equalsIgnoringCase(key, "boundary")) boundary = std::string(value);
    });
    // An empty boundary would turn every line that starts with two dashes into a delimiter. The
    // upper bound also limits the tail that run() holds back.
    if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
    return boundary;
}

// The delimiter includes the line end before it, so that those two bytes are not passed on as part
// data: boundary `X` gives `\r\n--X`.
MultipartParser::MultipartParser(const std::string& boundary, PartCallback onPart, DataCallback onData)
    : delimiter_("\r\n--" + boundary), onPart_(std::move(onPart)), onData_(std::move(onData)) {
    // The first delimiter may open the body without a line end before it.
    pending_ = "\r\n";
}

// Returns false so that callers can fail and return at once. An empty `why` marks a stop asked for
// by a callback.
bool MultipartParser::fail(std::string why) {
    state_ = State::Failed;
    error_ = std::move(why);
    pending_.clear();
    return false;
}

// True means no error so far, not a finished body. Bytes after the closing delimiter are ignored,
// and a failed parser stays failed.
bool MultipartParser::feed(const char* data, size_t size) {
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) return true;
    pending_.append(data, size);
    return run();
}

bool MultipartParser::run() {
    size_t at = 0;  // what is consumed of pending_
    // Erasing once before a wait avoids moving the buffer at every step. `at` is not reset, so
    // run() must return right after.
    auto keepFrom = [this, &at] { pending_.erase(0, at); };
    while (true) {
        switch (state_) {
            case State::Preamble: {
                const size_t found = pending_.find(delimiter_, at);
                if (found == std::string::npos) {
                    // Only a delimiter's length of tail can still start one.
                    at = std::max(at, pending_.size() > delimiter_.size() ? pending_.size() - delimiter_.size() : 0);
                    keepFrom();
                    return true;
                }
                at = found + delimiter_.size();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter: {
                // Transport padding (spaces, tabs) may follow a delimiter.
                while (at < pending_.size() && (pending_[at] == ' ' || pending_[at] == '\t')) {
                    if (++at > 256) return fail("malformed multipart body");
                }
                // Two bytes decide between `--`, the end of the body, and a line end, the start of
                // a part's head.
                if (pending_.size() - at < 2) {
                    keepFrom();
                    return true;
                }
                if (pending_.compare(at, 2, "--") == 0) {
                    state_ = State::Done;
                    pending_.clear();
                    return true;
                }
                if (pending_.compare(at, 2, "\r\n") != 0) return fail("malformed multipart body");
                at += 2;
                state_ = State::Head;
                break;
            }
            case State::Head: {
                size_t headEnd;
                size_t bodyStart;
                // A head without lines ends at its first line end; the search below would run on
                // into the data. parseHead() then refuses it for lack of a disposition.
                if (pending_.compare(at, 2, "\r\n") == 0) {
                    headEnd = at;
                    bodyStart = at + 2;
                } else {
                    const size_t found = pending_.find("\r\n\r\n", at);
                    if (found == std::string::npos) {
                        // Without this, a head that never ends would grow the buffer without
                        // bound; the same check below covers a head that arrives whole.
                        if (pending_.size() - at > kMaxPartHeadBytes) return fail("multipart part head too large");
                        keepFrom();
                        return true;
                    }
                    headEnd = found;
                    bodyStart = found + 4;
                }
                if (headEnd - at > kMaxPartHeadBytes) return fail("multipart part head too large");
                // The view points into `pending_`, so the buffer must not change until parseHead()
                // is done with it.
                if (!parseHead(std::string_view(pending_).substr(at, headEnd - at))) return false;
                at = bodyStart;
                state_ = State::Data;
                break;
            }
            case State::Data: {
                const size_t found = pending_.find(delimiter_, at);
                if (found == std::string::npos) {
                    // Everything but a tail that may begin a delimiter is data for sure.
                    const size_t safe = pending_.size() > delimiter_.size() - 1 ? pending_.size() - (delimiter_.size() - 1) : 0;
                    // With the 5-byte delimiter `\r\n--X`, 10 pending bytes release 6 and keep 4,
                    // since a delimiter's first 4 bytes may arrive before its last. The pointer is
                    // good only during the call, as the buffer is trimmed afterwards.
                    if (safe > at) {
                        if (!onData_(pending_.data() + at, safe - at)) return fail({});
                        at = safe;
                    }
                    keepFrom();
                    return true;
                }
                // An empty part gets no `onData_` call at all.
                if (found > at && !onData_(pending_.data() + at, found - at)) return fail({});
                at = found + delimiter_.size();
                state_ = State::AfterDelimiter;
                break;
            }
            case State::Done:
                pending_.clear();
                return true;
            case State::Failed:
                return false;
        }
    }
}

bool MultipartParser::parseHead(std::string_view head) {
    MultipartPart part;
    bool disposition = false;
    while (!head.empty()) {
        const size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        // The caller cut off the final line end, so the last line has none and empties `head`,
        // which ends the loop.
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("malformed multipart part head");
        if (!equalsIgnoringCase(trimmed(line.substr(0, colon)), "content-disposition")) continue;
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (!equalsIgnoringCase(trimmed(value.substr(0, value.find(';'))), "form-data")) {
            return fail("multipart part is not form-data");
        }
        disposition = true;
        // `hasFileName` tells an empty file name from none at all. A repeated parameter replaces
        // the earlier one.
        forEachParameter(value, [&part](std::string_view key, std::string_view text, bool) {
            if (equalsIgnoringCase(key, "name")) {
                part.name = std::string(text);
            } else if (equalsIgnoringCase(key, "filename")) {
                part.fileName = std::string(text);
                part.hasFileName = true;
            }
        });
    }
    if (!disposition) return fail("multipart part without Content-Disposition");
    if (!onPart_(part)) return fail({});
    return true;
}

}  // namespace wcrash::collector

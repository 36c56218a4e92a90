/*
 * Gathers a JSON request body piece by piece under a byte limit and hands the parsed object to the
 * derived class's apply. refusedBeforeBody comes first, and its refusal must be honoured, since
 * author() and byWhom() dereference the author without a check. write then fills body_, and finish
 * picks the answer. The limit is tested on the declared length and again on the bytes that arrive,
 * because a request need not declare a length.
 */
#include "api/json_body_route.h"

#include "upload/upload_handler.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

Answer refusal(int status, const std::string& text) {
    Answer answer = Answer::text(status, text);
    // The rest of a refused body is not read.
    answer.close = true;
    return answer;
}

}  // namespace

bool isJsonContentType(const std::string& contentType) {
    // Without a semicolon find gives npos and substr keeps the whole text. "Application/JSON ;
    // charset=utf-8" is cut, trimmed and lowered to "application/json".
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    size_t first = 0;
    while (first < type.size() && (type[first] == ' ' || type[first] == '\t')) ++first;
    type = type.substr(first);
    for (char& c : type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return type == "application/json";
}

bool plainText(const std::string& text, bool multiline) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // byte below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (multiline && (c == '\n' || c == '\r' || c == '\t')) continue;
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

Answer jsonChangeAnswer(const json& body) {
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    // With replace, malformed UTF-8 becomes U+FFFD; dump's default handler would throw.
    answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

JsonBodyRoute::JsonBodyRoute(RequestHead head, std::optional<std::string> author, size_t maxBody,
                             std::function<void(const std::string&)> say)
    : head_(std::move(head)), author_(std::move(author)), maxBody_(maxBody), say_(std::move(say)) {}

std::optional<Answer> JsonBodyRoute::refusedBeforeBody() const {
    if (!author_) {
        Answer refused = refusal(401, "token missing or wrong");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer");
        return refused;
    }
    if (!isJsonContentType(head_.contentType)) return refusal(415, "the body must be application/json");
    if (head_.contentLength && *head_.contentLength > maxBody_) return refusal(413, "the body is too long");
    return std::nullopt;
}

bool JsonBodyRoute::write(const char* data, size_t size) {
    // Tested before appending, so body_ never outgrows the limit: with 4000 of 4096 bytes held, a
    // piece of 96 fits and one of 97 is dropped whole.
    if (body_.size() + size > maxBody_) {
        tooLong_ = true;
        return false;
    }
    body_.append(data, size);
    return true;
}

Answer JsonBodyRoute::finish(bool complete) {
    // Goes first because a body cut off by write may also count as incomplete, and 413 names the
    // real cause.
    if (tooLong_) return refusal(413, "the body is too long");
    if (!complete) return refusal(400, "the body ended early");
    // The parser takes only UTF-8: any other bytes make the body malformed.
    const json body = json::parse(body_, nullptr, false);
    // The body has been read to its end here, so this answer does not close the connection as
    // refusal does.
    if (body.is_discarded() || !body.is_object()) return Answer::text(400, "the body is not a JSON object");
    return apply(body);
}

std::string JsonBodyRoute::byWhom() const { return " by " + printable(*author_, 100) + " from " + head_.client; }

}  // namespace wcrash::collector

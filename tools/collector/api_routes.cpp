/*
 * Answers the collector's reads: groups and reports as JSON, stored archives as downloads, and the
 * web view's own files. answer splits on the path: what lies under /api/ needs the view token,
 * while the page's files go out without it, so that the page can load and ask for the token. api
 * then tries the known paths in turn and wraps what the store returns. An empty optional from the
 * store means 404, and a JSON null means that the store cannot answer now.
 */
#include "api_routes.h"

#include "request_target.h"
#include "store.h"
#include "token.h"
#include "web_assets.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxPageSize = 1000;
// The bound given for ids and offsets, so that a value within it converts to int64_t unchanged.
constexpr auto kMaxId = static_cast<size_t>(INT64_MAX);

Answer jsonAnswer(const json& body) {
    // A store that cannot answer now (its database down): the client may ask again.
    if (body.is_null()) {
        Answer unavailable = Answer::text(503, "the report store is unavailable; try again shortly");
        unavailable.headers.emplace_back("Retry-After", "5");
        return unavailable;
    }
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    // Report texts need not be UTF-8; bytes that are not become U+FFFD.
    answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

// Only plain bytes go into the header's file name.
std::string safeFileName(const std::string& name) {
    // A quote or a line end in the name would break the quoted file name in the header. Each byte
    // that is not plain becomes one "_": "a b.zip" gives "a_b.zip", and a two-byte UTF-8 letter
    // gives two.
    std::string safe;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        safe += plain ? c : '_';
    }
    return safe;
}

}  // namespace

Answer ApiRoutes::answer(const RequestHead& head) {
    const RequestTarget target = parseRequestTarget(head.target);
    // rfind from position 0 can match only at the start, so this tests a prefix without searching
    // on. "/api" without the last slash is looked up as a web asset.
    if (target.path.rfind("/api/", 0) == 0) {
        if (!bearerAllowed(viewToken_, head.authorization)) {
            Answer refused = Answer::text(401, "view token missing or wrong");
            refused.headers.emplace_back("WWW-Authenticate", "Bearer");
            return refused;
        }
        return api(target.path, target);
    }
    const WebAsset* asset = findWebAsset(target.path);
    if (!asset) return Answer::text(404, "not found");
    Answer answer;
    answer.contentType = std::string(asset->contentType);
    answer.body = std::string(asset->content);
    // Nothing but the collector's own files may run or load, whatever a report holds.
    answer.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // no-cache lets a browser keep the file but makes it ask again before each use, so a page from
    // before an upgrade is not shown unasked.
    answer.headers.emplace_back("Cache-Control", "no-cache");
    return answer;
}

Answer ApiRoutes::api(const std::string& path, const RequestTarget& target) {
    if (path == "/api/groups") {
        return jsonAnswer(store_.groups(numberParameter(target, "limit", 200, kMaxPageSize),
                                        numberParameter(target, "offset", 0, kMaxId)));
    }
    if (const auto id = idInPath(path, "/api/groups/")) {
        // An absent "before" becomes the largest id there can be, which leaves no id above it.
        const size_t before = numberParameter(target, "before", kMaxId, kMaxId);
        const auto group = store_.group(*id, numberParameter(target, "limit", 200, kMaxPageSize), static_cast<int64_t>(before));
        return group ? jsonAnswer(*group) : Answer::text(404, "no such group");
    }
    if (const auto id = idInPath(path, "/api/reports/")) {
        const auto report = store_.report(*id);
        return report ? jsonAnswer(*report) : Answer::text(404, "no such report");
    }
    if (const auto id = idInPath(path, "/api/reports/", "/archive")) {
        const auto archive = store_.archive(*id);
        if (!archive) return Answer::text(404, "no stored archive for this report");
        Answer answer;
        answer.contentType = "application/octet-stream";
        // Only the path is set here; the file's content is not loaded into the answer. A temporary
        // file is marked for removal once it is open, since on POSIX systems an open file stays
        // readable after its name is gone.
        answer.filePath = archive->path;
        answer.removeFileOnceOpen = archive->temporary;
        answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + safeFileName(archive->name) + "\"");
        return answer;
    }
    return Answer::text(404, "not found");
}

}  // namespace wcrash::collector

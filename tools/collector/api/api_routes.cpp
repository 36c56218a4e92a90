/*
 * Serves the GET requests: a path under /api/ goes to the data routes, anything else to the web
 * view's files. ApiRoutes::answer parses the target and checks the view token, then api compares
 * the path with one route after another and returns at the first match. A route typically refuses
 * parameters it does not take, reads the others, asks the store and wraps the result with
 * jsonAnswer. When a group or report is looked up, an empty optional means there is none and ends
 * as a 404, while a JSON null means the store cannot answer and ends as a 503.
 */
#include "api/api_routes.h"

#include "alerts/alert_queue.h"
#include "api/csv_export.h"
#include "api/report_context.h"
#include "api/search_query.h"
#include "crash/missing_symbols.h"
#include "http/request_target.h"
#include "store/store.h"
#include "http/token.h"
#include "sessions/release_health.h"
#include "web/web_assets.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxPageSize = 1000;
// Ids and offsets are read as size_t while the store takes ids as int64_t; with this as the upper
// bound, the casts below cannot turn a large id negative.
constexpr auto kMaxId = static_cast<size_t>(INT64_MAX);
constexpr size_t kMaxDays = 366;

// A query parameter's text; empty when absent.
std::string parameter(const RequestTarget& target, const std::string& name) {
    const auto found = target.query.find(name);
    return found == target.query.end() ? std::string() : found->second;
}

// Days since 1970 in UTC.
int64_t todayUtc() {
    // The division drops the part of a day that has passed: 49 hours since the epoch give 2.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::hours>(now).count() / 24;
}

// Store results are passed here unexamined, so an outage becomes a 503 in this one place;
// healthRoute passes a null itself to get the same answer. A route that changes the value first
// has to let null through untouched, as the one for a single report does.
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
    // Replacement is byte by byte, so the length stays the same: a b".txt becomes a_b_.txt, and a
    // two-byte UTF-8 letter becomes two underscores. No quote or line end is left that could close
    // the quoted file name or start another header.
    std::string safe;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        safe += plain ? c : '_';
    }
    return safe;
}

// A stored archive made for this answer alone goes once it was read.
struct ArchiveRead {
    std::optional<StoredArchive> archive;
    explicit ArchiveRead(std::optional<StoredArchive> stored) : archive(std::move(stored)) {}
    // The file must still be there while it is read, so the ArchiveRead has to live in the scope
    // that reads it. Copies are forbidden because the first one destroyed would remove the file
    // under the other.
    ~ArchiveRead() {
        if (archive && archive->temporary) std::remove(archive->path.c_str());
    }
    ArchiveRead(const ArchiveRead&) = delete;
    ArchiveRead& operator=(const ArchiveRead&) = delete;
};

// 400 naming the parameters a route does not take, so that a misspelt filter is not ignored.
std::optional<Answer> unknownParameters(const RequestTarget& target, std::initializer_list<const char*> allowed,
                                        std::initializer_list<const char*> alsoAllowed = {}) {
    // The names are gathered before answering, so a single 400 lists them together, separated by
    // commas.
    std::string unknown;
    for (const auto& [name, value] : target.query) {
        bool known = false;
        for (const char* one : allowed) known = known || name == one;
        for (const char* one : alsoAllowed) known = known || name == one;
        if (!known) unknown += (unknown.empty() ? "" : ", ") + name;
    }
    if (unknown.empty()) return std::nullopt;
    return Answer::text(400, "unknown query parameter: " + unknown);
}

// Release health: of one version or of every version, in all or per day.
Answer healthRoute(Store& store, const std::string& path, const RequestTarget& target) {
    const bool daily = path == "/api/health/daily";
    if (auto refused = daily ? unknownParameters(target, {"version", "days"}) : unknownParameters(target, {"version"})) {
        return *refused;
    }
    size_t days = 30;
    if (daily && target.query.count("days")) {
        // The upper bound passed is 367, one more than allowed, so that a result above 366 can
        // still be told apart and refused. The fallback 0 is refused as well, which is why the
        // default of 30 is set outside this branch.
        days = numberParameter(target, "days", 0, kMaxDays + 1);
        if (days == 0 || days > kMaxDays) return Answer::text(400, "days is a number from 1 to " + std::to_string(kMaxDays));
    }
    std::optional<std::string> version;
    // An absent version leaves the optional empty and means every version; "version=" sets it to
    // an empty text, which is a different question to the store.
    if (const auto found = target.query.find("version"); found != target.query.end()) version = found->second;
    const int64_t today = todayUtc();
    std::vector<HealthRow> rows;
    std::string error;
    // The window counts today as one of its days: on day 20000, days=7 starts at 19994. Without
    // the + 1 it would span eight days.
    const int64_t from = daily ? today - static_cast<int64_t>(days) + 1 : kAllDays;
    if (!store.healthRows(version, from, daily ? today : kAllDays, rows, error)) {
        return jsonAnswer(json(nullptr));
    }
    return jsonAnswer(daily ? healthDailyAnswer(rows, version, days, today) : healthAnswer(rows, version));
}

// A macro because the names are pasted into two braced lists. It has to hold each name
// groupFilterFromTarget reads: one left out would be refused with a 400 before the filter is read.
#define WCRASH_GROUP_FILTER_PARAMETERS "q", "version", "new_in", "error_type", "state"

}  // namespace

// On false the query may already be partly filled, so a caller drops it and answers with the
// error. Limit, offset and sort are left as they were.
bool groupFilterFromTarget(const RequestTarget& target, GroupQuery& query, std::string& error) {
    query.version = parameter(target, "version");
    query.newIn = parameter(target, "new_in");
    query.errorType = parameter(target, "error_type");
    query.state = parameter(target, "state");
    // "all" and an absent state both end as the empty text, so the store sees only one form of "no
    // filter".
    if (query.state == "all") query.state.clear();
    if (!query.state.empty() && query.state != "open" && query.state != "resolved" && query.state != "ignored" &&
        query.state != "regression") {
        error = "state is all, open, resolved, ignored or regression";
        return false;
    }
    SearchParse search = parseSearch(parameter(target, "q"));
    if (!search.error.empty()) {
        error = "q: " + search.error;
        return false;
    }
    query.terms = std::move(search.terms);
    return true;
}

// The group list's filter, page and order, for the JSON list and the export alike.
std::optional<Answer> readGroupQuery(const RequestTarget& target, GroupQuery& query) {
    // Unknown names are refused before a value is looked at, so a request with both a misspelt
    // name and a bad state hears of the name first.
    if (auto refused = unknownParameters(target, {WCRASH_GROUP_FILTER_PARAMETERS}, {"limit", "offset", "sort"}))
        return refused;
    std::string error;
    if (!groupFilterFromTarget(target, query, error)) return Answer::text(400, error);
    query.limit = numberParameter(target, "limit", 200, kMaxPageSize);
    query.offset = numberParameter(target, "offset", 0, kMaxId);
    const std::string sort = parameter(target, "sort");
    // An empty sort or "count" leaves query.sort at the default GroupQuery gives it.
    if (sort == "last_seen") query.sort = GroupQuery::Sort::lastSeen;
    else if (sort == "first_seen") query.sort = GroupQuery::Sort::firstSeen;
    else if (!sort.empty() && sort != "count") return Answer::text(400, "sort is count, last_seen or first_seen");
    return std::nullopt;
}

Answer ApiRoutes::answer(const RequestHead& head) {
    const RequestTarget target = parseRequestTarget(head.target);
    // rfind with position 0 looks at the start of the path only, so this is a prefix test. "/api"
    // without the second slash is looked up as a web file instead.
    if (target.path.rfind("/api/", 0) == 0) {
        // The token is checked before the route is known, so an unknown /api/ path also gets a 401
        // without it. The web view's files below are served without a token.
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
    answer.headers.emplace_back("Cache-Control", "no-cache");
    return answer;
}

// The order matters where paths share a beginning. The plain "/api/reports/" route is tried before
// its "/attachment" and "/archive" forms, so those are reached only as long as idInPath without a
// suffix gives nothing when more text follows the id.
Answer ApiRoutes::api(const std::string& path, const RequestTarget& target) {
    if (path == "/api/groups" || path == "/api/groups.csv") {
        // readGroupQuery sets a limit of 200 even when none was given, so the query alone cannot
        // tell whether the client asked for a page. That is why the export is also told whether
        // "limit" was in the request.
        GroupQuery query;
        if (auto refused = readGroupQuery(target, query)) return *refused;
        // The export is the whole list unless a page is asked for.
        if (path == "/api/groups.csv") return groupsCsv(store_, query, target.query.count("limit") != 0);
        return jsonAnswer(store_.groups(query));
    }
    if (const auto id = idInPath(path, "/api/groups/", "/reports.csv")) return reportsCsv(store_, *id);
    if (const auto id = idInPath(path, "/api/groups/", "/notes")) {
        if (const auto notes = store_.groupNotes(*id)) return jsonAnswer(*notes);
        // Its notes went with its reports.
        if (const auto into = store_.mergedInto(*id)) return jsonAnswer({{"merged_into", *into}});
        return Answer::text(404, "no such group");
    }
    if (path == "/api/facets") {
        if (auto refused = unknownParameters(target, {})) return *refused;
        return jsonAnswer(store_.facets());
    }
    if (path == "/api/alerts") {
        if (auto refused = unknownParameters(target, {})) return *refused;
        // Without a queue the counters are zero and the answer is still a 200, so a client needs
        // no special case for a collector without webhooks.
        if (alerts_) return jsonAnswer(alerts_->stats());
        return jsonAnswer({{"webhooks", 0}, {"sent", 0}, {"failed", 0}, {"dropped", 0}, {"queued", 0}, {"last_error", ""}});
    }
    if (path == "/api/health" || path == "/api/health/daily") return healthRoute(store_, path, target);
    if (path == "/api/symbols/missing") {
        if (auto refused = unknownParameters(target, {"format"})) return *refused;
        std::string error;
        const auto missing = missingSymbols(store_, symbols_, error);
        if (!missing) return Answer::text(503, "the store cannot answer now: " + error);
        // Only "text" selects the plain list; an absent format or another value gives JSON.
        if (parameter(target, "format") != "text") return jsonAnswer(*missing);
        Answer answer;
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = missingSymbolsText(*missing);
        return answer;
    }
    if (path == "/api/daily") {
        if (auto refused = unknownParameters(target, {WCRASH_GROUP_FILTER_PARAMETERS}, {"days", "group"}))
            return *refused;
        // The same filter as the group list's, so that a chart follows the list.
        GroupQuery filter;
        // The days and group parameters are read apart from the filter, since
        // groupFilterFromTarget does not know them.
        std::string error;
        if (!groupFilterFromTarget(target, filter, error)) return Answer::text(400, error);
        std::optional<int64_t> group;
        if (target.query.count("group")) {
            // The fallback 0 marks a value that is no id, so group=0 is refused too. The
            // parameter's presence is tested first because leaving it out is allowed and means no
            // single group.
            const size_t id = numberParameter(target, "group", 0, kMaxId);
            if (id == 0) return Answer::text(400, "group is a group's id");
            group = static_cast<int64_t>(id);
        }
        const auto days = store_.daily(numberParameter(target, "days", 30, kMaxDays), group, todayUtc(), filter);
        // The optional and the JSON inside it say different things: no value is a 404, a value
        // holding null becomes a 503 in jsonAnswer.
        return days ? jsonAnswer(*days) : Answer::text(404, "no such group");
    }
    if (const auto id = idInPath(path, "/api/groups/", "/breakdown")) {
        if (auto refused = unknownParameters(target, {"key", "version", "limit"})) return *refused;
        const std::string key = parameter(target, "key");
        if (key.empty()) return Answer::text(400, "key names a form field or device entry");
        const auto breakdown =
            store_.breakdown(*id, key, parameter(target, "version"), numberParameter(target, "limit", 10, kMaxPageSize));
        return breakdown ? jsonAnswer(*breakdown) : Answer::text(404, "no such group");
    }
    if (const auto id = idInPath(path, "/api/groups/")) {
        if (auto refused = unknownParameters(target, {"limit", "before"})) return *refused;
        // Without "before" the largest possible id is the bound, so the first page is not cut off
        // by id. A client pages on by passing a bound of its own.
        const size_t before = numberParameter(target, "before", kMaxId, kMaxId);
        const auto group = store_.group(*id, numberParameter(target, "limit", 200, kMaxPageSize), static_cast<int64_t>(before));
        if (group) return jsonAnswer(*group);
        // A regrouping emptied it: its reports, state and links live on in another group.
        if (const auto into = store_.mergedInto(static_cast<int64_t>(*id))) return jsonAnswer({{"merged_into", *into}});
        return Answer::text(404, "no such group");
    }
    if (const auto id = idInPath(path, "/api/reports/")) {
        if (auto refused = unknownParameters(target, {})) return *refused;
        auto report = store_.report(*id);
        if (!report) return Answer::text(404, "no such report");
        // A null from a store that cannot answer skips this block and reaches jsonAnswer as it is,
        // which makes it a 503.
        if (report->is_object()) {
            // The archive is fetched only when the report has an archive_url that is not null; a
            // missing key counts as null. The variable lives to the end of the block, so a
            // temporary file is removed only after readReportContext has read it. Without an
            // archive an empty context is added.
            const ArchiveRead read(report->value("archive_url", json()).is_null() ? std::nullopt : store_.archive(*id));
            addReportContext(*report, read.archive ? readReportContext(read.archive->path) : ReportContext{});
        }
        return jsonAnswer(*report);
    }
    if (const auto id = idInPath(path, "/api/reports/", "/attachment")) {
        if (auto refused = unknownParameters(target, {"name"})) return *refused;
        const std::string name = parameter(target, "name");
        const ArchiveRead read(store_.archive(*id));
        // No archive and no readable attachment of that name end alike in the 404 below. The
        // content is copied into memory here, bounded by kMaxMinidumpBytes, so the temporary file
        // may go when the route returns.
        const auto content = read.archive ? readAttachment(read.archive->path, name, kMaxMinidumpBytes) : std::nullopt;
        if (!content) return Answer::text(404, "no such attachment in this report's archive");
        Answer answer;
        // Served as bytes to save, never as a page of the collector's origin.
        answer.contentType = "application/octet-stream";
        answer.body = *content;
        answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + safeFileName(name) + "\"");
        answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
        answer.headers.emplace_back("Cache-Control", "no-store");
        return answer;
    }
    if (const auto id = idInPath(path, "/api/reports/", "/archive")) {
        if (auto refused = unknownParameters(target, {})) return *refused;
        const auto archive = store_.archive(*id);
        if (!archive) return Answer::text(404, "no stored archive for this report");
        Answer answer;
        answer.contentType = "application/octet-stream";
        answer.filePath = archive->path;
        // ArchiveRead would not do here: the answer carries only a path, and its destructor would
        // remove the file before the body is sent. The duty to remove a temporary file passes on
        // with the answer instead.
        answer.removeFileOnceOpen = archive->temporary;
        answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + safeFileName(archive->name) + "\"");
        return answer;
    }
    return Answer::text(404, "not found");
}

}  // namespace wcrash::collector

/*
 * Streams groups, or the reports of one group, as CSV without holding the whole export in memory.
 * groupsCsv and reportsCsv first ask the store once, so that an outage or an unknown group still
 * gets a proper status, and then hand a BodySource to the answer. Each call of next appends one
 * piece and tells whether more follows, this was the last, or the store failed midway. The sources
 * keep a reference to the store, which must outlive the stream.
 */
#include "api/csv_export.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <set>
#include <utility>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// Rows read from the store for one piece of the body.
constexpr size_t kPageRows = 500;

Answer csvAnswer(std::shared_ptr<BodySource> source, const std::string& fileName) {
    Answer answer;
    answer.contentType = "text/csv; charset=utf-8";
    answer.stream = std::move(source);
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

Answer unavailable() {
    Answer answer = Answer::text(503, "the report store is unavailable; try again shortly");
    answer.headers.emplace_back("Retry-After", "5");
    return answer;
}

// Text comes without JSON quotes and other values as their JSON form, so a count of 3 gives 3. A
// missing key and a null both give an empty cell.
std::string textOf(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// "1.2.0 (3); 1.3.0 (5)", in the order the group lists them (version order).
std::string versionsCell(const json& group) {
    std::string cell;
    for (const json& version : group.value("versions", json::array())) {
        if (!cell.empty()) cell += "; ";
        cell += textOf(version, "version") + " (" + textOf(version, "count") + ")";
    }
    return cell;
}

class GroupsSource : public BodySource {
public:
    // The first page was already read by groupsCsv, with the query's offset and limit; next writes
    // it before it asks the store for another.
    GroupsSource(Store& store, GroupQuery query, json firstPage, size_t remaining)
        : store_(store), query_(std::move(query)), page_(std::move(firstPage)), remaining_(remaining) {}

    Piece next(std::string& out) override {
        if (!headed_) {
            appendCsvRecord(out, {"id", "title", "error_type", "state", "count", "first_seen", "last_seen", "versions",
                                  "owner", "issue_link"});
            headed_ = true;
        } else {
            // A further call comes only after a full page, so stepping by kPageRows skips nothing.
            // With a limit of 1200 the pages ask for 500, 500 and 200 rows.
            query_.offset += kPageRows;
            query_.limit = std::min(kPageRows, remaining_);
            page_ = store_.groups(query_);
            if (page_.is_null()) return Piece::failed;
        }
        const json& groups = page_["groups"];
        for (const json& group : groups) {
            appendCsvRecord(out, {textOf(group, "id"), textOf(group, "title"), textOf(group, "error_type"),
                                  textOf(group, "state"), textOf(group, "count"), textOf(group, "first_seen"),
                                  textOf(group, "last_seen"), versionsCell(group), textOf(group, "owner"),
                                  textOf(group, "issue_link")});
        }
        remaining_ -= std::min(remaining_, groups.size());
        // A short page means the list has ended. A last page of exactly 500 rows, with no limit,
        // costs one more call that appends nothing.
        return groups.size() < kPageRows || remaining_ == 0 ? Piece::last : Piece::more;
    }

private:
    Store& store_;
    GroupQuery query_;
    json page_;
    size_t remaining_;
    bool headed_ = false;
};

// Makes two passes over the reports, both by rising id: readKeys gathers the column names, then
// the rows are written up to lastId_. For 1200 reports three calls append nothing and return more,
// and three further calls write the header and the rows.
class ReportsSource : public BodySource {
public:
    ReportsSource(Store& store, int64_t groupId) : store_(store), groupId_(groupId) {}

    Piece next(std::string& out) override {
        if (!keysRead_) {
            // The columns are known only once every report was read: a first pass takes the
            // keys alone, a page a call, and the rows stop at the last report it saw.
            return readKeys() ? Piece::more : Piece::failed;
        }
        if (!headed_) {
            std::vector<std::string> header = {"id", "time", "stored_name", "version"};
            for (const std::string& key : fieldKeys_) header.push_back("fields." + key);
            for (const std::string& key : deviceKeys_) header.push_back("device." + key);
            appendCsvRecord(out, header);
            headed_ = true;
            // Still 0 after the first pass means the group had no reports, so the header is the
            // whole export.
            if (lastId_ == 0) return Piece::last;
        }
        const auto rows = store_.groupReportRows(groupId_, afterId_, kPageRows);
        if (!rows) return Piece::failed;
        std::vector<std::string> cells;
        for (const ReportRow& row : *rows) {
            // A report that arrived after the first pass may have keys without a column, so the
            // export ends before it.
            if (row.id > lastId_) return Piece::last;
            cells.assign({std::to_string(row.id), isoTime(row.receivedMs), row.storedName, row.version});
            for (const std::string& key : fieldKeys_) cells.push_back(valueOf(row.fields, key));
            for (const std::string& key : deviceKeys_) cells.push_back(valueOf(row.device, key));
            appendCsvRecord(out, cells);
            afterId_ = row.id;
        }
        return rows->size() < kPageRows || afterId_ >= lastId_ ? Piece::last : Piece::more;
    }

private:
    static std::string valueOf(const FieldMap& fields, const std::string& key) {
        const auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    }

    bool readKeys() {
        // lastId_ is the cursor of this pass and, once it is done, the end of the next. An empty
        // page leaves it alone, so 500 reports take two calls and keep the right end.
        const auto rows = store_.groupReportRows(groupId_, lastId_, kPageRows);
        if (!rows) return false;
        for (const ReportRow& row : *rows) {
            for (const auto& entry : row.fields) fieldKeys_.insert(entry.first);
            for (const auto& entry : row.device) deviceKeys_.insert(entry.first);
            lastId_ = row.id;
        }
        keysRead_ = rows->size() < kPageRows;
        return true;
    }

    Store& store_;
    int64_t groupId_;
    std::set<std::string> fieldKeys_;
    std::set<std::string> deviceKeys_;
    int64_t afterId_ = 0;
    int64_t lastId_ = 0;  // the last report the first pass saw
    bool keysRead_ = false;
    bool headed_ = false;
};

}  // namespace

std::string csvCell(const std::string& text) {
    std::string cell = text;
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' ||
                          cell[0] == '\r')) {
        // The apostrophe goes in before the test for quoting, so it ends up inside the quotes:
        // =A1,B1 becomes "'=A1,B1". A negative number gets one too, -5 becoming '-5.
        cell.insert(cell.begin(), '\'');
    }
    if (cell.find_first_of("\",\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void appendCsvRecord(std::string& out, const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ',';
        out += csvCell(cells[i]);
    }
    out += "\r\n";
}

Answer groupsCsv(Store& store, GroupQuery query, bool limited) {
    // The largest size_t stands for no limit: it never reaches 0 in practice, so only a short page
    // ends the export.
    const size_t remaining = limited ? query.limit : std::numeric_limits<size_t>::max();
    query.limit = std::min(kPageRows, remaining);
    json first = store.groups(query);
    if (first.is_null()) return unavailable();
    return csvAnswer(std::make_shared<GroupsSource>(store, std::move(query), std::move(first), remaining), "groups.csv");
}

Answer reportsCsv(Store& store, int64_t groupId) {
    // Asks for no reports, only whether the group exists.
    const auto group = store.group(groupId, 0, 0);
    if (!group) return Answer::text(404, "no such group");
    if (group->is_null()) return unavailable();
    return csvAnswer(std::make_shared<ReportsSource>(store, groupId),
                     "group-" + std::to_string(groupId) + "-reports.csv");
}

}  // namespace wcrash::collector

// The team's work on a group in the shared store: its notes, its owner and its issue link.
#include "store/postgres/postgres_store.h"

#include "store/report_json.h"

#include <nlohmann/json.hpp>

namespace wcrash::collector {

using json = nlohmann::json;

// Can run again on an existing schema, but then leaves the table as it is: a new column would need
// its own statement. group_id is no foreign key, so the database itself does not tie notes to
// groups. The index gives one group's notes already in id order, as notesOf reads them.
bool PostgresStore::createTeamSchema(PgConnection& connection, std::string& error) {
    return connection.runScript(R"sql(
        CREATE TABLE IF NOT EXISTS group_notes(
            id BIGSERIAL PRIMARY KEY,
            group_id BIGINT NOT NULL,
            author TEXT NOT NULL,
            time BIGINT NOT NULL,
            text TEXT NOT NULL);
        CREATE INDEX IF NOT EXISTS group_notes_by_group ON group_notes(group_id, id))sql",
                                error);
}

// Notes come in the order they were inserted, not by their time, so a migrated older note can
// follow newer ones. Null means the query failed, an empty array that there are no notes.
json PostgresStore::notesOf(PgConnection& connection, int64_t id) {
    const PgResult rows = connection.run("SELECT id, author, time, text FROM group_notes WHERE group_id = $1 ORDER BY id",
                                         PgParams().integer(id));
    if (!rows.ok()) return nullptr;
    json notes = json::array();
    for (int i = 0; i < rows.rows(); ++i) {
        notes.push_back(noteJson(rows.integer(i, 0), rows.text(i, 1), rows.integer(i, 2), rows.text(i, 3)));
    }
    return notes;
}

// The insert selects from groups, so the check that the group exists and the write are one
// statement. An unknown id selects nothing, inserts nothing and returns no row.
GroupEdit PostgresStore::addGroupNote(int64_t id, const std::string& author, const std::string& text, int64_t timeMs,
                                      json& note, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return GroupEdit::failed;
    const PgResult insert = (**lease).run(R"sql(
        INSERT INTO group_notes(group_id, author, time, text)
        SELECT id, $2, $3, $4 FROM groups WHERE id = $1 RETURNING id)sql",
                                          PgParams().integer(id).text(author).integer(timeMs).text(text));
    if (!insert.ok()) {
        error = insert.error();
        return GroupEdit::failed;
    }
    if (insert.rows() == 0) return GroupEdit::noSuchGroup;
    // Built from the arguments and the returned id, which spares a second read. `note` is set only
    // on success.
    note = noteJson(insert.integer(0, 0), author, timeMs, text);
    return GroupEdit::changed;
}

// As with breakdown, no value means there is no such group and a JSON null means a failure.
std::optional<json> PostgresStore::groupNotes(int64_t id) {
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return json(nullptr);
    PgConnection& connection = **lease;
    // notesOf alone could not tell an unknown group from one without notes.
    const PgResult exists = connection.run("SELECT 1 FROM groups WHERE id = $1", PgParams().integer(id));
    if (!exists.ok()) return json(nullptr);
    if (exists.rows() == 0) return std::nullopt;
    json notes = notesOf(connection, id);
    if (notes.is_null()) return json(nullptr);
    return json{{"notes", std::move(notes)}};
}

// Sets the owner or the issue link and hands back the group as it then stands. An empty value
// clears the text, and migrateAssignment may fill it again.
GroupEdit PostgresStore::setGroupText(int64_t id, GroupText which, const std::string& value, json& group,
                                      std::string& error) {
    settle();
    auto lease = pool_.lease(error);
    if (!lease) return GroupEdit::failed;
    PgConnection& connection = **lease;
    // A column name cannot be a parameter, so each column has its own statement. RETURNING gives a
    // row for an existing group even when the text was the same already.
    const PgResult update = connection.run(which == GroupText::owner
                                               ? "UPDATE groups SET owner = $2 WHERE id = $1 RETURNING id"
                                               : "UPDATE groups SET issue_link = $2 WHERE id = $1 RETURNING id",
                                           PgParams().integer(id).text(value));
    if (!update.ok()) {
        error = update.error();
        return GroupEdit::failed;
    }
    if (update.rows() == 0) return GroupEdit::noSuchGroup;
    const auto head = groupHead(connection, id);
    // The update and this read are separate statements with no transaction around them, so the
    // group may have gone in between.
    if (!head) return GroupEdit::noSuchGroup;
    // groupHead reports a failure only as null, so the message is taken from the connection.
    if (head->is_null()) {
        error = connection.error();
        return GroupEdit::failed;
    }
    group = *head;
    return GroupEdit::changed;
}

// Reads a group's reports a page at a time; the caller passes the last id it got. With ids 5, 9,
// 12 and a limit of 2, after 0 come 5 and 9, after 9 comes 12, and after 12 an empty page ends it.
// Here no value means a failure, and an unknown group gives an empty page.
std::optional<std::vector<ReportRow>> PostgresStore::groupReportRows(int64_t id, int64_t afterReportId, size_t limit) {
    settle();
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return std::nullopt;
    const PgResult page = (**lease).run(R"sql(
        SELECT id, received, file_name, version, fields, device FROM reports
        WHERE group_id = $1 AND id > $2 ORDER BY id LIMIT $3)sql",
                                        PgParams().integer(id).integer(afterReportId).integer(static_cast<int64_t>(limit)));
    if (!page.ok()) return std::nullopt;
    std::vector<ReportRow> rows;
    rows.reserve(static_cast<size_t>(page.rows()));
    for (int i = 0; i < page.rows(); ++i) {
        // The values are matched by position, so the SELECT's columns and this list must change
        // together.
        rows.push_back({page.integer(i, 0), page.integer(i, 1), page.text(i, 2), page.text(i, 3),
                        decodeFields(page.bytes(i, 4)), decodeFields(page.bytes(i, 5))});
    }
    return rows;
}

// Fills only what is still empty: a group with an owner but no link keeps its owner and gets the
// link. Running it again with the same values changes nothing.
bool PostgresStore::migrateAssignment(const std::string& signature, const std::string& owner,
                                      const std::string& issueLink, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    const PgResult update = (**lease).run(R"sql(
        UPDATE groups SET owner = CASE WHEN owner = '' THEN $2 ELSE owner END,
                          issue_link = CASE WHEN issue_link = '' THEN $3 ELSE issue_link END
        WHERE signature = $1)sql",
                                          PgParams().text(signature).text(owner).text(issueLink));
    // A signature that matches no group updates no row and still counts as success.
    if (update.ok()) return true;
    error = update.error();
    return false;
}

// A note with the same author, time and text in the group is not added again, so a repeated
// migration does not double the notes. All three must match: the same text at another time is a
// note of its own.
bool PostgresStore::migrateNote(const std::string& signature, const std::string& author, int64_t timeMs,
                                const std::string& text, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    const PgResult insert = (**lease).run(R"sql(
        INSERT INTO group_notes(group_id, author, time, text)
        SELECT id, $2, $3, $4 FROM groups WHERE signature = $1 AND NOT EXISTS(
            SELECT 1 FROM group_notes WHERE group_notes.group_id = groups.id AND author = $2 AND time = $3 AND text = $4))sql",
                                          PgParams().text(signature).text(author).integer(timeMs).text(text));
    // Success also covers an unknown signature and a note already there; the caller cannot tell
    // these from an insert.
    if (insert.ok()) return true;
    error = insert.error();
    return false;
}

}  // namespace wcrash::collector

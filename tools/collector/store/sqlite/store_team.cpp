// The team's work on a group: its notes, its owner and its issue link.
#include "store/sqlite/sqlite_store.h"

#include "store/report_json.h"
#include "store/sqlite/database.h"

#include <nlohmann/json.hpp>

namespace wcrash::collector {

using json = nlohmann::json;

// Takes no lock itself, because groupNotes calls it with dbMutex_ held and a std::mutex can't be
// locked twice by one thread. An unknown group gives an empty array.
json SqliteStore::notesOf(int64_t id) {
    json notes = json::array();
    Statement rows(db_, "SELECT id, author, time, text FROM group_notes WHERE group_id = ?1 ORDER BY id");
    rows.bind(1, id);
    while (rows.step() == SQLITE_ROW) notes.push_back(noteJson(rows.integer(0), rows.text(1), rows.integer(2), rows.text(3)));
    return notes;
}

GroupEdit SqliteStore::addGroupNote(int64_t id, const std::string& author, const std::string& text, int64_t timeMs,
                                    json& note, std::string& error) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    // Selecting the id from groups checks and inserts in one statement. For an unknown group it
    // succeeds with no row added, which the change count below reveals; group_notes has no foreign
    // key that would refuse the id.
    Statement insert(db_, R"sql(
        INSERT INTO group_notes(group_id, author, time, text)
        SELECT id, ?2, ?3, ?4 FROM groups WHERE id = ?1)sql");
    if (!insert.bind(1, id).bind(2, author).bind(3, timeMs).bind(4, text).run()) {
        error = "database: " + insert.error();
        return GroupEdit::failed;
    }
    if (sqlite3_changes(db_) == 0) return GroupEdit::noSuchGroup;
    // The last row id belongs to the connection, so it must be read before any other insert, still
    // under the lock.
    note = noteJson(sqlite3_last_insert_rowid(db_), author, timeMs, text);
    return GroupEdit::changed;
}

std::optional<json> SqliteStore::groupNotes(int64_t id) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    // Tells an unknown group from one without notes.
    Statement exists(db_, "SELECT 1 FROM groups WHERE id = ?1");
    if (exists.bind(1, id).step() != SQLITE_ROW) return std::nullopt;
    return json{{"notes", notesOf(id)}};
}

GroupEdit SqliteStore::setGroupText(int64_t id, GroupText which, const std::string& value, json& group,
                                    std::string& error) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    // A column name can't be a bound parameter, hence two fixed statements. Any value other than
    // owner writes the issue link.
    Statement update(db_, which == GroupText::owner ? "UPDATE groups SET owner = ?2 WHERE id = ?1"
                                                    : "UPDATE groups SET issue_link = ?2 WHERE id = ?1");
    if (!update.bind(1, id).bind(2, value).run()) {
        error = "database: " + update.error();
        return GroupEdit::failed;
    }
    // SQLite counts matched rows even if the text stays the same, so setting an equal value still
    // reports changed.
    if (sqlite3_changes(db_) == 0) return GroupEdit::noSuchGroup;
    const auto head = groupHead(id);
    if (!head) return GroupEdit::noSuchGroup;
    group = *head;
    return GroupEdit::changed;
}

}  // namespace wcrash::collector

// The rules by which groups keep their identity through a regrouping, run on SQLite over the
// groups, reports and merges tables as the stores hold them: which group an emptied one points
// to, which state wins, and merges that follow on.
#include "store/group_merges.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace wcrash::collector {
namespace {

struct Database {
    Database() {
        sqlite3_open(":memory:", &db);
        exec(R"sql(
            CREATE TABLE groups(id INTEGER PRIMARY KEY, state TEXT NOT NULL DEFAULT 'open',
                                resolved_in TEXT, state_changed INTEGER NOT NULL DEFAULT 0,
                                owner TEXT NOT NULL DEFAULT '', issue_link TEXT NOT NULL DEFAULT '');
            CREATE TABLE reports(id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL);
            CREATE TABLE group_merges(old_id INTEGER PRIMARY KEY, new_id INTEGER NOT NULL);
            CREATE TABLE group_notes(id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL, author TEXT NOT NULL,
                                     time INTEGER NOT NULL, text TEXT NOT NULL);)sql");
    }
    ~Database() { sqlite3_close(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    }
    void run(const std::string& sql, int64_t from, int64_t to) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_bind_int64(statement, 1, from);
        sqlite3_bind_int64(statement, 2, to);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* value = sqlite3_column_text(statement, i);
                out += (i ? " " : "") + std::string(value ? reinterpret_cast<const char*>(value) : "null");
            }
            out += ";";
        }
        sqlite3_finalize(statement);
        return out;
    }
    // What a store does once the reports moved: state along every route, then the merges.
    void carry(const GroupMoves& moves) {
        EXPECT_TRUE(carryGroupIdentity(moves, Placeholders::sqlite, [this](const std::string& sql, int64_t from, int64_t to) {
            run(sql, from, to);
            return true;
        }));
    }

    sqlite3* db = nullptr;
};

TEST(GroupMerges, TheGroupThatTookMostReportsIsWhereAnEmptiedOneAnswers) {
    const GroupMoves moves = {{{1, 5}, 2}, {{1, 6}, 3}, {{2, 7}, 1}, {{2, 8}, 1}, {{3, 9}, 4}};
    const std::map<int64_t, int64_t> expected = {{1, 6}, {2, 7}, {3, 9}};
    EXPECT_EQ(mainDestinations(moves), expected) << "a tie keeps the lower id";
}

TEST(GroupMerges, TheNewestExplicitStateWins) {
    struct Case {
        const char* what;
        std::string source, target;  // state, resolved_in, state_changed
        const char* expected;        // the target's afterwards
    };
    const std::vector<Case> cases = {
        {"a new group takes a resolved group's state", "'resolved', '1.3.1', 100", "'open', NULL, 0", "resolved 1.3.1 100;"},
        {"an older resolution does not override a newer open", "'resolved', '1.3.1', 100", "'open', NULL, 200",
         "open null 200;"},
        {"a newer resolution overrides an older ignore", "'resolved', '1.3.1', 300", "'ignored', NULL, 200",
         "resolved 1.3.1 300;"},
        {"a group never set by hand changes nothing", "'open', NULL, 0", "'ignored', NULL, 50", "ignored null 50;"},
        {"a regression goes with its resolution's time", "'regression', '1.3.1', 400", "'resolved', '1.2', 100",
         "regression 1.3.1 400;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Database db;
        db.exec("INSERT INTO groups(id, state, resolved_in, state_changed) VALUES(1, " + c.source + "), (2, " + c.target +
                "); INSERT INTO reports(id, group_id) VALUES(10, 2)");
        db.carry({{{1, 2}, 1}});
        EXPECT_EQ(db.text("SELECT state, resolved_in, state_changed FROM groups WHERE id = 2"), c.expected);
        EXPECT_EQ(db.text("SELECT old_id, new_id FROM group_merges"), "1 2;") << "group 1 has no report left";
    }
}

TEST(GroupMerges, AGroupThatKeepsReportsIsNoMergeAndMergesFollowOn) {
    Database db;
    db.exec(R"sql(
        INSERT INTO groups(id) VALUES(1), (2), (3), (4);
        INSERT INTO reports(id, group_id) VALUES(10, 1), (11, 3);
        INSERT INTO group_merges(old_id, new_id) VALUES(7, 2), (8, 3);)sql");
    // Group 1 keeps a report: split, not merged. Group 2 (where 7 went) empties into 3.
    db.carry({{{1, 3}, 1}, {{2, 3}, 2}});
    EXPECT_EQ(db.text("SELECT old_id, new_id FROM group_merges ORDER BY old_id"), "2 3;7 3;8 3;");
    // Group 3 later empties into 4; and back from 4 to a group of id 3 made again.
    db.exec("UPDATE reports SET group_id = 4");
    db.carry({{{3, 4}, 1}});
    EXPECT_EQ(db.text("SELECT old_id, new_id FROM group_merges ORDER BY old_id"), "2 4;3 4;7 4;8 4;");
    db.exec("UPDATE reports SET group_id = 3");
    db.carry({{{4, 3}, 1}});
    // No merge of a group into itself; the row of group 3, which lives again, is never read
    // (a group that exists answers as itself).
    EXPECT_EQ(db.text("SELECT old_id, new_id FROM group_merges ORDER BY old_id"), "2 3;3 4;4 3;7 3;8 3;");
}

TEST(GroupMerges, NotesGoWithTheLastReportsAndAnOwnerOrLinkFillsOnlyWhatIsEmpty) {
    Database db;
    db.exec(R"sql(
        INSERT INTO groups(id, owner, issue_link) VALUES(1, 'ana', 'https://t.example/1'), (2, '', ''),
                                                        (3, 'bo', ''), (4, 'cy', 'https://t.example/4');
        INSERT INTO reports(id, group_id) VALUES(10, 2), (11, 3), (12, 3), (13, 4);
        INSERT INTO group_notes(id, group_id, author, time, text) VALUES
            (1, 1, 'ana', 5, 'seen on Intel only'), (2, 2, 'bo', 6, 'mine'), (3, 4, 'cy', 7, 'kept'),
            (4, 1, 'ana', 8, 'second');)sql");
    // Group 1 empties: most of its reports went to 3, some to 2. Group 4 keeps a report.
    db.carry({{{1, 2}, 1}, {{1, 3}, 2}, {{4, 2}, 1}});
    EXPECT_EQ(db.text("SELECT id, group_id FROM group_notes ORDER BY id"), "1 3;2 2;3 4;4 3;")
        << "an emptied group's notes follow its reports; one that keeps reports keeps its notes";
    EXPECT_EQ(db.text("SELECT id, owner, issue_link FROM groups ORDER BY id"),
              "1 ana https://t.example/1;2 ana https://t.example/1;3 bo https://t.example/1;4 cy https://t.example/4;")
        << "group 2 took group 1's (its first route), group 3 kept its owner and took only the link";
}

}  // namespace
}  // namespace wcrash::collector

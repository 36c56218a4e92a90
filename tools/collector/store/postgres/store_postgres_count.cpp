// Counting the uploads that were taken as rows alone: a batch at a time, in one transaction
// whose statements each cover the whole batch, with each group's row written once. Rows of
// `uncounted` are taken by one pass only (their deletion locks them), so that however many
// collectors count, each upload is counted once; a collector that stops leaves its uploads
// to the next pass of any collector.
#include "store/postgres/postgres_store.h"

#include "grouping/describe_report.h"
#include "grouping/version_order.h"
#include "store/postgres/count_batch.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace wcrash::collector {

namespace {

// The longest countLoop sleeps between passes. A pass runs even if this collector noted no upload
// meanwhile, which is how rows left by a collector that stopped get picked up.
constexpr auto kCountInterval = std::chrono::milliseconds(100);
// Rows of one VALUES list: well under the 65,535 parameters of a statement.
constexpr size_t kRowsPerStatement = 2000;

// A group's row as read under its lock, before this batch is added; later decisions (reopened,
// new, example changed) compare against it and not against the updated row. It is filled by
// position from the SELECT in countPass, so the fields must stay in the order of that column list.
struct GroupBefore {
    int64_t count = 0;
    std::string example;
    std::string state;
    std::string resolvedIn;
    std::string firstVersion;
};

// Rows (group, version, key, value, reports) new to the summary made at once; those past a
// bound go to `oneByOne`, whose rule turns them into "(other)".
bool makeSummaryRows(PgConnection& connection, const std::vector<const std::vector<SqlValue>*>& fresh,
                     const std::set<int64_t>& groups, std::vector<const std::vector<SqlValue>*>& oneByOne,
                     std::string& error) {
    // The callers' transaction already holds the row locks of these groups, so the totals read
    // here cannot be moved by another pass before they are raised below. A key with no row yet
    // simply starts from 0 in the maps.
    const std::vector<int64_t> ids(groups.begin(), groups.end());
    const PgResult rows = connection.run("SELECT id, summary_rows FROM groups WHERE id = ANY($1::bigint[])",
                                         PgParams().integers(ids));
    const PgResult keys = connection.run("SELECT group_id, name, rows FROM group_value_keys WHERE group_id = ANY($1::bigint[])",
                                         PgParams().integers(ids));
    if (!rows.ok() || !keys.ok()) {
        error = rows.ok() ? keys.error() : rows.error();
        return false;
    }
    std::map<int64_t, int64_t> groupRows;
    for (int i = 0; i < rows.rows(); ++i) groupRows[rows.integer(i, 0)] = rows.integer(i, 1);
    std::map<std::pair<int64_t, std::string>, int64_t> keyRows;
    for (int i = 0; i < keys.rows(); ++i) keyRows[{keys.integer(i, 0), keys.text(i, 1)}] = keys.integer(i, 2);
    std::vector<std::vector<SqlValue>> made;
    std::map<int64_t, int64_t> madeInGroup;
    std::map<std::pair<int64_t, std::string>, int64_t> madeOfKey;
    for (const std::vector<SqlValue>* row : fresh) {
        const int64_t group = std::get<int64_t>((*row)[0]);
        const std::string& key = std::get<std::string>((*row)[2]);
        int64_t& ofGroup = groupRows[group];
        int64_t& ofKey = keyRows[{group, key}];
        // The totals are raised in memory as rows are accepted, so rows of one batch also count
        // against each other. With one place left under a key and three new values, the first is
        // accepted and brings the key to its bound, and the other two go to `oneByOne`. A value
        // that is itself kOtherValue goes there at once, since overflowing values may have to
        // share its row.
        if (ofGroup >= kSummaryRowsPerGroup || ofKey >= static_cast<int64_t>(kSummaryValuesPerKey) ||
            std::get<std::string>((*row)[3]) == kOtherValue) {
            oneByOne.push_back(row);
            continue;
        }
        ++ofGroup;
        ++ofKey;
        ++madeInGroup[group];
        ++madeOfKey[{group, key}];
        made.push_back(*row);
    }
    std::vector<std::vector<SqlValue>> groupCounts, keyCounts;
    for (const auto& [group, n] : madeInGroup) groupCounts.push_back({group, n});
    for (const auto& [key, n] : madeOfKey) keyCounts.push_back({key.first, key.second, n});
    // The rows and both totals must change together, or later passes would measure the bounds
    // against wrong numbers. The && stops at the first failure, and the false that comes back
    // makes the caller roll the transaction back.
    return runValues(connection, "INSERT INTO group_values(group_id, version, name, value, count)",
                     {"bigint", "text", "text", "text", "bigint"}, made, "", error) &&
           runValues(connection, "UPDATE groups SET summary_rows = summary_rows + v.n FROM (", {"bigint", "bigint"},
                     groupCounts, ") AS v(id, n) WHERE groups.id = v.id", error) &&
           runValues(connection, "INSERT INTO group_value_keys(group_id, name, rows)", {"bigint", "text", "bigint"},
                     keyCounts, "ON CONFLICT(group_id, name) DO UPDATE SET rows = group_value_keys.rows + excluded.rows",
                     error);
}

// The reports a pass takes: their marks removed (and so locked until its commit).
std::string takeSql(bool wait) {
    // With `wait`, the statement blocks on marks that another pass holds until that pass commits
    // or rolls back; without it, SKIP LOCKED passes over them and takes the next free ones. The
    // result is ordered by report id, and countPass relies on that when it looks for the first
    // report of a newer version.
    return std::string(R"sql(
        WITH taken AS (DELETE FROM uncounted WHERE report_id IN (
                SELECT report_id FROM uncounted ORDER BY report_id LIMIT $1 FOR UPDATE)sql") +
           (wait ? "" : " SKIP LOCKED") + R"sql()
            RETURNING report_id)
        SELECT r.id, r.group_id, r.received, r.suppressed, r.version, r.example, r.fields, r.device, r.crash = $2
        FROM reports r JOIN taken t ON t.report_id = r.id ORDER BY r.id)sql";
}

}  // namespace

// Runs `before` VALUES (...) `after` over the rows, cut into statements of at most
// kRowsPerStatement. No rows means no statement and success, so callers need not test for empty
// lists. `each` sees the result of every statement in turn, so it has to accumulate. The cuts are
// not atomic by themselves: a failure leaves earlier statements done until the caller's
// transaction is rolled back.
bool runValues(PgConnection& connection, const std::string& before, const std::vector<const char*>& types,
               const std::vector<std::vector<SqlValue>>& rows, const std::string& after, std::string& error,
               const std::function<void(const PgResult&)>& each) {
    for (size_t start = 0; start < rows.size(); start += kRowsPerStatement) {
        const size_t end = std::min(rows.size(), start + kRowsPerStatement);
        std::string sql = before + " VALUES ";
        PgParams params;
        for (size_t i = start; i < end; ++i) {
            sql += i == start ? "(" : ", (";
            for (size_t column = 0; column < types.size(); ++column) {
                const SqlValue& value = rows[i][column];
                // Each parameter is numbered by the count after it was added: with two columns the
                // second row becomes ($3::bigint, $4::text). The cast is written on every value
                // because a bare VALUES list gives the server no column types to go by. Each row
                // needs at least as many values as `types` has entries.
                if (std::holds_alternative<int64_t>(value)) params.integer(std::get<int64_t>(value));
                else params.text(std::get<std::string>(value));
                sql += std::string(column == 0 ? "$" : ", $") + std::to_string(params.count()) + "::" + types[column];
            }
            sql += ")";
        }
        sql += " " + after;
        const PgResult result = connection.run(sql.c_str(), params);
        if (!result.ok()) {
            error = result.error();
            return false;
        }
        if (each) each(result);
    }
    return true;
}

// Counts one batch inside the transaction the caller has opened; on false the caller must roll
// back, which also brings the deleted marks back. ROW SHARE is a weak table lock that passes can
// hold side by side, while a transaction holding the table exclusively makes them wait. `overCap`
// is added to, not replaced, so it can gather groups over several batches.
bool PostgresStore::countPass(PgConnection& connection, bool wait, size_t& taken, std::vector<int64_t>& overCap,
                              std::string& error) {
    taken = 0;
    // Waits for a transaction that holds uploads (a regrouping): it counts from the reports.
    if (!connection.run("LOCK TABLE groups IN ROW SHARE MODE").ok()) {
        error = connection.error();
        return false;
    }
    const PgResult rows = connection.run(takeSql(wait).c_str(),
                                         PgParams().integer(static_cast<int64_t>(kCountBatchSize)).bytes(kPendingCrash));
    if (!rows.ok()) {
        error = rows.error();
        return false;
    }
    taken = static_cast<size_t>(rows.rows());
    // Nothing left to take is a success, and the zero ends the loop in countAll.
    if (taken == 0) return true;
    std::vector<UncountedReport> reports(taken);
    for (int i = 0; i < rows.rows(); ++i) {
        UncountedReport& report = reports[static_cast<size_t>(i)];
        report.id = rows.integer(i, 0);
        report.groupId = rows.integer(i, 1);
        report.receivedMs = rows.integer(i, 2);
        report.suppressed = rows.integer(i, 3);
        report.version = rows.text(i, 4);
        report.example = rows.text(i, 5);
        report.fields = decodeFields(rows.bytes(i, 6));
        report.device = decodeFields(rows.bytes(i, 7));
        report.pendingCrash = rows.integer(i, 8) != 0;
    }
    // From here on the work is on sums per group, version, day and value, so a row is written once
    // with the total, however many reports of the batch touch it. ON CONFLICT DO UPDATE depends on
    // this too: PostgreSQL refuses a statement that would update the same row twice.
    const CountBatch batch = countBatch(reports, userField_);
    std::vector<int64_t> ids;
    for (const auto& entry : batch.groups) ids.push_back(entry.first);

    // The groups' rows locked in id order (so that passes never wait for each other in a
    // circle), with what the batch is measured against.
    const PgResult locked = connection.run(
        "SELECT id, count, example, state, resolved_in, first_version FROM groups WHERE id = ANY($1::bigint[]) "
        "ORDER BY id FOR NO KEY UPDATE",
        PgParams().integers(ids));
    if (!locked.ok()) {
        error = locked.error();
        return false;
    }
    std::map<int64_t, GroupBefore> before;
    for (int i = 0; i < locked.rows(); ++i) {
        before[locked.integer(i, 0)] = {locked.integer(i, 1), locked.text(i, 2), locked.text(i, 3), locked.text(i, 4),
                                        locked.text(i, 5)};
    }

    std::vector<std::vector<SqlValue>> groupRows, dayRows, versionRows, valueRows, firstRows, firstVersionRows;
    std::vector<CountedUpload> told;
    for (const auto& [id, counts] : batch.groups) {
        const auto found = before.find(id);
        if (found == before.end()) continue;  // never: reports keep their group
        const GroupBefore& group = found->second;
        // Only a resolved group can reopen, and one version newer than the one it was resolved in
        // is enough. If it was resolved in 1.4, a batch with 1.3 and 1.5 reopens it, while a batch
        // with 1.3 alone only adds to its counts.
        bool reopen = false;
        if (group.state == "resolved") {
            for (const auto& entry : counts.versions) reopen = reopen || versionIsNewer(entry.first, group.resolvedIn);
        }
        // The order here must match both the type list and the alias v(id, w, n, f, l, r, e,
        // reopen) of the UPDATE below. The weight goes to `count` and the number of reports to
        // `stored`, which is the figure held against the cap. The flag is an int64_t because a
        // parameter is either that or a string.
        groupRows.push_back({id, counts.weight, counts.reports, counts.firstSeen, counts.lastSeen, counts.latestReport,
                             validUtf8(counts.latestExample), int64_t{reopen ? 1 : 0}});
        for (const auto& [day, weight] : counts.days) dayRows.push_back({id, day, weight});
        // The group's present first version competes with those of the batch, so an older version
        // that arrives late can replace it. A row is written only when the lowest one differs.
        std::vector<std::string> versions{group.firstVersion};
        for (const auto& [version, inVersion] : counts.versions) {
            versionRows.push_back({id, version, inVersion.weight});
            versions.push_back(version);
        }
        for (const auto& [version, first] : counts.firstReports) firstRows.push_back({id, version, first});
        for (const auto& [value, reportsHolding] : counts.values) valueRows.push_back({value, id, reportsHolding});
        const std::string lowest = lowestVersion(versions);
        if (lowest != group.firstVersion) firstVersionRows.push_back({id, lowest});
        // A group with no count before is told with 1, even if the batch brings 5 of it; one that
        // stood at 40 is told with 45. The figure comes from the locked row, so no other pass can
        // have raised it in between.
        if (counts.toldOf) {
            CountedUpload upload{id, group.count == 0 ? 1 : group.count + counts.weight, counts.latestReport,
                                 validUtf8(counts.latestVersion), reopen, group.resolvedIn};
            // For a reopened group the upload told of is the one that reopened it: the lowest
            // report id with a version newer than `resolvedIn`, not the latest report, which may
            // be of an old version. If the group was not reopened, every report is skipped here
            // and the latest one stays.
            for (const UncountedReport& report : reports) {
                if (!reopen || report.groupId != id || !versionIsNewer(validUtf8(report.version), group.resolvedIn))
                    continue;
                upload.reportId = report.id;
                upload.version = validUtf8(report.version);
                break;
            }
            told.push_back(std::move(upload));
        }
    }

    // Read once, so that all statements of this pass measure against the same cap.
    const unsigned cap = groupCap_;
    std::set<int64_t> newVersionGroups;
    // The right-hand sides of a SET see the row as it was, so the example is compared with the old
    // `latest_report` although the same statement raises it. RETURNING gives the new `stored`,
    // from which the groups above the cap are gathered. They are pruned only after the commit, by
    // pruneOverCap. The chain of || stops at the first statement that fails.
    if (!runValues(connection,
                   "UPDATE groups SET count = count + v.w, stored = stored + v.n, first_seen = least(first_seen, v.f), "
                   "last_seen = greatest(last_seen, v.l), latest_report = greatest(latest_report, v.r), "
                   "example = CASE WHEN latest_report < v.r THEN v.e ELSE example END, "
                   "state = CASE WHEN v.reopen = 1 THEN 'regression' ELSE state END FROM (",
                   {"bigint", "bigint", "bigint", "bigint", "bigint", "bigint", "text", "bigint"}, groupRows,
                   ") AS v(id, w, n, f, l, r, e, reopen) WHERE groups.id = v.id RETURNING groups.id, groups.stored",
                   error,
                   [&overCap, cap](const PgResult& result) {
                       for (int i = 0; i < result.rows(); ++i) {
                           if (result.integer(i, 1) > static_cast<int64_t>(cap)) overCap.push_back(result.integer(i, 0));
                       }
                   }) ||
        !runValues(connection, "INSERT INTO group_days(group_id, day, count)", {"bigint", "bigint", "bigint"}, dayRows,
                   "ON CONFLICT(group_id, day) DO UPDATE SET count = group_days.count + excluded.count", error) ||
        !runValues(connection, "INSERT INTO group_versions(group_id, version, count)", {"bigint", "text", "bigint"},
                   versionRows,
                   "ON CONFLICT(group_id, version) DO UPDATE SET count = group_versions.count + excluded.count "
                   "RETURNING group_id, version, count",
                   error,
                   [&newVersionGroups, &batch](const PgResult& result) {
                       for (int i = 0; i < result.rows(); ++i) {
                           const auto& versions = batch.groups.at(result.integer(i, 0)).versions;
                           const auto found = versions.find(result.text(i, 1));
                           // A returned count equal to what the batch just added means the version
                           // had nothing before: adding 3 and getting 3 is a new version, adding 3
                           // and getting 10 is one that already had 7. Such groups need their
                           // search text made again below.
                           if (found != versions.end() && found->second.weight == result.integer(i, 2))
                               newVersionGroups.insert(result.integer(i, 0));
                       }
                   }) ||
        !runValues(connection, "INSERT INTO group_fields(value, group_id, count)", {"text", "bigint", "bigint"},
                   valueRows, "ON CONFLICT(value, group_id) DO UPDATE SET count = group_fields.count + excluded.count",
                   error) ||
        !runValues(connection, "UPDATE groups SET first_version = v.version FROM (", {"bigint", "text"},
                   firstVersionRows, ") AS v(id, version) WHERE groups.id = v.id", error)) {
        return false;
    }

    // The first report of each version is never pruned: the batch's first where the group has
    // no earlier one marked (a pass of another collector may have marked a later one).
    std::map<std::pair<int64_t, std::string>, int64_t> marked;
    if (!runValues(connection, "SELECT v.g, v.version, min(r.id) FROM (", {"bigint", "text", "bigint"}, firstRows,
                   ") AS v(g, version, first) JOIN reports r ON r.group_id = v.g AND r.first_of_version = 1 "
                   "AND r.pruned = 0 AND r.missing = 0 AND r.version = v.version GROUP BY 1, 2",
                   error, [&marked](const PgResult& result) {
                       for (int i = 0; i < result.rows(); ++i)
                           marked[{result.integer(i, 0), result.text(i, 1)}] = result.integer(i, 2);
                   })) {
        return false;
    }
    std::vector<int64_t> mark, unmark;
    for (const auto& row : firstRows) {
        const int64_t group = std::get<int64_t>(row[0]);
        const int64_t first = std::get<int64_t>(row[2]);
        const auto found = marked.find({group, std::get<std::string>(row[1])});
        // A marked report with a lower id keeps its mark. If 120 is marked and the batch starts at
        // 90, the mark moves from 120 to 90; if 50 is marked, nothing changes.
        if (found != marked.end() && found->second < first) continue;
        mark.push_back(first);
        if (found != marked.end()) unmark.push_back(found->second);
    }
    if (!mark.empty()) {
        // Marks are set and cleared in one statement, and the CASE tests the ids to mark first.
        // Should an id stand in both lists, because the marked report is also the batch's first,
        // it therefore keeps its mark.
        const PgResult update = connection.run(
            "UPDATE reports SET first_of_version = CASE WHEN id = ANY($1::bigint[]) THEN 1 ELSE 0 END "
            "WHERE id = ANY($1::bigint[]) OR id = ANY($2::bigint[])",
            PgParams().integers(mark).integers(unmark));
        if (!update.ok()) {
            error = update.error();
            return false;
        }
    }

    // Who and where: the values already in a summary counted in one statement, the others
    // one at a time within the summary's bounds.
    std::vector<std::vector<SqlValue>> summaryRows;
    // The columns are group, version, key, value and number of reports, and the code below reads
    // them by these positions. `summaryRows` must not change once `fresh` and `oneByOne` are
    // filled, because they hold pointers to its elements.
    for (const auto& [id, counts] : batch.groups) {
        for (const auto& [version, entries] : counts.summary) {
            for (const auto& [entry, reportsHolding] : entries)
                summaryRows.push_back({id, version, entry.first, entry.second, reportsHolding});
        }
    }
    // The UPDATE returns only rows that exist, so whatever is absent from `bumped` afterwards is
    // new to its group's summary and still has to be counted.
    std::set<std::tuple<int64_t, std::string, std::string, std::string>> bumped;
    if (!runValues(connection, "UPDATE group_values g SET count = g.count + v.n FROM (",
                   {"bigint", "text", "text", "text", "bigint"}, summaryRows,
                   ") AS v(g, version, name, value, n) WHERE g.group_id = v.g AND g.version = v.version "
                   "AND g.name = v.name AND g.value = v.value RETURNING g.group_id, g.version, g.name, g.value",
                   error, [&bumped](const PgResult& result) {
                       for (int i = 0; i < result.rows(); ++i)
                           bumped.emplace(result.integer(i, 0), result.text(i, 1), result.text(i, 2), result.text(i, 3));
                   })) {
        return false;
    }
    // Values new to their group's summary are made in one statement while the group and the
    // key are within their bounds; the user field's (whose rows count users) and those at a
    // bound go one at a time.
    std::vector<const std::vector<SqlValue>*> fresh, oneByOne;
    std::set<int64_t> freshGroups;
    for (const auto& row : summaryRows) {
        const int64_t group = std::get<int64_t>(row[0]);
        if (bumped.count({group, std::get<std::string>(row[1]), std::get<std::string>(row[2]),
                          std::get<std::string>(row[3])}))
            continue;
        if (std::get<std::string>(row[2]) == userField_) {
            oneByOne.push_back(&row);
        } else {
            fresh.push_back(&row);
            freshGroups.insert(group);
        }
    }
    // This comes before the loop over `oneByOne` for two reasons: it can add rows to that list,
    // and it writes the new totals that the bounds of the remaining entries depend on.
    if (!fresh.empty() && !makeSummaryRows(connection, fresh, freshGroups, oneByOne, error)) return false;
    const SqlRun run = sqlRun(connection);
    for (const std::vector<SqlValue>* row : oneByOne) {
        const SummaryEntry entry{std::get<std::string>((*row)[2]), std::get<std::string>((*row)[3])};
        if (!countSummaryEntry(run, std::get<int64_t>((*row)[0]), std::get<std::string>((*row)[1]), entry,
                               std::get<int64_t>((*row)[4]), userField_, error)) {
            return false;
        }
    }
    // These users are noted per version over all groups of the batch, unlike the summaries above,
    // which are kept per group.
    for (const auto& [version, users] : batch.versions) {
        if (!noteVersionUsers(run, version, users.users, users.firstSeen, error)) return false;
    }
    // The search text changes with a new group, a new example line or a new version only.
    for (const auto& [id, counts] : batch.groups) {
        const auto found = before.find(id);
        if (found == before.end()) continue;
        // The example is compared with the one read before the update. If the batch's example is
        // different but too old to have been taken over, the text is made again without need,
        // which costs time but changes nothing. This runs last among the statements, when the
        // group and version rows are already written.
        if ((found->second.count == 0 || newVersionGroups.count(id) ||
             found->second.example != validUtf8(counts.latestExample)) &&
            !updateGroupSearch(connection, id, error)) {
            return false;
        }
    }
    // The uploads are only queued here, as the commit is still to come; countAll passes them to
    // the listener after it, or drops them if it fails.
    std::lock_guard<std::mutex> lock(toldMutex_);
    untold_.insert(untold_.end(), told.begin(), told.end());
    return true;
}

// Runs after the counting has been committed, with a short transaction per group, so that no more
// than one group's row is locked at a time. A failure stops at that group; the groups before it
// stay pruned.
bool PostgresStore::pruneOverCap(PgConnection& connection, const std::vector<int64_t>& groups, std::string& error) {
    const unsigned cap = groupCap_;
    // Several batches of one countAll can report the same group, so the ids are made unique first.
    std::set<int64_t> once(groups.begin(), groups.end());
    for (const int64_t id : once) {
        std::vector<Victim> victims;
        {
            PgTransaction transaction(connection);
            // `stored` is read again under the row's lock, because another collector may have
            // pruned the group since the count. A group that no longer exists is passed over.
            const PgResult stored =
                connection.run("SELECT stored FROM groups WHERE id = $1 FOR NO KEY UPDATE", PgParams().integer(id));
            if (!transaction.began() || !stored.ok()) {
                error = stored.error();
                return false;
            }
            if (stored.rows() == 0) continue;
            std::string state;
            if (!pruneGroup(connection, id, stored.integer(0, 0), cap, victims, error) ||
                !transaction.commit(error, state)) {
                return false;
            }
        }
        // Files go only after the commit. Removed earlier, a rollback would bring back reports
        // whose archives are gone.
        for (const Victim& victim : victims) removeArchiveFiles(victim.fileName);
    }
    return true;
}

// Takes batches until one comes back short, each in its own transaction, then tells the listener
// and prunes. The mutex lets one thread of this process count at a time; between collectors the
// row locks do that work. False can also mean that only the pruning failed, with the counts
// already committed.
bool PostgresStore::countAll(bool wait, std::string& error) {
    std::lock_guard<std::mutex> passes(countMutex_);
    // Read before the first batch, so that uploads noted while the passes run are not written off
    // at the end.
    const uint64_t seen = uncounted_;
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    std::vector<int64_t> overCap;
    // Starting from a full batch gets the loop going. If a batch were 1,000, then 2,500 marks
    // would take passes of 1,000, 1,000 and 500, and exactly 2,000 would need a third pass that
    // finds nothing.
    size_t taken = kCountBatchSize;
    while (taken == kCountBatchSize) {
        PgTransaction transaction(connection);
        std::string state;
        // A batch lost in a crash of the server is lost whole, its marks with it: counted
        // again then. So its commit need not wait for the disk, as the uploads' commits do.
        if (!transaction.began() || !connection.run("SET LOCAL synchronous_commit TO off").ok() ||
            !countPass(connection, wait, taken, overCap, error) ||
            !transaction.commit(error, state)) {
            if (error.empty()) error = connection.error();
            std::lock_guard<std::mutex> lock(toldMutex_);
            untold_.clear();  // rolled back: counted (and told) again by the next pass
            return false;
        }
    }
    // Subtracts what was seen at the start instead of setting zero: with 30 seen and 5 noted
    // meanwhile, 5 remain. Those may have been counted already, in which case the next pass merely
    // finds less to do. The minimum keeps the unsigned counter from wrapping below zero.
    uncounted_ -= std::min<uint64_t>(seen, uncounted_);
    std::vector<CountedUpload> told;
    {
        // The listener is called with toldMutex_ held, so it must not call setCountedListener,
        // which takes the same mutex and would block forever. It should also be quick, since other
        // users of the mutex wait for it.
        std::lock_guard<std::mutex> lock(toldMutex_);
        told.swap(untold_);
        for (const CountedUpload& upload : told) {
            if (listener_.counted) listener_.counted(upload);
        }
    }
    return pruneOverCap(connection, overCap, error);
}

// Waits for marks held by other passes, so on success the uploads they were busy with are settled
// too.
bool PostgresStore::countUploads(std::string& error) { return countAll(true, error); }

// Meant to run before counts are read: it brings them up to date, or returns at once when this
// collector has noted nothing uncounted. The counter is this process's own, so uploads taken by
// other collectors do not trigger a pass here.
void PostgresStore::settle() {
    if (uncounted_ == 0) return;
    // An answer that cannot count goes on with the counts as they are; the counter says why.
    std::string error;
    countAll(true, error);
}

// Blocks while uploads are being told, so once it returns the former listener is no longer called.
void PostgresStore::setCountedListener(const CountedListener& listener) {
    std::lock_guard<std::mutex> lock(toldMutex_);
    listener_ = listener;
}

void PostgresStore::countLoop() {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    std::string lastError;
    while (!stopping_) {
        // Wakes at the interval, or sooner when notified with a full batch waiting or a stop
        // requested. The predicate also absorbs spurious wakeups.
        wake_.wait_for(lock, kCountInterval, [this] { return stopping_ || uncounted_ >= kCountBatchSize; });
        if (stopping_) break;
        // The mutex is released for the length of the pass, so that stopCounting can set its flag
        // without waiting for the database.
        lock.unlock();
        std::string error;
        // Another collector's rows under way are its own: this pass takes the rest.
        const bool counted = countAll(false, error);
        // Speaks only when something changes: at the first failure, at a failure with a different
        // text, and at the first success after one. A database that stays away with the same error
        // is reported once and not at every interval, and a first pass that succeeds says nothing.
        if (counted != lastError.empty() || (!counted && error != lastError)) {
            std::lock_guard<std::mutex> told(toldMutex_);
            if (listener_.say) {
                listener_.say(counted ? "counting uploads works again"
                                      : "cannot count uploads (they are kept and counted later): " + error);
            }
        }
        lastError = counted ? std::string() : error;
        lock.lock();
    }
}

void PostgresStore::startCounting() {
    // Set before the thread starts, because its first pass already reads the cap.
    groupCap_ = settings_.groupCap;
    counter_ = std::thread([this] { countLoop(); });
}

void PostgresStore::stopCounting() {
    {
        // The flag is set under the mutex countLoop waits with; otherwise it could change between
        // the loop's check and its sleep, and the wakeup would be lost.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a pass under way to finish. The thread is not joinable if startCounting was never
    // called.
    if (counter_.joinable()) counter_.join();
    // What this collector took is counted before it goes, when the database answers.
    std::string error;
    // A failure is ignored here: the marks stay in `uncounted`, where a later pass of any
    // collector finds them.
    countAll(true, error);
}

}  // namespace wcrash::collector

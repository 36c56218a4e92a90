// Retention in the shared store: reports older than the kept days go with their archives (the
// database's chunks by cascade, the shared directory's files after the commit, a bucket's
// objects queued by the delete's trigger), a short transaction a batch. Collectors that run
// it at once take batches of their own: the rows one has locked, the others skip.
#include "store/postgres/postgres_store.h"

#include <map>
#include <vector>

namespace wcrash::collector {

namespace {

// A report retention may delete, besides its age: one counted already (an upload not counted
// yet is new, or left by a collector that stopped: its counts come first).
constexpr const char* kDeletableReport = "NOT EXISTS (SELECT 1 FROM uncounted u WHERE u.report_id = reports.id)";

// Transactions that a concurrent upload made fail (a deadlock on a group's row) are run again.
constexpr int kAttempts = 3;

// A text array literal for unnest(): {"a","b"} with quotes and backslashes escaped.
std::string textArray(const std::vector<std::string>& values) {
    std::string text = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        text += i ? ",\"" : "\"";
        for (const char c : values[i]) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

std::string victimSql() {
    return std::string(R"sql(
        SELECT id, group_id, fields, device, file_name, CASE WHEN pruned = 0 AND missing = 0 THEN 1 ELSE 0 END,
               size + length(fields)
        FROM reports WHERE received < $1 AND )sql") +
           kDeletableReport + " ORDER BY received, id LIMIT $2 FOR UPDATE SKIP LOCKED";
}

}  // namespace

bool PostgresStore::subtractFieldValues(PgConnection& connection, const FieldValueCounts& leaving, std::string& error) {
    if (leaving.empty()) return true;
    // As the database keeps the values: bytes that are not UTF-8 made alike.
    FieldValueCounts merged;
    for (const auto& [key, count] : leaving) merged[{key.first, validUtf8(key.second)}] += count;
    std::vector<int64_t> groups, counts;
    std::vector<std::string> values;
    for (const auto& [key, count] : merged) {
        groups.push_back(key.first);
        values.push_back(key.second);
        counts.push_back(count);
    }
    // One statement: rows whose reports all leave go, the others count fewer.
    const PgResult done = connection.run(R"sql(
        WITH leaving AS (SELECT * FROM unnest($1::bigint[], $2::text[], $3::bigint[]) AS l(group_id, value, count)),
             gone AS (DELETE FROM group_fields f USING leaving l
                      WHERE f.group_id = l.group_id AND f.value = l.value AND f.count <= l.count)
        UPDATE group_fields f SET count = f.count - l.count FROM leaving l
        WHERE f.group_id = l.group_id AND f.value = l.value AND f.count > l.count)sql",
                                         PgParams().integers(groups).text(textArray(values)).integers(counts));
    if (!done.ok()) {
        error = done.error();
        return false;
    }
    return true;
}

bool PostgresStore::deleteReportsBefore(int64_t beforeMs, size_t limit, size_t& deleted, std::string& error) {
    deleted = 0;
    if (limit == 0) return true;
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    std::vector<std::string> files;  // of the archives still kept
    // One batch in one transaction; false with the error and its SQLSTATE.
    auto batch = [&](std::string& state) {
        PgTransaction transaction(connection);
        const PgResult victims = connection.run(victimSql().c_str(),
                                                PgParams().integer(beforeMs).integer(static_cast<int64_t>(limit)));
        auto failed = [&](const PgResult& result) {
            error = result.error();
            state = result.state();
            return false;
        };
        if (!transaction.began() || !victims.ok()) return failed(victims);
        if (victims.rows() == 0) return transaction.commit(error, state);
        std::vector<int64_t> ids;
        std::map<int64_t, int64_t> kept;  // group -> archives kept among the batch
        FieldValueCounts leaving;
        int64_t freed = 0;
        for (int i = 0; i < victims.rows(); ++i) {
            const int64_t groupId = victims.integer(i, 1);
            ids.push_back(victims.integer(i, 0));
            countValues(leaving, groupId, decodeFields(victims.bytes(i, 2)), decodeFields(victims.bytes(i, 3)));
            const bool archived = victims.integer(i, 5) != 0;
            kept[groupId] += archived ? 1 : 0;
            if (archived) {
                files.push_back(victims.text(i, 4));
                freed += victims.integer(i, 6);
            }
        }
        std::vector<int64_t> groupIds, archives;
        for (const auto& [groupId, n] : kept) {
            groupIds.push_back(groupId);
            archives.push_back(n);
        }
        const PgResult removed = connection.run("DELETE FROM reports WHERE id = ANY($1::bigint[])", PgParams().integers(ids));
        if (!removed.ok()) return failed(removed);
        // A group whose latest report went links to the newest one left (none: 0).
        const PgResult groups = connection.run(R"sql(
            UPDATE groups g SET stored = g.stored - k.archives,
                latest_report = CASE WHEN g.latest_report = ANY($3::bigint[])
                    THEN coalesce((SELECT max(id) FROM reports WHERE group_id = g.id), 0) ELSE g.latest_report END
            FROM unnest($1::bigint[], $2::bigint[]) AS k(id, archives) WHERE g.id = k.id)sql",
                                               PgParams().integers(groupIds).integers(archives).integers(ids));
        if (!groups.ok()) return failed(groups);
        if (settings_.maxDiskBytes != 0 && freed > 0) {
            const PgResult totals =
                connection.run("UPDATE store_totals SET bytes = bytes - $1 WHERE id = 1", PgParams().integer(freed));
            if (!totals.ok()) return failed(totals);
        }
        if (!subtractFieldValues(connection, leaving, error)) {
            state = connection.lastState();
            return false;
        }
        if (!transaction.commit(error, state)) return false;
        deleted = ids.size();
        return true;
    };
    for (int attempt = 1;; ++attempt) {
        files.clear();
        error.clear();
        std::string state;
        if (batch(state)) break;
        if (attempt >= kAttempts || !retryableState(state)) return false;
    }
    for (const std::string& file : files) removeArchiveFiles(file);
    return true;
}

}  // namespace wcrash::collector

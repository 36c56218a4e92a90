#include "store/store_sql.h"

namespace wcrash::collector {

const char* const kRecountGroupsSql = R"sql(
    UPDATE groups SET
        count = (SELECT count(*) FROM reports WHERE group_id = groups.id),
        stored = (SELECT count(*) FROM reports WHERE group_id = groups.id AND missing = 0 AND pruned = 0),
        first_seen = coalesce((SELECT min(received) FROM reports WHERE group_id = groups.id), first_seen),
        last_seen = coalesce((SELECT max(received) FROM reports WHERE group_id = groups.id), last_seen);
    DELETE FROM group_versions;
    INSERT INTO group_versions(group_id, version, count)
        SELECT group_id, version, count(*) FROM reports WHERE version <> '' GROUP BY group_id, version;
    UPDATE reports SET first_of_version = CASE WHEN id = (
        SELECT min(id) FROM reports AS earlier
        WHERE earlier.group_id = reports.group_id AND earlier.version = reports.version) THEN 1 ELSE 0 END;)sql";

const char* metaUpsertSql(Placeholders style) {
    return style == Placeholders::sqlite ? R"sql(
        INSERT INTO meta(key, value) VALUES(?1, ?2)
        ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql"
                                         : R"sql(
        INSERT INTO meta(key, value) VALUES($1, $2)
        ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql";
}

}  // namespace wcrash::collector

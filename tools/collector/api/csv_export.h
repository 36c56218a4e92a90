// The exports: GET /api/groups.csv (the groups a list's filter matches) and
// GET /api/groups/ID/reports.csv (every report of a group with its fields and device
// entries), streamed a page of rows at a time. Cells are quoted as RFC 4180 has them, and a
// cell a spreadsheet would take for a formula gets a leading apostrophe.
#ifndef WCRASH_COLLECTOR_CSV_EXPORT_H
#define WCRASH_COLLECTOR_CSV_EXPORT_H

#include "http/http_answer.h"
#include "store/store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wcrash::collector {

// One cell: "'" before a leading "=", "+", "-", "@", tab or CR; quoted when it holds a quote,
// a comma or a line end, its quotes doubled.
std::string csvCell(const std::string& text);
// Appends a record: the cells joined by commas, ended by CRLF.
void appendCsvRecord(std::string& out, const std::vector<std::string>& cells);

// The groups `query` matches from its offset: all of them, or `query.limit` when `limited`.
Answer groupsCsv(Store& store, GroupQuery query, bool limited);
// Every report of the group, oldest first: id, time, stored_name, version, then a column per
// form field ("fields.KEY") and device entry ("device.KEY") any of them has.
Answer reportsCsv(Store& store, int64_t groupId);

}  // namespace wcrash::collector

#endif

/*
 * Turns session records into counts on the way in, and rows of counts into JSON on the way out.
 * tallySession adds a record to in-memory deltas, and mergedSketch folds a delta's users into the
 * stored bytes and gives the new estimate. For reading, healthAnswer and healthDailyAnswer pick
 * rows by version and hand them to healthFigures, which works out the rates; a null row stands for
 * a version or day without sessions. No state is kept between calls.
 */
#include "sessions/release_health.h"

#include "grouping/version_order.h"
#include "sessions/user_sketch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// A share of nothing is null rather than 0, so that no data can be told from no clean session; 3
// of 4 gives 0.75.
json rate(int64_t part, int64_t whole) {
    if (whole <= 0) return nullptr;
    return std::clamp(static_cast<double>(part) / static_cast<double>(whole), 0.0, 1.0);
}

// The versions of `rows` in version order.
std::vector<std::string> versionsOf(const std::vector<HealthRow>& rows) {
    std::vector<std::string> versions;
    versions.reserve(rows.size());
    for (const HealthRow& row : rows) versions.push_back(row.version);
    std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
        const int order = compareVersions(a, b);
        // Where compareVersions sees no difference the texts decide, so equal texts end up side by
        // side, as std::unique needs to drop the repeats.
        return order != 0 ? order < 0 : a < b;
    });
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    return versions;
}

const HealthRow* rowOf(const std::vector<HealthRow>& rows, const std::string& version) {
    for (const HealthRow& row : rows) {
        if (row.version == version) return &row;
    }
    return nullptr;
}

json dailyOf(const std::vector<HealthRow>& rows, const std::string& version, size_t days, int64_t today) {
    // Holds pointers into `rows`, which must outlive the map; if a day comes twice, its later row
    // wins.
    std::map<int64_t, const HealthRow*> byDay;
    for (const HealthRow& row : rows) {
        if (row.version == version) byDay[row.day] = &row;
    }
    json list = json::array();
    // With days = 3 and today = 100 this lists 98, 99 and 100. A day without a row still gets an
    // entry, with zeros and null rates.
    for (int64_t day = today - static_cast<int64_t>(days) + 1; day <= today; ++day) {
        const auto found = byDay.find(day);
        json entry = {{"day", dayText(day)}};
        entry.update(healthFigures(found == byDay.end() ? nullptr : found->second));
        list.push_back(std::move(entry));
    }
    return {{"version", version}, {"days", std::move(list)}};
}

}  // namespace

void tallySession(const SessionRecord& record, HealthDeltas& deltas) {
    // Users cannot be summed over days, since one user seen on three days is still one user; the
    // row of all days therefore gets sketches of its own.
    for (const int64_t day : {record.day, kAllDays}) {
        HealthDelta& delta = deltas[{record.version, day}];
        ++delta.sessions;
        switch (record.outcome) {
            case SessionOutcome::clean: ++delta.clean; break;
            case SessionOutcome::crashed: ++delta.crashed; break;
            case SessionOutcome::abnormal: ++delta.abnormal; break;
            case SessionOutcome::hung: ++delta.hung; break;
        }
        // A session without a user still counts above and is left out of the sketches alone.
        if (!record.userHash) continue;
        delta.users.add(*record.userHash);
        if (record.outcome != SessionOutcome::clean) delta.badUsers.add(*record.userHash);
    }
}

MergedSketch mergedSketch(const std::string& stored, const UserSketch& added) {
    UserSketch sketch = UserSketch::fromBytes(stored);
    sketch.merge(added);
    return {sketch.bytes(), static_cast<int64_t>(sketch.estimate())};
}

std::string dayText(int64_t day) {
    const auto seconds = static_cast<std::time_t>(day * 86400);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[48];
    // tm_year counts from 1900 and tm_mon from 0, so day 31 reads "1970-02-01".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

json healthFigures(const HealthRow* row) {
    const HealthRow none;
    const HealthRow& figures = row ? *row : none;
    // The two estimates err apart: more bad users than users reads as none crash-free.
    const int64_t bad = std::min(figures.badUsers, figures.users);
    // With 10 users and 12 bad ones, `bad` is 10 and the user rate 0, not negative.
    return {{"sessions", figures.sessions},
            {"clean", figures.clean},
            {"crashed", figures.crashed},
            {"abnormal", figures.abnormal},
            {"hung", figures.hung},
            {"crash_free_sessions", rate(figures.clean, figures.sessions)},
            {"users", figures.users},
            {"crash_free_users", rate(figures.users - bad, figures.users)}};
}

json healthAnswer(const std::vector<HealthRow>& rows, const std::optional<std::string>& version) {
    auto figuresOf = [&rows](const std::string& name) {
        json entry = {{"version", name}};
        entry.update(healthFigures(rowOf(rows, name)));
        return entry;
    };
    if (version) return figuresOf(*version);
    json list = json::array();
    for (const std::string& name : versionsOf(rows)) list.push_back(figuresOf(name));
    return {{"versions", std::move(list)}};
}

json healthDailyAnswer(const std::vector<HealthRow>& rows, const std::optional<std::string>& version, size_t days,
                       int64_t today) {
    if (version) return dailyOf(rows, *version, days, today);
    json list = json::array();
    for (const std::string& name : versionsOf(rows)) list.push_back(dailyOf(rows, name, days, today));
    return {{"versions", std::move(list)}};
}

}  // namespace wcrash::collector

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

json rate(int64_t part, int64_t whole) {
    if (whole <= 0) return nullptr;
    return std::clamp(static_cast<double>(part) / static_cast<double>(whole), 0.0, 1.0);
}

// The versions of `rows` in version order.
std::vector<std::string> versionsOf(const std::vector<HealthRow>& rows) {
    std::vector<std::string> versions;
    for (const HealthRow& row : rows) versions.push_back(row.version);
    std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
        const int order = compareVersions(a, b);
        return order != 0 ? order < 0 : a < b;
    });
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    return versions;
}

std::vector<HealthRow> rowsOf(const std::vector<HealthRow>& rows, const std::string& version) {
    std::vector<HealthRow> mine;
    for (const HealthRow& row : rows) {
        if (row.version == version) mine.push_back(row);
    }
    return mine;
}

json dailyOf(const std::vector<HealthRow>& rows, const std::string& version, size_t days, int64_t today) {
    std::map<int64_t, const HealthRow*> byDay;
    for (const HealthRow& row : rows) {
        if (row.version == version) byDay[row.day] = &row;
    }
    json list = json::array();
    for (int64_t day = today - static_cast<int64_t>(days) + 1; day <= today; ++day) {
        const auto found = byDay.find(day);
        json figures = healthFigures(found == byDay.end() ? std::vector<HealthRow>{} : std::vector<HealthRow>{*found->second});
        json entry = {{"day", dayText(day)}};
        entry.update(figures);
        list.push_back(std::move(entry));
    }
    return {{"version", version}, {"days", std::move(list)}};
}

}  // namespace

void tallySession(const SessionRecord& record, HealthDeltas& deltas) {
    HealthDelta& delta = deltas[{record.version, record.day}];
    ++delta.sessions;
    switch (record.outcome) {
        case SessionOutcome::clean: ++delta.clean; break;
        case SessionOutcome::crashed: ++delta.crashed; break;
        case SessionOutcome::abnormal: ++delta.abnormal; break;
        case SessionOutcome::hung: ++delta.hung; break;
    }
    if (!record.userHash) return;
    delta.users.add(*record.userHash);
    if (record.outcome != SessionOutcome::clean) delta.badUsers.add(*record.userHash);
}

std::string mergedSketch(const std::string& stored, const UserSketch& added) {
    UserSketch sketch = UserSketch::fromBytes(stored);
    sketch.merge(added);
    return sketch.bytes();
}

std::string dayText(int64_t day) {
    const auto seconds = static_cast<std::time_t>(day * 86400);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

json healthFigures(const std::vector<HealthRow>& rows) {
    int64_t sessions = 0, clean = 0, crashed = 0, abnormal = 0, hung = 0;
    UserSketch users;
    UserSketch badUsers;
    for (const HealthRow& row : rows) {
        sessions += row.sessions;
        clean += row.clean;
        crashed += row.crashed;
        abnormal += row.abnormal;
        hung += row.hung;
        users.merge(UserSketch::fromBytes(row.users));
        badUsers.merge(UserSketch::fromBytes(row.badUsers));
    }
    const auto userCount = static_cast<int64_t>(users.estimate());
    // The two estimates err apart: more bad users than users reads as none crash-free.
    const int64_t bad = std::min(static_cast<int64_t>(badUsers.estimate()), userCount);
    return {{"sessions", sessions},
            {"clean", clean},
            {"crashed", crashed},
            {"abnormal", abnormal},
            {"hung", hung},
            {"crash_free_sessions", rate(clean, sessions)},
            {"users", userCount},
            {"crash_free_users", sessions == 0 ? json(nullptr) : rate(userCount - bad, userCount)}};
}

json healthAnswer(const std::vector<HealthRow>& rows, const std::optional<std::string>& version) {
    auto figuresOf = [&rows](const std::string& name) {
        json entry = {{"version", name}};
        entry.update(healthFigures(rowsOf(rows, name)));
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

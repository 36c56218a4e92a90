/*
 * Composes what a webhook receives from the facts gathered by the alert thread and the group's
 * JSON. alertBody() wraps the sentence made by alertText() together with the untouched group,
 * version and page link. Helpers read the JSON leniently, so a missing or mistyped field gives an
 * empty text or zero instead of an exception. The functions keep no state and do no I/O.
 */
#include "alerts/alert_text.h"

#include <cmath>
#include <cstdio>

namespace wcrash::collector {

namespace {

// Counts bytes, not characters, and leaves out the three dots added after a cut.
constexpr size_t kTitleBytes = 200;
constexpr const char* kDash = " \u2014 ";

std::string textOf(const nlohmann::json& group, const char* key) {
    const auto found = group.find(key);
    return found != group.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int64_t countOf(const nlohmann::json& group) {
    const auto found = group.find("count");
    return found != group.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

// The title on one line and of a bounded length, cut between UTF-8 characters.
std::string oneLine(const std::string& text) {
    // Bytes of 0x80 and above pass unchanged, so multi-byte UTF-8 characters survive the
    // replacement.
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        line += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
    }
    if (line.size() <= kTitleBytes) return line;
    // line[cut] is the first byte dropped, so it must not be a continuation byte. If a three-byte
    // character fills bytes 199 to 201, cut steps from 200 back to 199 and the whole character
    // goes.
    size_t cut = kTitleBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + "...";
}

std::string reports(int64_t count) { return std::to_string(count) + (count == 1 ? " report" : " reports"); }

// Native crashes say "crash", hangs "hang", script and other errors "error".
const char* noun(const nlohmann::json& group) {
    std::string type = textOf(group, "error_type");
    // Lowercases ASCII only, independent of the locale.
    for (char& c : type) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // "crash" may stand anywhere in the type, while "hang" must be all of it: "native_crash" gives
    // crash, "gpu_hang" gives error.
    if (type.find("crash") != std::string::npos) return "crash";
    return type == "hang" ? "hang" : "error";
}

std::string inVersion(const std::string& version) { return version.empty() ? std::string() : " in " + oneLine(version); }

std::string mean(double value) {
    char text[32];
    // One decimal only for fractions below ten: 0.595 prints as 0.6, 3 as 3 and 12.4 as 12.
    std::snprintf(text, sizeof text, value >= 10 || value == std::floor(value) ? "%.0f" : "%.1f", value);
    return text;
}

}  // namespace

const char* alertKindName(AlertKind kind) {
    switch (kind) {
    case AlertKind::newGroup: return "new_group";
    case AlertKind::regression: return "regression";
    case AlertKind::spike: return "spike";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new kind is not handled.
    return "new_group";
}

std::string alertText(const AlertFacts& facts, const nlohmann::json& group) {
    const std::string title = oneLine(textOf(group, "title"));
    const int64_t count = countOf(group);
    // Comes from the recent counts, while the total comes from the group's JSON, so the two are
    // separate readings and may differ by reports that arrived in between.
    const std::string thisHour = std::to_string(facts.counts.lastHour) + " this hour";
    std::string line;
    switch (facts.kind) {
    case AlertKind::newGroup:
        line = std::string("New ") + noun(group) + inVersion(facts.version) + ": " + title + kDash + reports(count) +
               " (" + thisHour + ")";
        break;
    case AlertKind::regression:
        line = "Regression" + inVersion(facts.version) +
               (facts.resolvedIn.empty() ? std::string() : " (resolved in " + oneLine(facts.resolvedIn) + ")") + ": " +
               title + kDash + reports(count) + " (" + thisHour + ")";
        break;
    case AlertKind::spike:
        // Leads with the last hour instead of the total. For 30 reports after a week of 100 the
        // numbers read 30 reports this hour, 0.6 an hour over the week before.
        line = "Spike" + inVersion(facts.version) + ": " + title + kDash + reports(facts.counts.lastHour) +
               " this hour (" + mean(hourlyMean(facts.counts)) + " an hour over the week before), " +
               std::to_string(count) + " in all";
        break;
    }
    return line;
}

nlohmann::json alertBody(const AlertFacts& facts, const nlohmann::json& group, const std::string& url) {
    // The version goes out as given here; only the text has its control characters replaced and
    // its length cut.
    return {{"event", alertKindName(facts.kind)},
            {"text", alertText(facts, group)},
            {"group", group},
            {"version", facts.version},
            {"url", url}};
}

std::string groupPageUrl(const std::string& base, int64_t groupId) {
    // Trailing slashes are dropped so that the path joins with exactly one: a base ending in
    // "/a//" and group 7 end in "/a/#/groups/7".
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/#/groups/" + std::to_string(groupId);
}

}  // namespace wcrash::collector

// The alerts' plain rules: when a group's hour is a spike, the signature of a body, the
// one-line text and the body of each event, and how a webhook's URL is checked and logged.
#include "alerts/alert_text.h"
#include "alerts/spike_rule.h"
#include "alerts/webhook_client.h"
#include "alerts/webhook_signer.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace wcrash_test {
namespace {

using namespace wcrash::collector;
using nlohmann::json;

TEST(SpikeRuleTest, AnHourIsASpikeAtTheFactorTimesTheWeeksMeanAndTheMinimum) {
    struct Case {
        const char* name;
        double factor;
        int64_t minimum;
        int64_t lastHour;
        int64_t previousWeek;
        bool spike;
    };
    const Case cases[] = {
        {"below the minimum, no history", 5, 20, 19, 0, false},
        {"at the minimum, no history", 5, 20, 20, 0, true},
        {"exactly the factor times a mean of 4", 5, 20, 20, 4 * kWeekHours, true},
        {"just under the factor", 5, 20, 20, 4 * kWeekHours + 1, false},
        {"a busy group at the factor", 5, 20, 100, 20 * kWeekHours, true},
        {"a busy group one short", 5, 20, 99, 20 * kWeekHours, false},
        {"a busy group's usual hour", 5, 20, 25, 20 * kWeekHours, false},
        {"factor 1, minimum 1, at the mean", 1, 1, 1, kWeekHours, true},
        {"nothing in the hour", 1, 1, 0, 0, false},
        {"a fractional factor", 2.5, 5, 5, 2 * kWeekHours, true},
        {"a fractional factor, under", 2.5, 5, 5, 2 * kWeekHours + kWeekHours / 2, false},
    };
    for (const Case& c : cases) {
        const SpikeRule rule{c.factor, c.minimum};
        EXPECT_EQ(isSpike(rule, {c.lastHour, c.previousWeek}), c.spike) << c.name;
    }
    EXPECT_DOUBLE_EQ(hourlyMean({0, 84}), 0.5);
}

TEST(WebhookSignerTest, SignsWithHmacSha256AsTheKnownVectorsSay) {
    // RFC 4231 test cases 2 and 1, and an empty body.
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(webhookSignature("key", ""), "sha256=5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0");
}

TEST(AlertTextTest, EachEventSaysItsGroupAndCountsOnOneLine) {
    const json crash = {{"id", 7}, {"title", "access violation in foo()"}, {"count", 3}, {"error_type", "NATIVE_CRASH"}};
    const json script = {{"id", 8}, {"title", "main.lua:1: boom\nstack traceback:\tx"}, {"count", 1},
                         {"error_type", "SCRIPT_ERROR"}};
    const json hang = {{"id", 9}, {"title", "main thread stuck"}, {"count", 120}, {"error_type", "HANG"}};
    struct Case {
        const char* name;
        AlertFacts facts;
        json group;
        std::string text;
    };
    const Case cases[] = {
        {"a new crash", {AlertKind::newGroup, "1.3.0", "", {3, 0}}, crash,
         "New crash in 1.3.0: access violation in foo() \u2014 3 reports (3 this hour)"},
        {"a new script error, its title on one line", {AlertKind::newGroup, "1.3.0", "", {1, 0}}, script,
         "New error in 1.3.0: main.lua:1: boom stack traceback: x \u2014 1 report (1 this hour)"},
        {"no version", {AlertKind::newGroup, "", "", {1, 0}}, script,
         "New error: main.lua:1: boom stack traceback: x \u2014 1 report (1 this hour)"},
        {"a regression", {AlertKind::regression, "1.3.1", "1.3.0", {2, 10}}, crash,
         "Regression in 1.3.1 (resolved in 1.3.0): access violation in foo() \u2014 3 reports (2 this hour)"},
        {"a spike", {AlertKind::spike, "2.0", "", {40, 84}}, hang,
         "Spike in 2.0: main thread stuck \u2014 40 reports this hour (0.5 an hour over the week before), 120 in all"},
        {"a spike over a busy week", {AlertKind::spike, "2.0", "", {400, 12 * kWeekHours}}, hang,
         "Spike in 2.0: main thread stuck \u2014 400 reports this hour (12 an hour over the week before), 120 in all"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(alertText(c.facts, c.group), c.text) << c.name;
        const json body = alertBody(c.facts, c.group, "https://crashes.example.com/#/groups/7");
        EXPECT_EQ(body["event"], alertKindName(c.facts.kind)) << c.name;
        EXPECT_EQ(body["text"], c.text) << c.name;
        EXPECT_EQ(body["group"], c.group) << c.name;
        EXPECT_EQ(body["version"], c.facts.version) << c.name;
        EXPECT_EQ(body["url"], "https://crashes.example.com/#/groups/7") << c.name;
        EXPECT_EQ(body.size(), 5u) << c.name;
    }
    // A long title is cut between UTF-8 characters.
    json long_title = crash;
    long_title["title"] = std::string(199, 'a') + "\u00e9\u00e9";
    const std::string text = alertText({AlertKind::newGroup, "1", "", {1, 0}}, long_title);
    EXPECT_NE(text.find(std::string(199, 'a') + "..."), std::string::npos) << text;
    EXPECT_TRUE(json::accept(json(text).dump()));
    EXPECT_EQ(std::string(alertKindName(AlertKind::newGroup)) + alertKindName(AlertKind::regression) +
                  alertKindName(AlertKind::spike),
              "new_groupregressionspike");
    EXPECT_EQ(groupPageUrl("https://crashes.example.com/", 12), "https://crashes.example.com/#/groups/12");
    EXPECT_EQ(groupPageUrl("http://127.0.0.1:8080", 3), "http://127.0.0.1:8080/#/groups/3");
}

TEST(WebhookUrlTest, OnlyHttpUrlsAreTakenAndTheLogNamesTheirHostAlone) {
    struct Case {
        const char* url;
        bool valid;
        const char* shown;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9000/hook", true, "http://127.0.0.1:9000"},
        {"HTTPS://hooks.example.com/services/T0/B0/secret?token=x", true, "HTTPS://hooks.example.com"},
        {"https://user:password@example.com:8443/path#frag", true, "https://example.com:8443"},
        {"http://[::1]:9000?x=1", true, "http://[::1]:9000"},
        {"ftp://example.com/", false, "(not an http URL)"},
        {"file:///etc/passwd", false, "(not an http URL)"},
        {"http://", false, "http://"},
        {"http:///path", false, "http://"},
        {"http://exa mple.com/", false, "http://exa mple.com"},
        {"example.com", false, "(not an http URL)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(webhookUrlValid(c.url), c.valid) << c.url;
        EXPECT_EQ(webhookDisplayName(c.url), c.shown) << c.url;
    }
}

}  // namespace
}  // namespace wcrash_test

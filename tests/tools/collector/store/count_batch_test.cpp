// A batch of uploads summed as the shared store counts them: each group's totals, days,
// versions with their first report, values and summaries, and each version's users.
#include "store/postgres/count_batch.h"

#include "store/field_values.h"

#include <gtest/gtest.h>

namespace wcrash_test {
namespace {

using wcrash::collector::countBatch;
using wcrash::collector::CountBatch;
using wcrash::collector::searchableValues;
using wcrash::collector::UncountedReport;

constexpr int64_t kDayMs = 86400000;

UncountedReport report(int64_t id, int64_t group, int64_t received, const std::string& version,
                       const std::string& user, int64_t suppressed = 0) {
    UncountedReport r;
    r.id = id;
    r.groupId = group;
    r.receivedMs = received;
    r.version = version;
    r.suppressed = suppressed;
    r.example = "example " + std::to_string(id);
    r.fields = {{"guid", user}, {"version", version}, {"Map", "Dune"}};
    r.device = {{"gpu_model", "Radeon RX 580"}, {"timestamp", std::to_string(received)}};
    return r;
}

TEST(CountBatch, SumsEachGroupOnceWithItsDaysVersionsAndFirsts) {
    // Out of id order, as another collector's commits may interleave.
    const std::vector<UncountedReport> reports = {
        report(12, 1, 3 * kDayMs + 5, "1.1", "u1"),
        report(10, 1, 2 * kDayMs + 1, "1.0", "u1", 3),
        report(11, 1, 3 * kDayMs + 2, "1.0", "u2"),
        report(13, 2, 3 * kDayMs, "", "u3"),
    };
    const CountBatch batch = countBatch(reports, "guid");
    ASSERT_EQ(batch.groups.size(), 2u);

    const auto& one = batch.groups.at(1);
    EXPECT_EQ(one.weight, 1 + 4 + 1);  // held-back reports count
    EXPECT_EQ(one.reports, 3);         // archives count rows
    EXPECT_EQ(one.firstSeen, 2 * kDayMs + 1);
    EXPECT_EQ(one.lastSeen, 3 * kDayMs + 5);
    EXPECT_EQ(one.latestReport, 12);
    EXPECT_EQ(one.latestExample, "example 12");
    EXPECT_EQ(one.latestVersion, "1.1");
    EXPECT_EQ(one.days, (std::map<int64_t, int64_t>{{2, 4}, {3, 2}}));
    ASSERT_EQ(one.versions.size(), 2u);
    EXPECT_EQ(one.versions.at("1.0").weight, 5);
    EXPECT_EQ(one.versions.at("1.0").firstReport, 10);
    EXPECT_EQ(one.versions.at("1.1").firstReport, 12);
    // Searchable values: lower case, once per report, the time left out.
    EXPECT_EQ(one.values.at("dune"), 3);
    EXPECT_EQ(one.values.at("radeon rx 580"), 3);
    EXPECT_EQ(one.values.count(std::to_string(3 * kDayMs + 5)), 0u);
    // The summary counts reports (not their weight) per version.
    EXPECT_EQ(one.summary.at("1.0").at({"gpu_model", "Radeon RX 580"}), 2);
    EXPECT_EQ(one.summary.at("1.1").at({"guid", "u1"}), 1);

    // No version: no version row, but a first report of the empty version for the cap.
    const auto& two = batch.groups.at(2);
    EXPECT_TRUE(two.versions.empty());
    EXPECT_EQ(two.firstReports.at(""), 13);

    // Users per version, each once, with the version's first time.
    ASSERT_EQ(batch.versions.size(), 2u);
    EXPECT_EQ(batch.versions.at("1.0").users, (std::set<std::string>{"u1", "u2"}));
    EXPECT_EQ(batch.versions.at("1.0").firstSeen, 2 * kDayMs + 1);
    EXPECT_EQ(batch.versions.at("1.1").users, (std::set<std::string>{"u1"}));
}

TEST(CountBatch, AlertsAreToldOnlyOfGroupsWithAReportNotWaitingForItsAnalysis) {
    std::vector<UncountedReport> reports = {report(1, 7, 0, "1.0", "a"), report(2, 8, 0, "1.0", "b")};
    reports[0].pendingCrash = true;
    const CountBatch batch = countBatch(reports, "guid");
    EXPECT_FALSE(batch.groups.at(7).toldOf);
    EXPECT_TRUE(batch.groups.at(8).toldOf);
}

TEST(CountBatch, SearchableValuesLeaveOutLongAndVolatileOnes) {
    const auto values = searchableValues({{"map", "Dune"}, {"log", std::string(300, 'x')}, {"empty", ""}},
                                         {{"used_mem", "123MB"}, {"cpu_model", "Intel(R) Core(TM)"}});
    EXPECT_EQ(values, (std::set<std::string>{"dune", "intel(r) core(tm)"}));
}

}  // namespace
}  // namespace wcrash_test

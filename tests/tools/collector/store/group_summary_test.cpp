// What a report adds to its group's summary: fields and device entries, values cut on a
// character boundary, memory in size buckets, and the bounds that keep hostile uploads from
// growing it.
#include "store/group_summary.h"

#include <gtest/gtest.h>

namespace wcrash_test {
namespace {

using namespace wcrash::collector;

// Each bucket includes its upper limit: 2048MB is still "up to 2 GiB", while 2049MB starts the
// next. Only digits with "MB" directly after them are sorted into buckets; other text comes back
// unchanged, and 0MB counts as unknown.
TEST(GroupSummaryTest, MemoryFallsIntoSizeBuckets) {
    const std::pair<const char*, const char*> cases[] = {
        {"1024MB", "up to 2 GiB"},   {"2048MB", "up to 2 GiB"}, {"2049MB", "2-4 GiB"},   {"4096MB", "2-4 GiB"},
        {"8192MB", "4-8 GiB"},       {"16320MB", "8-16 GiB"},  {"16384MB", "8-16 GiB"}, {"16385MB", "16-32 GiB"},
        {"65536MB", "32-64 GiB"},    {"65537MB", "over 64 GiB"}, {"0MB", "unknown"},   {"lots", "lots"},
        {"16384", "16384"},          {"16384 MB", "16384 MB"},
    };
    for (const auto& [text, bucket] : cases) EXPECT_EQ(memoryBucket(text), bucket) << text;
}

TEST(GroupSummaryTest, EntriesComeFromFieldsAndDeviceEntriesWithinTheirBounds) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // 202 bytes in all: a cut at 200 or 201 would split the euro sign, so the whole character goes
    // and 199 letters stay.
    const std::string longValue = std::string(199, 'a') + euro;
    // gpu_model is in both lists and the device's value wins. The empty value and the 65-byte key
    // give no entry.
    const auto entries = summaryEntries({{"gpu_model", "from the form"}, {"guid", "u1"}, {"empty", ""},
                                         {std::string(65, 'k'), "a key too long"}, {"note", longValue}},
                                        {{"gpu_model", "GTX 1060"}, {"total_mem", "8192MB"}});
    std::map<std::string, std::string> got;
    for (const SummaryEntry& entry : entries) got[entry.key] = entry.value;
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {"gpu_model", "GTX 1060"}, {"guid", "u1"}, {"note", std::string(199, 'a')}, {"total_mem", "4-8 GiB"}}));
    EXPECT_EQ(userValue({{"guid", "form"}}, {}, "guid"), "form");
    EXPECT_EQ(userValue({{"guid", "form"}}, {{"guid", "device"}}, "guid"), "device");
    EXPECT_EQ(userValue({}, {}, "guid"), "");
}

TEST(GroupSummaryTest, TheLowestVersionIsByVersionOrder) {
    // Parts compare as numbers, so 9 comes before 10 although text order would put "1.10.0" first;
    // the empty version is passed over.
    EXPECT_EQ(lowestVersion({"1.10.0", "1.9.0", "", "1.9.1"}), "1.9.0");
    EXPECT_EQ(lowestVersion({"010", "10"}), "010") << "equal by value: the text decides";
    EXPECT_EQ(lowestVersion({}), "");
}

TEST(GroupSummaryTest, ABuilderCountsPastAKeysBoundAsOther) {
    // The key named here is the user field, which the bound for ordinary keys does not limit.
    SummaryBuilder builder("guid");
    // The first kSummaryValuesPerKey builds get rows of their own; the last three share the
    // "(other)" row, hence its count of 3.
    for (size_t i = 0; i < kSummaryValuesPerKey + 3; ++i) builder.add("1.0", {{"build", "b" + std::to_string(i)}});
    for (size_t i = 0; i < kSummaryValuesPerKey + 3; ++i) builder.add("1.0", {{"guid", "u" + std::to_string(i)}});
    // b0 already has a row, so a full key still raises it to 2 and "(other)" stays at 3.
    builder.add("1.0", {{"build", "b0"}});
    size_t builds = 0, users = 0;
    for (const auto& [row, count] : builder.rows()) {
        if (std::get<0>(row) == "build") ++builds;
        if (std::get<0>(row) == "guid") ++users;
    }
    EXPECT_EQ(builds, kSummaryValuesPerKey + 1) << "the bound and \"(other)\"";
    EXPECT_EQ(builder.rows().at({"build", kOtherValue, "1.0"}), 3);
    EXPECT_EQ(builder.rows().at({"build", "b0", "1.0"}), 2) << "a value kept goes on counting";
    EXPECT_EQ(users, kSummaryValuesPerKey + 3) << "the user field has a bound of its own";
}

}  // namespace
}  // namespace wcrash_test

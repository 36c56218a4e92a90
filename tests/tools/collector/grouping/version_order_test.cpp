// The version order that tells a regression: numbers by value, text by bytes.
#include "grouping/version_order.h"

#include <gtest/gtest.h>

namespace wcrash_test {
namespace {

using wcrash::collector::compareVersions;

// Checks compareVersions by the sign of its result, asking each pair in both directions so that an
// order that contradicts itself fails.
TEST(VersionOrderTest, ComparesPartByPartNumbersByValue) {
    struct Case {
        const char* older;
        const char* newer;
    };
    // A missing part is older than beta, and a number is older than text. The 20-digit pair
    // exceeds 64 bits, and r10 precedes r9 because its byte 1 is below 9.
    const Case ordered[] = {
        {"1.9", "1.10"},          {"1.2.3", "1.2.10"},  {"0.9.9", "1.0"},       {"1.4.2", "1.4.2.1"},
        {"2", "10"},              {"1.2", "1.2.beta"},  {"1.2.alpha", "1.2.beta"}, {"1.2.9", "1.2.a"},
        {"99999999999999999999", "100000000000000000000"}, {"", "0.1"},     {"r10", "r9"},
    };
    for (const Case& c : ordered) {
        EXPECT_LT(compareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
    // Leading zeros and trailing zero parts change nothing, so an empty version equals 0.
    const Case same[] = {{"1.4", "1.4.0"}, {"1.04", "1.4"}, {"1.2.3", "1.2.3"}, {"", ""}, {"", "0"}, {"1.0.0", "1"}};
    for (const Case& c : same) {
        EXPECT_EQ(compareVersions(c.older, c.newer), 0) << c.older << " = " << c.newer;
        EXPECT_EQ(compareVersions(c.newer, c.older), 0) << c.newer << " = " << c.older;
    }
}

}  // namespace
}  // namespace wcrash_test

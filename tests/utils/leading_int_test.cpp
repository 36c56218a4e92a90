// The number rule shared by the script index, the pending report's number, a URL's port and
// the wcrash tool: atoi's reading, clamped at the int range instead of undefined.
#include "utils/leading_int.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(LeadingIntTest, ReadsAsAtoiWouldWithoutOverflow) {
    struct Case {
        std::string text;
        bool        found;
        int         value;
    };
    const Case cases[] = {
        {"3", true, 3},
        {"-1", true, -1},
        {" 12x", true, 12},
        {"\t\n\v\f\r 7", true, 7},
        {"+0", true, 0},
        {"007", true, 7},
        {"0x10", true, 0},
        {"1e5", true, 1},
        {"12 34", true, 12},
        {std::string("5\0" "9", 3), true, 5},
        {"2147483647", true, INT_MAX},
        {"2147483648", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"-2147483649", true, INT_MIN},
        {"99999999999", true, INT_MAX},
        {"-99999999999", true, INT_MIN},
        {std::string(400, '9'), true, INT_MAX},
        {"-" + std::string(400, '9'), true, INT_MIN},
        {"abc", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"+", false, 0},
        {"-x1", false, 0},
        {"+-1", false, 0},
        {"- 1", false, 0},
        {std::string("\0" "1", 2), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        int value = 12345;
        EXPECT_EQ(wcrash::utils::parseLeadingInt(c.text, value), c.found);
        EXPECT_EQ(value, c.found ? c.value : 12345) << "a text without a number leaves the value alone";
        EXPECT_EQ(wcrash::utils::leadingIntOr0(c.text), c.value);
    }
}

}  // namespace

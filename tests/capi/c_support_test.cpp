#include "capi/c_support.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace {

using wcrash::capi::copyText;
using wcrash::capi::guarded;
using wcrash::capi::readFields;

TEST(CSupport, CopyTextFollowsSnprintf) {
    char buffer[8];
    EXPECT_EQ(copyText("demo", nullptr, 0), 4);
    EXPECT_EQ(copyText("demo", buffer, 5), 4);
    EXPECT_STREQ(buffer, "demo");
    EXPECT_EQ(copyText("demo", buffer, 4), 4);
    EXPECT_STREQ(buffer, "dem");
    EXPECT_EQ(copyText("", buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(copyText("demo", nullptr, 1), WCRASH_E_ARGUMENT);
}

TEST(CSupport, FieldsNeedKeysAndValues) {
    const wcrash_field good[] = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
    StringMap map;
    ASSERT_TRUE(readFields(good, 3, map));
    EXPECT_EQ(map, (StringMap{{"a", "2"}, {"b", "3"}}));
    const wcrash_field noValue[] = {{"a", "1"}, {"b", nullptr}};
    StringMap untouched;
    EXPECT_FALSE(readFields(noValue, 2, untouched));
    EXPECT_TRUE(untouched.empty());
    EXPECT_FALSE(readFields(nullptr, 1, untouched));
    EXPECT_TRUE(readFields(nullptr, 0, untouched));
}

TEST(CSupport, NoExceptionLeavesTheBarrier) {
    EXPECT_EQ(guarded([]() -> int { throw std::bad_alloc(); }), WCRASH_E_MEMORY);
    EXPECT_EQ(guarded([]() -> int { throw std::length_error("too long"); }), WCRASH_E_MEMORY);
    EXPECT_EQ(guarded([]() -> int { throw std::runtime_error("other"); }), WCRASH_E_IO);
    EXPECT_EQ(guarded([]() -> int { throw 7; }), WCRASH_E_IO);
    EXPECT_EQ(guarded([] { return 5; }), 5);
}

}  // namespace

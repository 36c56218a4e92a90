#include "capi/c_support.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace {

using wcrash::capi::copyText;
using wcrash::capi::guarded;
using wcrash::capi::readFields;
using wcrash::capi::slotParameterFile;

TEST(CSupport, SlotArchivesNameTheirParameterFile) {
    struct Case {
        const char* archive;
        const char* log;  // null: not a slot archive
    };
    const Case cases[] = {
        {"CrashDump/myscript0.zip", "CrashDump/myscript0.log"},
        {"CrashDump/myscript15.zip", "CrashDump/myscript15.log"},
        {"/tmp/game/CrashDump/myscript7.zip", "/tmp/game/CrashDump/myscript7.log"},
        {"C:\\game\\CrashDump\\myscript3.zip", "C:\\game\\CrashDump\\myscript3.log"},
        {"myscript4.zip", "myscript4.log"},
        {"CrashDump/myscript16.zip", nullptr},
        {"CrashDump/myscript01.zip", nullptr},
        {"CrashDump/myscript-1.zip", nullptr},
        {"CrashDump/myscript.zip", nullptr},
        {"CrashDump/myscript3.zip.bak", nullptr},
        {"CrashDump/mymaindump3.zip", nullptr},
        {"CrashDump/myscript3.log", nullptr},
        {"CrashDump/xmyscript3.zip", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string log = "untouched";
        EXPECT_EQ(slotParameterFile(c.archive, log), c.log != nullptr) << c.archive;
        EXPECT_EQ(log, c.log ? c.log : "untouched") << c.archive;
    }
}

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

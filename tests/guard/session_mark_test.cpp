// The session's end mark as the crash path and the watcher write it, through the crash path's
// file interface in memory: what it holds, in one step, and when it is refused.
#include "guard/host_record.h"
#include "session/session_record.h"

#include "guard/fake_crash_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

namespace wg = wcrash::guard;
namespace ws = wcrash::session;
using wcrash_test::FakeCrashFiles;

const char kMark[] = "sessions/live/0123456789abcdef0123456789abcdef.end";

std::unique_ptr<wg::HostRecord> liveRecord(uint64_t startMs) {
    auto record = std::make_unique<wg::HostRecord>();
    std::memcpy(record->session.markName, kMark, sizeof kMark);
    record->session.startMs.store(startMs);
    record->session.state.store(wg::kSessionLive);
    return record;
}

ws::EndMark markOf(const FakeCrashFiles& files) {
    ws::EndMark mark;
    EXPECT_TRUE(ws::parseEndMark(files.files.at(kMark), mark)) << files.files.at(kMark);
    return mark;
}

TEST(SessionMark, AFinalMarkTellsTheOutcomeAndDurationAndEndsTheSessionForTheHost) {
    for (const char* outcome : {"crashed", "abnormal", "hung"}) {
        auto record = liveRecord(1000);
        FakeCrashFiles files;
        ASSERT_TRUE(wg::markSessionEnd(files, *record, outcome, 3500, true)) << outcome;
        const ws::EndMark mark = markOf(files);
        EXPECT_STREQ(ws::outcomeName(mark.outcome), outcome);
        EXPECT_EQ(mark.durationMs, 2500);
        EXPECT_TRUE(mark.final);
        EXPECT_EQ(record->session.state.load(), wg::kSessionReported) << outcome;
        // Written under another name and put in place in one step: a reader never sees a part.
        const std::string temporary = std::string(kMark) + ".tmp";
        EXPECT_EQ(files.log, (std::vector<std::string>{"create " + temporary, "close " + temporary,
                                                       "replace " + temporary + " " + kMark}));
        // The first end stands: a later one is refused and changes nothing.
        EXPECT_FALSE(wg::markSessionEnd(files, *record, "crashed", 9000, true));
        EXPECT_EQ(markOf(files).durationMs, 2500);
    }
}

TEST(SessionMark, AHangsMarkIsTakenBackWhenTheHeartbeatComesAgain) {
    auto record = liveRecord(0);
    FakeCrashFiles files;
    ASSERT_TRUE(wg::markSessionEnd(files, *record, "hung", 700, false));
    EXPECT_FALSE(markOf(files).final);
    EXPECT_EQ(record->session.state.load(), wg::kSessionLive);
    EXPECT_EQ(record->session.hangMarked.load(), 1u);
    EXPECT_TRUE(wg::clearHangMark(files, *record));
    EXPECT_EQ(files.files.count(kMark), 0u);
    EXPECT_EQ(record->session.hangMarked.load(), 0u);
    EXPECT_FALSE(wg::clearHangMark(files, *record));
    // Hung again, then crashed: the crash's final mark replaces the hang's.
    ASSERT_TRUE(wg::markSessionEnd(files, *record, "hung", 800, false));
    ASSERT_TRUE(wg::markSessionEnd(files, *record, "crashed", 900, true));
    EXPECT_EQ(markOf(files).outcome, ws::Outcome::Crashed);
    EXPECT_FALSE(wg::clearHangMark(files, *record));
    EXPECT_EQ(files.files.count(kMark), 1u);
}

TEST(SessionMark, NothingIsWrittenWithoutALiveSessionOrWhenTheFileFails) {
    const struct {
        const char* why;
        uint32_t    state;
        bool        unopenable;
        bool        replaceFails;
    } cases[] = {
        {"no session", wg::kSessionNone, false, false},
        {"ended by the host", wg::kSessionEnded, false, false},
        {"marked already", wg::kSessionReported, false, false},
        {"the file cannot be made", wg::kSessionLive, true, false},
        {"the rename fails", wg::kSessionLive, false, true},
    };
    for (const auto& c : cases) {
        auto record = liveRecord(0);
        record->session.state.store(c.state);
        FakeCrashFiles files;
        if (c.unopenable) files.unopenable.insert(std::string(kMark) + ".tmp");
        files.replaceFails = c.replaceFails;
        EXPECT_FALSE(wg::markSessionEnd(files, *record, "crashed", 10, true)) << c.why;
        EXPECT_EQ(files.files.count(kMark), 0u) << c.why;
        EXPECT_EQ(files.files.count(std::string(kMark) + ".tmp"), 0u) << c.why;
        EXPECT_EQ(record->session.state.load(), c.state) << c.why;
    }
}

TEST(SessionMark, SteadyMillisecondsOfACounterDoNotOverflow) {
    EXPECT_EQ(wg::steadyMilliseconds(0, 1000000000), 0u);
    EXPECT_EQ(wg::steadyMilliseconds(1500000000, 1000000000), 1500u);
    // A nanosecond counter a hundred years in: counter * 1000 would not fit.
    EXPECT_EQ(wg::steadyMilliseconds(int64_t{3155760000} * 1000000000 + 999999999, 1000000000),
              uint64_t{3155760000} * 1000 + 999);
    EXPECT_EQ(wg::steadyMilliseconds(30000001, 10000000), 3000u);
}

}  // namespace

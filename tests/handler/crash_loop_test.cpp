// The crash-loop limit, decision by decision: five of a signature a day leave, the rest are
// counted, and the next report that leaves carries the count; the state survives its file.
#include "handler/crash_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace handler = wcrash::handler;

namespace {

// Rounds of the send queue: each packs its reports (admit), then sends them (credit for the
// ones that left).
TEST(CrashLoop, FiveOfASignatureADayLeaveAndTheNextReportCarriesTheRest) {
    struct Report {
        const char* signature;
        bool        admitted;
        unsigned    carried;
        bool        leaves;  // the send succeeds
    };
    struct Round {
        int64_t             day;
        std::vector<Report> reports;
    };
    const std::vector<Round> rounds = {
        // Eight of A and one of B in one round: five of A go, three are held back, B carries them.
        {10, {{"A", true, 0, true}, {"A", true, 0, true}, {"A", true, 0, true}, {"A", true, 0, true},
              {"A", true, 0, true}, {"A", false, 0, false}, {"A", false, 0, false}, {"A", false, 0, false},
              {"B", true, 3, false}}},  // B's send fails: the count waits
        {10, {{"B", true, 3, true}, {"A", false, 0, false}}},  // B again, then A still held back that day
        {11, {{"A", true, 1, true}, {"A", true, 0, true}}},    // a new day
    };
    handler::LoopState state;
    for (const Round& round : rounds) {
        handler::LoopRound decisions(5, round.day);
        std::vector<unsigned> carried(round.reports.size());
        for (size_t i = 0; i < round.reports.size(); ++i) {
            const Report& report = round.reports[i];
            SCOPED_TRACE(std::to_string(round.day) + " " + report.signature + " #" + std::to_string(i));
            EXPECT_EQ(decisions.admit(state, report.signature, carried[i]), report.admitted);
            EXPECT_EQ(carried[i], report.carried);
        }
        for (size_t i = 0; i < round.reports.size(); ++i) {
            if (round.reports[i].leaves) decisions.credit(state, round.reports[i].signature, carried[i]);
        }
        // What the next run reads back of it.
        std::string text;
        for (const auto& entry : handler::loopStateEntries(state)) text += entry.first + "=" + entry.second + "\n";
        const handler::LoopState read = handler::parseLoopState(text);
        EXPECT_EQ(read.day, state.day);
        EXPECT_EQ(read.suppressed, state.suppressed);
        EXPECT_EQ(read.sent, state.sent);
    }
    EXPECT_EQ(state.suppressed, 0u);
    EXPECT_EQ(state.sent, (std::map<std::string, unsigned>{{"A", 2}}));
    unsigned carried = 0;
    handler::LoopRound unlimited(0, 11);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(unlimited.admit(state, "A", carried)) << "0: no limit";
}

TEST(CrashLoop, TheSignatureIsTypeCodeAndTheAddressWithinItsPage) {
    const struct {
        StringMap   parameters;
        StringMap   device;
        const char* signature;
    } cases[] = {
        {{{"error_type", "NATIVE_CRASH"}, {"exception_code", "C0000005"}}, {{"ExceptionAddress", "7FF612341A2B"}},
         "NATIVE_CRASH|C0000005|A2B"},
        {{{"error_type", "NATIVE_CRASH"}, {"exception_code", "C0000005"}}, {{"ExceptionAddress", "55550000FA2B"}},
         "NATIVE_CRASH|C0000005|A2B"},  // the same crash, loaded elsewhere
        {{{"error_type", "ABNORMAL_EXIT"}, {"exception_code", "C0000409"}}, {{"ExceptionAddress", "00000000"}},
         "ABNORMAL_EXIT|C0000409|000"},
        {{{"error_type", "a=b\nc"}}, {}, "a b c|"},  // nothing the state file cannot keep
    };
    for (const auto& c : cases) EXPECT_EQ(handler::loopSignature(c.parameters, c.device), c.signature);
    EXPECT_TRUE(handler::parseLoopState("damaged\n=\nsent =x\n").sent.size() <= 1);
}

}  // namespace

// Reads (the web view's files and GET /api/...) through the real HTTP server have a budget
// per address of their own: many quick reads leave the uploads' budget whole, a client
// holding the view token is never limited, and a refusal says when to come back.
#include "collector_fixture.h"

namespace wcrash_test {
namespace {

const std::map<std::string, std::string> kFields = {{"error_type", "SCRIPT_ERROR"}};

class ReadRateLimitTest : public CollectorTest {};

TEST_F(ReadRateLimitTest, ManyQuickReadsLeaveTheUploadBudgetAndAViewTokenIsNeverLimited) {
    struct Case {
        const char* what;
        std::string viewToken;
        std::vector<std::string> headers;  // of each read
        double apiRate, apiBurst;
        int reads;
        int refusedFrom;  // the first read refused; 0: none
    };
    const std::vector<Case> cases = {
        {"reads within their burst, no view token", "", {}, 0.5, 400, 300, 0},
        {"reads past their burst", "", {}, 0.5, 20, 30, 21},
        {"a view token holder past the read burst", "look", {"Authorization: Bearer look"}, 0.5, 2, 300, 0},
        {"a wrong view token is limited", "look", {"Authorization: Bearer wrong"}, 0.5, 2, 5, 3},
    };
    const char* paths[] = {"/api/groups", "/", "/app.js", "/api/facets", "/api/groups/1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = testSettings();
        settings.requestsPerSecond = 0.5;
        settings.requestBurst = 2;
        settings.apiRequestsPerSecond = c.apiRate;
        settings.apiRequestBurst = c.apiBurst;
        settings.viewToken = c.viewToken;
        startCollector(settings);
        ASSERT_EQ(upload(kFields, "a.zip", scriptReport(root(), 0, "boom")).status, 200);
        int firstRefused = 0;
        for (int i = 1; i <= c.reads; ++i) {
            const HttpAnswer answer = get(url(paths[i % 5]), c.headers);
            if (answer.status == 429) {
                if (firstRefused == 0) {
                    firstRefused = i;
                    const long wait = std::stol(answer.header("retry-after"));
                    EXPECT_GE(wait, 1);
                    EXPECT_LE(wait, 2);
                }
            } else {
                // A wrong token is refused by the route once the limit let it through.
                EXPECT_TRUE(answer.status == 200 || answer.status == 401) << paths[i % 5] << ": " << answer.status;
            }
        }
        EXPECT_EQ(firstRefused, c.refusedFrom);
        // The one upload taken leaves one of the two in the uploads' budget, whatever the reads did.
        EXPECT_EQ(upload(kFields, "b.zip", scriptReport(root(), 1, "boom")).status, 200);
        EXPECT_EQ(upload(kFields, "c.zip", scriptReport(root(), 2, "boom")).status, 429);
        stopCollector();
    }
}

}  // namespace
}  // namespace wcrash_test

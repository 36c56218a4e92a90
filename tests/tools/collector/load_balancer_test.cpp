// Several wcrash-collect programs behind Debian's nginx, configured as docs/scaling-out.md shows it:
// uploads through it reach every collector and are stored once, the client's address comes
// from nginx's X-Forwarded-For and from nobody else's, and a collector that dies is passed over.
#include "collector_client.h"
#include "collector_program.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace wcrash_test {
namespace {

using nlohmann::json;

// nginx connects to the collectors from this address, the one they trust; clients use others.
const std::string kProxyAddress = "127.0.0.2";
const std::string kClientAddress = "127.0.0.7";

// Tests call startCollectors first and startNginx second, because the nginx configuration is built
// from the addresses of collectors that are already running. Uploads then go through nginx_, while
// the checks ask each collector directly through collector(i), so what was stored is read without
// the proxy in between.
class LoadBalancerTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        // GTEST_SKIP in SetUp keeps the test body from running, but TearDown still runs, here with
        // no collectors and an nginx_ that was never started.
        if (NginxServer::program().empty()) {
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx; scripts/setup.sh installs it)";
        }
    }

    // Every collector that was not killed stops cleanly (under the sanitizers: without a leak).
    void TearDown() override {
        for (const auto& collector : collectors_) {
            // A killed collector has already ended with a signal status, so asking it for a clean
            // exit code of 0 would fail the test that killed it.
            if (collector->killed()) continue;
            EXPECT_EQ(collector->stop(), 0) << collector->output();
        }
        nginx_.stop();
        ScratchDirTest::TearDown();
    }

    // `count` collectors, each with its own folder, trusting nginx's address.
    void startCollectors(int count, const std::vector<std::string>& arguments = {}) {
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> argv = {"--dir", (root() / ("reports" + std::to_string(i))).string(),
                                             "--trusted-proxy", kProxyAddress, "--group-cap", "100000"};
            // The extra arguments follow the common ones and go to every collector alike, as with
            // the body limit of 1MiB that both get in the last fixture test.
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            collectors_.push_back(std::make_unique<CollectorProgram>(WCRASH_TEST_COLLECT_PROGRAM, argv));
            // A failed ASSERT here returns from this helper only; the calling test goes on with
            // fewer collectors and reports further failures.
            ASSERT_TRUE(collectors_.back()->started()) << collectors_.back()->output();
        }
    }

    // Needs the collectors to be started already, since their addresses are copied into the site
    // here; one started later would get no uploads.
    void startNginx(uint64_t maxBodyBytes = 64ull << 20) {
        NginxSite site;
        for (const auto& collector : collectors_) site.collectors.push_back(collector->address());
        site.maxBodyBytes = maxBodyBytes;
        // Must be the same address that startCollectors passes as --trusted-proxy, or the
        // collectors would not believe the X-Forwarded-For header nginx sends.
        site.proxyBind = kProxyAddress;
        std::string error;
        ASSERT_TRUE(nginx_.start(root() / "nginx", site, 2, error)) << error;
    }

    CollectorProgram& collector(size_t i) { return *collectors_.at(i); }

    static json getJson(const std::string& url) {
        const HttpAnswer answer = get(url);
        EXPECT_EQ(answer.status, 200) << url << ": " << answer.body;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing out of the test.
        return json::parse(answer.body, nullptr, false);
    }

    // The reports one collector holds, as its API lists them.
    int64_t totalReports(size_t i) { return getJson(collector(i).url("/api/groups")).value("total_reports", int64_t{-1}); }

    // Every report's client address on collector i, over all its groups.
    std::multiset<std::string> remoteAddresses(size_t i) {
        // A multiset keeps repeated addresses, so count(address) is the number of reports from
        // that client and not just whether there was one.
        std::multiset<std::string> addresses;
        const json groups = getJson(collector(i).url("/api/groups"));
        for (const json& group : groups["groups"]) {
            // The limit of 1000 is far above the 43 uploads the largest test makes, so one page
            // per group is enough and no paging is done.
            const json page = getJson(collector(i).url("/api/groups/" + std::to_string(group["id"].get<int64_t>()) +
                                                       "?limit=1000"));
            for (const json& report : page["reports"]) addresses.insert(report["remote_address"].get<std::string>());
        }
        return addresses;
    }

    // A distinct small report for upload n.
    std::string archive(int n) {
        // The script text is the same for every n; only the padding's seed changes (7 for n = 0,
        // 1009 for n = 1002), which makes the archives differ. Call it from one thread at a time,
        // as makeZip works in the shared scratch folder.
        return makeZip(root(), {{"myscript0.script", "ui.lua:12: attempt to index a nil value\n"},
                                {"padding", pseudoRandomBytes(4000, 7u + static_cast<uint32_t>(n))}});
    }

    HttpAnswer uploadThroughNginx(const std::string& data) {
        return postLikeLibrary(nginx_.url("/upload"), {{"error_type", "SCRIPT_ERROR"}, {"version", "2.0"}},
                               "myscript0.zip", data, {}, kClientAddress);
    }

    NginxServer nginx_;

private:
    std::vector<std::unique_ptr<CollectorProgram>> collectors_;
};

// The report id in a collector's answer ("stored report 7 as ...").
int64_t storedId(const std::string& answer) {
    const std::string marker = "stored report ";
    const size_t at = answer.find(marker);
    // atoll stops at the first character that is not a digit, so "stored report 7 as ..." gives 7.
    // A missing marker gives -1 and a marker without a number gives 0; the caller's check for an
    // id above 0 rejects both.
    return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + marker.size());
}

// Counts the same uploads from three sides: the answers the senders got, the reports and client
// addresses the collectors hold, and nginx's access log. A lost upload, one stored twice or one
// credited to the wrong address breaks at least one of the counts.
TEST_F(LoadBalancerTest, UploadsThroughNginxReachEveryCollectorAndAreStoredOnce) {
    startCollectors(2);
    startNginx();

    constexpr int kSenders = 4;
    constexpr int kEach = 10;
    // Made before the senders start: minizip writes each through one file of the scratch folder.
    std::vector<std::string> archives;
    for (int n = 0; n < kSenders * kEach; ++n) archives.push_back(archive(n));
    // All senders add to this counter at once, so it is atomic; failure texts need no lock because
    // each sender writes only to its own element of failures.
    std::atomic<int> ok{0};
    std::vector<std::string> failures(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // s is captured by value because the loop changes it while earlier threads are still
        // running; the rest is captured by reference and outlives the threads, which are joined
        // below.
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // Each sender takes its own run of ten archives: sender 2 at i = 3 posts number
                // 23, and no archive is posted twice.
                const HttpAnswer answer = uploadThroughNginx(archives[static_cast<size_t>(s * kEach + i)]);
                if (answer.status == 200) ++ok;
                else failures[s] += std::to_string(answer.status) + " " + answer.body + "\n";
            }
        });
    }
    // The joins come before failures and ok are read, so no sender is still writing to them.
    for (auto& sender : senders) sender.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(ok, kSenders * kEach);

    // The library's own upload, and the wcrash tool's, go the same way (from 127.0.0.1).
    int libraryStatus = 0;
    // Numbers from 1000 up stay clear of the senders' 0 to 39, so these archives differ from all
    // of theirs.
    const std::string libraryArchive = archive(1000);
    EXPECT_EQ(MyNetworkHttpMgr::getInstance()->postFileData(
                  nginx_.url("/upload"), StringMap(), reinterpret_cast<const unsigned char*>(libraryArchive.data()),
                  static_cast<unsigned int>(libraryArchive.size()), "myscript0.zip",
                  StringMap{{"error_type", "SCRIPT_ERROR"}}, [&](const char*, int status) { libraryStatus = status; }),
              0);
    EXPECT_EQ(libraryStatus, 200);
    // Starts at 41, the 40 from the senders and the library's one; the tool's upload, where it is
    // built, and curl's raise it to 43, or to 42 without the tool.
    int expected = kSenders * kEach + 1;
#ifdef WCRASH_TEST_TOOL
    const std::filesystem::path sent = root() / "myscript0.zip";
    writeFile(sent, archive(1001));
    const ProgramRun send = runProgram(WCRASH_TEST_TOOL, {"send", "--url", nginx_.url("/upload"), "--field",
                                                          "error_type=SCRIPT_ERROR", sent.string()});
    EXPECT_EQ(send.exitCode, 0) << send.out << send.err;
    EXPECT_FALSE(std::filesystem::exists(sent)) << "a 200 through nginx lets the sender drop its copy";
    ++expected;
#endif

    // curl's own form encoding (its boundary, a Content-Type on the file part), from 127.0.0.9.
    const std::filesystem::path form = root() / "form.zip";
    writeFile(form, archive(1002));
    // The -w option prints a line break and the HTTP status after the answer's body, so the text
    // after the last line break of the output is the status, checked below as "200".
    const ProgramRun curl = runProgram("/usr/bin/curl", {"-sS", "--max-time", "10", "--interface", "127.0.0.9", "-F",
                                                         "error_type=SCRIPT_ERROR", "-F",
                                                         "file=@" + form.string() + ";filename=myscript0.zip;type=application/zip",
                                                         "-w", "\n%{http_code}", nginx_.url("/upload")});
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    EXPECT_NE(curl.out.find("stored report"), std::string::npos) << curl.out;
    EXPECT_EQ(curl.out.substr(curl.out.rfind('\n') + 1), "200") << curl.out;
    ++expected;

    // Each upload was stored by one collector, and both had their share.
    const int64_t first = totalReports(0), second = totalReports(1);
    // The sum catches both errors: an upload stored by both collectors would raise it above
    // expected, and a lost one would leave it below.
    EXPECT_EQ(first + second, expected);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
    std::multiset<std::string> addresses = remoteAddresses(0);
    // Merging multisets moves every element over, equal ones included, so the counts below cover
    // both collectors.
    addresses.merge(remoteAddresses(1));
    EXPECT_EQ(addresses.count(kClientAddress), static_cast<size_t>(kSenders * kEach))
        << testing::PrintToString(addresses);
    EXPECT_EQ(addresses.count("127.0.0.9"), 1u);
    // What remains without the senders' 40 and curl's one: the library's upload and, where it is
    // built, the tool's, so 43 - 40 - 1 = 2, or 1 without the tool.
    EXPECT_EQ(addresses.count("127.0.0.1"), static_cast<size_t>(expected - kSenders * kEach - 1));
    EXPECT_EQ(addresses.count(kProxyAddress), 0u) << "no report names the proxy";

    // nginx's own log agrees: every POST answered 200 by one of the two.
    const std::string log = nginx_.accessLog();
    size_t posts = 0, answered = 0;
    std::set<std::string> upstreams;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"POST /upload") == std::string::npos) continue;
        ++posts;
        if (line.find("\" 200 upstream=") != std::string::npos) ++answered;
        // Takes all the text after the 9 characters of "upstream=" to the end of the line, so it
        // equals a collector's address only when a single address closes the line.
        upstreams.insert(line.substr(line.find("upstream=") + 9));
    }
    EXPECT_EQ(posts, static_cast<size_t>(expected)) << log;
    EXPECT_EQ(answered, posts) << log;
    EXPECT_EQ(upstreams, (std::set<std::string>{collector(0).address(), collector(1).address()})) << log;
}

TEST_F(LoadBalancerTest, TheForwardedAddressIsTrustedFromNginxOnly) {
    startCollectors(1);
    startNginx();
    struct Case {
        const char* what;
        bool throughNginx;
        std::string from;
        std::string forwardedFor;  // sent by the client itself
        std::string expected;
    };
    // Through nginx the expected address is the one the client connected from, whatever header it
    // sent; on a direct connection the header counts only when the connection comes from
    // kProxyAddress.
    const std::vector<Case> cases = {
        {"through nginx", true, kClientAddress, "", kClientAddress},
        {"through nginx, the client naming another address", true, kClientAddress, "203.0.113.5", kClientAddress},
        {"through nginx, a list made up by the client", true, kClientAddress, "203.0.113.5, 198.51.100.1", kClientAddress},
        {"straight to the collector with a forged header", false, "127.0.0.9", "203.0.113.5", "127.0.0.9"},
        {"straight from nginx's own host address with a forged header", false, "127.0.0.1", "203.0.113.5", "127.0.0.1"},
        // Trust goes by the connection's address: whoever holds the proxy's is believed.
        {"straight from the trusted address", false, kProxyAddress, "203.0.113.5", "203.0.113.5"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers;
        // An empty forwardedFor sends no header at all, rather than one with an empty value.
        if (!c.forwardedFor.empty()) headers.push_back("X-Forwarded-For: " + c.forwardedFor);
        const std::string url = c.throughNginx ? nginx_.url("/upload") : collector(0).url("/upload");
        const HttpAnswer answer = postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}}, "myscript0.zip", archive(n++),
                                                  headers, c.from);
        ASSERT_EQ(answer.status, 200) << answer.body;
        // With a single collector, the id in the answer can be looked up on collector 0 whichever
        // way the upload came.
        const int64_t id = storedId(answer.body);
        ASSERT_GT(id, 0) << answer.body;
        const json report = getJson(collector(0).url("/api/reports/" + std::to_string(id)));
        EXPECT_EQ(report["remote_address"], c.expected);
    }
}

TEST_F(LoadBalancerTest, NginxKeepsTheBodyLimitAndPassesOverACollectorThatDied) {
    startCollectors(2, {"--max-body", "1MiB"});
    startNginx(1ull << 20);
    // The limit of 1 << 20 bytes must appear in nginx's own unit, as 1m.
    EXPECT_NE(nginx_.config().find("client_max_body_size 1m;"), std::string::npos);

    // Refused by nginx itself before any collector sees it.
    const std::string large = pseudoRandomBytes(2u << 20, 99);
    // The body is 2 MiB of random bytes against a limit of 1 MiB; it need not be a real archive,
    // since its size alone gets it refused.
    const HttpAnswer tooLarge = postLikeLibrary(nginx_.url("/upload"), {{"error_type", "SCRIPT_ERROR"}}, "myscript0.zip",
                                                large, {}, kClientAddress);
    EXPECT_EQ(tooLarge.status, 413);
    // Asked before the kill below, because collector 1 cannot answer afterwards.
    EXPECT_EQ(totalReports(0) + totalReports(1), 0);

    collector(1).kill();
    // Waits until the process is really gone, so that no upload below can still reach it; death by
    // SIGKILL (9) is reported as 137.
    EXPECT_EQ(collector(1).wait(10), 128 + SIGKILL);
    constexpr int kUploads = 20;
    int ok = 0;
    for (int i = 0; i < kUploads; ++i) {
        const HttpAnswer answer = uploadThroughNginx(archive(i));
        if (answer.status == 200) ++ok;
        else ADD_FAILURE() << answer.status << " " << answer.body;
    }
    // nginx still has both collectors in its configuration, so all 20 succeed only if it turns to
    // the live one whenever the dead one's turn comes.
    EXPECT_EQ(ok, kUploads);
    EXPECT_EQ(totalReports(0), kUploads) << "every upload went to the collector that is up";
}

// The configuration docs/scaling-out.md shows is the one these tests run.
TEST(LoadBalancerReadme, ShowsTheConfigurationTheTestsRun) {
    std::ifstream in(std::string(WCRASH_TEST_SOURCE_DIR) + "/docs/scaling-out.md");
    // A file that cannot be opened gives an empty string, so the search below fails the test. The
    // extra parentheses around the first iterator keep the line from being parsed as a function
    // declaration.
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    NginxSite site;
    site.listen = "80";
    site.collectors = {"10.0.0.11:8080", "10.0.0.12:8080", "10.0.0.13:8080"};
    // The whole block is compared as exact text, fences included, so a changed space or line in
    // either the document or nginxSiteConfig fails the test; change the two together.
    EXPECT_NE(readme.find("```nginx\n" + nginxSiteConfig(site) + "```\n"), std::string::npos)
        << "docs/scaling-out.md should show, in an nginx block:\n"
        << nginxSiteConfig(site);
}

}  // namespace
}  // namespace wcrash_test

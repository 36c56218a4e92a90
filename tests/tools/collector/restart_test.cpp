// The wcrash-collect program killed and stopped under load, its senders retrying every
// upload they got no 200 for: each report is stored exactly once.
#include "child_process.h"
#include "collector_client.h"
#include "support/scratch_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

// Runs the collector as a child process under load from several sender threads, kills it once,
// stops it once, and compares the stored archives with those sent. start() parses the address from
// the program's output and publishes it in base_; senders ask base() before each try and so follow
// the program to its new port. mutex_ guards base_, which the test thread writes while senders
// read it.
class RestartUnderLoadTest : public ScratchDirTest {
protected:
    fs::path reports() const { return root() / "reports"; }

    // Starts the program and points the senders at it.
    std::unique_ptr<ChildProcess> start() {
        // Port 0 lets the system choose, so each start may get another port; the folder stays the
        // same, so a restarted program finds what the killed one left.
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
            WCRASH_TEST_COLLECT_PROGRAM, "collect", "--port", "0", "--dir", reports().string(), "--rate", "0", "--quiet"});
        EXPECT_TRUE(child->waitForOutput("/upload into", 10)) << child->out() << child->err();
        const std::string out = child->out();
        const std::string marker = "http://127.0.0.1:";
        const size_t at = out.find(marker);
        const size_t end = out.find("/upload", at);
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps scheme, host and port and leaves out the path; empty if the output held no
        // address.
        base_ = at == std::string::npos || end == std::string::npos ? std::string() : out.substr(at, end - at);
        return child;
    }

    std::string base() {
        std::lock_guard<std::mutex> lock(mutex_);
        return base_;
    }

private:
    std::mutex mutex_;
    std::string base_;
};

TEST_F(RestartUnderLoadTest, KilledOrStoppedWhileSendersRetryEveryReportIsStoredOnce) {
    constexpr int kSenders = 4;
    constexpr int kEach = 15;
    std::vector<std::vector<std::string>> archives(kSenders);
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kEach; ++i) {
            // Number and seed differ for each pair, 207 and 208 for s = 2 and i = 7, so no two
            // archives are equal and their contents can be counted below.
            archives[s].push_back(makeZip(root(), {{"myscript0.script", "boom " + std::to_string(s * 100 + i)},
                                                   {"padding", pseudoRandomBytes(20000, 1u + s * 100u + i)}}));
        }
    }

    std::unique_ptr<ChildProcess> collector = start();
    std::atomic<int> answered{0};
    std::atomic<bool> giveUp{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (const std::string& archive : archives[s]) {
                // As the library does: the copy stays until an answer of 200 comes.
                while (!giveUp) {
                    const HttpAnswer answer =
                        postLikeLibrary(base() + "/upload", {{"version", "1.0"}}, "myscript0.zip", archive);
                    if (answer.status == 200) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ++answered;
            }
        });
    }
    // Waits about 30 seconds at most (3000 times 10 ms) and returns either way, without failing
    // the test.
    auto waitFor = [&](int count) {
        for (int i = 0; i < 3000 && answered < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };

    waitFor(15);
    // SIGKILL leaves no time to finish: a report may be on disk with its answer never sent, and
    // its sender will send it again.
    collector->signal(SIGKILL);
    collector->wait(10);
    collector = start();
    waitFor(35);
    collector->signal(SIGTERM);
    EXPECT_EQ(collector->wait(10), 0) << collector->err();
    collector = start();
    waitFor(kSenders * kEach);
    giveUp = true;
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(answered, kSenders * kEach);

    const HttpAnswer groups = get(base() + "/api/groups");
    ASSERT_EQ(groups.status, 200);
    EXPECT_EQ(nlohmann::json::parse(groups.body)["total_reports"], kSenders * kEach) << groups.body;
    // A multiset, because a set would hide an archive stored twice. The size check rules out
    // strays, and one of each then means exactly what was sent.
    std::multiset<std::string> stored;
    for (const auto& entry : fs::directory_iterator(reports())) {
        const std::string name = entry.path().filename().string();
        if (name[0] != '.' && entry.path().extension() == ".zip") stored.insert(readBytes(entry.path()));
    }
    EXPECT_EQ(stored.size(), static_cast<size_t>(kSenders * kEach));
    for (const auto& sent : archives) {
        for (const std::string& archive : sent) EXPECT_EQ(stored.count(archive), 1u);
    }
    collector->signal(SIGTERM);
    EXPECT_EQ(collector->wait(10), 0);
}

}  // namespace
}  // namespace wcrash_test

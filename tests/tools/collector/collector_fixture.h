// A collector served in-process on 127.0.0.1 at a free port, storing into the test's
// scratch directory.
#ifndef WCRASH_TESTS_COLLECTOR_FIXTURE_H
#define WCRASH_TESTS_COLLECTOR_FIXTURE_H

#include "collector_client.h"
#include "content_name.h"
#include "server.h"
#include "support/postgres_server.h"
#include "support/scratch_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace wcrash_test {

using nlohmann::json;

class CollectorTest : public ScratchDirTest {
protected:
    void TearDown() override {
        stopCollector();
        ScratchDirTest::TearDown();
    }

    // Where the stored archives are.
    std::filesystem::path reportsDir() const { return root() / "reports"; }

    // The store the server runs on: the embedded one, or with WCRASH_TEST_COLLECTOR_STORE=postgres
    // a fresh database of the test run's PostgreSQL server, its archives in reportsDir() (ctest
    // runs the suite both ways).
    static bool onPostgres() {
        const char* store = std::getenv("WCRASH_TEST_COLLECTOR_STORE");
        return store && std::string(store) == "postgres";
    }

    // Where uploads arrive.
    std::filesystem::path incomingDir() const {
        return onPostgres() ? reportsDir() / ".work" / ".incoming" : reportsDir() / ".incoming";
    }

    // Points the settings at the test's store.
    void useStore(wcrash::collector::CollectorSettings& settings) {
        settings.directory = reportsDir().string();
        if (!onPostgres()) return;
        std::string error;
        if (database_.empty()) database_ = freshPostgresDatabase(error);
        ASSERT_FALSE(database_.empty()) << error;
        settings.database = database_;
        settings.archives = reportsDir().string();
        settings.directory = (reportsDir() / ".work").string();
    }

    void startCollector(wcrash::collector::CollectorSettings settings = testSettings()) {
        settings.host = "127.0.0.1";
        settings.port = 0;
        useStore(settings);
        collector_ = std::make_unique<wcrash::collector::Collector>(settings, [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_ += line + "\n";
        });
        std::string error;
        ASSERT_TRUE(collector_->start(error)) << error;
        base_ = "http://127.0.0.1:" + std::to_string(collector_->port());
        thread_ = std::thread([this] { collector_->run(); });
    }

    void stopCollector() {
        if (!collector_) return;
        collector_->stop();
        thread_.join();
        collector_.reset();
    }

    // The tests' own limits are off unless a test turns them on.
    static wcrash::collector::CollectorSettings testSettings() {
        wcrash::collector::CollectorSettings settings;
        settings.requestsPerSecond = 0;
        settings.apiRequestsPerSecond = 0;
        return settings;
    }

    std::string url(const std::string& path) const { return base_ + path; }
    int collectorPort() const { return collector_->port(); }
    size_t heldFieldBytes() const { return collector_->heldFieldBytes(); }

    HttpAnswer upload(const std::map<std::string, std::string>& fields, const std::string& fileName,
                      const std::string& data, std::vector<std::string> headers = {}) {
        return postLikeLibrary(url("/upload"), fields, fileName, data, std::move(headers));
    }

    json getJson(const std::string& path, std::vector<std::string> headers = {}) {
        const HttpAnswer answer = get(url(path), std::move(headers));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        return json::parse(answer.body, nullptr, false);
    }

    // Native crashes are analysed after their upload is answered, and again after symbols
    // arrive: true once no report waits for its analysis and no pass over them is due.
    bool analysisDone(double seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const std::filesystem::path mark = (onPostgres() ? reportsDir() / ".work" : reportsDir()) / ".wcrash-reanalyse";
        for (;;) {
            bool pending = std::filesystem::exists(mark);
            const HttpAnswer answer = get(url("/api/groups?limit=1000"));
            if (answer.status != 200 || answer.body.find("analysis pending") != std::string::npos) pending = true;
            if (!pending) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string log() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }

    // Names in the reports directory, without the collector's own dot files.
    std::vector<std::string> storedNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(reportsDir())) {
            const std::string name = entry.path().filename().string();
            if (name[0] != '.') names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string database_;
    std::unique_ptr<wcrash::collector::Collector> collector_;
    std::thread thread_;
    std::string base_;
    std::mutex logMutex_;
    std::string log_;
};

}  // namespace wcrash_test

#endif

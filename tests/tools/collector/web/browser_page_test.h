// What the web view's DevTools tests share: one headless Chromium of the page's usual size
// beside the test's collector, the text of a selector, and screenshots into the build tree.
#ifndef WCRASH_TESTS_COLLECTOR_WEB_BROWSER_PAGE_TEST_H
#define WCRASH_TESTS_COLLECTOR_WEB_BROWSER_PAGE_TEST_H

#include "collector_fixture.h"
#include "devtools_browser.h"
#include "grouping/describe_report.h"
#include "store/store.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

namespace wcrash_test {

inline const std::string kChromium = "/usr/bin/chromium";
constexpr int kPageWidth = 1280;
constexpr int kPageHeight = 800;

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// PNG's signature and the size in its IHDR chunk.
inline std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    return {be32(16), be32(20)};
}

// Stores a report as its upload at `receivedMs` would have (uploads cannot date reports back);
// the error, or empty.
inline std::string storeDatedReport(wcrash::collector::Store& store, const std::string& archive,
                                    const std::string& uploadedName, const wcrash::collector::FieldMap& fields,
                                    int64_t receivedMs) {
    std::string error;
    auto file = store.createIncoming(error);
    if (!file) return error;
    file->write(archive.data(), archive.size());
    if (!file->finish(false)) return "the incoming file could not be finished";
    wcrash::collector::ReportRecord record;
    record.receivedMs = receivedMs;
    record.remoteAddress = "127.0.0.1";
    record.uploadedName = uploadedName;
    record.fields = fields;
    record.size = file->size();
    record.md5 = file->md5();
    record.archive = wcrash::collector::inspectArchive(file->absolutePath(store.directory()));
    wcrash::collector::describeReport(record, "version");
    const auto accepted = store.accept(*file, record.uploadedName, record, 100);
    return accepted.ok ? std::string() : accepted.error;
}

class BrowserPageTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    }

    void TearDown() override {
        browser_.reset();
        CollectorTest::TearDown();
    }

    void startBrowser() {
        browser_ = std::make_unique<DevToolsBrowser>(kChromium, root() / "chromium-profile", kPageWidth, kPageHeight);
        ASSERT_TRUE(browser_->ready()) << browser_->error() << "\n" << browser_->log();
    }

    // The text of the first element `selector` finds; empty without one.
    std::string text(const std::string& selector) {
        const json value = browser_->evaluate("(document.querySelector(" + json(selector).dump() + ") || {}).textContent || ''");
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    // Writes the visible page into the build tree as `name` and checks it is the viewport's PNG.
    void screenshot(const std::string& name) {
        const std::string png = browser_->screenshot();
        EXPECT_EQ(pngSize(png), std::make_pair(uint32_t(kPageWidth), uint32_t(kPageHeight))) << name << ": " << browser_->error();
        const std::filesystem::path path = std::filesystem::path(WCRASH_TEST_ARTIFACT_DIR) / name;
        std::filesystem::remove(path);
        if (png.empty()) return;
        std::ofstream(path, std::ios::binary) << png;
        EXPECT_GT(std::filesystem::file_size(path), 10000u) << path;
    }

    std::unique_ptr<DevToolsBrowser> browser_;
};

}  // namespace wcrash_test

#endif

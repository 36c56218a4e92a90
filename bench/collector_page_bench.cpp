// The web view's pages over a large store, in headless Chromium driven through its DevTools
// pipe: how long each page takes from the click (a new address) until it is drawn: its body
// says data-state="ready" and the next frame has come. Pages: the whole list, the new-in
// view of the newest version, the biggest group, a four-term search, and the first load of
// the page itself. The peer: the same page's API requests fetched at once by the page without
// drawing anything, what the page costs over its data.
//   wcrash_collector_page_bench RUNS STORE_DIR [DATABASE_URL] [CHROMIUM]
// STORE_DIR is a store the triage bench kept (WCRASH_BENCH_KEEP=1 wcrash_collector_triage_bench
// fills it: bench/run.sh's pages row does both); with DATABASE_URL the collector serves from
// that PostgreSQL database and STORE_DIR holds its archives.
#include "devtools_browser.h"
#include "server.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "collector_page_bench: %s\n", what.c_str());
    std::exit(1);
}

// Goes to `hash` and resolves once the page is ready and drawn; the address first moves to a
// small page (one report) so that each run is a new page.
const char* kMeasure = R"js(
(async (hash) => {
  const go = target => new Promise(done => {
    const watch = new MutationObserver(() => {
      const state = document.body.dataset.state;
      if (state === 'ready' || state === 'error') {
        watch.disconnect();
        requestAnimationFrame(() => setTimeout(() => done(state), 0));
      }
    });
    watch.observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
    location.hash = target;
  });
  if ((await go('#/reports/1')) !== 'ready') return { error: 'the report page: ' + document.getElementById('view').textContent };
  performance.clearResourceTimings();
  const start = performance.now();
  const state = await go(hash);
  const page = performance.now() - start;
  if (state !== 'ready') return { error: hash + ': ' + document.getElementById('view').textContent };
  const urls = performance.getEntriesByType('resource').map(e => e.name).filter(name => name.includes('/api/'));
  const dataStart = performance.now();
  await Promise.all(urls.map(url => fetch(url, { cache: 'no-store' }).then(r => r.json())));
  return { page, data: performance.now() - dataStart, requests: urls.length,
           rows: document.querySelectorAll('#groups tbody tr, #breakdowns li').length };
})
)js";

// Marks when the page first says it is ready, counted from the navigation's start.
const char* kMarkReady = R"js(
new MutationObserver((changes, watch) => {
  if (document.body && document.body.dataset.state === 'ready') {
    window.wcrashReadyAt = performance.now();
    watch.disconnect();
  }
}).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-state'] });
)js";

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: wcrash_collector_page_bench RUNS STORE_DIR [DATABASE_URL] [CHROMIUM]");
    const int runs = std::max(1, std::atoi(argv[1]));
    const fs::path dir = argv[2];
    const std::string database = argc > 3 ? argv[3] : "";
    const std::string chromium = argc > 4 ? argv[4] : "/usr/bin/chromium";
    if (::access(chromium.c_str(), X_OK) != 0) fail(chromium + " is not there (scripts/setup.sh installs it)");

    wcrash::collector::CollectorSettings settings;
    settings.port = 0;
    settings.requestsPerSecond = 0;
    settings.apiRequestsPerSecond = 0;
    settings.userField = "user";  // as the triage bench fills it
    if (database.empty()) {
        settings.directory = dir.string();
    } else {
        settings.database = database;
        settings.archives = dir.string();
        settings.directory = (dir / ".work").string();
    }
    wcrash::collector::Collector collector(settings, [](const std::string&) {});
    std::string error;
    if (!collector.start(error)) fail(error);
    std::thread thread([&collector] { collector.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(collector.port());

    char profile[] = "/tmp/wcrash-page-bench-XXXXXX";
    if (!::mkdtemp(profile)) fail("mkdtemp failed");
    int status = 0;
    {
        wcrash_test::DevToolsBrowser browser(chromium, fs::path(profile) / "chromium", 1280, 800);
        if (!browser.ready()) fail("chromium: " + browser.error() + "\n" + browser.log());
        browser.call("Page.enable", nlohmann::json::object());
        browser.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kMarkReady}});

        // The first load: the page, its script and style, and the list's requests.
        std::vector<double> loads;
        for (int i = 0; i < runs; ++i) {
            if (browser.open(base + "/?run=" + std::to_string(i) + "#/?all") != "ready") fail("the list did not load: " + browser.error());
            const nlohmann::json at = browser.evaluate("window.wcrashReadyAt || 0");
            if (at.is_number()) loads.push_back(at.get<double>());
        }
        // The version that the newest group came in: its new-in view has groups whatever the
        // spread (the newest version itself may have none new).
        const nlohmann::json newestGroup =
            browser.evaluate("fetch('/api/groups?limit=1&sort=first_seen&state=all').then(r => r.json())");
        std::string newest = "1.0";
        if (newestGroup.is_object() && newestGroup.contains("groups") && !newestGroup["groups"].empty()) {
            newest = newestGroup["groups"][0].value("first_version", newest);
        }
        const nlohmann::json newGroups = browser.evaluate("fetch('/api/groups?limit=1&state=all&new_in=" + newest +
                                                          "').then(r => r.json())");
        const long newCount = newGroups.is_object() ? newGroups.value("matching_groups", 0L) : 0L;
        const nlohmann::json top = browser.evaluate("fetch('/api/groups?limit=1').then(r => r.json())");
        const std::string biggest = top.is_object() && !top["groups"].empty() ? std::to_string(top["groups"][0]["id"].get<long>()) : "1";

        struct Page {
            std::string name;
            std::string hash;
            std::vector<double> page, data;
            long requests = 0, rows = 0;
            std::string note = {};
        };
        std::vector<Page> pages = {
            {"list", "#/?all", {}, {}},
            {"new in " + newest, "#/?new_in=" + newest, {}, {}, 0, 0, ", " + std::to_string(newCount) + " groups new in it"},
            {"group " + biggest, "#/groups/" + biggest, {}, {}},
            {"four-term search", "#/?q=attempt+version%3A1.7+type%3ASCRIPT_ERROR+-module4242", {}, {}},
        };
        // The pages take turns, so that a machine that gets busier midway slows them alike.
        for (int i = 0; i < runs; ++i) {
            for (Page& p : pages) {
                const nlohmann::json result = browser.evaluate(std::string(kMeasure) + "(" + nlohmann::json(p.hash).dump() + ")", 120);
                if (!result.is_object()) fail(p.name + ": " + browser.error());
                if (result.contains("error")) fail(result["error"].get<std::string>());
                p.page.push_back(result["page"].get<double>());
                p.data.push_back(result["data"].get<double>());
                p.requests = result["requests"].get<long>();
                p.rows = result["rows"].get<long>();
            }
        }
        std::printf("pages: %s store, %d runs each, headless Chromium 1280x800\n", database.empty() ? "SQLite" : "PostgreSQL", runs);
        std::printf("pages: first load median %.1f ms\n", median(loads));
        for (const Page& p : pages) {
            std::printf("pages: %s median %.1f ms (data alone %.1f ms, %ld requests, %ld rows%s)\n", p.name.c_str(),
                        median(p.page), median(p.data), p.requests, p.rows, p.note.c_str());
        }
    }
    collector.stop();
    thread.join();
    std::error_code ignored;
    fs::remove_all(profile, ignored);
    return status;
}

// A native crash's report archive as the crash guard packs it, with what led to the crash:
// the dump, the .di with the address space, breadcrumbs and one attached log's tail.
#ifndef WCRASH_TESTS_CRASH_CONTEXT_ARCHIVE_H
#define WCRASH_TESTS_CRASH_CONTEXT_ARCHIVE_H

#include "collector_client.h"
#include "minidump_builder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wcrash_test {

// Would leave a mark on the page's body if it ran as markup.
inline const std::string kHostileCrumb =
    "<img src=x onerror=\"document.body.setAttribute('data-pwned','crumb')\">";
inline const std::string kHostileLogLine =
    "<script>document.body.setAttribute('data-pwned','log')</script>\n";

// The breadcrumbs entry: stamp, tab, category, tab, message; oldest first.
inline std::vector<std::string> crashContextCrumbs() {
    return {"1000\tstartup\tloaded world 'Dune'", "1016\tnet\tjoined shard 7",
            "1032\tui\t" + kHostileCrumb, "1048\trender\tframe 4711 begun"};
}

// A log's tail of `bytes` bytes, numbered lines, the hostile line among them.
inline std::string crashContextLog(size_t bytes) {
    std::string log;
    for (int line = 1; log.size() < bytes; ++line) {
        log += "log line " + std::to_string(line) + ": all is well\n";
        if (line == 3) log += kHostileLogLine;
    }
    log.resize(bytes);
    log += kHostileLogLine;
    return log;
}

inline std::string crashContextDump() {
    wcrash::collector::test::MinidumpBuilder b;
    b.architecture = 9;
    b.platformId = 0x8201;
    b.exceptionCode = 11;
    b.exceptionThread = 7;
    b.exceptionAddress = 0x555500001234;
    b.exceptionContext = wcrash::collector::test::amd64Context(0x555500001234, 0x7ffd00000100, 0);
    b.modules = {{"/opt/game/game", 0x555500000000, 0x10000, 0, 0, 0, ""}};
    b.threads = {{7, 0x7ffd00000100, std::string(0x40, '\0'), wcrash::collector::test::amd64Context(0, 0, 0)}};
    return b.build();
}

// `largestFree`: the .di's address_largest_free in bytes.
inline std::string crashContextArchive(const std::filesystem::path& scratch, uint64_t largestFree,
                                       const std::string& log) {
    std::string crumbs;
    for (const std::string& crumb : crashContextCrumbs()) crumbs += crumb + "\n";
    const std::string di = deviceInfo() + "address_committed=1610612736\naddress_reserved=402653184\n"
                           "address_free=134217728\naddress_largest_free=" + std::to_string(largestFree) +
                           "\naddress_free_blocks_1mib=12\n";
    return makeZip(scratch, {{"mymaindump1.dmp", crashContextDump()},
                             {"mymaindump1.di", di},
                             {"mymaindump1.log", "error_type=NATIVE_CRASH\n"},
                             {"mymaindump1.breadcrumbs", crumbs},
                             {"mymaindump1.attach1", log}});
}

}  // namespace wcrash_test

#endif

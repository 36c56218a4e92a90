// Reports for the collector's benches: an archive of a given size, and copies of it that are
// different files of the same report.
#ifndef WCRASH_TESTS_COLLECTOR_BENCH_REPORTS_H
#define WCRASH_TESTS_COLLECTOR_BENCH_REPORTS_H

#include "collector_client.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace wcrash_test {

// A report archive of about `size` bytes: device information and a script text that
// does not compress away, its error line `errorLine` (which makes its group).
inline std::string reportOfSize(const std::filesystem::path& scratch, size_t size,
                                const std::string& errorLine = "ui.lua:12: attempt to index a nil value") {
    std::string script = errorLine + "\n";
    uint32_t state = 12345;
    while (script.size() < size + size / 4) {
        state = state * 1664525u + 1013904223u;
        script += static_cast<char>('!' + (state >> 24) % 90);
        if ((state & 63) == 0) script += '\n';
    }
    std::string zip = scriptReport(scratch, 0, script);
    // Trim the text until the archive is the asked size or just under.
    while (zip.size() > size) {
        script.resize(script.size() - (zip.size() - size));
        zip = scriptReport(scratch, 0, script);
    }
    return zip;
}

// The archive with `comment` as its zip comment: a different file of the same report, so
// that each upload is a new one and not a retry of the last.
inline std::string withComment(std::string archive, const std::string& comment) {
    const size_t length = archive.size() - 2;  // the end record's comment length, last when it has none
    archive[length] = static_cast<char>(comment.size() & 0xff);
    archive[length + 1] = static_cast<char>(comment.size() >> 8);
    return archive + comment;
}

}  // namespace wcrash_test

#endif

// Runs the wcrash tool as a child process, for the tool's tests.
#ifndef WCRASH_TESTS_CLI_WCRASH_RUN_H
#define WCRASH_TESTS_CLI_WCRASH_RUN_H

#include "support/run_program.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
// Before windows.h, so that a test may also use sockets.
#  include <winsock2.h>
#  include <windows.h>
#endif

namespace wcrash_test {
namespace cli {

inline std::string toolPath() {
#if defined(_WIN32)
    // Beside this test program (both are built into the same bin folder).
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    return (std::filesystem::path(self).parent_path() / "wcrash.exe").string();
#else
    return WCRASH_CLI_PATH;
#endif
}

// A Windows program's standard streams are in text mode: every "\n" it prints arrives as "\r\n".
inline std::string fromTextMode(std::string text) {
#if defined(_WIN32)
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1), ++at;
#endif
    return text;
}

inline ProgramRun wcrash(const std::vector<std::string>& arguments, const std::string& stdinPath = std::string()) {
    ProgramRun run = wcrash_test::runProgram(toolPath(), arguments, stdinPath);
    run.out = fromTextMode(run.out);
    run.err = fromTextMode(run.err);
    return run;
}

// Usage errors and failures: one line on standard error, naming the tool.
inline void expectOneErrorLine(const ProgramRun& run, const std::string& fragment) {
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.err.rfind("wcrash", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(fragment), std::string::npos) << run.err;
}

inline std::string lastLine(const std::string& text) {
    if (text.empty()) return text;
    const std::string::size_type start = text.rfind('\n', text.size() - 2);
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace cli
}  // namespace wcrash_test

#endif

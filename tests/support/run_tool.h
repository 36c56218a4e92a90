// Runs an outside reader (python3, unzip, md5sum) and collects what it prints.
#ifndef WCRASH_TESTS_SUPPORT_RUN_TOOL_H
#define WCRASH_TESTS_SUPPORT_RUN_TOOL_H

#include <cstdio>
#include <string>

#if defined(_WIN32)
#  define WCRASH_POPEN _popen
#  define WCRASH_PCLOSE _pclose
#else
#  define WCRASH_POPEN popen
#  define WCRASH_PCLOSE pclose
#endif

namespace wcrash_test {

struct ToolResult {
    int         status = -1;
    std::string output;
};

inline std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

inline ToolResult runTool(const std::string& command) {
    ToolResult result;
    std::FILE* pipe = WCRASH_POPEN((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
    result.status = WCRASH_PCLOSE(pipe);
    return result;
}

}  // namespace wcrash_test

#endif

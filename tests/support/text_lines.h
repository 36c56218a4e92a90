// Reads back the text files the library writes through text-mode streams.
#ifndef WCRASH_TESTS_SUPPORT_TEXT_LINES_H
#define WCRASH_TESTS_SUPPORT_TEXT_LINES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wcrash_test {

// The platform's text line end: Windows' text streams write CR LF.
#if defined(_WIN32)
inline constexpr char kLineEnd[] = "\r\n";
#else
inline constexpr char kLineEnd[] = "\n";
#endif

// The file's lines; every line, the last included, must end in the platform's line end and
// hold no other line feed.
inline std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    const std::string end = kLineEnd;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t found = bytes.find(end, start);
        EXPECT_NE(found, std::string::npos) << "last line has no line end";
        if (found == std::string::npos) break;
        const std::string line = bytes.substr(start, found - start);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        lines.push_back(line);
        start = found + end.size();
    }
    return lines;
}

}  // namespace wcrash_test

#endif

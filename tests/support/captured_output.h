// Standard output and standard error of this process caught in files while an object lives:
// what the library prints with printf and what libcurl's trace writes, at the descriptor level.
#ifndef WCRASH_TESTS_SUPPORT_CAPTURED_OUTPUT_H
#define WCRASH_TESTS_SUPPORT_CAPTURED_OUTPUT_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#  include <io.h>
#  define WCRASH_TEST_DUP _dup
#  define WCRASH_TEST_DUP2 _dup2
#  define WCRASH_TEST_CLOSE _close
#  define WCRASH_TEST_FILENO _fileno
#else
#  include <unistd.h>
#  define WCRASH_TEST_DUP dup
#  define WCRASH_TEST_DUP2 dup2
#  define WCRASH_TEST_CLOSE close
#  define WCRASH_TEST_FILENO fileno
#endif

namespace wcrash_test {

class CapturedOutput {
public:
    // The files go to the current directory (a test's scratch directory).
    CapturedOutput() : out_(redirect(stdout, "captured-stdout.txt")), err_(redirect(stderr, "captured-stderr.txt")) {}
    ~CapturedOutput() { finish(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Puts the streams back; then stdout() and stderr() read what was written.
    void finish() {
        if (finished_) return;
        finished_ = true;
        restore(stdout, out_);
        restore(stderr, err_);
    }
    std::string standardOutput() const { return slurp("captured-stdout.txt"); }
    std::string standardError() const { return slurp("captured-stderr.txt"); }

private:
    static int redirect(std::FILE* stream, const char* path) {
        std::fflush(stream);
        const int saved = WCRASH_TEST_DUP(WCRASH_TEST_FILENO(stream));
        std::FILE* file = std::fopen(path, "wb");
        if (file) {
            WCRASH_TEST_DUP2(WCRASH_TEST_FILENO(file), WCRASH_TEST_FILENO(stream));
            std::fclose(file);
        }
        return saved;
    }
    static void restore(std::FILE* stream, int saved) {
        std::fflush(stream);
        if (saved < 0) return;
        WCRASH_TEST_DUP2(saved, WCRASH_TEST_FILENO(stream));
        WCRASH_TEST_CLOSE(saved);
    }
    static std::string slurp(const char* path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    int  out_;
    int  err_;
    bool finished_ = false;
};

}  // namespace wcrash_test

#endif

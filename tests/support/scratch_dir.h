// A fresh, empty working directory for each test; the library resolves relative paths
// against it. Everything in it is removed afterwards, read-only files included.
#ifndef WCRASH_TESTS_SUPPORT_SCRATCH_DIR_H
#define WCRASH_TESTS_SUPPORT_SCRATCH_DIR_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

namespace wcrash_test {

namespace stdfs = std::filesystem;

inline void writeFile(const stdfs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string readFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every byte value appears, so content is not limited to text.
inline std::string pseudoRandomBytes(size_t count, uint32_t seed = 0x12345678u) {
    std::string bytes(count, '\0');
    uint32_t state = seed;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Every entry below root with the bytes of its regular files; directories as "<dir>".
inline std::map<std::string, std::string> treeSnapshot(const stdfs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().lexically_relative(root).generic_string();
        files[path] = entry.is_regular_file() ? readFile(entry.path()) : std::string("<dir>");
    }
    return files;
}

inline void setReadOnly(const stdfs::path& path, bool readOnly) {
    const stdfs::perms write = stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write;
    stdfs::permissions(path, write, readOnly ? stdfs::perm_options::remove : stdfs::perm_options::add);
}

class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // A folder no other test process has: only the one that makes it takes it (tests run in
        // parallel, each its own process, and may start within the clock's resolution).
        do {
            root_ = stdfs::temp_directory_path() /
                    ("wcrash-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        } while (!stdfs::create_directory(root_));
        previous_ = stdfs::current_path();
        stdfs::current_path(root_);
    }

    void TearDown() override {
        std::error_code ignored;
        stdfs::current_path(previous_, ignored);
        for (auto it = stdfs::recursive_directory_iterator(root_, ignored);
             it != stdfs::recursive_directory_iterator(); it.increment(ignored)) {
            if (!it->is_symlink(ignored)) {
                stdfs::permissions(it->path(), stdfs::perms::owner_write, stdfs::perm_options::add, ignored);
            }
        }
        stdfs::remove_all(root_, ignored);
    }

    const stdfs::path& root() const { return root_; }

private:
    stdfs::path root_;
    stdfs::path previous_;
};

}  // namespace wcrash_test

#endif

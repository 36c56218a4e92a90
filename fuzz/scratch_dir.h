// A fresh temporary working directory for one fuzz run, removed afterwards.
#ifndef WCRASH_FUZZ_SCRATCH_DIR_H
#define WCRASH_FUZZ_SCRATCH_DIR_H

#include "fuzz_input.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

// Moves the process into a new directory for the object's lifetime, so that the relative paths of
// writeBytes and snapshotTree land there. Construct it before calling either. The working
// directory belongs to the whole process, so two threads must not hold such objects at once.
class FuzzScratchDir {
public:
    FuzzScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wcrash-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern then holds
        // the real name.
        FUZZ_CHECK(::mkdtemp(&pattern[0]) != nullptr);
        root_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
    }
    ~FuzzScratchDir() {
        // The error_code overloads report failure without throwing, which would end the program in
        // a destructor.
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    FuzzScratchDir(const FuzzScratchDir&) = delete;
    FuzzScratchDir& operator=(const FuzzScratchDir&) = delete;

private:
    std::filesystem::path root_;
    std::filesystem::path previous_;
};

// Every entry below the working directory, with the bytes of the regular files.
inline std::map<std::string, std::string> snapshotTree() {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
        // Drops the leading "./", giving keys such as "CrashDump/a.di".
        const std::string path = entry.path().lexically_relative(".").generic_string();
        // Directories count as entries too: one folder holding one file gives a map of two.
        std::string bytes = "<dir>";
        if (entry.is_regular_file()) {
            std::FILE* file = std::fopen(entry.path().c_str(), "rb");
            FUZZ_CHECK(file != nullptr);
            bytes.clear();
            char chunk[4096];
            size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
            std::fclose(file);
        }
        tree[path] = bytes;
    }
    return tree;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    // Empty bytes still leave an empty file, since "wb" has created or truncated it.
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    std::fclose(file);
}

#endif

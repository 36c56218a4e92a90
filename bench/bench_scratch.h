// A fresh folder for a bench program's files, made current while it lives and removed after:
// under $WCRASH_BENCH_TMP when set (bench/run.sh points it at its tmpfs, which a Windows
// program under Wine reaches too), else under the system's temporary directory.
#ifndef WCRASH_BENCH_SCRATCH_H
#define WCRASH_BENCH_SCRATCH_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace wcrash_bench {

class ScratchFolder {
public:
    explicit ScratchFolder(const char* prefix) {
        std::error_code error;
        const char* parent = std::getenv("WCRASH_BENCH_TMP");
        previous_ = std::filesystem::current_path(error);
        path_ = (parent && *parent ? std::filesystem::path(parent) : std::filesystem::temp_directory_path(error)) /
                (prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        made_ = std::filesystem::create_directories(path_, error);
        if (made_) std::filesystem::current_path(path_, error);
        made_ = made_ && !error;
    }
    ~ScratchFolder() {
        std::error_code error;
        std::filesystem::current_path(previous_, error);
        std::filesystem::remove_all(path_, error);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool made() const { return made_; }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
    bool                  made_ = false;
};

}  // namespace wcrash_bench

#endif

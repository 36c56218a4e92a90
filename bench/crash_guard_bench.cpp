// The crash guard's cost: the time from a fault to the end of the process for a small host
// with the guard installed (the report written and the signal's default action run), against
// the same host crashing without it; and the time install takes. Each crash is a forked
// child in a fresh folder; core dumps are off for both.
//
//   wcrash_crash_guard_bench [RUNS] [WORK_DIR]
#include "bench_timing.h"

#include <WCrashHandler/MyCrashGuard.h>
#include <WCrashHandler/MyCrashHandler.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Shared {
    std::chrono::steady_clock::time_point beforeFault;
    double installMilliseconds;
};

int* volatile g_null = nullptr;

// Milliseconds from the child's last moment before the fault to the parent seeing it end;
// negative when the child did not end by SIGSEGV.
double crashOnce(bool guarded, const std::string& folder, Shared* shared, uint64_t& reportBytes) {
    std::filesystem::create_directories(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        const struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (::chdir(folder.c_str()) != 0) ::_exit(2);
        MyCrashHandler::getInstance()->setParam("app", "bench");
        if (guarded) {
            const auto start = std::chrono::steady_clock::now();
            if (!MyCrashGuard::install()) ::_exit(3);
            shared->installMilliseconds =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        shared->beforeFault = std::chrono::steady_clock::now();
        *g_null = 1;
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto ended = std::chrono::steady_clock::now();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) return -1;
    reportBytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/CrashDump", error)) {
        if (entry.is_regular_file()) reportBytes += entry.file_size();
    }
    return std::chrono::duration<double, std::milli>(ended - shared->beforeFault).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string work = argc > 2 ? argv[2] : "crash-guard-bench";
    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return 1;

    std::vector<double> guarded, unguarded, install;
    uint64_t reportBytes = 0, bareBytes = 0;
    for (int round = 0; round < runs; ++round) {
        const std::string folder = work + "/run" + std::to_string(round);
        const double withGuard = crashOnce(true, folder + "g", shared, reportBytes);
        const double without = crashOnce(false, folder + "u", shared, bareBytes);
        if (withGuard < 0 || without < 0 || reportBytes == 0) {
            std::fprintf(stderr, "A CRASH DID NOT GO AS EXPECTED (round %d)\n", round);
            return 1;
        }
        guarded.push_back(withGuard);
        unguarded.push_back(without);
        install.push_back(shared->installMilliseconds);
    }
    std::printf("crash path: guarded median %.2f ms, unguarded %.2f ms (%d runs; report %llu KiB)\n",
                median(guarded), median(unguarded), runs, static_cast<unsigned long long>(reportBytes >> 10));
    std::printf("install: median %.2f ms\n", median(install));
    return 0;
}

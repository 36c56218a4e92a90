// Latency of one dumpScriptError for a 1 KiB and a 1 MiB script-error text: the median over
// many calls, and the same for each step on its own (device file, raw file, parameter file,
// packing with read-back), so that the figures show where the time goes. Runs in a fresh
// folder under the system's temporary directory, which it removes at the end. zipTo's
// progress lines go to the null device; the figures go to standard error.
//
//   wcrash_script_error_bench [RUNS_1KIB [RUNS_1MIB]]     default 400 and 40
#include "bench_timing.h"
#include "bench_texts.h"

#include <WCrashHandler/MyCrashHandler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace {

#if defined(_WIN32)
const char kNullDevice[] = "NUL";
#else
const char kNullDevice[] = "/dev/null";
#endif

void measure(MyCrashHandler* handler, const char* label, size_t size, int runs) {
    const std::string text = wcrash_bench::scriptText(size);
    const int length = static_cast<int>(text.size());
    bool ok = true;
    const double capture = wcrash_bench::medianMilliseconds(runs, [&] { ok = handler->dumpScriptError(text.data(), length) && ok; });
    const double device = wcrash_bench::medianMilliseconds(runs, [&] { handler->dumpDeviceInfo("CrashDump/bench.di"); });
    const double raw = wcrash_bench::medianMilliseconds(runs, [&] { handler->setStackFileData(text.data(), length); });
    const double params = wcrash_bench::medianMilliseconds(runs, [&] { handler->dumpUploadInfo("CrashDump/bench.log"); });
    const StringList files = {"CrashDump/bench.di", "CrashDump/mymaindump0.other"};
    const double pack = wcrash_bench::medianMilliseconds(runs, [&] { handler->uploadDumpInfo("CrashDump/bench.zip", {}, files); });
    std::fprintf(stderr,
                 "dumpScriptError %s: median %.3f ms over %d calls%s\n"
                 "  device file %.3f ms, raw file %.3f ms, parameter file %.3f ms, pack + read back %.3f ms,"
                 " rest (index, directory, names) %.3f ms\n",
                 label, capture, runs, ok ? "" : " (A CAPTURE FAILED)", device, raw, params, pack,
                 capture - device - raw - params - pack);
}

}  // namespace

int main(int argc, char** argv) {
    const int smallRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const int largeRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    std::error_code error;
    const std::filesystem::path previous = std::filesystem::current_path();
    const std::filesystem::path work = std::filesystem::temp_directory_path() /
        ("wcrash-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (!std::filesystem::create_directory(work, error)) {
        std::fprintf(stderr, "cannot create %s\n", work.string().c_str());
        return 1;
    }
    std::filesystem::current_path(work);
    if (!std::freopen(kNullDevice, "w", stdout)) return 1;

    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->setParam("app", "bench");
    handler->setParam("version", "1.0.0");
    handler->dumpScriptError("warm-up", 7);  // creates CrashDump and the index
    measure(handler, "1 KiB", 1024, smallRuns);
    measure(handler, "1 MiB", 1024 * 1024, largeRuns);

    std::filesystem::current_path(previous);
    std::filesystem::remove_all(work, error);
    return 0;
}

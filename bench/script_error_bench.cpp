// Latency of one dumpScriptError for a 1 KiB and a 1 MiB script-error text: the median over
// many calls in a row (as capture_floor makes its captures), then the same for each of its
// steps on its own, the steps taking turns, made as the capture makes them (device file, raw
// file, parameter file, packing from the held bytes with read-back), so that the figures show
// where the time goes. With "calls", the median of each kind of file and
// system call a capture makes instead, one by one. Runs in a fresh folder under the system's
// temporary directory (or $WCRASH_BENCH_TMP), which it removes at the end. zipTo's progress lines go to the null
// device; the figures go to standard error.
//
//   wcrash_script_error_bench [RUNS_1KIB [RUNS_1MIB]]     default 301 and 41
//   wcrash_script_error_bench calls [RUNS]                 default 301
#include "bench_timing.h"
#include "bench_scratch.h"
#include "bench_texts.h"

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>

#include "handler/archive_packing.h"
#include "platform/file_system.h"
#include "platform/process_memory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace handler = wcrash::handler;
namespace platform = wcrash::platform;

#if defined(_WIN32)
const char kNullDevice[] = "NUL";
#else
const char kNullDevice[] = "/dev/null";
#endif

void measure(MyCrashHandler* crashHandler, const char* label, size_t size, int runs) {
    const std::string text = wcrash_bench::scriptText(size);
    const int length = static_cast<int>(text.size());
    bool ok = true;
    const auto capture = [&] { ok = crashHandler->dumpScriptError(text.data(), length) && ok; };
    const auto device = [&] { crashHandler->dumpDeviceInfo("CrashDump/bench.di"); };
    const auto raw = [&] { crashHandler->setStackFileData(text.data(), length); };
    const auto params = [&] { crashHandler->dumpUploadInfo("CrashDump/bench.log"); };
    device();
    raw();
    // The device file's bytes as the capture holds them, packed with the text from memory.
    const std::string deviceBytes = [] {
        std::FILE* file = std::fopen("CrashDump/bench.di", "rb");
        std::string bytes;
        if (!file) return bytes;
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
        std::fclose(file);
        return bytes;
    }();
    std::vector<wcrash::utils::ArchiveSource> sources(2);
    sources[0].path = "CrashDump/bench.di";
    sources[0].bytes = deviceBytes.data();
    sources[0].size = deviceBytes.size();
    sources[1].path = "CrashDump/mymaindump0.other";
    sources[1].bytes = text.data();
    sources[1].size = text.size();
    // The capture takes each file's time from the open file; here it is looked up once.
    for (wcrash::utils::ArchiveSource& source : sources) {
        source.timeKnown = platform::lastWriteDosTime(source.path, source.dosDate);
    }
    const auto pack = [&] { ok = handler::packAndReadBack("CrashDump/bench.zip", sources) && ok; };
    // The captures on their own, as the floor program makes its captures: taking turns with the
    // steps, each capture would find the caches holding the steps' files instead of its own.
    std::vector<double> medians = {wcrash_bench::medianMilliseconds(runs, capture)};
    const std::vector<double> steps = wcrash_bench::medianMillisecondsEach(runs, {device, raw, params, pack});
    medians.insert(medians.end(), steps.begin(), steps.end());
    std::fprintf(stderr,
                 "dumpScriptError %s: median %.3f ms over %d calls%s\n"
                 "  device file %.3f ms, raw file %.3f ms, parameter file %.3f ms, pack + read back %.3f ms,"
                 " rest (index, directory, names) %.3f ms\n",
                 label, medians[0], runs, ok ? "" : " (A CAPTURE FAILED)", medians[1], medians[2], medians[3], medians[4],
                 medians[0] - medians[1] - medians[2] - medians[3] - medians[4]);
}

// Each kind of call a 1 KiB capture makes, on its own: where the time of the file work goes.
void measureCalls(int runs) {
    const std::string text = wcrash_bench::scriptText(1024);
    platform::ProcessMemory& memory = platform::systemProcessMemory();
    const auto median = [runs](const std::function<void()>& step) { return wcrash_bench::medianMilliseconds(runs, step); };
    const auto report = [](const char* name, double milliseconds) {
        std::fprintf(stderr, "  %-40s %.4f ms\n", name, milliseconds);
    };
    { platform::StdioFile seed = platform::openStdioFile("CrashDump/calls.bin", "wb"); }
    std::fprintf(stderr, "calls of a 1 KiB capture, median of %d each:\n", runs);
    report("create the directory (exists)", median([] { platform::createDirectory("CrashDump"); }));
    report("fopen + fclose, \"r+\" (index)", median([] { platform::StdioFile f = platform::openStdioFile("CrashDump/calls.bin", "r+"); }));
    report("fopen + fclose, \"w\" (truncate)", median([] { platform::StdioFile f = platform::openStdioFile("CrashDump/calls.bin", "w"); }));
    report("fopen + fwrite 1 KiB + fclose, \"wb\"", median([&] {
               platform::StdioFile f = platform::openStdioFile("CrashDump/calls.bin", "wb");
               std::fwrite(text.data(), 1, text.size(), f.get());
           }));
    report("  ... and the time of the open file", median([&] {
               platform::StdioFile f = platform::openStdioFile("CrashDump/calls.bin", "wb");
               std::fwrite(text.data(), 1, text.size(), f.get());
               uint32_t time = 0;
               platform::lastWriteDosTime(f.get(), time);
           }));
    report("truncate an open file", median([] {
               platform::StdioFile f = platform::openStdioFile("CrashDump/calls.bin", "r+");
               platform::truncateStdioFile(f.get(), 0);
           }) - median([] { platform::StdioFile f = platform::openStdioFile("CrashDump/calls.bin", "r+"); }));
    report("last-write time by path", median([] {
               uint32_t time = 0;
               platform::lastWriteDosTime(std::string("CrashDump/calls.bin"), time);
           }));
    report("read a file whole (getDataFromFile)", median([] {
               unsigned char* data = nullptr;
               int size = 0;
               MyExceptUtils::getDataFromFile("CrashDump/calls.bin", data, size, false);
               std::free(data);
           }));
    report("printf of a trace line", median([] { std::printf("zipFilePath = %s\n", "CrashDump/myscript3.zip"); }));
    {
        std::vector<wcrash::utils::ArchiveSource> sources(1);
        sources[0].path = "CrashDump/calls.bin";
        sources[0].bytes = text.data();
        sources[0].size = text.size();
        report("pack 1 KiB from memory, in memory", median([&] {
                   wcrash::utils::packArchive("CrashDump/calls.zip", sources, "CrashDump", wcrash::utils::ArchiveWrite::InMemory);
               }));
        sources[0].bytes = nullptr;
        report("pack 1 KiB from its file, streamed", median([&] {
                   wcrash::utils::packArchive("CrashDump/calls.zip", sources, "CrashDump", wcrash::utils::ArchiveWrite::Streamed);
               }));
    }
    report("memory status (one refresh)", median([&] {
               uint64_t total = 0, available = 0;
               memory.physicalMemory(total, available);
           }));
    report("working set", median([&] {
               uint64_t bytes = 0;
               memory.workingSetBytes(bytes);
           }));
}

}  // namespace

int main(int argc, char** argv) {
    const bool calls = argc > 1 && std::strcmp(argv[1], "calls") == 0;
    const int smallRuns = argc > 1 + calls ? std::max(1, std::atoi(argv[1 + calls])) : 301;
    const int largeRuns = argc > 2 && !calls ? std::max(1, std::atoi(argv[2])) : 41;
    const wcrash_bench::ScratchFolder folder("wcrash-bench-");
    if (!folder.made()) {
        std::fprintf(stderr, "cannot create %s\n", folder.path().c_str());
        return 1;
    }
    const char* sink = std::getenv("WCRASH_BENCH_STDOUT");
    if (!std::freopen(sink && *sink ? sink : kNullDevice, "w", stdout)) return 1;

    MyCrashHandler* crashHandler = MyCrashHandler::getInstance();
    crashHandler->setParam("app", "bench");
    crashHandler->setParam("version", "1.0.0");
    crashHandler->dumpScriptError("warm-up", 7);  // creates CrashDump and the index
    if (calls) {
        measureCalls(smallRuns);
    } else {
        measure(crashHandler, "1 KiB", 1024, smallRuns);
        measure(crashHandler, "1 MiB", 1024 * 1024, largeRuns);
    }
    return 0;
}

// The least a script-error capture must do, with nothing but stdio and zlib, as the peer that
// bench/run.sh measures dumpScriptError against: read and rewrite the slot index, write the
// device, raw-text and parameter files, deflate the text into a fifth file and read that back.
// It takes no memory figures and writes no zip headers. The texts are those of
// wcrash_script_error_bench, so both write the same amount.
//
//   capture_floor [RUNS_1KIB [RUNS_1MIB]]     default 301 and 41
//
// Prints "floor 1 KiB: median X ms over N calls" (and 1 MiB) to standard error.
#include "bench_timing.h"
#include "bench_scratch.h"
#include "bench_texts.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Device entries as a real capture writes them (ten probe lines, then the four measured ones).
const char* const kDeviceLines[][2] = {
    {"cpu_freq", "2596MHz"},       {"cpu_model", "AMD EPYC Processor"}, {"cpu_vendor", "AuthenticAMD"},
    {"gpu_model", "Virtio 1.0 GPU"}, {"gpu_vendor", "Red Hat, Inc."},   {"hd_serail", "QM00001"},
    {"mac_address", "52:54:00:12:34:56"}, {"os_version", "WV_WIN10"},    {"process_number", "15"},
    {"total_mem", "24100MB"}};

bool writeText(const char* path, const std::vector<std::pair<std::string, std::string>>& lines) {
    std::FILE* file = std::fopen(path, "w");
    if (!file) return false;
    for (const auto& line : lines) std::fprintf(file, "%s=%s\n", line.first.c_str(), line.second.c_str());
    return std::fclose(file) == 0;
}

bool floorCapture(const std::string& text, std::vector<unsigned char>& deflated, std::vector<unsigned char>& back) {
    int slot = 0;
    if (std::FILE* index = std::fopen("CrashDump/floor.idx", "r+")) {
        if (std::fscanf(index, "%d", &slot) != 1) slot = 0;
        slot = (slot + 1) % 16;
        std::rewind(index);
        std::fprintf(index, "%d", slot);
        std::fclose(index);
    } else if (std::FILE* created = std::fopen("CrashDump/floor.idx", "w")) {
        std::fputs("0", created);
        std::fclose(created);
    }

    std::vector<std::pair<std::string, std::string>> device;
    for (const auto& line : kDeviceLines) device.emplace_back(line[0], line[1]);
    device.emplace_back("timestamp", std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000));
    device.emplace_back("used_mem", "9MB");
    device.emplace_back("avl_mem", "24091MB");
    device.emplace_back("app_mem", "4MB");
    if (!writeText("CrashDump/floor.di", device)) return false;

    std::FILE* raw = std::fopen("CrashDump/floor.script", "wb");
    if (!raw) return false;
    std::fwrite(text.data(), 1, text.size(), raw);
    std::fclose(raw);

    if (!writeText("CrashDump/floor.log", {{"app", "bench"}, {"error_type", "SCRIPT_ERROR"}, {"version", "1.0.0"}})) {
        return false;
    }

    z_stream stream = {};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    deflated.resize(deflateBound(&stream, static_cast<uLong>(text.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = deflated.data();
    stream.avail_out = static_cast<uInt>(deflated.size());
    const bool finished = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    const size_t deflatedSize = stream.total_out;
    deflateEnd(&stream);
    if (!finished) return false;

    std::FILE* packed = std::fopen("CrashDump/floor.deflate", "wb");
    if (!packed) return false;
    std::fwrite(deflated.data(), 1, deflatedSize, packed);
    if (std::fclose(packed) != 0) return false;

    std::FILE* in = std::fopen("CrashDump/floor.deflate", "rb");
    if (!in) return false;
    back.resize(deflatedSize + 1);
    const size_t got = std::fread(back.data(), 1, back.size(), in);
    std::fclose(in);
    return got == deflatedSize;
}

void measure(const char* label, size_t size, int runs) {
    const std::string text = wcrash_bench::scriptText(size);
    std::vector<unsigned char> deflated, back;
    bool ok = true;
    const double median = wcrash_bench::medianMilliseconds(runs, [&] { ok = floorCapture(text, deflated, back) && ok; });
    std::fprintf(stderr, "floor %s: median %.3f ms over %d calls%s\n", label, median, runs, ok ? "" : " (A STEP FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    const int smallRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 301;
    const int largeRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 41;
    const wcrash_bench::ScratchFolder folder("wcrash-floor-");
    std::error_code error;
    if (!folder.made() || !std::filesystem::create_directory("CrashDump", error)) {
        std::fprintf(stderr, "cannot create %s\n", folder.path().c_str());
        return 1;
    }
    measure("1 KiB", 1024, smallRuns);
    measure("1 MiB", 1024 * 1024, largeRuns);
    return 0;
}

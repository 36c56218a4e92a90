// Cost of the device probe: the record is constructed several times against the real system
// and the median, fastest and slowest construction are printed, with the 10 ms clock window
// that every construction contains.
//
//   wcrash_probe_bench [RUNS]        default 15
#include "bench_timing.h"
#include "device/device_info.h"
#include "device/disk_serial.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::vector<double> milliseconds;
    const wcrash::device::DevicePlatform platform = wcrash::device::systemDevicePlatform();
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const MyDeviceInfo record(platform);
        const auto end = std::chrono::steady_clock::now();
        milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        if (i == 0) std::printf("first construction: %.2f ms (cpu %d MHz)\n", milliseconds[0], record.cpuFrequencyMHz);
    }
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("probe: %d constructions, median %.2f ms (10 ms clock window + %.2f ms), min %.2f ms, max %.2f ms\n",
                runs, median, median - 10.0, sorted.front(), sorted.back());

    // Where the time goes: each platform query on its own, median of the same number of runs.
    const auto medianOf = [runs](const std::function<void()>& step) {
        return wcrash_bench::medianMilliseconds(runs, step);
    };
    std::string text;
    uint64_t total = 0, available = 0;
    std::vector<wcrash::platform::AdapterAddress> adapters;
    std::printf("  sleep(10)        %.3f ms\n", medianOf([&] { platform.cpu->sleepMilliseconds(10); }));
    std::printf("  processor name   %.3f ms\n", medianOf([&] { platform.cpu->processorName(text); }));
    std::printf("  priority         %.3f ms\n",
                medianOf([&] { platform.process->restorePriority(platform.process->raisePriority()); }));
    std::printf("  memory status    %.3f ms\n", medianOf([&] { platform.process->physicalMemory(total, available); }));
    std::printf("  display adapter  %.3f ms\n", medianOf([&] { text = platform.displayNetwork->displayAdapter().name; }));
    wcrash::platform::OsVersion version;
    std::printf("  os version       %.3f ms\n", medianOf([&] { platform.osVersion->windowsVersion(version); }));
    std::printf("  processor count  %.3f ms\n", medianOf([&] { platform.processors->logicalProcessors(); }));
    std::printf("  adapter list     %.3f ms\n", medianOf([&] { platform.displayNetwork->adapterAddresses(adapters); }));
    std::printf("  disk serials     %.3f ms\n", medianOf([&] { text = wcrash::device::readDiskSerial(*platform.disks); }));
    return 0;
}

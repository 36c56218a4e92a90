// What a game's start pays for the crash guard when an earlier crash left its report unsent:
// wcrash_guard_install with a crash report pending (a 1 MiB dump and its companion files, as a
// stack overflow leaves them), against install in an empty folder, taking turns. Each round
// works in a fresh folder, made current, and uninstalls again; the process never crashes.
//
//   wcrash_pending_install_bench [RUNS] [DUMP_KIB]
#include "bench_scratch.h"

#include <WCrashHandler/wcrash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// mymaindump1.* and the index that names them, as the guard writes them after a crash.
void leavePendingReport(const std::filesystem::path& folder, size_t dumpBytes) {
    std::filesystem::create_directories(folder);
    std::string dump(dumpBytes, '\0');
    uint32_t seed = 12345;
    for (char& byte : dump) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 24);  // incompressible, like a dump's stack bytes
    }
    writeFile(folder / "mymaindump1.dmp", dump);
    writeFile(folder / "mymaindump1.di", "cpu_name=bench\nerror_type=NATIVE_CRASH\n");
    writeFile(folder / "mymaindump1.log", "app=bench\nerror_type=NATIVE_CRASH\n");
    writeFile(folder / "mymaindump0.other", std::string(64 * 1024, 's'));
    writeFile(folder / "mymainupload.idx",
              "di=CrashDump/mymaindump1.di\ndmp=CrashDump/mymaindump1.dmp\nfileidx=1\n"
              "log=CrashDump/mymaindump1.log\nother=CrashDump/mymaindump0.other\n");
}

// Milliseconds one install takes in a fresh current folder; negative when it failed.
double timeInstall(bool pending, size_t dumpBytes) {
    const wcrash_bench::ScratchFolder scratch("pending-install-");
    if (!scratch.made()) return -1;
    if (pending) leavePendingReport("CrashDump", dumpBytes);
    const auto start = std::chrono::steady_clock::now();
    const int installed = wcrash_guard_install();
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    wcrash_guard_uninstall();
    return installed >= 0 ? elapsed : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const size_t dumpBytes = static_cast<size_t>(argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024) * 1024;
    std::vector<double> withPending, empty;
    for (int round = 0; round < runs; ++round) {
        const double a = timeInstall(true, dumpBytes);
        const double b = timeInstall(false, dumpBytes);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "INSTALL FAILED (round %d)\n", round);
            return 1;
        }
        withPending.push_back(a);
        empty.push_back(b);
    }
    const double pendingMs = median(withPending), emptyMs = median(empty);
    std::printf("install with a %zu KiB dump pending: median %.2f ms; nothing pending %.2f ms; ratio %.2f (%d runs)\n",
                dumpBytes >> 10, pendingMs, emptyMs, emptyMs > 0 ? pendingMs / emptyMs : 0.0, runs);
    return 0;
}

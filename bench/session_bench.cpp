// The cost of a session's start and end (wcrash_session_start, then wcrash_session_end: a small
// record written at each) against the floor of the same by hand, two small files written whole
// (a temporary name, then a rename) of the record's size. Two cases: a later session of the
// process, and the process's first start (with the library's one-time costs: the random source,
// the host's record) in a folder where WAITING finished records wait to be sent and one run was
// killed, which that start finishes.
//
//   wcrash_session_bench later ROUNDS DIR   the median of ROUNDS
//   wcrash_session_bench first DIR WAITING  one sample: the folder is fixed for the process
//
// Prints "session later: ours X us, two writes Y us" or "session first WAITING: ...", per start
// and end.
#include <WCrashHandler/wcrash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr int kPairsPerRound = 50;

using Clock = std::chrono::steady_clock;

double microseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void writeWhole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) std::exit(3);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) std::exit(3);
}

std::string recordText(const char* id, const char* outcome) {
    return std::string("id=") + id + "\nstarted=1767225600000\nduration_ms=12345\noutcome=" + outcome +
           "\nfield.guid=player\nfield.version=9.0\n";
}

// Finished records, as a long time without a collector leaves them, and a killed run's.
void fillFolder(const std::string& folder, int waiting) {
    stdfs::create_directories(folder + "/sessions/live");
    char id[40];
    for (int i = 0; i < waiting; ++i) {
        std::snprintf(id, sizeof id, "%032x", i + 1);
        writeWhole(folder + "/sessions/" + id + ".session", recordText(id, "clean"));
    }
    std::snprintf(id, sizeof id, "%032x", 5000);
    writeWhole(folder + "/sessions/live/" + id + ".live", recordText(id, "unknown"));
}

void startAndEnd() {
    if (wcrash_session_start() != WCRASH_OK || wcrash_session_end() != WCRASH_OK) std::exit(5);
}

// The peer: two small files written whole.
double twoWrites(const std::string& folder, const std::string& record) {
    const auto start = Clock::now();
    writeWhole(folder + "/sessions/peer.live", record);
    writeWhole(folder + "/sessions/peer.session", record);
    const double spent = microseconds(start);
    stdfs::remove(folder + "/sessions/peer.live");
    stdfs::remove(folder + "/sessions/peer.session");
    return spent;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "later" && mode != "first") || argc < 4) return 2;
    wcrash_set_trace(0);
    wcrash_set_param("version", "9.0");
    wcrash_set_param("guid", "player");
    const std::string record = recordText("00000000000000000000000000000001", "clean");

    if (mode == "first") {
        const std::string folder = argv[2];
        const int waiting = std::atoi(argv[3]);
        fillFolder(folder, waiting);
        if (wcrash_set_report_dir(folder.c_str()) != WCRASH_OK) return 3;
        const auto start = Clock::now();
        startAndEnd();
        const double ours = microseconds(start);
        const double peer = twoWrites(folder, record);
        stdfs::remove_all(folder);
        std::printf("session first %d: ours %.1f us, two writes %.1f us\n", waiting, ours, peer);
        return 0;
    }

    // Later sessions: the folder's finished records are taken away between rounds, so that
    // they do not pile up.
    const int rounds = std::atoi(argv[2]);
    if (rounds < 1) return 2;
    const std::string folder = argv[3];
    if (wcrash_set_report_dir(folder.c_str()) != WCRASH_OK) return 3;
    startAndEnd();
    std::vector<double> ours, peer;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kPairsPerRound; ++i) startAndEnd();
        ours.push_back(microseconds(start) / kPairsPerRound);
        double peerTotal = 0;
        for (int i = 0; i < kPairsPerRound; ++i) peerTotal += twoWrites(folder, record);
        peer.push_back(peerTotal / kPairsPerRound);
        stdfs::remove_all(folder + "/sessions");
        stdfs::create_directories(folder + "/sessions");
    }
    std::printf("session later: ours %.1f us, two writes %.1f us\n", median(ours), median(peer));
    return 0;
}

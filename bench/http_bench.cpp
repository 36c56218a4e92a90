// Figures of the upload road for bench/run.sh, each the median over RUNS runs in which the
// contenders take turns:
//
//   wcrash_http_bench encode SIZE_MIB RUNS   encodeMultipartFormData next to new[] + memcpy
//                                            into fresh pages, and into memory already touched
//   wcrash_http_bench upload SIZE_MIB RUNS   postFileData over loopback next to the curl program
//                                            posting the same body (--data-binary @body) and the
//                                            same file and fields (-F file=@) to the same server,
//                                            and wcrash_send streaming the same file; then the
//                                            peak memory of one upload on each road, measured in
//                                            a child process of its own
//
// postFileData prints its trace to standard output and libcurl's to standard error; the
// figures are the lines "bench: NAME SECONDS", and "bench: whole yes|NO" says whether the
// server's multipart parser accepted every request of the upload figures. "bench: peak-NAME
// KIB" is how far one upload raised the child's peak resident set (VmHWM, reset before it):
// for postFileData that includes reading the archive into memory, as a host does.
#include "bench_scratch.h"
#include "bench_timing.h"

#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>
#include <WCrashHandler/wcrash.h>

#include "support/loopback_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kBoundary[] = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";

std::string benchData(size_t bytes) {
    // Half pseudo-random, half text, as a packed report with a log beside it might be.
    std::string data(bytes, '\0');
    uint32_t state = 0x2545F491u;
    for (size_t i = 0; i < bytes / 2; ++i) {
        state = state * 1664525u + 1013904223u;
        data[i] = static_cast<char>(state >> 24);
    }
    const std::string line = "script error at line 42: attempt to index a nil value\r\n";
    for (size_t i = bytes / 2; i < bytes; ++i) data[i] = line[i % line.size()];
    return data;
}

// A file under the system's temporary directory holding bytes, removed with its owner.
class TempFile {
public:
    TempFile(const char* data, size_t size) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/wcrash-http-bench-XXXXXX";
        const int fd = mkstemp(&path_[0]);
        if (fd < 0) {
            path_.clear();
            return;
        }
        close(fd);
        std::ofstream out(path_, std::ios::binary);
        out.write(data, static_cast<std::streamsize>(size));
        if (!out.flush()) path_.clear();
    }
    ~TempFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void printFigure(const char* name, double milliseconds) { std::printf("bench: %s %.6f\n", name, milliseconds / 1e3); }

// count requests, each accepted whole by the parser, carrying the file part and the three fields.
bool receivedWhole(wcrash_test::LoopbackServer& server, const char* fileName, size_t count = 1) {
    const std::vector<wcrash_test::ReceivedRequest> requests = server.takeRequests();
    if (requests.size() != count) return false;
    for (const wcrash_test::ReceivedRequest& request : requests) {
        if (!request.parsed || request.parts.size() != 4) return false;
        // curl -F puts the file part first, the library last.
        bool named = false;
        for (const wcrash_test::ReceivedPart& part : request.parts) {
            if (part.name == "file") named = part.filename == fileName;
        }
        if (!named) return false;
    }
    return true;
}

// Sends through the C interface, which streams the archive from its file and removes it after
// a 2xx; the archive is a fresh hard link to the source, so each run has one to remove.
bool sendLinked(const std::string& url, const std::string& source, const char* archive, const StringMap& fields) {
    std::vector<wcrash_field> given;
    for (const auto& field : fields) given.push_back({field.first.c_str(), field.second.c_str()});
    if (link(source.c_str(), archive) != 0) return false;
    int status = 0;
    return wcrash_send(url.c_str(), archive, given.data(), given.size(), &status) == WCRASH_OK && status == 200;
}

// The field of /proc/self/status in KiB, -1 when missing.
long statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

// In a child process of its own: one warm-up upload of a small file (libcurl's and the
// library's first-use allocations), the peak reset to what is resident now, then one upload of
// the source, and the rise of the peak. Prints "bench: peak-ROAD KIB".
int peakChild(const std::string& road, const std::string& url, const std::string& source, const StringMap& fields) {
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    const std::string small(4096, 'x');
    std::ofstream("small.bin", std::ios::binary) << small;
    bool ok = road == "memory" ? manager->postFileData(url, {}, small.data(), 4096, "bench.zip", fields, nullptr) == 0
                               : sendLinked(url, "small.bin", "bench.zip", fields);
    std::fflush(stdout);
    // "5" resets VmHWM to the resident set of this moment.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKib("VmHWM");
    if (road == "memory") {
        unsigned char* data = nullptr;
        int size = 0;
        ok = MyExceptUtils::getDataFromFile(source, data, size, false) && ok;
        ok = manager->postFileData(url, {}, data, static_cast<unsigned int>(size), "bench.zip", fields, nullptr) == 0 &&
             ok;
        std::free(data);
    } else {
        ok = sendLinked(url, source, "bench.zip", fields) && ok;
    }
    const long after = statusKib("VmHWM");
    std::fflush(stdout);
    std::printf("bench: peak-%s %ld\n", road.c_str(), after - before);
    return ok && before > 0 && after > 0 ? 0 : 1;
}

bool runPeakChild(const char* road, const std::string& url, const std::string& source) {
    const std::string self = "/proc/self/exe";
    std::vector<std::string> arguments = {"wcrash_http_bench", "peak", road, url, source};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int encode(const std::string& data, const StringMap& fields, int runs) {
    // The encoder builds its body in fresh memory, so the plain copy gets a fresh buffer too; the
    // copy into memory already touched shows the floor without page faults.
    const size_t bytes = data.size();
    std::unique_ptr<char[]> warm(new char[bytes]);
    std::memset(warm.get(), 1, bytes);
    bool encoded = true;
    const auto encodeOnce = [&] {
        char* out = nullptr;
        unsigned int outSize = 0;
        encoded = MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(bytes), "bench.zip",
                                                            fields, out, outSize) && outSize > bytes && encoded;
        delete[] out;
    };
    const auto copyFresh = [&] {
        std::unique_ptr<char[]> fresh(new char[bytes]);
        std::memcpy(fresh.get(), data.data(), bytes);
        // Keeps the copy from being optimised away.
        if (fresh[bytes / 3] != data[bytes / 3]) encoded = false;
    };
    const auto copyWarm = [&] { std::memcpy(warm.get(), data.data(), bytes); };
    const std::vector<double> medians = wcrash_bench::medianMillisecondsEach(runs, {encodeOnce, copyFresh, copyWarm});
    printFigure("encode", medians[0]);
    printFigure("memcpy-fresh", medians[1]);
    printFigure("memcpy-warm", medians[2]);
    std::printf("bench: whole %s\n", encoded ? "yes" : "NO");
    return encoded ? 0 : 1;
}

int upload(const std::string& data, const StringMap& fields, int runs) {
    char* rawBody = nullptr;
    unsigned int bodySize = 0;
    MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()), "bench.zip",
                                              fields, rawBody, bodySize);
    const std::unique_ptr<char[]> body(rawBody);
    const TempFile bodyFile(body.get(), bodySize);
    const TempFile dataFile(data.data(), data.size());
    if (!body || !bodyFile.ok() || !dataFile.ok()) return 1;

    wcrash_test::LoopbackServer server(false);
    const std::string url = server.url("/upload");
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    const std::string dataBinary = "curl -s -o /dev/null --data-binary @" + bodyFile.path() +
                                   " -H 'Content-Type: multipart/form-data; boundary=" + kBoundary +
                                   "' -H 'User-Agent: mymain' '" + url + "'";
    // curl picks its own boundary and part headers; the file part carries the same name.
    std::string form = "curl -s -o /dev/null -H 'User-Agent: mymain' -F 'file=@" + dataFile.path() +
                       ";filename=bench.zip;type=application/octet-stream'";
    for (const auto& field : fields) form += " -F '" + field.first + "=" + field.second + "'";
    form += " '" + url + "'";

    const wcrash_bench::ScratchFolder scratch("wcrash-http-bench-");
    if (!scratch.made()) return 1;

    bool whole = true;
    const auto library = [&] {
        const int result = manager->postFileData(url, {}, data.data(), static_cast<unsigned int>(data.size()),
                                                 "CrashDump/bench.zip", fields, nullptr);
        whole = result == 0 && receivedWhole(server, "bench.zip") && whole;
    };
    const auto streamed = [&] {
        whole = sendLinked(url, dataFile.path(), "bench.zip", fields) && receivedWhole(server, "bench.zip") && whole;
    };
    const auto curlBody = [&] { whole = std::system(dataBinary.c_str()) == 0 && receivedWhole(server, "bench.zip") && whole; };
    const auto curlForm = [&] { whole = std::system(form.c_str()) == 0 && receivedWhole(server, "bench.zip") && whole; };
    const std::vector<double> medians =
        wcrash_bench::medianMillisecondsEach(runs, {library, curlBody, curlForm, streamed});
    for (const char* road : {"memory", "file"}) {
        whole = runPeakChild(road, url, dataFile.path()) && receivedWhole(server, "bench.zip", 2) && whole;
    }
    std::fflush(stdout);
    printFigure("postFileData", medians[0]);
    printFigure("curl-data-binary", medians[1]);
    printFigure("curl-F", medians[2]);
    printFigure("wcrash_send", medians[3]);
    std::printf("bench: body %u\n", bodySize);
    std::printf("bench: archive %zu\n", data.size());
    std::printf("bench: whole %s\n", whole ? "yes" : "NO");
    return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const StringMap fields = {{"error_type", "SCRIPT_ERROR"}, {"guid", "6f1c2a"}, {"ver", "1.0.2"}};
    if (mode == "peak" && argc == 5) return peakChild(argv[2], argv[3], argv[4], fields);
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if ((mode != "encode" && mode != "upload") || mib == 0 || mib > 1024 || runs < 1) {
        std::fprintf(stderr, "usage: %s encode|upload [SIZE_MIB 1..1024] [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = benchData(mib << 20);
    return mode == "encode" ? encode(data, fields, runs) : upload(data, fields, runs);
}

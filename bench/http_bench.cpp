// Upload throughput of postFileData over loopback next to the curl program posting the same
// body to the same server in the same run, and encodeMultipartFormData next to a plain copy.
//
//   wcrash_http_bench [SIZE_MIB] [RUNS]        (defaults 64 and 5; the best run counts)
//
// postFileData prints its trace to standard output and libcurl's to standard error; the
// figures are the lines starting with "bench:" (bench/http_upload.sh shows only those).
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "support/loopback_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char kBoundary[] = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

bool receivedWhole(wcrash_test::LoopbackServer& server, size_t bodySize) {
    const std::vector<wcrash_test::ReceivedRequest> requests = server.takeRequests();
    return requests.size() == 1 && requests[0].parsed && requests[0].contentLength == std::to_string(bodySize);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || mib > 1024 || runs < 1) {
        std::fprintf(stderr, "usage: %s [SIZE_MIB 1..1024] [RUNS]\n", argv[0]);
        return 2;
    }
    const size_t bytes = mib << 20;
    const std::string data = benchData(bytes);
    const StringMap fields = {{"error_type", "SCRIPT_ERROR"}, {"guid", "6f1c2a"}, {"ver", "1.0.2"}};

    char* rawBody = nullptr;
    unsigned int bodySize = 0;
    MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()), "bench.zip",
                                              fields, rawBody, bodySize);
    const std::unique_ptr<char[]> body(rawBody);
    char bodyPath[] = "/tmp/wcrash-http-bench-XXXXXX";
    const int bodyFd = mkstemp(bodyPath);
    if (bodyFd < 0) return 1;
    close(bodyFd);
    {
        std::ofstream out(bodyPath, std::ios::binary);
        out.write(body.get(), bodySize);
    }

    wcrash_test::LoopbackServer server(false);
    const std::string url = server.url("/upload");
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    const std::string curlCommand = std::string("curl -s -o /dev/null --data-binary @") + bodyPath +
                                    " -H 'Content-Type: multipart/form-data; boundary=" + kBoundary +
                                    "' -H 'User-Agent: mymain' '" + url + "'";

    double bestUpload = 1e9, bestCurl = 1e9;
    bool allWhole = true;
    for (int run = 0; run < runs; ++run) {
        Clock::time_point start = Clock::now();
        const int result = manager->postFileData(url, {}, data.data(), static_cast<unsigned int>(data.size()),
                                                 "CrashDump/bench.zip", fields, nullptr);
        const double upload = secondsSince(start);
        allWhole = allWhole && result == 0 && receivedWhole(server, bodySize);

        start = Clock::now();
        const int curlStatus = std::system(curlCommand.c_str());
        const double curl = secondsSince(start);
        allWhole = allWhole && curlStatus == 0 && receivedWhole(server, bodySize);

        bestUpload = std::min(bestUpload, upload);
        bestCurl = std::min(bestCurl, curl);
    }
    std::remove(bodyPath);

    // The body is built from fresh memory each time, so the copy it is compared with gets a fresh
    // buffer too; a copy into memory already touched shows the floor.
    double bestEncode = 1e9, bestCopyFresh = 1e9, bestCopyWarm = 1e9;
    std::unique_ptr<char[]> warm(new char[bytes]);
    std::memset(warm.get(), 1, bytes);
    for (int run = 0; run < runs; ++run) {
        Clock::time_point start = Clock::now();
        char* out = nullptr;
        unsigned int outSize = 0;
        MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()), "bench.zip",
                                                  fields, out, outSize);
        bestEncode = std::min(bestEncode, secondsSince(start));
        delete[] out;

        start = Clock::now();
        std::unique_ptr<char[]> fresh(new char[bytes]);
        std::memcpy(fresh.get(), data.data(), bytes);
        bestCopyFresh = std::min(bestCopyFresh, secondsSince(start));

        start = Clock::now();
        std::memcpy(warm.get(), data.data(), bytes);
        bestCopyWarm = std::min(bestCopyWarm, secondsSince(start));
    }

    const double size = static_cast<double>(bytes) / (1 << 20);
    std::fflush(stdout);
    std::printf("bench: %zu MiB body over loopback, best of %d, server got every byte: %s\n", mib, runs,
                allWhole ? "yes" : "NO");
    std::printf("bench: postFileData             %7.3f s  %8.1f MiB/s\n", bestUpload, size / bestUpload);
    std::printf("bench: curl --data-binary @file %7.3f s  %8.1f MiB/s  (postFileData takes %.2fx curl's time)\n",
                bestCurl, size / bestCurl, bestUpload / bestCurl);
    std::printf("bench: encodeMultipartFormData  %7.3f s  %8.1f MiB/s\n", bestEncode, size / bestEncode);
    std::printf("bench: new[] + memcpy           %7.3f s  %8.1f MiB/s  (encode takes %.2fx its time)\n",
                bestCopyFresh, size / bestCopyFresh, bestEncode / bestCopyFresh);
    std::printf("bench: memcpy into warm memory  %7.3f s  %8.1f MiB/s  (encode takes %.2fx its time)\n",
                bestCopyWarm, size / bestCopyWarm, bestEncode / bestCopyWarm);
    return allWhole ? 0 : 1;
}

// parseURL over any text: the host and path are pieces of the URL, and the port is 80 unless
// a colon before the first slash gives one.
#include "fuzz_input.h"

#include <WCrashHandler/MyExceptUtils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string host = "stale", path = "stale";
    int port = -7;
    FUZZ_CHECK(MyExceptUtils::parseURL(url, host, path, port));
    FUZZ_CHECK(url.find(host) != std::string::npos);
    FUZZ_CHECK(url.find(path) != std::string::npos);
    FUZZ_CHECK(host.find('/') == std::string::npos && host.find(':') == std::string::npos);
    if (url.find(':') == std::string::npos) FUZZ_CHECK(port == 80);
    return 0;
}

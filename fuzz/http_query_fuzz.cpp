// setParamForURL over any URL and parameters: the result is the URL followed by one
// "?"/"&" key=value group per entry, in key order, copied byte for byte.
#include "fuzz_input.h"

#include <WCrashHandler/MyNetworkHttpMgr.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string url = input.ConsumeRandomLengthString(64);
    const StringMap params = consumeStringMap(input);

    const std::string result = MyNetworkHttpMgr::setParamForURL(url, params);
    if (params.empty()) {
        FUZZ_CHECK(result == url);
        return 0;
    }
    FUZZ_CHECK(result.compare(0, url.size(), url) == 0);
    size_t at = url.size();
    bool first = true;
    for (const auto& entry : params) {
        FUZZ_CHECK(at < result.size() && result[at] == (first ? '?' : '&'));
        ++at;
        FUZZ_CHECK(result.compare(at, entry.first.size(), entry.first) == 0);
        at += entry.first.size();
        FUZZ_CHECK(at < result.size() && result[at] == '=');
        ++at;
        FUZZ_CHECK(result.compare(at, entry.second.size(), entry.second) == 0);
        at += entry.second.size();
        first = false;
    }
    FUZZ_CHECK(at == result.size());
    return 0;
}

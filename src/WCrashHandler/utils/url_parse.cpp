#include <WCrashHandler/MyExceptUtils.h>

#include "utils/leading_int.h"

#include <cstring>

bool MyExceptUtils::parseURL(const std::string& url, std::string& host, std::string& path, int& port) {
    static const char kScheme[] = "http://";
    static const std::string::size_type kSchemeLength = std::strlen(kScheme);

    // Stays in force when no colon comes before the first slash.
    port = 80;
    const std::string::size_type schemeAt = url.find(kScheme);
    const std::string rest = schemeAt == std::string::npos ? url : url.substr(schemeAt + kSchemeLength);

    const std::string::size_type colon = rest.find(':');
    const std::string::size_type slash = rest.find('/');
    // npos is the largest value, so a missing mark loses the comparison. A colon behind the first
    // slash belongs to the path.
    const std::string::size_type hostEnd = colon < slash ? colon : slash;  // npos when neither

    host = rest.substr(0, hostEnd);
    path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (colon < slash) {
        const std::string portText =
            rest.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
        port = wcrash::utils::leadingIntOr0(portText);
    }
    return true;
}

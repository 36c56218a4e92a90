#include <WCrashHandler/MyExceptUtils.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Reads the number as atoi does (white space, one sign, digits up to the first other
// character, 0 without digits), but text beyond the int range saturates, as the Windows C
// runtime's atoi does, where atoi itself would be undefined.
int decimalLikeAtoi(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

bool MyExceptUtils::parseURL(const std::string& url, std::string& host, std::string& path, int& port) {
    static const char kScheme[] = "http://";
    static const std::string::size_type kSchemeLength = std::strlen(kScheme);

    port = 80;
    const std::string::size_type schemeAt = url.find(kScheme);
    const std::string rest = schemeAt == std::string::npos ? url : url.substr(schemeAt + kSchemeLength);

    const std::string::size_type colon = rest.find(':');
    const std::string::size_type slash = rest.find('/');
    const std::string::size_type hostEnd = colon < slash ? colon : slash;  // npos when neither

    host = rest.substr(0, hostEnd);
    path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (colon < slash) {
        const std::string portText =
            rest.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
        port = decimalLikeAtoi(portText.c_str());
    }
    return true;
}

// The operating system's own version numbers. One implementation per system: os_version_posix.cpp
// and os_version_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_OS_VERSION_H
#define WCRASHHANDLER_PLATFORM_OS_VERSION_H

#include <cstdint>

namespace wcrash {
namespace platform {

// Platform ids and product types as Windows numbers them.
constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWin9x = 1;
constexpr uint32_t kPlatformNt = 2;
constexpr uint8_t  kProductWorkstation = 1;

struct OsVersion {
    uint32_t platformId = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint8_t  productType = 0;  // 0 when the system does not say
};

class OsVersionQuery {
public:
    OsVersionQuery() = default;
    OsVersionQuery(const OsVersionQuery&) = delete;
    OsVersionQuery& operator=(const OsVersionQuery&) = delete;
    virtual ~OsVersionQuery() = default;

    // The running system's Windows version, unaffected by compatibility manifests; false when
    // there is none to read (the query failed, or the system is not Windows).
    virtual bool windowsVersion(OsVersion& version) = 0;
};

OsVersionQuery& systemOsVersion();

}  // namespace platform
}  // namespace wcrash

#endif

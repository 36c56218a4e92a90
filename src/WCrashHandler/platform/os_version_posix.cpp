#include "platform/os_version.h"

namespace wcrash {
namespace platform {

namespace {

// A Linux kernel has no Windows version: the version table has no entry for it.
class PosixOsVersion final : public OsVersionQuery {
public:
    bool windowsVersion(OsVersion&) override { return false; }
};

}  // namespace

OsVersionQuery& systemOsVersion() {
    static PosixOsVersion query;
    return query;
}

}  // namespace platform
}  // namespace wcrash

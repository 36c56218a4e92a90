#include "platform/os_version.h"

#include <windows.h>

namespace wcrash {
namespace platform {

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);

class Win32OsVersion final : public OsVersionQuery {
public:
    bool windowsVersion(OsVersion& version) override {
        OSVERSIONINFOEXW info;
        ZeroMemory(&info, sizeof info);
        info.dwOSVersionInfoSize = sizeof info;
        // RtlGetVersion tells the truth; GetVersionEx answers 6.2 to every program without a
        // manifest naming Windows 8.1 or 10. ntdll is in every process, so no load is needed.
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                                               reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                                         : nullptr;
        bool known = false;
        if (rtlGetVersion) {
            known = rtlGetVersion(&info) == 0;  // STATUS_SUCCESS
        } else {
            // Systems before Windows 2000 have no RtlGetVersion and nothing to lie about.
            known = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != 0;
        }
        if (!known) return false;
        version.platformId = info.dwPlatformId;
        version.major = info.dwMajorVersion;
        version.minor = info.dwMinorVersion;
        version.build = info.dwBuildNumber;
        version.productType = info.wProductType;
        return true;
    }
};

}  // namespace

OsVersionQuery& systemOsVersion() {
    static Win32OsVersion query;
    return query;
}

}  // namespace platform
}  // namespace wcrash

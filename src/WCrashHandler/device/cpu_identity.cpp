#include "device/cpu_identity.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>

// The clock rate is defined by single-precision arithmetic. Where float expressions are evaluated
// in a wider format (the x87 unit) the result depends on where the compiler spills registers and
// is 1 MHz off for some inputs, so such a build is refused rather than silently different.
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "float arithmetic must be evaluated in float; build 32-bit x86 with -msse2 -mfpmath=sse"
#endif

namespace wcrash {
namespace device {

namespace {

struct NameRow {
    int32_t     family;
    int32_t     firstModel;  // -1: any model
    int32_t     lastModel;
    const char* name;
};

const NameRow kAmdRows[] = {
    {4, -1, -1, "AMD Am486"}, {5, 0, 3, "AMD K5"},    {5, 6, 7, "AMD K6"},
    {5, 8, 8, "AMD K6-2"},    {5, 9, 15, "AMD K6-3"}, {6, -1, -1, "AMD ATHLON"},
};

const NameRow kIntelRows[] = {
    {4, 0, 1, "Intel 486DX"},        {4, 2, 2, "Intel 486SX"},       {4, 3, 3, "Intel 486DX2"},
    {4, 4, 4, "Intel 486SL"},        {4, 5, 5, "Intel 486SX2"},      {4, 7, 7, "Intel 486DX2E"},
    {4, 8, 8, "Intel 486DX4"},       {5, 1, 3, "Intel Pentium"},     {5, 4, 4, "Intel Pentium-MMX"},
    {6, 1, 1, "Intel Pentium-Pro"},  {6, 3, 3, "Intel Pentium-II"},  {6, 5, 5, "Intel Pentium-II"},
    {6, 6, 6, "Intel Celeron"},      {6, 7, 8, "Intel Pentium-III"}, {6, 10, 10, "Intel Pentium-III"},
    {15, 0, 4, "Intel Pentium-4"},
};

template <size_t N>
const char* findRow(const NameRow (&rows)[N], int32_t family, int32_t model) {
    for (const NameRow& row : rows) {
        if (row.family != family) continue;
        if (row.firstModel < 0 || (model >= row.firstModel && model <= row.lastModel)) return row.name;
    }
    return nullptr;
}

const char* const kOsVersionNames[15] = {
    "WV_UNKOWN", "WV_WIN32S", "WV_95", "WV_98",   "WV_ME",   "WV_NT",     "WV_W2K",   "WV_XP",
    "WV_S2003",  "WV_XPX64",  "WV_VISTA", "WV_WIN7", "WV_WIN8", "WV_WIN8_1", "WV_WIN10",
};

}  // namespace

CpuSignature decodeSignature(uint32_t eax) {
    CpuSignature signature;
    signature.family = static_cast<int32_t>((eax >> 8) & 0xF);
    if (signature.family == 15) signature.family = static_cast<int32_t>((eax >> 20) & 0xFF) * 16 + 15;
    signature.model = static_cast<int32_t>((eax >> 4) & 0xF);
    signature.stepping = static_cast<int32_t>(eax & 0xF);
    return signature;
}

std::string vendorFromRegisters(const platform::CpuidRegisters& leaf0) {
    std::string vendor;
    vendor.reserve(12);
    for (uint32_t word : {leaf0.ebx, leaf0.edx, leaf0.ecx}) {
        for (int shift = 0; shift < 32; shift += 8) vendor.push_back(static_cast<char>((word >> shift) & 0xFF));
    }
    return vendor;
}

std::string lookupCpuName(const std::string& vendor, int32_t family, int32_t model) {
    const std::string identifier = vendor.substr(0, 12);
    const char* name = nullptr;
    if (identifier == "AuthenticAMD") name = findRow(kAmdRows, family, model);
    else if (identifier == "GenuineIntel") name = findRow(kIntelRows, family, model);
    else if (identifier == "CyrixInstead") name = "Cyrix";
    else if (identifier == "CentaurHauls") name = "Centaur";
    return name ? name : "Unknown";
}

int32_t frequencyMHz(int64_t timeStampDelta, int64_t counterFrequency, int64_t counterDelta) {
    if (counterDelta == 0) return 0;
    const float ticks = static_cast<float>(static_cast<double>(timeStampDelta));
    const float rate = static_cast<float>(static_cast<double>(counterFrequency));
    const float counts = static_cast<float>(static_cast<double>(counterDelta));
    const float product = ticks * rate;
    const float perSecond = product / counts;
    const float megahertz = static_cast<float>(static_cast<double>(perSecond) / 1000000.0);
    // Counters that run backwards or overflow give no meaningful rate; the cast must stay defined.
    if (!(megahertz > -2147483648.0f && megahertz < 2147483648.0f)) return 0;
    return static_cast<int32_t>(megahertz);
}

int32_t bytesToMegabytes(uint64_t bytes) {
    const double megabytes = static_cast<double>(bytes) * 0.0009765625 * 0.0009765625;
    if (!(megabytes < 2147483648.0)) return 0;
    return static_cast<int32_t>(megabytes);
}

std::string formatMacAddress(const std::vector<platform::AdapterAddress>& adapters) {
    for (const platform::AdapterAddress& adapter : adapters) {
        if (adapter.bytes[0] == 0) continue;
        unsigned char address[6] = {0, 0, 0, 0, 0, 0};
        std::memcpy(address, adapter.bytes, std::min<size_t>(adapter.length, sizeof address));
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
                      address[3], address[4], address[5]);
        return text;
    }
    return std::string();
}

const char* osVersionName(int32_t index) {
    if (index < 0 || index > 14) index = 0;
    return kOsVersionNames[index];
}

int32_t osVersionIndex(const platform::OsVersion& version) {
    enum : int32_t { kUnknown = 0, kWin32s, k95, k98, kMe, kNt, k2000, kXp, kServer2003, kXpX64,
                     kVista, kWin7, kWin8, kWin8_1, kWin10 };
    switch (version.platformId) {
    case platform::kPlatformWin32s:
        return kWin32s;
    case platform::kPlatformWin9x:  // 4.0, 4.10 (both 98 editions), 4.90
        if (version.minor < 10) return k95;
        return version.minor < 90 ? k98 : kMe;
    case platform::kPlatformNt:
        break;
    default:
        return kUnknown;
    }
    if (version.major < 5) return kNt;
    if (version.major == 5) {
        if (version.minor == 0) return k2000;
        if (version.minor == 1) return kXp;
        // 5.2 is Server 2003 and, on a workstation, XP x64.
        return version.productType == platform::kProductWorkstation ? kXpX64 : kServer2003;
    }
    if (version.major == 6) {
        // 6.4 was Windows 10's number in its previews.
        static const int32_t kSix[] = {kVista, kWin7, kWin8, kWin8_1};
        return version.minor < 4 ? kSix[version.minor] : kWin10;
    }
    return kWin10;
}

}  // namespace device
}  // namespace wcrash

// The grouping signature of a native crash: the exception code and the top frames that lie
// outside the system's own modules, so that one bug in the game's code is one group
// whatever the system libraries it crashed in, and whatever the addresses of this build.
#ifndef WCRASH_COLLECTOR_CRASH_SIGNATURE_H
#define WCRASH_COLLECTOR_CRASH_SIGNATURE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

// How many frames outside system modules the signature takes.
constexpr size_t kCrashSignatureFrames = 3;

struct SignatureFrame {
    std::string module;    // the module's file name ("game.exe"), empty outside every module
    uint64_t offset = 0;   // the address's offset in the module (or the address itself)
    std::string function;  // empty when not symbolicated
};

// The operating system's and the compiler runtime's modules (ntdll, kernel32, libc,
// libstdc++, ...) and the crash handler's own, by file name, in any letter case.
bool isSystemModule(std::string_view fileName);

// The text a frame contributes: its function when known, else "module+0xoffset".
std::string signatureFrameText(const SignatureFrame& frame);

// "NATIVE_CRASH|C0000005|render_frame|main_loop|WinMain"; when every frame is a system
// module's, the top ones are taken as they are.
std::string nativeCrashSignature(uint32_t exceptionCode, const std::vector<SignatureFrame>& frames);

// The exception's usual name ("EXCEPTION_ACCESS_VIOLATION", "SIGSEGV"), or its code in
// hexadecimal. `linux` reads small codes as signal numbers.
std::string exceptionName(uint32_t code, bool linuxSignals);

}  // namespace wcrash::collector

#endif

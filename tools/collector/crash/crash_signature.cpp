/*
 * Turns a crash's exception code and frames into grouping text and readable names.
 * nativeCrashSignature filters frames through isSystemModule and renders those it keeps with
 * signatureFrameText, while exceptionName works separately on the code alone. The functions share
 * no mutable state and need no call order.
 */
#include "crash/crash_signature.h"

#include <cstdio>

namespace wcrash::collector {
namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

bool isSystemModule(std::string_view fileName) {
    static const char* const prefixes[] = {
        "ntdll.", "kernel32.", "kernelbase.", "msvcrt.", "ucrtbase.", "user32.", "win32u.", "gdi32.",
        "vcruntime", "msvcp", "libc.so", "libc-", "libm.so", "libm-", "libstdc++", "libgcc_s", "libpthread",
        "ld-linux", "libdl.", "libwinpthread", "wcrashhandler", "libwcrashhandler", "linux-gate", "linux-vdso",
    };
    const std::string name = lower(fileName);
    // rfind with position 0 can match only at the start, so this is a prefix test:
    // "VCRUNTIME140.dll" matches "vcruntime", while "mylibc.so" does not match "libc.so".
    for (const char* prefix : prefixes)
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

std::string signatureFrameText(const SignatureFrame& frame) {
    if (!frame.function.empty()) return frame.function;
    // Room for "+0x", sixteen hex digits and the terminator, 20 characters at most.
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(frame.offset));
    return (frame.module.empty() ? std::string("?") : frame.module) + offset;
}

std::string nativeCrashSignature(uint32_t exceptionCode, const std::vector<SignatureFrame>& frames) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", exceptionCode);
    std::string signature = std::string("NATIVE_CRASH|") + code;
    size_t taken = 0;
    for (const SignatureFrame& frame : frames) {
        if (taken == kCrashSignatureFrames) break;
        // Skipped frames do not count towards the limit. A frame outside every module has an empty
        // name, matches no prefix and is therefore kept, as "?+0x..." when it has no function.
        if (isSystemModule(frame.module)) continue;
        signature += "|" + signatureFrameText(frame);
        ++taken;
    }
    // Runs only when the loop above kept nothing; without it, crashes wholly inside system modules
    // would group by exception code alone.
    for (size_t i = 0; taken == 0 && i < frames.size() && i < kCrashSignatureFrames; ++i)
        signature += "|" + signatureFrameText(frames[i]);
    return signature;
}

std::string exceptionName(uint32_t code, bool linuxSignals) {
    if (linuxSignals && code < 65) {
        static const char* const signals[] = {nullptr,  "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP",
                                              "SIGABRT", "SIGBUS",  "SIGFPE",  "SIGKILL", "SIGUSR1", "SIGSEGV",
                                              "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM"};
        // Zero and numbers past the table fall through to the numeric form, so 35 gives "signal
        // 35".
        if (code < sizeof signals / sizeof signals[0] && signals[code]) return signals[code];
        return "signal " + std::to_string(code);
    }
    static const std::pair<uint32_t, const char*> names[] = {
        {0xc0000005, "EXCEPTION_ACCESS_VIOLATION"},
        {0xc000001d, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xc0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xc0000095, "EXCEPTION_INT_OVERFLOW"},
        {0xc00000fd, "EXCEPTION_STACK_OVERFLOW"},
        {0xc0000096, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xc0000006, "EXCEPTION_IN_PAGE_ERROR"},
        {0xc000008c, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xc000008e, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xc0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xc0000374, "STATUS_HEAP_CORRUPTION"},
        {0xc0000409, "STATUS_STACK_BUFFER_OVERRUN"},
        {0x80000003, "EXCEPTION_BREAKPOINT"},
        {0x80000004, "EXCEPTION_SINGLE_STEP"},
        {0x40000015, "STATUS_FATAL_APP_EXIT"},
        {0xe06d7363, "C++ exception"},
    };
    for (const auto& [value, name] : names)
        if (value == code) return name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    return hex;
}

}  // namespace wcrash::collector

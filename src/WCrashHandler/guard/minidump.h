// A minidump in the standard format (the layout Windows' dbghelp writes and reads), built on
// the crash path without allocating: header, stream directory, system information, the
// exception, the crashed thread with its context and stack memory, the module list and a
// memory list of the stack. Used where no dbghelp writes the dump (Linux).
#ifndef WCRASHHANDLER_GUARD_MINIDUMP_H
#define WCRASHHANDLER_GUARD_MINIDUMP_H

#include "guard/crash_report.h"

#include <cstddef>
#include <cstdint>

namespace wcrash {
namespace guard {

// Stream types and the constants a reader checks.
constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xA793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint16_t kArchitectureUnknown = 0xFFFF;
constexpr uint32_t kPlatformLinux = 0x8201;
// The x86-64 CONTEXT record as minidumps carry it.
constexpr size_t kAmd64ContextSize = 0x4D0;

struct ModuleEntry {
    uint64_t    base = 0;
    uint64_t    size = 0;
    const char* name = nullptr;   // not terminated
    size_t      nameLength = 0;
};

struct MinidumpContent {
    uint32_t timeDateStamp = 0;      // seconds since 1970
    uint32_t threadId = 0;
    uint32_t exceptionCode = 0;
    uint32_t exceptionFlags = 0;
    uint64_t exceptionAddress = 0;

    const void* context = nullptr;   // the thread's CONTEXT bytes
    uint32_t    contextSize = 0;

    uint64_t    stackStart = 0;      // address of stack[0]
    const void* stack = nullptr;
    uint32_t    stackSize = 0;

    const ModuleEntry* modules = nullptr;
    size_t             moduleCount = 0;

    uint16_t architecture = kArchitectureUnknown;
    uint8_t  processorCount = 0;
    uint32_t platformId = kPlatformLinux;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
};

// Writes the whole dump from the current position of file; false when a write failed. Stack
// bytes that cannot be read are written as zeros, so the layout stays whole.
bool writeMinidump(CrashFiles& files, int file, const MinidumpContent& content);

}  // namespace guard
}  // namespace wcrash

#endif

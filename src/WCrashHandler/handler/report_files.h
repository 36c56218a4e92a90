// The CrashDump directory's names and file formats, and the pieces of the report operations
// that tests drive apart from the controller singleton.
#ifndef WCRASHHANDLER_HANDLER_REPORT_FILES_H
#define WCRASHHANDLER_HANDLER_REPORT_FILES_H

#include "device/device_info.h"
#include "platform/cpu_clock.h"
#include "platform/process_memory.h"
#include "utils/zip_packaging.h"

#include <WCrashHandler/WCrashTypes.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wcrash {
namespace handler {

extern const char kReportDirectory[];          // "CrashDump"
extern const char* const kReportFileExtensions[4];  // "di", "dmp", "script", "other"

// "CrashDump/myscript.idx", "CrashDump/myscript<slot>.<extension>",
// "CrashDump/mymainupload.idx", "CrashDump/mymaindump<number>.<extension>".
std::string scriptIndexPath();
std::string scriptFilePath(int slot, const char* extension);
std::string pendingIndexPath();
std::string pendingReportPath(int number, const char* extension);

// One "key=value" line per entry in key order, through a text-mode stream; nothing is written
// when the file cannot be opened.
void writeKeyValueFile(const std::string& path, const StringMap& entries);
// The entries of a key=value file; a missing or unreadable file has none.
StringMap readKeyValueFile(const std::string& path);

// The pending index's report number, "fileidx" read as atoi reads it; false without one.
bool pendingReportNumber(const StringMap& index, int& number);
// The files the pending index lists that exist, in key order ("fileidx" left out).
StringList pendingReportFiles(const StringMap& index);

// The counter in whole milliseconds, (counter * 1000) / frequency truncated, as its low 32 bits
// read as signed; 0 when the frequency is not positive.
int32_t millisecondStamp(int64_t counter, int64_t frequency);
// Whole mebibytes of a byte count (shifted right by 20), low 32 bits read as signed.
int32_t wholeMebibytes(uint64_t bytes);
// At least eight upper-case hex digits: all of them on 64-bit builds.
std::string formatExceptionAddress(uintptr_t address);

// The slot after the one stored in the script index text: 0 to 14 give the next, anything
// else (15, 16, negative, above 16, empty, not a number) wraps as the rotation rule says.
int nextScriptSlot(const std::string& storedText);
// Takes the next slot from CrashDump/myscript.idx and stores it there; false when the file
// can be neither opened for update nor created.
bool advanceScriptSlot(int& slot);

// Packs the sources into the archive as zipTo does, with "CrashDump" as the relative path, and
// reads the archive back whole through the file system. False for no sources, or when the
// archive was not finished or cannot be read back. Archives holding up to kInMemoryArchiveLimit
// bytes of sources are put together in memory and written in one go; larger ones are written
// as they are made.
extern const size_t kInMemoryArchiveLimit;
bool packAndReadBack(const std::string& zipPath, const std::vector<utils::ArchiveSource>& sources);

struct DumpPlatform {
    platform::CpuClock*      clock;
    platform::ProcessMemory* process;
};
DumpPlatform systemDumpPlatform();

// What a writer knows of a file it has written whole: its bytes as they are in the file (empty
// when that cannot be told) and, if timeKnown, its last-write time taken before closing it.
struct HeldFile {
    std::string bytes;
    bool        timeKnown = false;
    uint32_t    dosDate = 0;
};

// The device-information file: the device map, the time stamp, two fresh memory figures of
// the record, the working set and, with an exception record, its code and address. True when
// the file was written whole; only then is held, if given, filled.
bool writeDeviceInfoFile(const std::string& path, const StringMap& deviceInfo, const void* exceptionInfo,
                         MyDeviceInfo& record, const DumpPlatform& platform, HeldFile* held = nullptr);

}  // namespace handler
}  // namespace wcrash

#endif

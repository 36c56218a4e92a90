// What a crash leaves in CrashDump, composed without allocating: the device-information file,
// the parameter file, the stack file and the pending-report index, through a small file
// interface that the platform provides (and tests fake). The minidump has its own writer.
//
// Everything that can be prepared in a normal context (the device lines, the parameter text,
// the first report number) is prepared at install or when the parameters change; the crash
// path only adds what the crash itself tells.
#ifndef WCRASHHANDLER_GUARD_CRASH_REPORT_H
#define WCRASHHANDLER_GUARD_CRASH_REPORT_H

#include "platform/crash_guard.h"

#include <WCrashHandler/WCrashTypes.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wcrash {
namespace guard {

using platform::CrashFiles;

using platform::CrashSummary;
using platform::PreparedReport;

// The report folder's names for a crash's files, as the controller names them.
PreparedReport preparedNames();

// The parameter file's text as last handed over, with error_type (NATIVE_CRASH for a crash)
// and eight placeholder digits for exception_code at codeOffset.
struct ParameterText {
    std::string text;
    size_t      codeOffset = 0;
};
ParameterText renderParameters(StringMap params, const char* lineEnd, const char* errorType = "NATIVE_CRASH");

// A requested report's parameter entry for the host's reason, and the longest reason kept
// (in bytes, cut at a character boundary).
inline constexpr char kReasonKey[] = "reason";
inline constexpr size_t kReasonLimit = 1024;
// The reason as the parameter file carries it: one line, no "=", at most kReasonLimit bytes.
std::string reportReason(const char* reason);
// A requested report's parameters: error_type NATIVE_CRASH when it carries an exception the
// host caught, else REPORTED, and the reason when there is one.
ParameterText renderRequestedParameters(StringMap params, const char* reason, bool withException,
                                        const char* lineEnd);

// The device lines of a device-information file, as dumpDeviceInfo writes them.
std::string renderDeviceLines(const StringMap& deviceInfo, const char* lineEnd);

// The largest report number in use in the directory (mymaindump<k>.<anything> files and the
// pending index's fileidx) plus one, at least 1: 0 is the stack file's number, and a new
// report must not take the number of one that has not been sent.
int chooseReportNumber(const std::vector<std::string>& directoryNames, const std::string& pendingIndexText);

// Creates mymaindump<n>.dmp for the first free n from firstNumber on (a process sharing the
// directory may have taken one); the number, or -1 with file -1.
int reserveReportNumber(CrashFiles& files, int firstNumber, int& file);

// mymaindump<n>.di, mymaindump<n>.attach<k> for each file the host attached that is there,
// mymaindump<n>.log (missing_attachment<k>= naming those that are not),
// mymaindump<n>.breadcrumbs when the host added any, mymaindump<n>.modules when the summary
// has a module list, the stack file mymaindump0.other and, last and whole,
// mymainupload.idx (written to a temporary name, then put in place). False when the index
// could not be put in place.
bool writeCompanionFiles(CrashFiles& files, int number, const PreparedReport& prepared,
                         const char* parameterText, size_t parameterLength, size_t codeOffset,
                         const CrashSummary& crash);

// The pending index's text for report number n: fileidx and one entry per file, each with the
// report folder's name; at most kPendingIndexCapacity bytes (install refuses a folder whose
// index would not fit). withBreadcrumbs: the report has a breadcrumb file; attachedSlots: bit k
// set for each attachment mymaindump<n>.attach<k+1> it has; withDump: it has a minidump;
// withModules: it has the module list as text (a report of a process that is gone).
constexpr size_t kPendingIndexCapacity = 4096;
bool formatPendingIndex(int number, const PreparedReport& prepared, char* out, size_t capacity, size_t& length,
                        bool withBreadcrumbs = false, unsigned attachedSlots = 0, bool withDump = true,
                        bool withModules = false);

// The parameter file's entry naming an attached file that was not there at the report,
// followed by the slot's number (1 to 8).
inline constexpr char kMissingAttachmentKey[] = "missing_attachment";

// The two steps above, for the Windows watcher.
platform::ReportFileWriter reportFileWriter();

}  // namespace guard
}  // namespace wcrash

#endif

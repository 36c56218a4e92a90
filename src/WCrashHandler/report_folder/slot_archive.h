// The one reading of a script slot's archive name, myscript<slot>.zip, used wherever an
// archive is told to be a slot's: the send queue, the C interface's send and the wcrash tool.
// Only names the capture itself forms count: the slot as "%d" prints 0 to 15, so no sign, no
// leading zero, no white space, nothing before or after.
//
// Header only, for the wcrash tool (see report_names.h).
#ifndef WCRASHHANDLER_REPORT_FOLDER_SLOT_ARCHIVE_H
#define WCRASHHANDLER_REPORT_FOLDER_SLOT_ARCHIVE_H

#include "report_folder/report_names.h"

#include <string>

namespace wcrash {
namespace report_folder {

// The slot of a bare file name; false (slot untouched) for any name the capture does not form.
inline bool parseSlotArchiveName(const std::string& name, int& slot) {
    const std::string stem = kScriptStem;
    const std::string suffix = ".zip";
    if (name.size() <= stem.size() + suffix.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string digits = name.substr(stem.size(), name.size() - stem.size() - suffix.size());
    // Two digits at most: anything longer is above the last slot, and stops here before it
    // could overflow.
    if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return false;
    int value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return false;
        value = value * 10 + (digit - '0');
    }
    if (value >= kScriptSlots) return false;
    slot = value;
    return true;
}

// The parameter file beside a slot archive given by path ("<dir>/myscript<s>.zip" gives
// "<dir>/myscript<s>.log"; "/" and "\\" both end the directory); false for any other path.
inline bool slotParameterPath(const std::string& archivePath, std::string& logPath) {
    const size_t separator = archivePath.find_last_of("/\\");
    const size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    int slot = 0;
    if (!parseSlotArchiveName(archivePath.substr(nameStart), slot)) return false;
    logPath = archivePath.substr(0, nameStart) + numberedName(kScriptStem, slot, "log");
    return true;
}

}  // namespace report_folder
}  // namespace wcrash

#endif

// The reading of the pending-report index, CrashDump/mymainupload.idx: "fileidx" gives the
// report number, every other entry a file to pack.
//
// Header only, on the public interface, for the wcrash tool (see report_names.h).
#ifndef WCRASHHANDLER_REPORT_FOLDER_PENDING_INDEX_H
#define WCRASHHANDLER_REPORT_FOLDER_PENDING_INDEX_H

#include "report_folder/report_names.h"
#include "utils/file_helpers.h"
#include "utils/leading_int.h"

#include <WCrashHandler/WCrashTypes.h>

namespace wcrash {
namespace report_folder {

// The report number, "fileidx" read as atoi reads it (text that is no number gives 0); false
// without a "fileidx" entry (number untouched).
inline bool pendingReportNumber(const StringMap& index, int& number) {
    const auto entry = index.find(kPendingNumberKey);
    if (entry == index.end()) return false;
    number = utils::leadingIntOr0(entry->second);
    return true;
}

// The files the index lists that exist, in key order; only the exact key "fileidx" is left out.
inline StringList pendingReportFiles(const StringMap& index) {
    StringList files;
    for (const auto& entry : index) {
        if (entry.first != kPendingNumberKey && utils::isFileExist(entry.second)) files.push_back(entry.second);
    }
    return files;
}

}  // namespace report_folder
}  // namespace wcrash

#endif

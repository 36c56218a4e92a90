#include "handler/pending_scan.h"

#include "handler/archive_packing.h"
#include "platform/file_system.h"
#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"

#include <WCrashHandler/MyExceptUtils.h>

namespace wcrash {
namespace handler {

namespace rf = report_folder;

PendingIndex readPendingIndex() {
    PendingIndex index;
    const std::string text = MyExceptUtils::getStringFromFile(rf::pendingIndexPath());
    if (text.empty()) return index;
    index.present = true;
    index.entries = rf::parseKeyValueText(text);
    index.numbered = rf::pendingReportNumber(index.entries, index.number);
    return index;
}

PendingPack packPendingReport(const PendingIndex& index) {
    PendingPack pack;
    pack.number = index.number;
    pack.archivePath = rf::pendingReportPath(index.number, "zip");
    const StringList files = rf::pendingReportFiles(index.entries);
    const std::string logText = MyExceptUtils::getStringFromFile(rf::pendingReportPath(index.number, "log"));
    if (logText.empty()) {
        platform::deleteFile(rf::pendingIndexPath());
        pack.outcome = PendingOutcome::NoParameters;
        return pack;
    }
    pack.params = rf::parseKeyValueText(logText);
    pack.outcome = packListedFiles(pack.archivePath, files) ? PendingOutcome::Packed : PendingOutcome::PackFailed;
    return pack;
}

PendingPack scanPendingReport() {
    const PendingIndex index = readPendingIndex();
    if (!index.present || !index.numbered) {
        // Deleting a missing index is no error: a missing one reads as empty too.
        platform::deleteFile(rf::pendingIndexPath());
        PendingPack pack;
        pack.outcome = index.present ? PendingOutcome::NoNumber : PendingOutcome::NoIndex;
        return pack;
    }
    return packPendingReport(index);
}

void finishPendingReport(int number) {
    const PendingIndex index = readPendingIndex();
    if (index.numbered && index.number == number) platform::deleteFile(rf::pendingIndexPath());
}

}  // namespace handler
}  // namespace wcrash

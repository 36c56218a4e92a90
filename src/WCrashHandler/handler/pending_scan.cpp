#include "handler/pending_scan.h"

#include "handler/archive_packing.h"
#include "platform/file_system.h"
#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"
#include "utils/file_helpers.h"

namespace wcrash {
namespace handler {

namespace rf = report_folder;

namespace {

// The text of a report file, "" for a missing one; false when the file is there but could not
// be read, which must not pass for an empty one: the pending report would then be dropped.
bool readReportText(const std::string& path, std::string& text) {
    text.clear();
    return utils::getStringFromFile(path, text) || !platform::pathExists(path);
}

}  // namespace

PendingIndex readPendingIndex() {
    PendingIndex index;
    std::string text;
    index.unreadable = !readReportText(rf::pendingIndexPath(), text);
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
    std::string logText;
    if (!readReportText(rf::pendingReportPath(index.number, "log"), logText)) {
        pack.outcome = PendingOutcome::Unreadable;
        return pack;
    }
    if (logText.empty()) {
        platform::deleteFile(rf::pendingIndexPath());
        pack.outcome = PendingOutcome::NoParameters;
        return pack;
    }
    pack.params = rf::parseKeyValueText(logText);
    bool everyRead = false;
    const bool packed = packListedFiles(pack.archivePath, files, &everyRead);
    if (packed && !everyRead) {
        // A file that is there but could not be read (held by another program, a fault) would
        // be missing from what is sent, and the index goes after a send: the report waits.
        platform::deleteFile(pack.archivePath);
    }
    pack.outcome = packed && everyRead ? PendingOutcome::Packed : PendingOutcome::PackFailed;
    return pack;
}

PendingPack scanPendingReport() {
    const PendingIndex index = readPendingIndex();
    if (index.unreadable) {
        PendingPack pack;
        pack.outcome = PendingOutcome::Unreadable;  // kept for a later call
        return pack;
    }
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

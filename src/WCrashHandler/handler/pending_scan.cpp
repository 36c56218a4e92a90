#include "handler/pending_scan.h"

#include "handler/archive_packing.h"
#include "handler/crash_loop.h"
#include "platform/file_status.h"
#include "platform/file_system.h"
#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_directory.h"
#include "report_folder/report_names.h"
#include "utils/file_helpers.h"

#include <algorithm>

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

std::string notedIndexPath(const std::string& folder, int number) {
    return rf::pendingReportPath(folder, number, rf::kNotedIndexExtension);
}

// The bare name of a path the index lists, when it lies in the report folder; "" otherwise.
std::string nameInFolder(const std::string& folder, const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos || path.compare(0, separator, folder) != 0 || separator != folder.size()) {
        return std::string();
    }
    return path.substr(separator + 1);
}

// The index that names report `number`: the one set aside for it, else the current one when
// it names it.
PendingIndex indexOf(const std::string& folder, int number) {
    PendingIndex noted = readIndexFile(notedIndexPath(folder, number));
    if (noted.present || noted.unreadable) return noted;
    PendingIndex current = readPendingIndex();
    if (current.numbered && current.number == number) return current;
    return PendingIndex();
}

}  // namespace

PendingIndex readIndexFile(const std::string& path) {
    PendingIndex index;
    index.path = path;
    std::string text;
    index.unreadable = !readReportText(path, text);
    if (text.empty()) return index;
    index.present = true;
    index.entries = rf::parseKeyValueText(text);
    index.numbered = rf::pendingReportNumber(index.entries, index.number);
    return index;
}

PendingIndex readPendingIndex() {
    return readIndexFile(rf::pendingIndexPath(rf::reportDirectory()));
}

std::vector<int> notedReportNumbers() {
    std::vector<int> numbers;
    platform::DirectoryListing listing(rf::reportDirectory() + "/*.*");
    platform::DirectoryEntry entry;
    int number = 0;
    std::string extension;
    while (listing.next(entry)) {
        if (entry.kind == platform::EntryKind::File && rf::parsePendingFileName(entry.name, number, extension) &&
            extension == rf::kNotedIndexExtension) {
            numbers.push_back(number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

void notePendingReport() {
    const std::string folder = rf::reportDirectory();
    PendingIndex index = readPendingIndex();
    if (!index.numbered || index.unreadable) return;
    const std::string noted = notedIndexPath(folder, index.number);
    if (platform::pathExists(noted)) return;  // a second report of one number: left to the scan
    const std::string stackName = rf::stackFileName();
    for (auto& entry : index.entries) {
        if (entry.first == rf::kPendingNumberKey || nameInFolder(folder, entry.second) != stackName) continue;
        const std::string ownName = rf::numberedName(rf::kPendingStem, index.number, "other");
        const std::string listedFolder = entry.second.substr(0, entry.second.size() - stackName.size());
        if (platform::moveFileNoReplace(rf::reportPath(folder, stackName), rf::reportPath(folder, ownName))) {
            entry.second = listedFolder + ownName;
        }
    }
    rf::writeKeyValueFile(noted, index.entries);
    // Only once the copy reads back whole: until then the current index is the one record.
    if (readIndexFile(noted).entries == index.entries) platform::deleteFile(index.path);
}

PendingPack packPendingReport(const PendingIndex& index, CrashLoopGate* gate) {
    const std::string folder = rf::reportDirectory();
    PendingPack pack;
    pack.number = index.number;
    pack.archivePath = rf::pendingReportPath(folder, index.number, "zip");
    const StringList files = rf::pendingReportFiles(index.entries);
    std::string logText;
    if (!readReportText(rf::pendingReportPath(folder, index.number, "log"), logText)) {
        pack.outcome = PendingOutcome::Unreadable;
        return pack;
    }
    if (logText.empty()) {
        platform::deleteFile(index.path);
        pack.outcome = PendingOutcome::NoParameters;
        return pack;
    }
    pack.params = rf::parseKeyValueText(logText);
    if (gate && !gate->admit(folder, index.number, pack.params)) {
        finishPendingReport(index.number);
        pack.outcome = PendingOutcome::Suppressed;
        return pack;
    }
    // A file that is there but could not be read (held by another program, a fault) would be
    // missing from what is sent, and the index goes after a send: no archive is made of that,
    // and the report waits.
    bool everyRead = false;
    const bool packed = packListedFiles(pack.archivePath, files, &everyRead);
    pack.outcome = packed ? PendingOutcome::Packed : PendingOutcome::PackFailed;
    return pack;
}

PendingPack scanPendingReport(const std::vector<int>& skip, bool keepUnusable, CrashLoopGate* gate) {
    const auto skipped = [&](int number) { return std::find(skip.begin(), skip.end(), number) != skip.end(); };
    PendingIndex index;
    for (const int number : notedReportNumbers()) {
        if (skipped(number)) continue;
        index = readIndexFile(notedIndexPath(rf::reportDirectory(), number));
        // A set-aside index is named after its report, whatever it says inside.
        if (index.present) {
            index.numbered = true;
            index.number = number;
        }
        break;
    }
    if (index.path.empty()) index = readPendingIndex();
    if (index.unreadable) {
        PendingPack pack;
        pack.outcome = PendingOutcome::Unreadable;  // kept for a later call
        return pack;
    }
    if (!index.present || !index.numbered || skipped(index.number)) {
        PendingPack pack;
        if (index.numbered) return pack;  // dealt with in this round already
        // Deleting a missing index is no error: a missing one reads as empty too.
        if (!keepUnusable) platform::deleteFile(index.path);
        pack.outcome = index.present ? PendingOutcome::NoNumber : PendingOutcome::NoIndex;
        return pack;
    }
    return packPendingReport(index, gate);
}

void finishPendingReport(int number) {
    const std::string folder = rf::reportDirectory();
    const PendingIndex index = indexOf(folder, number);
    if (!index.unreadable) {
        for (const auto& entry : index.entries) {
            if (entry.first == rf::kPendingNumberKey) continue;
            const std::string name = nameInFolder(folder, entry.second);
            if (!name.empty()) platform::deleteFile(rf::reportPath(folder, name));
        }
    }
    platform::deleteFile(rf::pendingReportPath(folder, number, "zip"));
    platform::deleteFile(rf::pendingReportPath(folder, number, "log"));
    if (!index.path.empty() && !index.unreadable) platform::deleteFile(index.path);
}

}  // namespace handler
}  // namespace wcrash

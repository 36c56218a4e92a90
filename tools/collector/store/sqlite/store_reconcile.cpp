// Bringing the index in line with the directory when a collector starts.
#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/database.h"
#include "grouping/describe_report.h"
#include "store/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace wcrash::collector {

namespace {

// The size test must come first: for a text shorter than the suffix the subtraction would wrap
// around and compare() would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The steps build on each other: flags are matched to the files, unknown files are indexed, then
// the stored counts and disk use are computed from the corrected rows, and only then is the budget
// applied. It takes no lock itself, so it has to finish before other threads use the store.
bool SqliteStore::reconcile(std::string& error) {
    // Uploads that were being received when the last run stopped were never answered.
    {
        // If the folder gives no stream, this step is skipped rather than failing the start.
        FileDescriptor incomingFd(::openat(directoryFd_, kIncomingFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const DirectoryStream incomingStream = openDirectoryStream(incomingFd);
        if (DIR* incoming = incomingStream.get()) {
            while (dirent* entry = ::readdir(incoming)) {
                const std::string name = entry->d_name;
                struct stat info{};
                if (name.rfind("upload-", 0) == 0 &&
                    ::fstatat(::dirfd(incoming), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(info.st_mode) && ::unlinkat(::dirfd(incoming), name.c_str(), 0) == 0) {
                    ++reconciled_.incomingRemoved;
                }
            }
        }
    }

    struct Row {
        int64_t id;
        bool missing;
        bool pruned;
    };
    std::map<std::string, Row> rows;  // by file name
    {
        Statement all(db_, "SELECT id, file_name, missing, pruned FROM reports");
        while (all.step() == SQLITE_ROW) rows[all.text(1)] = {all.integer(0), all.integer(2) != 0, all.integer(3) != 0};
    }

    std::set<std::string> present;
    std::vector<std::string> unindexed;
    {
        // A duplicate is handed to the stream so that closing it leaves directoryFd_ open for the
        // calls below. Both descriptors share one read position, hence the rewind before reading.
        FileDescriptor listFd(::dup(directoryFd_));
        const DirectoryStream listingStream = openDirectoryStream(listFd);
        DIR* listing = listingStream.get();
        if (!listing) {
            error = errnoText("cannot list " + directory_);
            return false;
        }
        ::rewinddir(listing);
        while (dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            // Dot names include the directory's own entries. A fields file is no report of its
            // own; it is read together with its archive further down.
            if (name.empty() || name[0] == '.' || endsWith(name, kFieldsSuffix)) continue;
            struct stat info{};
            if (::fstatat(directoryFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
            if (rows.count(name)) present.insert(name);
            else unindexed.push_back(name);
        }
    }

    {
        Transaction transaction(db_);
        Statement mark(db_, "UPDATE reports SET missing = ?2 WHERE id = ?1");
        for (const auto& [name, row] : rows) {
            const bool gone = present.count(name) == 0;
            if (row.pruned) {
                // The last run stopped between marking an archive pruned and removing it.
                if (!gone) removeFiles(name);
                // A pruned row is expected to have no file, so it is neither counted nor marked as
                // missing.
                continue;
            }
            if (gone) ++reconciled_.missing;
            // Works in both directions: a file that has come back clears its flag. The counter
            // above covers all files missing now, while only changed rows are written.
            if (gone != row.missing) {
                mark.bind(1, row.id).bind(2, int64_t{gone ? 1 : 0});
                mark.run();
                mark.reset();
            }
        }
        if (!transaction.commit()) {
            error = databaseError(db_);
            return false;
        }
    }

    // Each file gets its own transaction, so a stop midway keeps those already indexed and the
    // next start goes on with the rest.
    for (const auto& name : unindexed) {
        ReportRecord record;
        struct stat info{};
        ::fstatat(directoryFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
        // The file's modification time stands in for the time of receipt, in milliseconds: 12 s
        // and 345000000 ns give 12345.
        record.receivedMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        record.uploadedName = name;
        record.size = static_cast<uint64_t>(info.st_size);
        record.md5 = md5OfRelative(directoryFd_, name);
        std::string fieldsText;
        if (readRelative(directoryFd_, name + kFieldsSuffix, 1 << 20, fieldsText)) record.fields = decodeFields(fieldsText);
        record.archive = inspectArchive(directory_ + "/" + name);
        CrashAnalysisSettings crash;
        crash.oomBlockBytes = oomBlockBytes_;
        describeReport(record, versionField_, crash);
        AcceptResult result;
        // Only a match whose archive is kept makes this file redundant. Otherwise the file on disk
        // is indexed as a report, with a fresh result in place of what the lookup may have filled
        // in.
        if (findUpload(record.md5, record.size, result) && result.kept) {
            // A retry's copy left by a stop before it was found to be one; the report
            // is on disk under its first name.
            removeFiles(name);
            ++reconciled_.duplicatesRemoved;
            continue;
        }
        result = AcceptResult{};
        Transaction transaction(db_);
        if (!transaction.began() || !insertReport(name, record, result, error)) {
            if (error.empty()) error = databaseError(db_);
            return false;
        }
        if (!transaction.commit()) {
            error = databaseError(db_);
            return false;
        }
        ++reconciled_.indexed;
    }

    // The flags changed above alter what counts as stored, and pruning decrements this figure, so
    // it is counted anew first. The disk use must also be known before the budget is checked.
    if (!execute(db_, R"sql(
        UPDATE groups SET stored = (
            SELECT count(*) FROM reports WHERE reports.group_id = groups.id AND pruned = 0 AND missing = 0))sql",
                 error) ||
        !computeDiskUsed(error)) {
        return false;
    }

    // A budget lowered since the last run.
    std::vector<Victim> victims;
    {
        Transaction transaction(db_);
        // Report ids start at 1, so passing 0 as the new report matches no row and `fits` stays
        // true: any archive may be chosen here.
        bool fits = true;
        if (!transaction.began() || !pruneToBudget(diskUsed_, 0, victims, fits, error) || !transaction.commit()) {
            if (error.empty()) error = databaseError(db_);
            return false;
        }
    }
    // Files go after the commit: a stop in between leaves pruned rows that still have files, which
    // the loop over the rows clears at the next start. The subtraction cannot go below zero, since
    // the victims' bytes were part of the sum computeDiskUsed made.
    for (const Victim& victim : victims) {
        removeFiles(victim.fileName);
        diskUsed_ -= victim.bytes;
    }
    reconciled_.pruned = victims.size();
    return true;
}

}  // namespace wcrash::collector

/*
 * Copies an SQLite report store into a PostgreSQL one in steps that can be resumed, and registers
 * the subcommand for it. runMigrate opens the source store, reads its rows through a second,
 * read-only connection in pages ordered by report id, checks the archive files and hands both to
 * the target in batches, one transaction each. Group data that hangs on no single report follows:
 * uncounted uploads, assignments and notes. beginMigration has to come before the first batch and
 * finishMigration after the last step; a failure on the way ends in failWith, which throws.
 */
#include "migrate_command.h"

#include "store/sqlite/database.h"
#include "store/postgres/postgres_store.h"
#include "store/posix_files.h"
#include "store/sqlite/sqlite_store.h"

#include <CLI/CLI.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

namespace wcrash::collector {

namespace {

struct MigrateOptions {
    std::string from;
    std::string to;
    std::string archives = "database";
};

// Throws instead of exiting, so that the stores, statements and descriptors on runMigrate's stack
// are released by their destructors. The 1 becomes the process's exit code where the parse call
// catches RuntimeError.
[[noreturn]] void failWith(const std::string& message) {
    // A progress line on the terminal is ended first.
    if (::isatty(STDOUT_FILENO) == 1) std::cout << std::endl;
    std::cerr << "wcrash collect migrate: " << message << std::endl;
    throw CLI::RuntimeError(1);
}

// An SQLite connection that reads the embedded store's index beside the store's own.
struct ReadConnection {
    sqlite3* db = nullptr;
    ReadConnection() = default;
    // SQLite hands out a handle even when opening fails, and that one needs closing too; closing a
    // null handle does nothing.
    ~ReadConnection() { sqlite3_close(db); }
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;
};

// "1234 of 5000 reports, 310/s, 12 s left": rewritten in place on a terminal, else a line a
// second (for a log or a service manager).
class Progress {
public:
    explicit Progress(int64_t total) : total_(total), terminal_(::isatty(STDOUT_FILENO) == 1) {}

    void show(int64_t done, bool last = false) {
        const auto now = std::chrono::steady_clock::now();
        const auto every = terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
        // Called for each batch and each skipped report, so most of the throttling happens here;
        // only the closing line passes regardless of the time.
        if (!last && now - shown_ < every) return;
        shown_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        // The average since the object was made, with reports skipped as moved earlier counted in.
        // At 1000 of 5000 after 4 s it gives 250/s, hence 4000 / 250 = 16 s left. A rate of 0
        // would divide by zero below, so it gets the "unknown" text.
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[160];
        std::snprintf(line, sizeof line, "%lld of %lld reports, %.0f/s, ", static_cast<long long>(done),
                      static_cast<long long>(total_), rate);
        std::string text = line;
        if (rate > 0) {
            const long long left = std::llround(static_cast<double>(total_ - done) / rate);
            text += std::to_string(left) + " s left";
        } else {
            text += "time left unknown";
        }
        // The four blanks wipe the end of a longer line printed before, since "\r" only moves the
        // cursor back.
        if (terminal_) std::cout << "\r" << text << "    " << (last ? "\n" : "") << std::flush;
        else std::cout << text << std::endl;
    }

private:
    int64_t total_;
    bool terminal_;
    // Must stay declared before shown_, which is initialised from it; members are initialised in
    // the order of declaration.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // A first line after a second, not at once.
    std::chrono::steady_clock::time_point shown_ = started_;
};

// migratedReport reads these columns by position, so a change here needs the same change there.
// Paging goes by "id greater than the last one read" rather than by an offset, so a page starts
// straight at its first row.
constexpr const char* kPage = R"sql(
    SELECT r.id, g.signature, g.error_type, g.title, r.received, r.remote_address, r.file_name, r.uploaded_name,
           r.size, r.md5, r.archive_status, r.error_type, r.version, r.fields, r.device, r.entries, r.script_head,
           r.missing, r.pruned, r.damaged, r.damage, r.first_of_version, r.crash, r.example, g.state,
           coalesce(g.resolved_in, ''), r.suppressed
    FROM reports r JOIN groups g ON g.id = r.group_id WHERE r.id > ?1 ORDER BY r.id LIMIT ?2)sql";

// Reports a transaction, and the archive bytes one holds at most (a page of large archives
// goes in smaller transactions).
constexpr int64_t kReportsAPage = 500;
constexpr size_t kBytesAPage = size_t{64} << 20;

// The archive's bytes when they match the report's MD5 and size; false otherwise.
bool matchingArchive(int directoryFd, const MigratedReport& report, std::string& bytes) {
    // The limit of one byte more than the recorded size lets a file that is too long show up as a
    // size mismatch, instead of being cut to the right length. The cheap size test comes before
    // the digest.
    if (!readRelative(directoryFd, report.fileName, report.size + 1, bytes) || bytes.size() != report.size) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) == 1 &&
           hex(digest, length) == report.md5;
}

// The numbers are the column positions in kPage: 2 is the group's error type, 11 the report's own.
// The archive bytes and withArchive are not set here; runMigrate fills them once it knows that the
// report still has to move.
MigratedReport migratedReport(const Statement& row) {
    MigratedReport report;
    report.sourceId = row.integer(0);
    report.signature = row.text(1);
    report.groupErrorType = row.text(2);
    report.title = row.text(3);
    report.receivedMs = row.integer(4);
    report.remoteAddress = row.text(5);
    report.fileName = row.text(6);
    report.uploadedName = row.text(7);
    report.size = static_cast<uint64_t>(row.integer(8));
    report.md5 = row.text(9);
    report.archiveStatus = row.text(10);
    report.errorType = row.text(11);
    report.version = row.text(12);
    report.fields = row.text(13);
    report.device = row.text(14);
    report.entries = row.text(15);
    report.scriptHead = row.text(16);
    report.missing = row.integer(17) != 0;
    report.pruned = row.integer(18) != 0;
    report.damaged = row.integer(19) != 0;
    report.damage = row.text(20);
    report.firstOfVersion = row.integer(21) != 0;
    report.crash = row.text(22);
    report.example = row.text(23);
    report.groupState = row.text(24);
    report.groupResolvedIn = row.text(25);
    report.suppressed = row.integer(26);
    return report;
}

void runMigrate(const MigrateOptions& options) {
    std::string error;
    // The unfinished-migration mark names the directory the same way whatever path was typed.
    std::error_code canonicalError;
    const std::string sourceDirectory = std::filesystem::weakly_canonical(options.from, canonicalError).string();
    // Opening the embedded store takes its directory's lock (no collector may run on it while
    // it moves), brings an older index up to date and indexes stray files first.
    const auto source = SqliteStore::open(options.from, false, "version", 0, error);
    if (!source) failWith(error);
    // Declared before the statements that use it, so that they are finalized before the connection
    // closes; sqlite3_close refuses a connection with open statements.
    ReadConnection read;
    const std::string databasePath = options.from + "/" + kDatabaseName;
    if (sqlite3_open_v2(databasePath.c_str(), &read.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        failWith("cannot read " + databasePath);
    }
    // The source store is still open on the same database, so a read that meets a lock waits up to
    // 5 seconds instead of failing at once.
    sqlite3_busy_timeout(read.db, 5000);
    // Archives are opened relative to this descriptor by the file name in their row.
    FileDescriptor directoryFd(::open(options.from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    // Not into a bucket yet: "s3:" would otherwise be taken for a directory's name.
    if (options.archives.rfind("s3://", 0) == 0) {
        failWith("collect migrate cannot move archives into an object store yet: migrate with --archives database or "
                 "a directory");
    }
    PostgresStoreSettings settings;
    settings.conninfo = options.to;
    settings.workDirectory = options.from + "/.migrate";
    settings.archiveDirectory = options.archives == "database" ? std::string() : options.archives;
    // One connection is enough: batches go one after another from this thread.
    settings.connections = 1;
    settings.migrating = true;
    const auto target = PostgresStore::open(settings, error);
    if (!target) failWith(error);

    int64_t total = 0;
    {
        Statement count(read.db, "SELECT count(*) FROM reports");
        if (count.step() != SQLITE_ROW) failWith(count.error());
        total = count.integer(0);
    }
    std::cout << "moving " << total << " report(s) from " << options.from << " into " << target->location()
              << std::endl;
    // Comes before the first page is read, with the same directory name that finishMigration gets
    // at the end.
    if (!target->beginMigration(sourceDirectory, error)) failWith(error);
    Progress progress(total);
    // Once a batch is through, done equals moved + before + duplicates, and moved equals archives
    // + withoutArchive. mismatched is counted when the file is read, not when its row moves.
    int64_t done = 0, moved = 0, before = 0, duplicates = 0, archives = 0, withoutArchive = 0, mismatched = 0;
    int64_t after = 0;
    // Moves what was gathered, in one transaction, and counts the outcomes.
    std::vector<MigratedReport> batch;
    size_t batchBytes = 0;
    // outcomes[n] belongs to batch[n]. A failed page throws before a counter changes, and the
    // batch is emptied only after its withArchive flags have been counted.
    const auto moveBatch = [&] {
        if (batch.empty()) return;
        std::vector<MigrateOutcome> outcomes;
        if (!target->migratePage(batch, outcomes, error)) {
            failWith("reports " + std::to_string(batch.front().sourceId) + " to " + std::to_string(batch.back().sourceId) +
                     ": " + error + " (run it again to go on where it stopped)");
        }
        for (size_t n = 0; n < batch.size(); ++n) {
            if (outcomes[n] == MigrateOutcome::moved) {
                ++moved;
                ++(batch[n].withArchive ? archives : withoutArchive);
            } else {
                ++(outcomes[n] == MigrateOutcome::movedBefore ? before : duplicates);
            }
        }
        done += static_cast<int64_t>(batch.size());
        progress.show(done);
        batch.clear();
        batchBytes = 0;
    };
    for (;;) {
        std::vector<MigratedReport> reports;
        {
            Statement page(read.db, kPage);
            page.bind(1, after).bind(2, kReportsAPage);
            while (page.step() == SQLITE_ROW) reports.push_back(migratedReport(page));
        }
        if (reports.empty()) break;
        // The cursor passes the whole page, whether its reports move or are skipped. With ids 1 to
        // 1200 the pages end at 500, 1000 and 1200, and a fourth, empty one ends the loop.
        after = reports.back().sourceId;
        // What an earlier run moved is known by its source id, before any archive is read again.
        std::vector<int64_t> movedEarlier;
        // The binary search below needs these ids in ascending order.
        if (!target->migratedBefore(reports.front().sourceId, after, movedEarlier, error)) failWith(error);
        for (MigratedReport& report : reports) {
            if (std::binary_search(movedEarlier.begin(), movedEarlier.end(), report.sourceId)) {
                ++before;
                progress.show(++done);
                continue;
            }
            if (!report.missing && !report.pruned) {
                // Only an archive that still matches its MD5 moves; the row moves either way.
                report.withArchive = matchingArchive(directoryFd.get(), report, report.archive);
                if (!report.withArchive) {
                    // Bytes that failed the check must neither travel with the row nor count
                    // towards the batch's size.
                    report.archive.clear();
                    ++mismatched;
                }
            }
            // The size is taken before the report is moved into the batch, which leaves its
            // archive string unspecified.
            batchBytes += report.archive.size();
            batch.push_back(std::move(report));
            // Tested after adding, so a batch may pass the limit by its last archive: two of 40
            // MiB go together at 80 MiB, and a single larger one still goes.
            if (batchBytes >= kBytesAPage) moveBatch();
        }
        // Sends the rest of the page, so a batch does not span two pages and holds at most
        // kReportsAPage reports.
        moveBatch();
    }
    progress.show(done, true);
    // Uploads that an earlier collector counted without a row stay counted.
    Statement uncounted(read.db, R"sql(
        SELECT signature, count - (SELECT coalesce(sum(1 + suppressed), 0) FROM reports WHERE group_id = groups.id)
        FROM groups)sql");
    // A row stands for itself and its suppressed uploads. For a group with count 10 and three rows
    // that suppressed 4, 0 and 1, the rows explain 3 + 5 = 8, so 2 are handed over; a group
    // without rows hands over its whole count. This and the two passes below run in full on a
    // repeated run, so the target's methods have to bear being given the same data again.
    while (uncounted.step() == SQLITE_ROW) {
        if (uncounted.integer(1) > 0 && !target->migrateUncounted(uncounted.text(0), uncounted.integer(1), error)) {
            failWith(error);
        }
    }
    // The team's work goes with its groups.
    Statement assignments(read.db, "SELECT signature, owner, issue_link FROM groups WHERE owner <> '' OR issue_link <> ''");
    // Groups are named by signature, not by id: the source's group ids are not passed to the
    // target.
    while (assignments.step() == SQLITE_ROW) {
        if (!target->migrateAssignment(assignments.text(0), assignments.text(1), assignments.text(2), error)) {
            failWith(error);
        }
    }
    Statement notes(read.db, R"sql(
        SELECT g.signature, n.author, n.time, n.text FROM group_notes n JOIN groups g ON g.id = n.group_id ORDER BY n.id)sql");
    // Ordered by note id, so that notes arrive in the order they were added.
    while (notes.step() == SQLITE_ROW) {
        if (!target->migrateNote(notes.text(0), notes.text(1), notes.integer(2), notes.text(3), error)) failWith(error);
    }
    // Last on purpose: a failure in an earlier step throws and never gets here.
    if (!target->finishMigration(sourceDirectory, error)) failWith(error);
    std::cout << "moved " << moved << " report(s), " << archives << " with their archive, " << withoutArchive
              << " without (pruned, missing"
              << (mismatched ? ", or " + std::to_string(mismatched) + " not matching their MD5" : std::string()) << "); "
              << before << " moved before, " << duplicates << " already in the database" << std::endl;
}

}  // namespace

void addMigrateCommand(CLI::App& collect) {
    // Shared with the callback, because parsing fills the options and runs the callback after this
    // function has returned.
    auto options = std::make_shared<MigrateOptions>();
    CLI::App* migrate = collect.add_subcommand(
        "migrate",
        "Move an embedded store (the reports, groups and archives of a --dir) into a PostgreSQL database that "
        "collectors share. Each archive is checked against its MD5; rows whose archive was pruned or is missing move "
        "too. Run it again after an interruption: what moved stays moved, nothing is counted twice. No collector may "
        "run on the directory meanwhile.");
    migrate->add_option("--from", options->from, "Directory of the embedded store")->required()->check(CLI::ExistingDirectory);
    migrate->add_option("--to", options->to, "PostgreSQL database (a postgresql:// URL or key=value pairs)")->required();
    migrate->add_option("--archives", options->archives,
                        "Where the archives go: \"database\" or the directory the collectors share")
        ->capture_default_str();
    // Runs inside the parse call, once the options are filled and checked; what runMigrate throws
    // leaves through that call.
    migrate->callback([options] { runMigrate(*options); });
}

}  // namespace wcrash::collector

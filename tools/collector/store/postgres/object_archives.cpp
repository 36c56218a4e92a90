// Archives in a bucket: their keys, the deletion queue's schema and the thread that empties it.
#include "store/postgres/object_archives.h"

#include "store/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

namespace wcrash::collector {

namespace {

// Held while the queue's schema is made, so that collectors that start together make it once.
constexpr int64_t kObjectSchemaLock = 0x7763726173680002;
// Keys deleted per transaction: the rows stay locked while their objects are deleted.
constexpr int kDeleteBatch = 50;

// The conditions on `pruned` queue a key once per row: pruning queues it on the change from 0, and
// deleting a row that was pruned before adds nothing. Several rows can share one archive, so a key
// already queued is left as it is. A key is queued even while another row still holds the archive;
// deleteQueued looks for such rows before it removes the object. Each statement can run again on a
// database that already has its result.
const char* const kDeletionSchema = R"sql(
    CREATE TABLE IF NOT EXISTS archive_deletions(
        md5 TEXT NOT NULL,
        size BIGINT NOT NULL,
        queued BIGINT NOT NULL,
        PRIMARY KEY(md5, size));
    CREATE OR REPLACE FUNCTION wcrash_queue_archive_deletion() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
        INSERT INTO archive_deletions(md5, size, queued)
        VALUES(OLD.md5, OLD.size, (extract(epoch FROM clock_timestamp()) * 1000)::BIGINT)
        ON CONFLICT DO NOTHING;
        RETURN NULL;
    END $$;
    CREATE OR REPLACE FUNCTION wcrash_keep_archive_object() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
        DELETE FROM archive_deletions WHERE md5 = NEW.md5 AND size = NEW.size;
        RETURN NULL;
    END $$;
    CREATE OR REPLACE TRIGGER reports_pruned_object AFTER UPDATE OF pruned ON reports FOR EACH ROW
        WHEN (OLD.pruned = 0 AND NEW.pruned <> 0 AND OLD.md5 <> '')
        EXECUTE FUNCTION wcrash_queue_archive_deletion();
    CREATE OR REPLACE TRIGGER reports_deleted_object AFTER DELETE ON reports FOR EACH ROW
        WHEN (OLD.pruned = 0 AND OLD.md5 <> '')
        EXECUTE FUNCTION wcrash_queue_archive_deletion();
    CREATE OR REPLACE TRIGGER reports_inserted_object AFTER INSERT ON reports FOR EACH ROW
        WHEN (NEW.md5 <> '')
        EXECUTE FUNCTION wcrash_keep_archive_object();
)sql";

}  // namespace

// Trailing slashes go so that key() can add exactly one: "crashes//" becomes "crashes", and "/"
// becomes no prefix at all.
ObjectArchives::ObjectArchives(ObjectStoreSettings settings, std::string prefix)
    : objects_(std::move(settings)), prefix_(std::move(prefix)) {
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

// The flag is set under the mutex so that the deleter cannot miss it between testing its condition
// and going to sleep. The join waits for a pass in progress to end, because the thread uses this
// object's members.
ObjectArchives::~ObjectArchives() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wakeUp_.notify_all();
    if (deleter_.joinable()) deleter_.join();
}

std::string ObjectArchives::describe() const {
    const ObjectStoreSettings& settings = objects_.settings();
    return "s3://" + settings.bucket + (prefix_.empty() ? "" : "/" + prefix_) + " at " + settings.endpoint;
}

// With the prefix "crashes", MD5 "ab12" and size 2048 the key is "crashes/ab12-2048.zip". A change
// to this form would leave objects stored earlier out of reach.
std::string ObjectArchives::key(const std::string& md5, uint64_t size) const {
    return (prefix_.empty() ? "" : prefix_ + "/") + md5 + "-" + std::to_string(size) + ".zip";
}

// The bucket is checked first, so one that cannot be reached leaves the database untouched. The
// advisory lock belongs to the transaction and ends with it, so a second collector waits here
// until the first one's schema is committed.
bool ObjectArchives::open(PgConnection& connection, std::string& error) {
    if (!objects_.checkBucket(error)) return false;
    PgTransaction transaction(connection);
    if (!transaction.began() ||
        !connection.run("SELECT pg_advisory_xact_lock($1)", PgParams().integer(kObjectSchemaLock)).ok()) {
        error = connection.error();
        return false;
    }
    if (!connection.runScript(kDeletionSchema, error)) return false;
    std::string state;
    return transaction.commit(error, state);
}

bool ObjectArchives::put(int directoryFd, const std::string& relativePath, const std::string& md5, uint64_t size,
                         std::string& error) {
    // Without the MD5, different archives of equal size would share one key and overwrite each
    // other.
    if (md5.empty()) {
        error = "an archive without its MD5 has no key in the object store";
        return false;
    }
    FileDescriptor in(::openat(directoryFd, relativePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        error = errnoText("cannot read the upload");
        return false;
    }
    return objects_.put(key(md5, size), in.get(), size, error);
}

bool ObjectArchives::fetch(const std::string& md5, uint64_t size, int fd, std::string& error) {
    const std::string name = key(md5, size);
    const ObjectStore::Presence got = objects_.get(name, fd, error);
    if (got == ObjectStore::Presence::absent) {
        error = "the archive " + name + " is not in the bucket " + objects_.settings().bucket;
        return false;
    }
    if (got != ObjectStore::Presence::present) return false;
    struct stat info{};
    // This measures the whole file behind `fd`, not the bytes just written, so the caller has to
    // pass a file that was empty.
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != size) {
        error = "the archive " + name + " in the bucket " + objects_.settings().bucket + " is not of its size (" +
                std::to_string(size) + " bytes)";
        return false;
    }
    return true;
}

// Each batch has a transaction of its own, so a later failure does not undo earlier batches.
// `deleted` grows only after a commit, and it counts the entries taken off the queue, those whose
// object was kept included.
bool ObjectArchives::deleteQueued(PgConnection& connection, size_t& deleted, std::string& error) {
    deleted = 0;
    for (;;) {
        PgTransaction transaction(connection);
        if (!transaction.began()) {
            error = connection.error();
            return false;
        }
        // Keys that a new upload of the same archive is taking off the queue are skipped.
        const PgResult batch = connection.run(R"sql(
            SELECT d.md5, d.size, EXISTS(SELECT 1 FROM reports r WHERE r.md5 = d.md5 AND r.size = d.size
                                         AND r.pruned = 0 AND r.missing = 0)
            FROM archive_deletions d ORDER BY d.queued LIMIT $1 FOR UPDATE OF d SKIP LOCKED)sql",
                                              PgParams().integer(kDeleteBatch));
        if (!batch.ok()) {
            error = batch.error();
            return false;
        }
        if (batch.rows() == 0) return true;
        bool failed = false;
        int done = 0;
        for (int i = 0; i < batch.rows() && !failed; ++i) {
            const std::string md5 = batch.text(i, 0);
            const int64_t size = batch.integer(i, 1);
            const bool live = batch.text(i, 2) == "t";
            // When an unpruned row still holds the archive, the object stays and only its queue
            // entry goes.
            if (!live && !objects_.remove(key(md5, static_cast<uint64_t>(size)), error)) {
                failed = true;
                break;
            }
            // The entry goes after its object. If the commit then fails, the key is still queued,
            // and the next try succeeds because removing an absent object counts as removed.
            const PgResult gone = connection.run("DELETE FROM archive_deletions WHERE md5 = $1 AND size = $2",
                                                 PgParams().text(md5).integer(size));
            if (!gone.ok()) {
                error = gone.error();
                return false;
            }
            ++done;
        }
        std::string commitError;
        std::string state;
        // A failed removal still reaches this commit, so that the entries handled before it leave
        // the queue: when the 4th of 50 fails, 3 are gone and 47 stay.
        if (!transaction.commit(commitError, state)) {
            error = commitError;
            return false;
        }
        deleted += static_cast<size_t>(done);
        if (failed) return false;
        // A short batch ends the work without another query: 120 free entries go as 50, 50 and 20.
        if (batch.rows() < kDeleteBatch) return true;
    }
}

void ObjectArchives::startDeleter(PgPool& pool, double intervalSeconds) {
    // The thread keeps a reference to the pool, which therefore has to outlive it. Call this once:
    // assigning over a running thread ends the program.
    deleter_ = std::thread([this, &pool, intervalSeconds] { deleterLoop(pool, intervalSeconds); });
}

void ObjectArchives::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag keeps a wake that comes during a pass, when nobody is waiting; several such
        // wakes lead to one more pass.
        woken_ = true;
    }
    wakeUp_.notify_one();
}

void ObjectArchives::deleterLoop(PgPool& pool, double intervalSeconds) {
    bool failing = false;
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(intervalSeconds));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A timeout leads to a pass as well, so keys queued without a wake here are still
            // picked up, and failed ones are tried again.
            wakeUp_.wait_for(lock, interval, [this] { return woken_ || stopping_; });
            if (stopping_) return;
            woken_ = false;
        }
        std::string error;
        size_t deleted = 0;
        bool good = false;
        // The lease ends with this statement, before the next wait. Failing to get one counts as a
        // failed pass, and its error is the one reported below.
        if (auto lease = pool.lease(error)) good = deleteQueued(**lease, deleted, error);
        // One line when deletes start failing and one when they work again, not one a try.
        if (!good && !failing) {
            std::cerr << "archives to delete stay queued, tried again every " << intervalSeconds << " s: " << error
                      << std::endl;
        } else if (good && failing) {
            std::cerr << "queued archives deleted again (" << deleted << ")" << std::endl;
        }
        failing = !good;
    }
}

}  // namespace wcrash::collector

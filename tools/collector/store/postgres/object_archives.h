// The shared store's archives in an S3-compatible bucket: one object per archive under a key
// made of its MD5 and size (PREFIX/<md5>-<size>.zip), so that every collector names it alike
// and a retry finds it. An object is put inside the upload's transaction, after its row's
// insert and before the commit, so that a committed row always has its object.
// The rows say which objects go: a trigger queues an archive's key in archive_deletions, in
// the same transaction that marks it pruned (the group cap, the disk budget) or deletes its
// row, and a thread of each collector deletes the queued objects; a delete that fails stays
// queued and is tried again later. A new row of the same archive takes its key off the queue
// (waiting for a delete in progress), so that a live archive's object is never deleted.
#ifndef WCRASH_COLLECTOR_POSTGRES_OBJECT_ARCHIVES_H
#define WCRASH_COLLECTOR_POSTGRES_OBJECT_ARCHIVES_H

#include "store/object_store.h"
#include "store/postgres/postgres_connection.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace wcrash::collector {

class ObjectArchives {
public:
    ObjectArchives(ObjectStoreSettings settings, std::string prefix);
    ~ObjectArchives();
    ObjectArchives(const ObjectArchives&) = delete;
    ObjectArchives& operator=(const ObjectArchives&) = delete;

    // "s3://BUCKET/PREFIX at ENDPOINT", for the start line (no credentials).
    std::string describe() const;
    std::string key(const std::string& md5, uint64_t size) const;

    // The bucket reachable with the credentials, and the deletion queue with its triggers
    // in the database (made once, whichever collector comes first).
    bool open(PgConnection& connection, std::string& error);
    // Puts the file `relativePath` below `directoryFd` as the archive of that MD5 and size.
    bool put(int directoryFd, const std::string& relativePath, const std::string& md5, uint64_t size,
             std::string& error);
    // The archive's bytes into `fd`; false with `error` when it cannot be read whole.
    bool fetch(const std::string& md5, uint64_t size, int fd, std::string& error);

    // Deletes queued objects in batches until the queue is empty or a delete fails (then
    // false with `error`: the rest stays queued).
    bool deleteQueued(PgConnection& connection, size_t& deleted, std::string& error);
    // A thread that deletes queued objects when woken and every `intervalSeconds`; failures
    // are written to standard error, once each time the store stops or starts answering.
    void startDeleter(PgPool& pool, double intervalSeconds = 10);
    void wake();

    ObjectStore& objects() { return objects_; }

private:
    void deleterLoop(PgPool& pool, double intervalSeconds);

    ObjectStore objects_;
    std::string prefix_;  // without a trailing "/", may be empty
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread deleter_;
};

}  // namespace wcrash::collector

#endif

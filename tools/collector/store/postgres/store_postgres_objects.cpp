// The shared store with its archives in a bucket: opening it, and an archive read back as a
// temporary file for a download or an analysis.
#include "store/postgres/postgres_store.h"

#include "store/posix_files.h"

#include <fcntl.h>
#include <unistd.h>

namespace wcrash::collector {

bool PostgresStore::openObjects(PgConnection& connection, std::string& error) {
    auto objects = std::make_unique<ObjectArchives>(settings_.objectStore, settings_.objectPrefix);
    if (!objects->open(connection, error)) return false;
    objects_ = std::move(objects);
    objects_->startDeleter(pool_);
    // Whatever an earlier run left queued.
    objects_->wake();
    return true;
}

bool PostgresStore::objectArchiveFile(PgConnection& connection, int64_t id, std::string& path, std::string& error) {
    const PgResult row = connection.run("SELECT md5, size FROM reports WHERE id = $1", PgParams().integer(id));
    if (!row.ok() || row.rows() != 1) {
        error = row.ok() ? "no report " + std::to_string(id) : row.error();
        return false;
    }
    std::unique_ptr<IncomingFile> copy = createIncoming(error);
    if (!copy) return false;
    // The incoming file's own name goes with it; the copy keeps a second one for the caller.
    const std::string name = copy->relativePath() + ".archive";
    FileDescriptor out(::openat(workFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        error = errnoText("cannot write in " + settings_.workDirectory);
        return false;
    }
    if (!objects_->fetch(row.text(0, 0), static_cast<uint64_t>(row.integer(0, 1)), out.get(), error)) {
        ::unlinkat(workFd_, name.c_str(), 0);
        return false;
    }
    path = settings_.workDirectory + "/" + name;
    return true;
}

}  // namespace wcrash::collector

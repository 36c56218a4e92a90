// The queue's interfaces as the library runs them: the system's clocks and random source,
// CrashDump through the platform layer, the controller's pending report, libcurl.
#ifndef WCRASHHANDLER_QUEUE_SYSTEM_QUEUE_H
#define WCRASHHANDLER_QUEUE_SYSTEM_QUEUE_H

#include "handler/crash_loop.h"
#include "queue/send_queue.h"

#include <string>
#include <vector>

namespace wcrash {
namespace queue {

class SystemClock : public Clock {
public:
    int64_t wallMs() override;
    int64_t steadyMs() override;
    void sleepMs(int64_t milliseconds) override;
};

class SystemRandom : public RandomSource {
public:
    uint32_t next() override;
};

class SystemReportFolder : public ReportFolder {
public:
    bool files(const std::string& directory, std::vector<FolderFile>& found) override;
    // As the listing tells them, without a status of each.
    bool names(const std::string& directory, std::vector<std::string>& found) override;
    bool status(const std::string& path, FolderFile& file) override;
    bool read(const std::string& path, std::string& bytes) override;
    bool writeWhole(const std::string& path, const std::string& bytes) override;
    bool remove(const std::string& path) override;
    bool removeUnless(const std::string& path, const std::string& keeper) override;
    bool moveNoReplace(const std::string& from, const std::string& to) override;
    void makeDirectory(const std::string& path) override;
};

// The pending reports (those the guard's install set aside, then the one listed in
// mymainupload.idx), packed by the controller one per call, each once per queue run.
class ControllerPendingReport : public PendingReport {
public:
    bool pack(int& number) override;
    bool waiting() override;
    void finish(int number) override;

private:
    bool waiting_ = false;  // the last pack left a report that a later call can still pack
    std::vector<int> given_;  // the reports this run has packed or passed over
    handler::CrashLoopGate gate_;  // at most so many reports of one signature a day leave
};

// postArchive, with the archive marked as being sent for the time of the request.
class HttpArchiveSender : public ArchiveSender {
public:
    PostOutcome send(const std::string& url, const std::string& archivePath, const StringMap& fields,
                     long timeoutMs) override;
};

// The archives being sent right now in this process; the disk limit leaves them alone.
class ArchiveInFlight {
public:
    explicit ArchiveInFlight(std::string path);
    ~ArchiveInFlight();
    ArchiveInFlight(const ArchiveInFlight&) = delete;
    ArchiveInFlight& operator=(const ArchiveInFlight&) = delete;

private:
    std::string path_;
};
std::vector<std::string> archivesInFlight();

}  // namespace queue
}  // namespace wcrash

#endif

#include "queue/system_queue.h"

#include "report_folder/report_directory.h"

#include "handler/controller_lock.h"
#include "handler/pending_scan.h"
#include "platform/crypto.h"
#include "platform/file_status.h"
#include "platform/file_system.h"
#include "utils/file_helpers.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace wcrash {
namespace queue {

namespace {

struct InFlight {
    std::mutex               mutex;
    std::vector<std::string> paths;
};

InFlight& inFlight() {
    static InFlight instance;
    return instance;
}

}  // namespace

int64_t SystemClock::wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t SystemClock::steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SystemClock::sleepMs(int64_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t SystemRandom::next() {
    uint32_t value = 0;
    if (platform::secureRandomBytes(&value, sizeof value)) return value;
    // Jitter only spreads retries; a weaker source still does that.
    static std::mutex mutex;
    static std::minstd_rand fallback(static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(fallback());
}

bool SystemReportFolder::files(const std::string& directory, std::vector<FolderFile>& found) {
    found.clear();
    platform::DirectoryListing listing(directory + "/*.*");
    platform::DirectoryEntry entry;
    while (listing.next(entry)) {
        if (entry.kind != platform::EntryKind::File) continue;
        platform::FileStatus status;
        // Checked again by path: the listing's kind may be older than the file.
        if (!platform::regularFileStatus(directory + "/" + entry.name, status)) continue;
        FolderFile file;
        file.name = entry.name;
        file.size = status.size;
        file.modifiedNs = status.modifiedNs;
        found.push_back(file);
    }
    return !listing.failed();
}

bool SystemReportFolder::names(const std::string& directory, std::vector<std::string>& found) {
    found.clear();
    platform::DirectoryListing listing(directory + "/*.*");
    platform::DirectoryEntry entry;
    while (listing.next(entry)) {
        if (entry.kind == platform::EntryKind::File) found.push_back(entry.name);
    }
    return !listing.failed();
}

bool SystemReportFolder::status(const std::string& path, FolderFile& file) {
    platform::FileStatus found;
    if (!platform::regularFileStatus(path, found)) return false;
    file.name = path.substr(path.find_last_of("/\\") + 1);
    file.size = found.size;
    file.modifiedNs = found.modifiedNs;
    return true;
}

bool SystemReportFolder::read(const std::string& path, std::string& bytes) {
    platform::FileStatus status;
    if (!platform::regularFileStatus(path, status)) return false;
    return utils::getStringFromFile(path, bytes);
}

bool SystemReportFolder::writeWhole(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp";
    {
        platform::StdioFile file = platform::openStdioFile(temporary, "wb");
        if (!file) return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
        const bool closed = std::fclose(file.release()) == 0;
        if (!written || !closed) {
            platform::deleteFile(temporary);
            return false;
        }
    }
    if (platform::replaceFile(temporary, path)) return true;
    platform::deleteFile(temporary);
    return false;
}

// Removing and moving report files wait for a capture through the C interface to finish, so
// that none of its files goes while it is being written.
bool SystemReportFolder::remove(const std::string& path) {
    const std::lock_guard<std::mutex> lock(handler::controllerLock());
    return platform::deleteFile(path);
}

bool SystemReportFolder::removeUnless(const std::string& path, const std::string& keeper) {
    const std::lock_guard<std::mutex> lock(handler::controllerLock());
    return !platform::pathExists(keeper) && platform::deleteFile(path);
}

bool SystemReportFolder::moveNoReplace(const std::string& from, const std::string& to) {
    const std::lock_guard<std::mutex> lock(handler::controllerLock());
    return platform::moveFileNoReplace(from, to);
}

void SystemReportFolder::makeDirectory(const std::string& path) {
    platform::createDirectory(path);
}

bool ControllerPendingReport::pack(int& number) {
    const std::lock_guard<std::mutex> lock(handler::controllerLock());
    // The reports set aside first, oldest first; one that gives nothing to send is passed over
    // for the rest of the run, and counts as waiting when a later call may still pack it.
    for (;;) {
        const handler::PendingPack pack = handler::scanPendingReport(given_, true, &gate_);
        switch (pack.outcome) {
        case handler::PendingOutcome::NoIndex:
        case handler::PendingOutcome::NoNumber:
            return false;
        case handler::PendingOutcome::Unreadable:
            // An index or parameter file that cannot be read this time: tried by a later call.
            waiting_ = true;
            return false;
        case handler::PendingOutcome::NoParameters:
        case handler::PendingOutcome::Suppressed:
            given_.push_back(pack.number);
            continue;
        case handler::PendingOutcome::Packed:
            given_.push_back(pack.number);
            number = pack.number;
            return true;
        case handler::PendingOutcome::PackFailed: {
            given_.push_back(pack.number);
            // Packing failed (its files gone) but may have left an earlier archive of the
            // report: send that.
            platform::FileStatus status;
            if (platform::regularFileStatus(pack.archivePath, status)) {
                number = pack.number;
                return true;
            }
            waiting_ = true;
            continue;
        }
        }
        return false;
    }
}

bool ControllerPendingReport::waiting() {
    return waiting_;
}

void ControllerPendingReport::finish(int number) {
    const std::lock_guard<std::mutex> lock(handler::controllerLock());
    // Delivered, or refused for good by the collector: either way it left the machine.
    gate_.left(report_folder::reportDirectory(), number);
    handler::finishPendingReport(number);
}

PostOutcome HttpArchiveSender::send(const std::string& url, const std::string& archivePath,
                                    const StringMap& fields, long timeoutMs) {
    const ArchiveInFlight mark(archivePath);
    return postArchive(url, archivePath, fields, timeoutMs);
}

ArchiveInFlight::ArchiveInFlight(std::string path) : path_(std::move(path)) {
    InFlight& registry = inFlight();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.paths.push_back(path_);
}

ArchiveInFlight::~ArchiveInFlight() {
    InFlight& registry = inFlight();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = std::find(registry.paths.begin(), registry.paths.end(), path_);
    if (found != registry.paths.end()) registry.paths.erase(found);
}

std::vector<std::string> archivesInFlight() {
    InFlight& registry = inFlight();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.paths;
}

}  // namespace queue
}  // namespace wcrash

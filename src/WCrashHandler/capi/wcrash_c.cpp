// The C interface: each call checks its C arguments, takes the controller lock for what reads
// or changes the controller's state and CrashDump's report files, and calls the classes.
// Network transfers run outside the lock, so a capture never waits for an upload.
#include <WCrashHandler/wcrash.h>

#include <WCrashHandler/MyCrashHandler.h>

#include "capi/c_support.h"
#include "device/device_info.h"
#include "handler/controller_lock.h"
#include "handler/pending_scan.h"
#include "network/upload_client.h"
#include "platform/file_system.h"
#include "queue/archive_sender.h"
#include "queue/identifier_digest.h"
#include "queue/queue_settings.h"
#include "queue/system_queue.h"
#include "report_folder/key_value_file.h"
#include "report_folder/report_directory.h"
#include "report_folder/report_names.h"
#include "report_folder/slot_archive.h"
#include "utils/file_helpers.h"
#include "utils/leading_int.h"
#include "utils/zip_packaging.h"
#include "wcrash_version.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace capi = wcrash::capi;
namespace handler = wcrash::handler;
namespace report_folder = wcrash::report_folder;
namespace utils = wcrash::utils;

namespace {

using wcrash::handler::controllerLock;

using ControllerGuard = std::lock_guard<std::mutex>;

// What one upload needs; filled under the lock, sent outside it.
struct Upload {
    std::string url;
    std::string archivePath;
    StringMap   fields;
};

void putStatus(int* httpStatus, int status) {
    if (httpStatus) *httpStatus = status;
}

// After a 2xx: the archive, and when it is one of the report folder's own, every file of its
// report: a slot's files (the next capture of the slot writes them afresh; the slot counter
// stays), or a pending report's files and index, so that no later call packs and sends it again.
// Called under the lock.
void forgetSentReport(const std::string& archivePath) {
    wcrash::platform::deleteFile(archivePath);
    const std::string folder = report_folder::reportDirectory();
    const size_t separator = archivePath.find_last_of("/\\");
    if (separator == std::string::npos || archivePath.compare(0, separator, folder) != 0 || separator != folder.size()) {
        return;
    }
    const std::string name = archivePath.substr(separator + 1);
    int number = 0;
    std::string extension;
    std::string logPath;
    if (report_folder::parsePendingFileName(name, number, extension) && extension == "zip") {
        handler::finishPendingReport(number);
    } else if (report_folder::slotParameterPath(archivePath, logPath)) {
        const std::string stem = logPath.substr(0, logPath.size() - 3);
        for (const char* extensionOfSlot : {"di", "script", "log"}) wcrash::platform::deleteFile(stem + extensionOfSlot);
    }
}

int post(const Upload& upload, int* httpStatus) {
    // The disk limit leaves an archive alone while it is being sent.
    const wcrash::queue::ArchiveInFlight sending(upload.archivePath);
    const wcrash::queue::PostOutcome outcome = wcrash::queue::postArchive(
        upload.url, upload.archivePath, upload.fields, wcrash::network::kUploadLimitMs);
    if (outcome.archiveUnreadable) return WCRASH_E_IO;
    if (outcome.result != wcrash::queue::PostResult::Answered) return WCRASH_E_NETWORK;
    putStatus(httpStatus, outcome.status);
    if (!wcrash::queue::acceptedByCollector(outcome, wcrash::queue::receiptRequired())) return WCRASH_E_HTTP;
    // Kept by the server: the report goes, once no capture is writing report files.
    const ControllerGuard guard(controllerLock());
    forgetSentReport(upload.archivePath);
    return WCRASH_OK;
}

// The pending report packed by the controller's scan: WCRASH_OK with the archive, 1 when the
// index named nothing to pack (and is gone), WCRASH_E_IO when packing failed or the index or
// its parameters could not be read (both kept for a later call). Called under the lock.
int packPending(handler::PendingPack& report) {
    report = handler::scanPendingReport();
    switch (report.outcome) {
    case handler::PendingOutcome::Packed:
        return WCRASH_OK;
    case handler::PendingOutcome::PackFailed:
    case handler::PendingOutcome::Unreadable:
        return WCRASH_E_IO;
    case handler::PendingOutcome::NoIndex:
    case handler::PendingOutcome::NoNumber:
    case handler::PendingOutcome::NoParameters:
    case handler::PendingOutcome::Suppressed:
        break;
    }
    return 1;
}

std::string deviceInfoText() {
    MyCrashHandler::getInstance();  // the controller's construction runs the probe
    StringMap entries;
    wcrash::device::fillDeviceInfoMap(MyDeviceInfo::getInstance(), entries);
    std::string text;
    for (const auto& entry : wcrash::queue::presentedDeviceInfo(entries)) text += entry.first + "=" + entry.second + "\n";
    return text;
}

}  // namespace

extern "C" {

const char* WCRASH_CALL wcrash_version(void) {
    return WCRASH_VERSION_TEXT;
}

int WCRASH_CALL wcrash_set_report_dir(const char* utf8_path) {
    return capi::guarded([&] {
        switch (report_folder::chooseReportDirectory(utf8_path)) {
        case report_folder::DirectoryChoice::Chosen:
            return WCRASH_OK;
        case report_folder::DirectoryChoice::InUse:
            return WCRASH_E_ARGUMENT;
        case report_folder::DirectoryChoice::NotCreated:
            break;
        }
        return WCRASH_E_IO;
    });
}

int WCRASH_CALL wcrash_set_param(const char* key, const char* value) {
    if (!key || !value) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        const std::string ownKey(key);
        const std::string ownValue(value);
        const ControllerGuard guard(controllerLock());
        MyCrashHandler::getInstance()->setParam(ownKey, ownValue);
        return WCRASH_OK;
    });
}

int WCRASH_CALL wcrash_get_param(const char* key, char* buffer, size_t size) {
    if (!key || (!buffer && size > 0)) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        const std::string ownKey(key);
        std::string value;
        {
            const ControllerGuard guard(controllerLock());
            value = MyCrashHandler::getInstance()->getParam(ownKey);
        }
        return capi::copyText(value, buffer, size);
    });
}

int WCRASH_CALL wcrash_set_upload_url(const char* url) {
    if (!url) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        const std::string ownUrl(url);
        const ControllerGuard guard(controllerLock());
        MyCrashHandler::getInstance()->setUploadURL(ownUrl);
        return WCRASH_OK;
    });
}

int WCRASH_CALL wcrash_get_upload_url(char* buffer, size_t size) {
    if (!buffer && size > 0) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        std::string url;
        {
            const ControllerGuard guard(controllerLock());
            url = MyCrashHandler::getInstance()->getUploadURL();
        }
        return capi::copyText(url, buffer, size);
    });
}

int WCRASH_CALL wcrash_device_info(char* buffer, size_t size) {
    if (!buffer && size > 0) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] { return capi::copyText(deviceInfoText(), buffer, size); });
}

int WCRASH_CALL wcrash_capture_script_error(const char* text, size_t size, const char* error_type, char* archive,
                                            size_t archive_size) {
    // The controller takes an int count; a larger one cannot be passed on whole.
    if (!text || size == 0 || size > static_cast<size_t>(INT_MAX)) return WCRASH_E_ARGUMENT;
    if (!archive && archive_size > 0) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        std::string archivePath;
        {
            const ControllerGuard guard(controllerLock());
            MyCrashHandler* controller = MyCrashHandler::getInstance();
            const int count = static_cast<int>(size);
            const bool captured = error_type ? controller->dumpScriptErrorWithErrorType(text, count, error_type)
                                             : controller->dumpScriptError(text, count);
            if (!captured) return WCRASH_E_IO;
            // The capture leaves its slot in the script index, and nothing else does in between.
            int slot = 0;
            const std::string folder = report_folder::reportDirectory();
            if (!utils::parseLeadingInt(utils::getStringFromFile(report_folder::scriptIndexPath(folder)), slot)) {
                return WCRASH_E_IO;
            }
            archivePath = report_folder::scriptFilePath(folder, slot, "zip");
        }
        wcrash::queue::applyDiskLimit();
        return capi::copyText(archivePath, archive, archive_size);
    });
}

int WCRASH_CALL wcrash_pack_pending(char* archive, size_t archive_size) {
    if (!archive && archive_size > 0) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        handler::PendingPack report;
        {
            const ControllerGuard guard(controllerLock());
            // A path cut to the buffer would name no file: a buffer that the path of any report
            // the scan may pack does not fit is refused before anything is packed. A null buffer
            // asks for no path.
            if (archive) {
                const std::string folder = report_folder::reportDirectory();
                std::vector<int> numbers = handler::notedReportNumbers();
                const handler::PendingIndex index = handler::readPendingIndex();
                if (index.numbered) numbers.push_back(index.number);
                for (const int number : numbers) {
                    if (report_folder::pendingReportPath(folder, number, "zip").size() >= archive_size) {
                        return WCRASH_E_ARGUMENT;
                    }
                }
            }
            const int packed = packPending(report);
            if (packed != WCRASH_OK) return packed;
        }
        if (archive && report.archivePath.size() >= archive_size) return WCRASH_E_ARGUMENT;
        const int length = capi::copyText(report.archivePath, archive, archive_size);
        return length < 0 ? length : WCRASH_OK;
    });
}

int WCRASH_CALL wcrash_send(const char* url, const char* archive_path, const wcrash_field* fields, size_t field_count,
                            int* http_status) {
    putStatus(http_status, 0);
    if (!archive_path) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        StringMap given;
        if (!capi::readFields(fields, field_count, given)) return WCRASH_E_ARGUMENT;
        if (!wcrash::queue::sendingAllowed()) return WCRASH_NO_CONSENT;
        Upload upload;
        upload.archivePath = archive_path;
        {
            const ControllerGuard guard(controllerLock());
            upload.url = url ? std::string(url) : MyCrashHandler::getInstance()->getUploadURL();
            std::string logPath;
            if (report_folder::slotParameterPath(upload.archivePath, logPath)) {
                upload.fields = report_folder::readKeyValueFile(logPath);
            }
        }
        for (const auto& field : given) upload.fields[field.first] = field.second;
        return post(upload, http_status);
    });
}

int WCRASH_CALL wcrash_send_pending(const char* url, const wcrash_field* fields, size_t field_count,
                                    int* http_status) {
    putStatus(http_status, 0);
    return capi::guarded([&] {
        StringMap given;
        if (!capi::readFields(fields, field_count, given)) return WCRASH_E_ARGUMENT;
        if (!wcrash::queue::sendingAllowed()) return WCRASH_NO_CONSENT;
        handler::PendingPack report;
        Upload upload;
        {
            const ControllerGuard guard(controllerLock());
            const int packed = packPending(report);
            if (packed != WCRASH_OK) return packed;
            upload.url = url ? std::string(url) : MyCrashHandler::getInstance()->getUploadURL();
        }
        upload.archivePath = report.archivePath;
        upload.fields = report.params;
        for (const auto& field : given) upload.fields[field.first] = field.second;
        const int sent = post(upload, http_status);
        if (sent != WCRASH_OK) return sent;
        // The report has arrived: its index goes, unless it names another report by now.
        const ControllerGuard guard(controllerLock());
        handler::finishPendingReport(report.number);
        return WCRASH_OK;
    });
}

int WCRASH_CALL wcrash_md5_file(const char* path, char hex[33]) {
    if (!path || !hex) return WCRASH_E_ARGUMENT;
    return capi::guarded([&] {
        const std::string digest = utils::getFileMD5(path);
        if (digest.size() != 32) return WCRASH_E_IO;
        std::memcpy(hex, digest.c_str(), 33);
        return WCRASH_OK;
    });
}

int WCRASH_CALL wcrash_zip(const char* archive_path, const char* const* files, size_t file_count) {
    // zipTo replaces the archive before it finds an empty list; an existing one is kept here.
    if (!archive_path || !files || file_count == 0) return WCRASH_E_ARGUMENT;
    for (size_t i = 0; i < file_count; ++i) {
        if (!files[i]) return WCRASH_E_ARGUMENT;
    }
    return capi::guarded([&] {
        const std::string archivePath(archive_path);
        std::vector<utils::ArchiveSource> sources(file_count);
        for (size_t i = 0; i < file_count; ++i) sources[i].path = files[i];
        bool everyRead = false;
        if (utils::packArchive(archivePath, sources, ".", utils::ArchiveWrite::Streamed, &everyRead)) return WCRASH_OK;
        // An archive short of a file is not what the caller asked for: none is left at that
        // path, an earlier one included.
        if (!everyRead) wcrash::platform::deleteFile(archivePath);
        return WCRASH_E_IO;
    });
}

}  // extern "C"

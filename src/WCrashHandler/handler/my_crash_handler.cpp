#include <WCrashHandler/MyCrashHandler.h>

#include "device/device_info.h"
#include "handler/archive_packing.h"
#include "handler/device_info_file.h"
#include "handler/pending_scan.h"
#include "handler/report_hooks.h"
#include "handler/side_task.h"
#include "platform/file_system.h"
#include "platform/host_text.h"
#include "platform/processors.h"
#include "report_folder/key_value_file.h"
#include "report_folder/report_directory.h"
#include "report_folder/report_names.h"
#include "report_folder/script_slot.h"
#include "utils/zip_packaging.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace {

const char kDefaultUploadURL[] = WCRASH_DEFAULT_UPLOAD_URL;
// From this size on, a capture deflates its text while another thread writes its files:
// starting a thread costs about what deflating a few KiB does. Only with a second processor
// to run it: on one, the thread's start competes with the deflate (under Wine a 1 MiB capture
// took 1.7 ms longer).
const size_t kSideWriteMinimum = size_t{64} * 1024;

}  // namespace

namespace handler = wcrash::handler;
namespace report_folder = wcrash::report_folder;

MyCrashHandler* MyCrashHandler::getInstance() {
    // A local static: concurrent first callers wait for one construction, one abandoned by an
    // exception is retried by the next call, and destruction runs at unload in reverse order
    // of completion (so before the device record, which completes inside this constructor).
    static MyCrashHandler instance;
    return &instance;
}

MyCrashHandler::MyCrashHandler() : stackFileIndex(0) {
    collectDeviceInfo();
    uploadURL = kDefaultUploadURL;
}

MyCrashHandler::~MyCrashHandler() = default;

void MyCrashHandler::collectDeviceInfo() {
    wcrash::device::fillDeviceInfoMap(MyDeviceInfo::getInstance(), deviceInfoMap);
}

void MyCrashHandler::setParam(const std::string& key, const std::string& value) {
    paramMap[key] = value;
    handler::notifyParametersChanged(paramMap);
}

std::string MyCrashHandler::getParam(const std::string& key) {
    const auto found = paramMap.find(key);
    return found != paramMap.end() ? found->second : std::string("unkown");
}

StringMap MyCrashHandler::getUploadParam() {
    return paramMap;
}

void MyCrashHandler::setUploadURL(const std::string& url) {
    uploadURL = url;
}

std::string MyCrashHandler::getUploadURL() {
    return uploadURL.empty() ? std::string(kDefaultUploadURL) : uploadURL;
}

void MyCrashHandler::setCrashCallback(CrashCallback callback) {
    crashCallback = std::move(callback);
}

// The paths the host gives are in its own text; the files below take UTF-8.
void MyCrashHandler::dumpDeviceInfo(const std::string& path, void* exceptionInfo) {
    // The identifiers as the host wants them sent (digests when it asked for privacy).
    handler::writeDeviceInfoFile(wcrash::platform::pathFromHostText(path), handler::presentDeviceInfo(deviceInfoMap),
                                 exceptionInfo, MyDeviceInfo::getInstance(), handler::systemDumpPlatform());
}

void MyCrashHandler::dumpUploadInfo(const std::string& path) {
    report_folder::writeKeyValueFile(wcrash::platform::pathFromHostText(path), paramMap);
}

void MyCrashHandler::setStackFileData(const char* data, int size) {
    // The caller promises size readable bytes; a negative size or missing data has none to give.
    if (size < 0 || (!data && size > 0)) return;
    wcrash::platform::StdioFile file =
        wcrash::platform::openStdioFile(report_folder::pendingReportPath(report_folder::reportDirectory(), stackFileIndex, "other"), "wb");
    if (!file || size == 0) return;
    std::fwrite(data, 1, static_cast<size_t>(size), file.get());
}

bool MyCrashHandler::dumpScriptError(const char* data, int size) {
    return captureScriptError(data, size, "SCRIPT_ERROR");
}

bool MyCrashHandler::dumpScriptErrorWithErrorType(const char* data, int size, const char* errorType) {
    if (!errorType) return false;
    return captureScriptError(data, size, errorType);
}

// The order of the steps decides what a failure leaves on disk: the slot is taken before any
// report file is written, and a device file without its raw text is removed again.
bool MyCrashHandler::captureScriptError(const char* data, int size, const std::string& errorType) {
    if (!data || size <= 0) return false;
    paramMap["error_type"] = errorType;
    handler::notifyParametersChanged(paramMap);
    const std::string folder = report_folder::reportDirectory();
    report_folder::createDirectoryWithParents(folder);

    int slot = 0;
    if (!report_folder::advanceScriptSlot(folder, slot)) return false;

    const std::string deviceInfoPath = report_folder::scriptFilePath(folder, slot, "di");
    handler::HeldFile deviceInfo;
    // Through the privacy setting, as every report's device entries go.
    handler::writeDeviceInfoFile(deviceInfoPath, handler::presentDeviceInfo(deviceInfoMap), nullptr, MyDeviceInfo::getInstance(),
                                 handler::systemDumpPlatform(), &deviceInfo);

    const std::string scriptPath =
        report_folder::scriptFilePath(folder, slot, report_folder::kReportFileExtensions[report_folder::kScriptExtension]);
    const std::string parameterPath = report_folder::scriptFilePath(folder, slot, "log");
    bool scriptOpened = false;
    bool scriptWhole = false;
    uint32_t scriptTime = 0;
    bool scriptTimeKnown = false;
    const auto writeRawAndParameters = [&] {
        {
            wcrash::platform::StdioFile raw = wcrash::platform::openStdioFile(scriptPath, "wb");
            if (!raw) return;
            scriptOpened = true;
            const bool written = std::fwrite(data, 1, static_cast<size_t>(size), raw.get()) == static_cast<size_t>(size);
            scriptTimeKnown = wcrash::platform::lastWriteDosTime(raw.get(), scriptTime);
            scriptWhole = wcrash::platform::closeStdioFile(raw) && written;
        }
        report_folder::writeKeyValueFile(parameterPath, paramMap);
    };
    // A large text is deflated here while a thread of its own writes the raw-text and parameter
    // files and takes the text's CRC (when the process may run on more than one processor):
    // the same zlib stream, so the same archive, and the files are written in the same order
    // (the archive only once both are done).
    wcrash::utils::PreparedEntry prepared;
    bool preparedWhole = false;
    if (static_cast<size_t>(size) >= kSideWriteMinimum && wcrash::platform::usableProcessorCount() > 1) {
        uint32_t crc = 0;
        handler::SideTask side([&] {
            writeRawAndParameters();
            crc = wcrash::utils::crc32Of(data, static_cast<size_t>(size));
        });
        preparedWhole = wcrash::utils::deflateAhead(data, static_cast<size_t>(size), prepared);
        side.finish();
        prepared.crc = crc;
        prepared.crcKnown = true;
    } else {
        writeRawAndParameters();
    }
    // A raw text that did not reach its file whole makes no report: its archive would be
    // packed from a file that lacks it.
    if (!scriptOpened || !scriptWhole) {
        wcrash::platform::deleteFile(deviceInfoPath);
        return false;
    }

    // The two files were written whole from these bytes, so they are packed from memory rather
    // than read back; a file that may not hold them all is read as it is.
    std::vector<wcrash::utils::ArchiveSource> sources(2);
    sources[0].path = deviceInfoPath;
    if (!deviceInfo.bytes.empty()) {
        sources[0].bytes = deviceInfo.bytes.data();
        sources[0].size = deviceInfo.bytes.size();
        sources[0].timeKnown = deviceInfo.timeKnown;
        sources[0].dosDate = deviceInfo.dosDate;
    }
    sources[1].path = scriptPath;
    if (scriptWhole) {
        sources[1].bytes = data;
        sources[1].size = static_cast<size_t>(size);
        sources[1].timeKnown = scriptTimeKnown;
        sources[1].dosDate = scriptTime;
        if (preparedWhole) sources[1].prepared = &prepared;
    }
    return handler::packAndReadBack(report_folder::scriptFilePath(folder, slot, "zip"), sources);
}

bool MyCrashHandler::uploadDumpInfo(const std::string& zipPath, const StringMap& params, const StringList& files) {
    (void)params;  // the archive holds files only; the parameters travel with the upload
    // An earlier archive of the same name may be the only copy of a report whose files are
    // gone: an empty list leaves it alone.
    if (files.empty()) return false;
    return handler::packAndReadBack(wcrash::platform::pathFromHostText(zipPath), wcrash::utils::sourcesFromHostText(files));
}

bool MyCrashHandler::startMarrowfinch() {
    // The host learns nothing of the outcome here; the C interface and the queue ask the scan.
    // Every pending report is packed: those the guard's install set aside, then the current one.
    std::vector<int> packed;
    for (;;) {
        const handler::PendingPack pack = handler::scanPendingReport(packed);
        if (pack.outcome != handler::PendingOutcome::Packed && pack.outcome != handler::PendingOutcome::PackFailed &&
            pack.outcome != handler::PendingOutcome::NoParameters && pack.outcome != handler::PendingOutcome::Suppressed) {
            break;
        }
        packed.push_back(pack.number);
    }
    return true;
}

bool MyCrashHandler::setReportDirectory(const std::string& path) {
    return report_folder::chooseReportDirectory(path.c_str()) == report_folder::DirectoryChoice::Chosen;
}

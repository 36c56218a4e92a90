#include <WCrashHandler/MyCrashHandler.h>

#include "device/device_info.h"

#include <utility>

namespace {

const char kDefaultUploadURL[] = WCRASH_DEFAULT_UPLOAD_URL;

}  // namespace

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

#include "handler/report_files.h"

#include "platform/exception_record.h"
#include "platform/file_system.h"
#include "utils/leading_int.h"

#include <WCrashHandler/MyExceptUtils.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

namespace wcrash {
namespace handler {

const char kReportDirectory[] = "CrashDump";
const char* const kReportFileExtensions[4] = {"di", "dmp", "script", "other"};

namespace {

std::string reportPath(const char* stem, int number, const char* extension) {
    return std::string(kReportDirectory) + "/" + stem + std::to_string(number) + "." + extension;
}

std::string readWholeStream(std::FILE* file) {
    std::string text;
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    return text;
}

}  // namespace

std::string scriptIndexPath() {
    return std::string(kReportDirectory) + "/myscript.idx";
}

std::string scriptFilePath(int slot, const char* extension) {
    return reportPath("myscript", slot, extension);
}

std::string pendingIndexPath() {
    return std::string(kReportDirectory) + "/mymainupload.idx";
}

std::string pendingReportPath(int number, const char* extension) {
    return reportPath("mymaindump", number, extension);
}

void writeKeyValueFile(const std::string& path, const StringMap& entries) {
    platform::StdioFile file = platform::openStdioFile(path, "w");
    if (!file) return;
    for (const auto& entry : entries) std::fprintf(file.get(), "%s=%s\n", entry.first.c_str(), entry.second.c_str());
}

StringMap readKeyValueFile(const std::string& path) {
    StringMap entries;
    MyExceptUtils::getStringPair(MyExceptUtils::getStringFromFile(path), "\n", "=", entries);
    return entries;
}

int32_t millisecondStamp(int64_t counter, int64_t frequency) {
    if (frequency <= 0) return 0;
    // (counter * 1000) / frequency without forming the product: a nanosecond counter times
    // 1000 leaves 64 bits after 106 days of uptime. Both parts truncate toward zero, as the
    // single division does, and only the low 32 bits are kept, so the sum may wrap.
    const int64_t seconds = counter / frequency;
    const int64_t remainder = counter % frequency;
    const int64_t fraction = frequency <= INT64_MAX / 1000
                                 ? remainder * 1000 / frequency
                                 : static_cast<int64_t>(static_cast<long double>(remainder) * 1000 / frequency);
    const uint64_t milliseconds = static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(fraction);
    return static_cast<int32_t>(static_cast<uint32_t>(milliseconds));
}

int32_t wholeMebibytes(uint64_t bytes) {
    return static_cast<int32_t>(static_cast<uint32_t>(bytes >> 20));
}

std::string formatExceptionAddress(uintptr_t address) {
    char text[2 * sizeof(uintptr_t) + 1];
    std::snprintf(text, sizeof text, "%08" PRIXPTR, address);
    return text;
}

int nextScriptSlot(const std::string& storedText) {
    const int stored = utils::leadingIntOr0(storedText);
    const int clamped = stored < 0 ? 0 : stored > 16 ? 16 : stored;
    return (clamped + 1) % 16;
}

bool advanceScriptSlot(int& slot) {
    const std::string path = scriptIndexPath();
    slot = 0;
    if (platform::StdioFile index = platform::openStdioFile(path, "r+")) {
        slot = nextScriptSlot(readWholeStream(index.get()));
        const std::string digits = std::to_string(slot);
        std::rewind(index.get());
        std::fwrite(digits.data(), 1, digits.size(), index.get());
        // In place, so cut off what a longer earlier number left behind ("15" before "0").
        platform::truncateStdioFile(index.get(), digits.size());
        return true;
    }
    platform::StdioFile created = platform::openStdioFile(path, "w");
    if (!created) return false;
    std::fputs("0", created.get());
    return true;
}

DumpPlatform systemDumpPlatform() {
    return DumpPlatform{&platform::systemCpuClock(), &platform::systemProcessMemory()};
}

void writeDeviceInfoFile(const std::string& path, const StringMap& deviceInfo, const void* exceptionInfo,
                         MyDeviceInfo& record, const DumpPlatform& platform) {
    const platform::ExceptionSummary exception = platform::readExceptionRecord(exceptionInfo);
    platform::StdioFile file = platform::openStdioFile(path, "w");
    if (!file) return;
    std::FILE* out = file.get();
    for (const auto& entry : deviceInfo) std::fprintf(out, "%s=%s\n", entry.first.c_str(), entry.second.c_str());

    const int64_t frequency = platform.clock->counterFrequency();
    const int64_t counter = platform.clock->counterValue();
    std::fprintf(out, "timestamp=%d\n", millisecondStamp(counter, frequency));

    record.updateMemoryStatus();
    std::fprintf(out, "used_mem=%dMB\n", record.usedMemoryMB);
    record.updateMemoryStatus();
    std::fprintf(out, "avl_mem=%dMB\n", record.availableMemoryMB);

    uint64_t workingSet = 0;
    const int32_t appMemory = platform.process->workingSetBytes(workingSet) ? wholeMebibytes(workingSet) : 0;
    std::fprintf(out, "app_mem=%dMB\n", appMemory);

    if (exception.present) {
        std::fprintf(out, "ExceptionCode=%08X\n", static_cast<unsigned int>(exception.code));
        std::fprintf(out, "ExceptionAddress=%s\n", formatExceptionAddress(exception.address).c_str());
    }
}

}  // namespace handler
}  // namespace wcrash

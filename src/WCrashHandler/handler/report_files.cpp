#include "handler/report_files.h"

#include "platform/exception_record.h"
#include "platform/file_system.h"
#include "utils/leading_int.h"

#include <WCrashHandler/MyExceptUtils.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace wcrash {
namespace handler {

const char kReportDirectory[] = "CrashDump";
const char* const kReportFileExtensions[4] = {"di", "dmp", "script", "other"};

namespace {

std::string reportPath(const char* stem, int number, const char* extension) {
    return std::string(kReportDirectory) + "/" + stem + std::to_string(number) + "." + extension;
}

// "key=value\n" as "%s=%s\n" prints it: each text up to its first zero byte.
void appendEntry(std::string& text, const char* key, const char* value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
}

template <typename Value>
void appendFormatted(std::string& text, const char* format, Value value) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, format, value);
    if (length > 0) text.append(line, static_cast<size_t>(length));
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

bool pendingReportNumber(const StringMap& index, int& number) {
    const auto fileIndex = index.find("fileidx");
    if (fileIndex == index.end()) return false;
    number = utils::leadingIntOr0(fileIndex->second);
    return true;
}

StringList pendingReportFiles(const StringMap& index) {
    StringList files;
    for (const auto& entry : index) {
        if (entry.first != "fileidx" && MyExceptUtils::isFileExist(entry.second)) files.push_back(entry.second);
    }
    return files;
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

// A counter that cannot be read or moved on takes no slot: guessing one, or leaving the
// counter behind, would let this capture or the next write over an earlier report.
bool advanceScriptSlot(int& slot) {
    const std::string path = scriptIndexPath();
    slot = 0;
    if (platform::StdioFile index = platform::openStdioFile(path, "r+")) {
        const std::string stored = readWholeStream(index.get());
        if (std::ferror(index.get())) return false;
        slot = nextScriptSlot(stored);
        const std::string digits = std::to_string(slot);
        std::rewind(index.get());
        const bool written = std::fwrite(digits.data(), 1, digits.size(), index.get()) == digits.size();
        // In place, so cut off what a longer earlier text left behind ("15" before "0").
        const bool cut = digits.size() >= stored.size() || platform::truncateStdioFile(index.get(), digits.size());
        return platform::closeStdioFile(index) && written && cut;
    }
    if (platform::pathExists(path)) return false;
    platform::StdioFile created = platform::openStdioFile(path, "w");
    if (!created) return false;
    const bool written = std::fputs("0", created.get()) >= 0;
    return platform::closeStdioFile(created) && written;
}

const size_t kInMemoryArchiveLimit = 16u << 20;

bool packAndReadBack(const std::string& zipPath, const std::vector<utils::ArchiveSource>& sources) {
    if (sources.empty()) return false;
    // Only what is held in memory counts: the capture's own files. Files to be read may be of any
    // size, and an archive of them is streamed so that memory does not grow with them.
    uint64_t held = 0;
    bool allHeld = true;
    for (const utils::ArchiveSource& source : sources) {
        held += source.size;
        allHeld = allHeld && source.bytes;
    }
    const utils::ArchiveWrite write =
        allHeld && held <= kInMemoryArchiveLimit ? utils::ArchiveWrite::InMemory : utils::ArchiveWrite::Streamed;
    if (!utils::packArchive(zipPath, sources, kReportDirectory, write)) return false;
    // Read back through the file system, not from the bytes just written: the report counts only
    // once its archive can be read from where the host will find it.
    unsigned char* archive = nullptr;
    int archiveSize = 0;
    if (!MyExceptUtils::getDataFromFile(zipPath, archive, archiveSize, false) || !archive) return false;
    std::free(archive);
    return true;
}

DumpPlatform systemDumpPlatform() {
    return DumpPlatform{&platform::systemCpuClock(), &platform::systemProcessMemory()};
}

bool writeDeviceInfoFile(const std::string& path, const StringMap& deviceInfo, const void* exceptionInfo,
                         MyDeviceInfo& record, const DumpPlatform& platform, HeldFile* held) {
    const platform::ExceptionSummary exception = platform::readExceptionRecord(exceptionInfo);
    platform::StdioFile file = platform::openStdioFile(path, "w");
    if (!file) return false;
    // The lines are put together first and written in one go; the capture packs these bytes
    // rather than reading the file back.
    std::string text;
    for (const auto& entry : deviceInfo) appendEntry(text, entry.first.c_str(), entry.second.c_str());

    const int64_t frequency = platform.clock->counterFrequency();
    const int64_t counter = platform.clock->counterValue();
    appendFormatted(text, "timestamp=%d\n", millisecondStamp(counter, frequency));

    record.updateMemoryStatus();
    appendFormatted(text, "used_mem=%dMB\n", record.usedMemoryMB);
    record.updateMemoryStatus();
    appendFormatted(text, "avl_mem=%dMB\n", record.availableMemoryMB);

    uint64_t workingSet = 0;
    const int32_t appMemory = platform.process->workingSetBytes(workingSet) ? wholeMebibytes(workingSet) : 0;
    appendFormatted(text, "app_mem=%dMB\n", appMemory);

    if (exception.present) {
        appendFormatted(text, "ExceptionCode=%08X\n", static_cast<unsigned int>(exception.code));
        appendEntry(text, "ExceptionAddress", formatExceptionAddress(exception.address).c_str());
    }

    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    HeldFile known;
    if (held) {
        known.timeKnown = platform::lastWriteDosTime(file.get(), known.dosDate);
        if (platform::storedTextBytes(file.get(), text)) known.bytes.swap(text);
    }
    if (!platform::closeStdioFile(file) || !written) return false;
    if (held) *held = std::move(known);
    return true;
}

}  // namespace handler
}  // namespace wcrash

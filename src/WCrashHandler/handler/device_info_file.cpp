/*
 * Writes a device file as key=value lines: the map's entries, a time stamp, memory figures taken
 * while writing and, if there is an exception record, its code and address. writeDeviceInfoFile
 * builds the whole text in memory through the append helpers, writes it in one call, and passes
 * what it knows of the file to held after a good close.
 */
#include "handler/device_info_file.h"

#include "handler/report_figures.h"
#include "platform/exception_record.h"
#include "platform/file_system.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace wcrash {
namespace handler {

namespace {

// "key=value\n" as "%s=%s\n" prints it: each text up to its first zero byte.
void appendEntry(std::string& text, const char* key, const char* value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
}

// A formatted line must fit in 63 characters: snprintf returns the full length even when it cuts
// the text, and that length is what gets copied.
template <typename Value>
void appendFormatted(std::string& text, const char* format, Value value) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, format, value);
    if (length > 0) text.append(line, static_cast<size_t>(length));
}

}  // namespace

std::string formatExceptionAddress(uintptr_t address) {
    // Two hex digits for each byte of the address, plus the terminating zero.
    char text[2 * sizeof(uintptr_t) + 1];
    std::snprintf(text, sizeof text, "%08" PRIXPTR, address);
    return text;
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
    // When the working set cannot be read the line is still written, as app_mem=0MB.
    const int32_t appMemory = platform.process->workingSetBytes(workingSet) ? wholeMebibytes(workingSet) : 0;
    appendFormatted(text, "app_mem=%dMB\n", appMemory);

    if (exception.present) {
        appendFormatted(text, "ExceptionCode=%08X\n", static_cast<unsigned int>(exception.code));
        appendEntry(text, "ExceptionAddress", formatExceptionAddress(exception.address).c_str());
    }

    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    HeldFile known;
    // Both questions need the file still open, so the answers wait in known until the close has
    // succeeded. In text mode the stored line ends may differ from those in text, hence the check
    // before the bytes are kept. The swap empties text, which is no longer needed.
    if (held) {
        known.timeKnown = platform::lastWriteDosTime(file.get(), known.dosDate);
        if (platform::storedTextBytes(file.get(), text)) known.bytes.swap(text);
    }
    // The close comes first in the condition so that it also runs after a short write; buffered
    // bytes may reach the disk only here, so its failure counts as a failed write.
    if (!platform::closeStdioFile(file) || !written) return false;
    if (held) *held = std::move(known);
    return true;
}

}  // namespace handler
}  // namespace wcrash

#include "guard/crash_report.h"

#include "guard/fixed_text.h"
#include "guard/host_record.h"
#include "report_folder/report_names.h"

#include <cstring>

namespace wcrash {
namespace guard {

namespace {

// Names and lines on the crash path are short: the longest is a device line, written apart.
using Name = FixedText<96>;

void reportName(Name& name, int number, const char* extension) {
    name.clear();
    name.append(report_folder::kPendingStem).appendDecimal(number).append(".").append(extension);
}

bool writeText(CrashFiles& files, int file, const char* text, size_t length) {
    return length == 0 || files.write(file, text, length);
}

template <size_t N>
bool writeText(CrashFiles& files, int file, const FixedText<N>& text) {
    return text.complete() && writeText(files, file, text.c_str(), text.size());
}

// The extension of the attachment in a slot: attach1 to attach8.
void attachmentExtension(Name& extension, size_t slot) {
    extension.clear();
    extension.append("attach").appendDecimal(static_cast<int64_t>(slot + 1));
}

// Where the parameter text's error_type value starts and how long it is; false without one.
bool findErrorType(const char* text, size_t length, size_t& at, size_t& valueLength) {
    static constexpr char kKey[] = "error_type=";
    constexpr size_t kKeyLength = sizeof kKey - 1;
    for (size_t line = 0; line + kKeyLength <= length;) {
        if (std::memcmp(text + line, kKey, kKeyLength) == 0) {
            at = line + kKeyLength;
            valueLength = 0;
            while (at + valueLength < length && text[at + valueLength] != '\r' && text[at + valueLength] != '\n') {
                ++valueLength;
            }
            return true;
        }
        const void* next = std::memchr(text + line, '\n', length - line);
        if (!next) break;
        line = static_cast<size_t>(static_cast<const char*>(next) - text) + 1;
    }
    return false;
}

// The parameter text with the exception code in place of its placeholder and, for a report the
// summary names its own error type, that type in place of the text's.
void writeParameters(CrashFiles& files, int file, const char* text, size_t length, size_t codeOffset,
                     const CrashSummary& crash) {
    FixedText<16> code;
    code.appendHex(crash.code, 8);
    struct Cut {
        size_t      at;
        size_t      length;
        const char* with;
        size_t      withLength;
    };
    Cut cuts[2] = {{codeOffset, 8, code.c_str(), code.size()}, {length, 0, nullptr, 0}};
    size_t typeAt = 0, typeLength = 0;
    if (crash.errorType && findErrorType(text, length, typeAt, typeLength)) {
        cuts[1] = {typeAt, typeLength, crash.errorType, std::strlen(crash.errorType)};
        if (cuts[1].at < cuts[0].at) {
            const Cut first = cuts[1];
            cuts[1] = cuts[0];
            cuts[0] = first;
        }
    }
    size_t done = 0;
    for (const Cut& cut : cuts) {
        if (cut.at < done || cut.at > length) continue;
        writeText(files, file, text + done, cut.at - done);
        writeText(files, file, cut.with, cut.withLength);
        done = cut.at + cut.length;
    }
    if (done < length) writeText(files, file, text + done, length - done);
}

}  // namespace


PreparedReport preparedNames() {
    // Made once, in a normal context (install, the tests); the crash path only reads it.
    static const std::string stackFile = report_folder::stackFileName();
    PreparedReport prepared;
    prepared.directoryName = report_folder::kReportDirectory;
    prepared.stackFileName = stackFile.c_str();
    prepared.indexName = report_folder::kPendingIndexName;
    return prepared;
}

int reserveReportNumber(CrashFiles& files, int firstNumber, int& file) {
    Name name;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int number = firstNumber + attempt;
        reportName(name, number, "dmp");
        file = files.createNew(name.c_str());
        if (file >= 0) return number;
    }
    file = -1;
    return -1;
}

bool formatPendingIndex(int number, const PreparedReport& prepared, char* out, size_t capacity, size_t& length,
                        bool withBreadcrumbs, unsigned attachedSlots, bool withDump, bool withModules) {
    FixedText<kPendingIndexCapacity> index;
    // Keys in the order a key=value reader sorts them, so the file reads as it is written.
    Name name, attachment;
    for (size_t slot = 0; slot < kAttachmentCount; ++slot) {
        if ((attachedSlots & (1u << slot)) == 0) continue;
        attachmentExtension(attachment, slot);
        reportName(name, number, attachment.c_str());
        index.append(attachment.c_str()).append("=").append(prepared.directoryName).append("/").append(name.c_str());
        index.append(prepared.lineEnd);
    }
    const char* const extensions[] = {"breadcrumbs", "di", "dmp"};
    for (const char* extension : extensions) {
        if ((!withBreadcrumbs && extension == extensions[0]) || (!withDump && extension == extensions[2])) continue;
        reportName(name, number, extension);
        index.append(extension).append("=").append(prepared.directoryName).append("/").append(name.c_str());
        index.append(prepared.lineEnd);
    }
    index.append(report_folder::kPendingNumberKey).append("=").appendDecimal(number).append(prepared.lineEnd);
    reportName(name, number, "log");
    index.append("log=").append(prepared.directoryName).append("/").append(name.c_str()).append(prepared.lineEnd);
    if (withModules) {
        reportName(name, number, "modules");
        index.append("modules=").append(prepared.directoryName).append("/").append(name.c_str());
        index.append(prepared.lineEnd);
    }
    index.append("other=").append(prepared.directoryName).append("/").append(prepared.stackFileName);
    index.append(prepared.lineEnd);
    if (!index.complete() || index.size() > capacity) return false;
    std::memcpy(out, index.c_str(), index.size());
    length = index.size();
    return true;
}

bool writeCompanionFiles(CrashFiles& files, int number, const PreparedReport& prepared,
                         const char* parameterText, size_t parameterLength, size_t codeOffset,
                         const CrashSummary& crash) {
    Name name;
    const char* end = prepared.lineEnd;

    reportName(name, number, "di");
    int file = files.create(name.c_str());
    if (file >= 0) {
        FixedText<256> tail;
        tail.append("timestamp=").appendDecimal(crash.timestampMs).append(end);
        tail.append("used_mem=").appendDecimal(crash.usedMemoryMB).append("MB").append(end);
        tail.append("avl_mem=").appendDecimal(crash.availableMemoryMB).append("MB").append(end);
        tail.append("app_mem=").appendDecimal(crash.appMemoryMB).append("MB").append(end);
        tail.append("ExceptionCode=").appendHex(crash.code, 8).append(end);
        tail.append("ExceptionAddress=").appendHex(crash.address, 8).append(end);
        FixedText<256> space;
        const platform::AddressSpace& addresses = crash.addressSpace;
        if (addresses.known) {
            space.append("address_committed=").appendDecimal(static_cast<int64_t>(addresses.committed)).append(end);
            space.append("address_reserved=").appendDecimal(static_cast<int64_t>(addresses.reserved)).append(end);
            space.append("address_free=").appendDecimal(static_cast<int64_t>(addresses.free)).append(end);
            space.append("address_largest_free=").appendDecimal(static_cast<int64_t>(addresses.largestFree)).append(end);
            space.append("address_free_blocks_1mib=").appendDecimal(addresses.freeBlocksOf1MiB).append(end);
        }
        writeText(files, file, prepared.deviceText, prepared.deviceLength);
        writeText(files, file, tail);
        if (addresses.known) writeText(files, file, space);
        files.close(file);
    }

    // The files the host attached, each one's tail; a file not there is named in the .log.
    unsigned attachedSlots = 0, missingSlots = 0;
    for (size_t slot = 0; crash.hostRecord && slot < kAttachmentCount; ++slot) {
        const AttachmentSlot& attachment = crash.hostRecord->attachments[slot];
        if (attachment.state.load(std::memory_order_acquire) == 0) continue;
        Name extension;
        attachmentExtension(extension, slot);
        reportName(name, number, extension.c_str());
        if (files.copyTail(attachment.path, attachment.maxBytes.load(std::memory_order_relaxed), name.c_str())) {
            attachedSlots |= 1u << slot;
        } else {
            missingSlots |= 1u << slot;
        }
    }

    reportName(name, number, "log");
    file = files.create(name.c_str());
    if (file >= 0) {
        if (parameterText && codeOffset + 8 <= parameterLength) {
            writeParameters(files, file, parameterText, parameterLength, codeOffset, crash);
        }
        for (size_t slot = 0; slot < kAttachmentCount; ++slot) {
            if ((missingSlots & (1u << slot)) == 0) continue;
            FixedText<64> key;
            key.append(kMissingAttachmentKey).appendDecimal(static_cast<int64_t>(slot + 1)).append("=");
            writeText(files, file, key);
            const char* path = crash.hostRecord->attachments[slot].path;
            writeText(files, file, path, std::strlen(path));
            writeText(files, file, end, std::strlen(end));
        }
        if (crash.extraLines) writeText(files, file, crash.extraLines, crash.extraLength);
        files.close(file);
    }

    if (crash.moduleText) {
        reportName(name, number, "modules");
        file = files.create(name.c_str());
        if (file >= 0) {
            writeText(files, file, crash.moduleText, crash.moduleLength);
            files.close(file);
        }
    }

    const bool withBreadcrumbs = crash.hostRecord && hasBreadcrumbs(*crash.hostRecord);
    if (withBreadcrumbs) {
        reportName(name, number, "breadcrumbs");
        file = files.create(name.c_str());
        if (file >= 0) {
            writeBreadcrumbs(files, file, *crash.hostRecord, end);
            files.close(file);
        }
    }

    // A report set aside names its stack file and index after its number.
    PreparedReport names = prepared;
    Name stackName, indexName;
    if (crash.setAside) {
        reportName(stackName, number, "other");
        reportName(indexName, number, "idx");
        names.stackFileName = stackName.c_str();
        names.indexName = indexName.c_str();
    }
    file = files.create(names.stackFileName);
    if (file >= 0) {
        if (crash.stack && crash.stackSize) files.write(file, crash.stack, crash.stackSize);
        files.close(file);
    }

    char index[kPendingIndexCapacity];
    size_t indexLength = 0;
    if (!formatPendingIndex(number, names, index, sizeof index, indexLength, withBreadcrumbs, attachedSlots,
                            crash.withDump, crash.moduleText != nullptr)) {
        return false;
    }
    Name temporary;
    temporary.append(names.indexName).append(".new");
    file = files.create(temporary.c_str());
    if (file < 0) return false;
    const bool written = files.write(file, index, indexLength);
    files.close(file);
    return written && files.replace(temporary.c_str(), names.indexName);
}

platform::ReportFileWriter reportFileWriter() {
    platform::ReportFileWriter writer;
    writer.reserveNumber = reserveReportNumber;
    writer.writeCompanions = writeCompanionFiles;
    return writer;
}

}  // namespace guard
}  // namespace wcrash

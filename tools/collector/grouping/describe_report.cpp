#include "grouping/describe_report.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "crash/crash_analysis.h"
#include "crash/symbol_store.h"
#include "crash/symbolizer.h"
#include "grouping/signature.h"

namespace wcrash::collector {

namespace {

void describeFields(ReportRecord& record, const std::string& versionField) {
    const auto type = record.fields.find("error_type");
    record.errorType = type == record.fields.end() ? std::string() : type->second;
    const auto version = record.fields.find(versionField);
    record.version = version == record.fields.end() ? std::string() : version->second;
    record.suppressed = suppressedReports(record.fields);
}

// The exit code as eight upper-case hexadecimal digits ("c0000409", "0xC0000409" and
// "C0000409" alike); empty when the field holds no such number.
std::string exitCodeText(const FieldMap& fields) {
    const auto found = fields.find("exception_code");
    if (found == fields.end()) return {};
    std::string_view text = found->second;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > 8) return {};
    uint32_t code = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return {};
        code = code << 4 | static_cast<uint32_t>(digit);
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(8, '0');
    for (size_t i = 0; i < 8; ++i) out[7 - i] = kHex[(code >> (4 * i)) & 0xF];
    return out;
}

// The names of the exit codes a game most often dies with unseen.
const char* exitCodeName(const std::string& code) {
    static const struct {
        const char* code;
        const char* name;
    } kNames[] = {
        {"C0000409", "stack buffer overrun or fast fail"},
        {"C0000374", "heap corruption"},
        {"C0000005", "access violation"},
        {"C00000FD", "stack overflow"},
        {"C0000417", "invalid parameter"},
    };
    for (const auto& known : kNames)
        if (code == known.code) return known.name;
    return nullptr;
}

// A death no handler saw: one group per exit code, whatever else the report holds.
void describeAbnormalExit(ReportRecord& record) {
    const std::string code = exitCodeText(record.fields);
    if (code.empty()) {
        record.signature = std::string(kAbnormalExit) + "|(no exit code)";
        record.title = "abnormal exit (no exit code)";
    } else {
        record.signature = std::string(kAbnormalExit) + "|" + code;
        const char* name = exitCodeName(code);
        record.title = "abnormal exit " + code + (name ? std::string(" (") + name + ")" : std::string());
    }
    record.example = record.title;
}

// The guard's report of a hang is a dump of the live game with its main thread as the
// exception's: grouped by that thread's top frames under a rule of its own, apart from crashes.
void groupAsHang(ReportRecord& record, const std::string& codeName) {
    const size_t type = record.signature.find('|');
    const size_t code = type == std::string::npos ? type : record.signature.find('|', type + 1);
    // "HANG|" and the frames: the code is the guard's one hang code.
    record.signature = "HANG" + (code == std::string::npos ? std::string() : record.signature.substr(code));
    if (record.title.compare(0, codeName.size(), codeName) == 0) record.title = "hang" + record.title.substr(codeName.size());
}

// A crash in a process whose address space had no large block left: whatever the exception
// (a failed allocation surfaces anywhere), the cause is the address space; grouped by the top
// frames under a rule of its own.
void groupAsOutOfAddressSpace(ReportRecord& record, nlohmann::json& crash) {
    const size_t type = record.signature.find('|');
    const size_t code = type == std::string::npos ? type : record.signature.find('|', type + 1);
    record.signature = std::string(kOutOfAddressSpace) +
                       (code == std::string::npos ? std::string() : record.signature.substr(code));
    record.title = "out of address space: " + record.title;
    crash["out_of_address_space"] = true;
}

void describeScript(ReportRecord& record) {
    if (record.errorType == kAbnormalExit) {
        describeAbnormalExit(record);
        return;
    }
    const std::string text = signatureText(record.archive);
    record.signature = reportSignature(record.errorType, text);
    record.title = reportTitle(text);
    record.example = reportExample(text);
}

}  // namespace

int64_t suppressedReports(const FieldMap& fields) {
    const auto found = fields.find("suppressed");
    if (found == fields.end() || found->second.empty() || found->second.size() > 7) return 0;
    int64_t value = 0;
    for (const char c : found->second) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value <= kMaxSuppressed ? value : 0;
}

bool outOfAddressSpace(const std::map<std::string, std::string>& device, uint64_t oomBlockBytes) {
    const auto found = device.find("address_largest_free");
    if (found == device.end() || found->second.empty()) return false;
    uint64_t value = 0;
    for (const char c : found->second) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return value < oomBlockBytes;
}

bool describeReport(ReportRecord& record, const std::string& versionField, const CrashAnalysisSettings& crash) {
    describeFields(record, versionField);
    if (record.archive.minidump.empty()) {
        describeScript(record);
        return true;
    }
    CrashAnalysisOptions options;
    options.budget = crash.budget;
    const SymbolStore* symbols = crash.symbols;
    if (symbols && crash.symbolizer && crash.symbolizer->available()) {
        options.symbols = [symbols](const MinidumpModule& module) { return symbols->lookup(module); };
        options.symbolizer = crash.symbolizer;
    }
    std::string error;
    const auto analysis = analyseCrash(record.archive.minidump, options, error);
    if (analysis && analysis->stopped) return false;
    if (analysis) {
        record.signature = analysis->signature;
        record.title = analysis->title;
        nlohmann::json json = crashJson(*analysis);
        record.example = crashExample(json);
        if (record.errorType == "HANG") groupAsHang(record, analysis->codeName);
        else if (outOfAddressSpace(record.archive.device, crash.oomBlockBytes)) groupAsOutOfAddressSpace(record, json);
        record.crash = json.dump();
        return true;
    }
    // A dump that cannot be read groups with the others of its kind.
    record.signature = record.errorType + "|(minidump: " + error + ")";
    record.title = "(minidump: " + error + ")";
    record.example = record.title;
    return true;
}

void describeUpload(ReportRecord& record, const std::string& versionField) {
    describeFields(record, versionField);
    if (record.archive.minidump.empty()) {
        describeScript(record);
        return;
    }
    record.signature = record.errorType + "|(minidump: analysis pending)";
    record.title = "(native crash: analysis pending)";
    record.example = record.title;
    record.crash = kPendingCrash;
}

}  // namespace wcrash::collector

#include "grouping/describe_report.h"

#include <nlohmann/json.hpp>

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

void describeScript(ReportRecord& record) {
    const std::string text = signatureText(record.archive);
    record.signature = reportSignature(record.errorType, text);
    record.title = reportTitle(text);
    record.example = reportExample(text);
}

}  // namespace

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
        const nlohmann::json json = crashJson(*analysis);
        record.crash = json.dump();
        record.example = crashExample(json);
        if (record.errorType == "HANG") groupAsHang(record, analysis->codeName);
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

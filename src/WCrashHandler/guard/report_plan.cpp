// The parts of a crash report prepared in a normal context: texts and the report number.
#include "guard/crash_report.h"

#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"
#include "utils/leading_int.h"

#include <utility>

namespace wcrash {
namespace guard {

namespace {

const char kCodePlaceholder[] = "00000000";

// A number after a stem: "mymaindump12.dmp" gives 12; false when no digits follow.
bool numberAfterStem(const std::string& name, int& number) {
    const size_t stem = sizeof report_folder::kPendingStem - 1;
    if (name.compare(0, stem, report_folder::kPendingStem) != 0) return false;
    size_t end = stem;
    if (end < name.size() && name[end] == '-') ++end;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == stem || end >= name.size() || name[end] != '.') return false;
    return utils::parseLeadingInt(name.substr(stem, end - stem), number);
}

// Up to the first zero byte, as "%s" writes a string.
void appendText(std::string& out, const std::string& text) {
    out.append(text, 0, text.find('\0'));
}

}  // namespace

ParameterText renderParameters(StringMap params, const char* lineEnd, const char* errorType) {
    params["error_type"] = errorType;
    params["exception_code"] = kCodePlaceholder;
    ParameterText rendered;
    for (const auto& entry : params) {
        // Writing stops at a zero byte, as the "%s=%s" of the parameter file does.
        appendText(rendered.text, entry.first);
        rendered.text += "=";
        if (entry.first == "exception_code") rendered.codeOffset = rendered.text.size();
        appendText(rendered.text, entry.second);
        rendered.text += lineEnd;
    }
    return rendered;
}

std::string reportReason(const char* reason) {
    std::string text;
    if (!reason) return text;
    for (const char* c = reason; *c; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        // A line break would end the entry and an "=" the value, as the key=value reader reads.
        text += byte < 0x20 || byte == 0x7F ? ' ' : byte == '=' ? ':' : *c;
        if (text.size() >= kReasonLimit) break;
    }
    // Cut before a character the limit split: the text stays whole UTF-8.
    size_t lead = text.size();
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const unsigned char first = static_cast<unsigned char>(text[lead - 1]);
        const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (text.size() - (lead - 1) < length) text.resize(lead - 1);
    }
    return text;
}

ParameterText renderRequestedParameters(StringMap params, const char* reason, bool withException,
                                        const char* lineEnd) {
    const std::string cleaned = reportReason(reason);
    if (!cleaned.empty()) params[kReasonKey] = cleaned;
    return renderParameters(std::move(params), lineEnd, withException ? "NATIVE_CRASH" : "REPORTED");
}

std::string renderDeviceLines(const StringMap& deviceInfo, const char* lineEnd) {
    std::string text;
    for (const auto& entry : deviceInfo) {
        appendText(text, entry.first);
        text += "=";
        appendText(text, entry.second);
        text += lineEnd;
    }
    return text;
}

int chooseReportNumber(const std::vector<std::string>& directoryNames, const std::string& pendingIndexText) {
    int largest = 0;
    for (const std::string& name : directoryNames) {
        int number = 0;
        if (numberAfterStem(name, number) && number > largest) largest = number;
    }
    int number = 0;
    if (report_folder::pendingReportNumber(report_folder::parseKeyValueText(pendingIndexText), number) &&
        number > largest) {
        largest = number;
    }
    // A directory full up to INT_MAX has no number left above; the exclusive creation at the
    // crash then finds the first one free from 1 on.
    return largest < 2147483647 - 64 ? largest + 1 : 1;
}

}  // namespace guard
}  // namespace wcrash

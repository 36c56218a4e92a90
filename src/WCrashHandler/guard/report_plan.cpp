// The parts of a crash report prepared in a normal context: texts and the report number.
#include "guard/crash_report.h"

#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"
#include "utils/leading_int.h"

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

ParameterText renderParameters(StringMap params, const char* lineEnd) {
    params["error_type"] = "NATIVE_CRASH";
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

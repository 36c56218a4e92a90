/*
 * Holds back reports of one signature once the day's limit is reached, keeping the tally in a
 * key=value file in the report folder. CrashLoopGate reads that file afresh for a decision or a
 * delivery, passes the state to its LoopRound and writes it back; the round remembers in memory
 * what it has admitted. A report goes through admit first and through left once it is gone, which
 * is when it counts as sent.
 */
#include "handler/crash_loop.h"

#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"
#include "utils/file_helpers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace wcrash {
namespace handler {

namespace rf = report_folder;

namespace {

std::atomic<unsigned> g_limit{kDefaultSignatureLimit};

constexpr char kDayKey[] = "day";
// Each signature's count is kept under this prefix, so no signature can pass for the day or
// the suppressed count.
constexpr char kSentPrefix[] = "sent ";

std::string valueOf(const StringMap& entries, const char* key) {
    const auto found = entries.find(key);
    return found == entries.end() ? std::string() : found->second;
}

// The key=value files take neither "=" nor line ends in a key.
std::string cleaned(std::string text) {
    for (char& c : text) {
        if (c == '=' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Text without a leading number gives 0, and anything above 1000000 is cut to that, so a damaged
// file cannot produce a count that wraps in the narrowing cast.
unsigned countOf(const std::string& text) {
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    return value > 1000000 ? 1000000u : static_cast<unsigned>(value);
}

}  // namespace

void setSignatureLimit(unsigned perDay) {
    g_limit.store(perDay);
}

unsigned signatureLimit() {
    return g_limit.load();
}

// For example, error_type CRASH, exception_code C0000005 and address 00007FF6A1B2C3D4 give
// "CRASH|C0000005|3D4"; without an address the last part and its bar are left out.
std::string loopSignature(const StringMap& parameters, const StringMap& deviceInfo) {
    std::string signature = cleaned(valueOf(parameters, "error_type")) + "|" +
                            cleaned(valueOf(parameters, "exception_code"));
    const std::string address = valueOf(deviceInfo, "ExceptionAddress");
    if (!address.empty()) {
        const unsigned long long value = std::strtoull(address.c_str(), nullptr, 16);
        char offset[8];
        std::snprintf(offset, sizeof offset, "%03llX", value & 0xFFFu);
        signature += std::string("|") + offset;
    }
    return signature;
}

LoopState parseLoopState(const std::string& text) {
    LoopState state;
    const StringMap entries = rf::parseKeyValueText(text);
    state.day = std::strtoll(valueOf(entries, kDayKey).c_str(), nullptr, 10);
    state.suppressed = countOf(valueOf(entries, kSuppressedKey));
    const std::string prefix = kSentPrefix;
    for (const auto& entry : entries) {
        if (entry.first.compare(0, prefix.size(), prefix) == 0) state.sent[entry.first.substr(prefix.size())] = countOf(entry.second);
    }
    return state;
}

StringMap loopStateEntries(const LoopState& state) {
    StringMap entries;
    entries[kDayKey] = std::to_string(state.day);
    entries[kSuppressedKey] = std::to_string(state.suppressed);
    for (const auto& sent : state.sent) entries[kSentPrefix + cleaned(sent.first)] = std::to_string(sent.second);
    return entries;
}

// The suppressed count outlives the change of day, since it still has to travel with a report. Any
// difference in day clears the sent counts, so a clock set back does too.
void LoopRound::startDay(LoopState& state) const {
    if (state.day == day_) return;
    state.day = day_;
    state.sent.clear();
}

bool LoopRound::admit(LoopState& state, const std::string& signature, unsigned& carried) {
    startDay(state);
    carried = 0;
    const auto sent = state.sent.find(signature);
    // With a limit of 5, 3 sent and 1 admitted give 4, so this report goes; the next finds 5 and
    // is held back. Admissions are expected before credits in a round: credit does not lower
    // admitted_.
    const unsigned already = (sent == state.sent.end() ? 0 : sent->second) + admitted_[signature];
    if (limit_ != 0 && already >= limit_) {
        ++state.suppressed;
        return false;
    }
    ++admitted_[signature];
    // With 7 suppressed, the first admitted report carries 7; if one more is then held back, the
    // next carries 8 - 7 = 1.
    carried = state.suppressed > carried_ ? state.suppressed - carried_ : 0;
    carried_ += carried;
    return true;
}

void LoopRound::credit(LoopState& state, const std::string& signature, unsigned carried) const {
    startDay(state);
    ++state.sent[signature];
    // Capped at what is there, so the unsigned count stops at 0: carrying 3 with 2 left subtracts
    // 2.
    state.suppressed -= carried < state.suppressed ? carried : state.suppressed;
}

namespace {

std::string statePath(const std::string& folder) {
    return folder + "/" + kCrashLoopStateName;
}

LoopState readState(const std::string& folder) {
    std::string text;
    utils::getStringFromFile(statePath(folder), text);  // none yet, or unreadable: no counts
    return parseLoopState(text);
}

int64_t today() {
    return static_cast<int64_t>(std::time(nullptr)) / 86400;
}

}  // namespace

// Limit and day are fixed for the gate's life: a round running past midnight still counts for the
// day it began.
CrashLoopGate::CrashLoopGate() : round_(signatureLimit(), today()) {}

bool CrashLoopGate::admit(const std::string& folder, int number, StringMap& parameters) {
    if (signatureLimit() == 0) return true;
    LoopState state = readState(folder);
    const StringMap deviceInfo = rf::readKeyValueFile(rf::pendingReportPath(folder, number, "di"));
    // A count an earlier attempt wrote is replaced: the report carries what it carries now.
    parameters.erase(kSuppressedKey);
    const std::string signature = loopSignature(parameters, deviceInfo);
    unsigned carried = 0;
    const bool admitted = round_.admit(state, signature, carried);
    if (admitted) {
        if (carried > 0) parameters[kSuppressedKey] = std::to_string(carried);
        const std::string logPath = rf::pendingReportPath(folder, number, "log");
        // The log is rewritten when it gains a count or has an old one to lose; otherwise it stays
        // untouched.
        if (carried > 0 || rf::readKeyValueFile(logPath).count(kSuppressedKey)) {
            rf::writeKeyValueFile(logPath, parameters);
        }
        admitted_[number] = Admitted{signature, carried};
    }
    // Saved for a held-back report as well: the caller removes that one, and this count is what
    // remains of it.
    rf::writeKeyValueFile(statePath(folder), loopStateEntries(state));
    return admitted;
}

void CrashLoopGate::left(const std::string& folder, int number) {
    const auto found = admitted_.find(number);
    // A number that was not admitted, or was credited before, changes nothing.
    if (found == admitted_.end()) return;
    LoopState state = readState(folder);
    round_.credit(state, found->second.signature, found->second.carried);
    rf::writeKeyValueFile(statePath(folder), loopStateEntries(state));
    admitted_.erase(found);
}

}  // namespace handler
}  // namespace wcrash

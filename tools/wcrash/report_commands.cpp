// The commands built on the report controller.
#include "commands.h"

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>

// The library's names for the report folder's files and its rules for the numbers in its
// index files, so that the archive named here is the one the library wrote.
#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"
#include "utils/leading_int.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace stdfs = std::filesystem;

namespace wcrash {
namespace cli {

namespace {

// These strings are both the printed order and the lookup keys for the parsed file, so a key whose
// spelling differs from the controller's prints with an empty value.
const char* const kDeviceKeys[] = {"cpu_freq",    "cpu_model",  "cpu_vendor",     "gpu_model", "gpu_vendor",
                                   "hd_serail",   "mac_address", "os_version",    "process_number", "total_mem"};
const std::string kScriptIndex = report_folder::scriptIndexPath(report_folder::kReportDirectory);
const std::string kPendingIndex = report_folder::pendingIndexPath(report_folder::kReportDirectory);

struct CaptureOptions {
    // Left empty when --type is not given; runCapture then takes the dump call without a type.
    std::string              type;
    std::vector<std::string> params;
    std::string              input;
};

// The tool's paths are the host's text, so they go through the exported helpers.
StringMap readKeyValueFile(const std::string& path) {
    return report_folder::parseKeyValueText(MyExceptUtils::getStringFromFile(path));
}

// Has the controller write a scratch file, parses that back, deletes it and prints one line per
// key. A key the file lacks still prints as "key=", so the line count stays the same.
void runInfo() {
    // The controller publishes its device entries only through a device-information file.
    std::error_code error;
    const stdfs::path scratch = stdfs::temp_directory_path(error) /
        ("wcrash-info-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".di");
    // On failure temp_directory_path gives an empty path and scratch would land in the working
    // directory, so this check has to come before the dump.
    if (error) fail("info", "no temporary directory: " + error.message());
    MyCrashHandler::getInstance()->dumpDeviceInfo(scratch.string());
    const StringMap entries = readKeyValueFile(scratch.string());
    // Removed before the empty check, so the failure path leaves no scratch file behind either. An
    // empty map is the only sign here that the dump failed.
    stdfs::remove(scratch, error);
    if (entries.empty()) fail("info", "could not write the device information to " + scratch.string());
    for (const char* key : kDeviceKeys) {
        const auto entry = entries.find(key);
        std::printf("%s=%s\n", key, entry == entries.end() ? "" : entry->second.c_str());
    }
}

std::string readInput(const std::string& input) {
    if (input == "-") {
        // Has to come before the first read from std::cin, or the error text could be altered on
        // its way in.
        setStdinBinary();
        std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        if (std::cin.bad()) fail("capture", "cannot read standard input");
        return text;
    }
    const std::string reason = unreadableReason(input);
    if (!reason.empty()) fail("capture", input + ": " + reason);
    unsigned char* raw = nullptr;
    int size = 0;
    if (!MyExceptUtils::getDataFromFile(input, raw, size, false)) fail("capture", "cannot read " + input);
    // Copied by length, so zero bytes in the file survive. The buffer belongs to the caller and is
    // released with free once the copy is made.
    std::string text(reinterpret_cast<const char*>(raw), static_cast<size_t>(size));
    std::free(raw);
    return text;
}

void runCapture(const CaptureOptions& options) {
    const std::string text = readInput(options.input);
    const std::string source = options.input == "-" ? std::string("standard input") : options.input;
    // The controller refuses an empty error text; saying why beats "could not be written".
    if (text.empty()) fail("capture", source + " is empty; nothing captured");
    // The dump calls take an int length: 2147483647 bytes still pass, one more is refused here
    // before the cast below could change the value.
    if (text.size() > static_cast<size_t>(INT_MAX)) fail("capture", source + " is too large");
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    // Parameters are set on the shared handler before the dump call, which receives only the text
    // and the type.
    for (const auto& param : keyValueMap(options.params)) handler->setParam(param.first, param.second);
    const int size = static_cast<int>(text.size());
    const bool captured = options.type.empty()
                              ? handler->dumpScriptError(text.data(), size)
                              : handler->dumpScriptErrorWithErrorType(text.data(), size, options.type.c_str());
    if (!captured) fail("capture", std::string("the report could not be written to ") + report_folder::kReportDirectory);
    // Read after the dump has succeeded, to learn which slot was used: an index holding 3 prints
    // the path of slot 3's zip.
    const std::string slot = MyExceptUtils::getStringFromFile(kScriptIndex);
    std::printf("%s\n", report_folder::scriptFilePath(report_folder::kReportDirectory, utils::leadingIntOr0(slot), "zip").c_str());
}

// False when the time cannot be read, as for a missing file; `time` then holds nothing usable.
bool lastWrite(const std::string& path, stdfs::file_time_type& time) {
    std::error_code error;
    time = stdfs::last_write_time(path, error);
    return !error;
}

// The packing call's outcome is judged from what it leaves on disk: the index gone means it was
// dropped, a new or rewritten archive means packed, and neither means failure. Having no index at
// the start is not an error and ends normally.
void runPending() {
    if (!MyExceptUtils::isFileExist(kPendingIndex)) {
        std::printf("no pending report (%s does not exist)\n", kPendingIndex.c_str());
        return;
    }
    int reportNumber = 0;
    // The number must be taken before packing, since the index may be gone afterwards. It starts
    // at 0 in case the index supplies none.
    report_folder::pendingReportNumber(readKeyValueFile(kPendingIndex), reportNumber);
    const std::string archive = report_folder::pendingReportPath(report_folder::kReportDirectory, reportNumber, "zip");
    stdfs::file_time_type before{};
    const bool hadArchive = lastWrite(archive, before);

    MyCrashHandler::getInstance()->startMarrowfinch();

    if (!MyExceptUtils::isFileExist(kPendingIndex)) {
        std::printf("removed %s: it names no report that can be packed\n", kPendingIndex.c_str());
        return;
    }
    stdfs::file_time_type after{};
    // An archive left from an earlier run does not count: it must have been absent before or carry
    // a different write time now.
    if (lastWrite(archive, after) && (!hadArchive || after != before)) {
        std::printf("packed %s\n", archive.c_str());
        return;
    }
    fail("pending", "nothing packed: none of the files listed in " + kPendingIndex +
                        " could be packed; the index stays for another try");
}

}  // namespace

// Also used by the send and symbols commands. report_commands_unavailable.cpp defines this
// function and addReportCommands too, so a build links one of the two files.
std::string defaultUploadUrl() {
    return MyCrashHandler::getInstance()->getUploadURL();
}

void addReportCommands(CLI::App& app) {
    CLI::App* info = app.add_subcommand("info", "Print this machine's ten device entries, key=value, in key order.");
    info->callback([] { runInfo(); });

    // CLI11 keeps references to these fields and fills them during parse, after this function has
    // returned. The callback's copy of the shared pointer keeps them alive until then.
    auto capture = std::make_shared<CaptureOptions>();
    CLI::App* captureCommand = app.add_subcommand(
        "capture", "Capture a script error from FILE (or standard input for -) into ./CrashDump and print "
                   "the archive's path.");
    captureCommand->add_option("--type", capture->type, "the error_type parameter (default SCRIPT_ERROR)");
    addKeyValueOption(*captureCommand, "--param", capture->params, "a report parameter (repeatable)");
    captureCommand->add_option("FILE", capture->input, "the error text, or - for standard input")->required();
    captureCommand->callback([capture] { runCapture(*capture); });

    CLI::App* pending = app.add_subcommand(
        "pending", "Pack the report listed in CrashDump/mymainupload.idx and say what was packed or removed.");
    pending->callback([] { runPending(); });
}

}  // namespace cli
}  // namespace wcrash

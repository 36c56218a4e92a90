/*
 * Writes addresses to a child process as text, one per line, and turns its JSON lines back into
 * frames, the n-th line answering the n-th address. The constructor settles which program runs and
 * whether a pool of kept processes serves the requests; symbolize then treats the result of a
 * pooled or a one-off run alike. Function names pass through demangledName before they are
 * returned.
 */
#include "crash/symbolizer.h"

#include "crash/subprocess.h"
#include "crash/symbolizer_pool.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

namespace wcrash::collector {
namespace {

std::string text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing, negative, fractional or non-numeric value reads as 0, the same as an unknown line or
// column.
uint32_t number(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0;
}

}  // namespace

std::string demangledName(const std::string& name) {
    // For "__ZN4game4workEi" start is 1, so the check and the demangler both see
    // "_ZN4game4workEi"; for "_ZN4game4workEi" it is 0.
    const size_t start = name.rfind("__Z", 0) == 0 ? 1 : 0;
    if (name.compare(start, 2, "_Z") != 0) return name;
    int status = 0;
    // The demangler allocates its result with malloc, so it has to be released with free, not
    // delete.
    const std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(name.c_str() + start, nullptr, nullptr, &status), &std::free);
    return status == 0 && plain ? std::string(plain.get()) : name;
}

// A given program goes through findProgram too, so one that isn't found leaves program_ empty and
// available() false.
Symbolizer::Symbolizer(const std::string& program, const SymbolizerLimits& limits)
    : limits_(limits), program_(program.empty() ? findProgram({"llvm-symbolizer", "llvm-symbolizer-16", "llvm-symbolizer-15",
                                              "llvm-symbolizer-14", "llvm-symbolizer-13"})
                               : findProgram({program})) {
    // The pool is held by shared_ptr, so copies of a Symbolizer share its processes.
    if (limits_.warmFiles != 0 && !program_.empty())
        warm_ = std::make_shared<SymbolizerPool>(program_, limits_.warmFiles);
}

unsigned Symbolizer::warmStarts() const { return warm_ ? warm_->starts() : 0; }

bool Symbolizer::symbolize(const std::string& debugFile, const std::vector<uint64_t>& addresses,
                           std::vector<SymbolizedAddress>& results, std::string& error) const {
    // Cleared first, so the early failures below return no results rather than those of an earlier
    // call.
    results.clear();
    if (!available()) {
        error = "llvm-symbolizer not found";
        return false;
    }
    if (addresses.empty()) return true;
    std::string input;
    for (uint64_t address : addresses) {
        char line[32];
        // At most 20 bytes with the terminator: "0x", 16 digits and the newline.
        std::snprintf(line, sizeof line, "0x%llx\n", static_cast<unsigned long long>(address));
        input += line;
    }
    // The file is named with "--obj=", so no name can pass for an option. Separate debug
    // files are looked for in its folder only, never in the system's /usr/lib/debug.
    const std::string folder = std::filesystem::path(debugFile).parent_path().string();
    SubprocessLimits limits;
    limits.addressSpaceBytes = limits_.memoryBytes;
    limits.cpuSeconds = limits_.cpuSeconds;
    limits.openFiles = limits_.openFiles;
    limits.workingDirectory = folder;
    limits.stop = limits_.stop;
    const std::vector<std::string> arguments = {"--output-style=JSON", "--inlines", "--demangle", "--functions=linkage",
                                                "--debug-file-directory=" + (folder.empty() ? "." : folder),
                                                "--obj=" + debugFile};
    constexpr size_t kMaxOutput = size_t{16} * 1024 * 1024;
    // A warm file's process answers one JSON line per address.
    const SubprocessResult run =
        warm_ ? warm_->request(debugFile, arguments, limits, input, addresses.size(), limits_.deadline, kMaxOutput)
              : runSubprocess(program_, arguments, input, limits_.deadline, kMaxOutput, limits);
    if (!run.started) {
        error = "cannot start " + program_;
        return false;
    }
    if (run.timedOut) {
        error = "llvm-symbolizer gave no answer in time";
        return false;
    }
    std::istringstream lines(run.out);
    std::string line;
    // Stops at one result per address; further output is ignored.
    while (results.size() < addresses.size() && std::getline(lines, line)) {
        if (line.empty()) continue;
        // Without exceptions, a broken line parses to a discarded value that is no object. It
        // still adds an empty result below, so later answers keep their place.
        const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
        SymbolizedAddress frames;
        if (answer.is_object() && answer.contains("Symbol") && answer["Symbol"].is_array()) {
            for (const nlohmann::json& symbol : answer["Symbol"]) {
                if (!symbol.is_object()) continue;
                SourceLocation location;
                location.function = demangledName(text(symbol, "FunctionName"));
                location.file = text(symbol, "FileName");
                location.line = number(symbol, "Line");
                location.column = number(symbol, "Column");
                // An entry with neither function nor file tells nothing; if all are like that, the
                // address stays empty.
                if (location.function.empty() && location.file.empty()) continue;
                frames.push_back(std::move(location));
            }
        }
        results.push_back(std::move(frames));
    }
    if (results.size() != addresses.size()) {
        error = "llvm-symbolizer answered " + std::to_string(results.size()) + " of " +
                std::to_string(addresses.size()) + " addresses";
        // Pads with empty results: 3 answers to 5 addresses leave the last two unresolved. The
        // call still succeeds if the program exited with 0, though error is filled in.
        results.resize(addresses.size());
        return run.exitCode == 0;
    }
    return true;
}

}  // namespace wcrash::collector

// What a native crash report's minidump says, made readable: the exception, each thread's
// stack walked and its frames resolved through the debug files that the collector holds,
// and the grouping signature built from the crashing thread's top frames.
#ifndef WCRASH_COLLECTOR_CRASH_ANALYSIS_H
#define WCRASH_COLLECTOR_CRASH_ANALYSIS_H

#include "crash/minidump.h"
#include "crash/stack_walk.h"
#include "crash/symbolizer.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

struct AnalysedFrame {
    uint64_t address = 0;
    std::string module;  // file name, empty outside every module
    uint64_t moduleOffset = 0;
    FrameTrust trust = FrameTrust::context;
    bool systemModule = false;
    std::vector<SourceLocation> source;  // innermost inlined call first; empty when unresolved
};

struct AnalysedThread {
    uint32_t id = 0;
    bool crashed = false;
    std::vector<AnalysedFrame> frames;
};

struct CrashAnalysis {
    uint32_t code = 0;
    std::string codeName;
    uint64_t address = 0;
    uint32_t threadId = 0;
    std::string os;
    std::string cpu;
    std::vector<MinidumpModule> modules;
    std::vector<AnalysedThread> threads;  // the crashed thread first
    bool symbolicated = false;            // some frame of the crashed thread was resolved
    std::string signature;
    std::string title;  // "EXCEPTION_ACCESS_VIOLATION in render_frame"
    std::vector<std::string> warnings;
    bool budgetReached = false;  // the walks stopped at the work budget; later threads are not listed
    bool stopped = false;        // the collector stopped it: the analysis is not whole, keep none of it
};

// A module's debug file that the collector holds: the file llvm-symbolizer reads (a PDB
// lies beside its program) and the image base its addresses count from.
struct SymbolFile {
    std::string path;
    uint64_t imageBase = 0;
    // The module's PDB, when one of its identity is held (`path` itself when there is no
    // program): read in process, it resolves the frames and gives the x86 frame data.
    std::string pdbPath;
};
using SymbolFileLookup = std::function<std::optional<SymbolFile>(const MinidumpModule&)>;

struct CrashAnalysisOptions {
    // Resolves frames, and unwinds stacks through the files' call-frame information. None:
    // nothing is resolved and stacks are walked by frame pointers and scanning.
    SymbolFileLookup symbols;
    const Symbolizer* symbolizer = nullptr;
    size_t crashedThreadFrames = 64;
    size_t otherThreadFrames = 24;
    WalkBudget budget;  // for all the dump's walks together; its `stop` also ends the resolving
};

std::optional<CrashAnalysis> analyseCrash(std::string_view bytes, const CrashAnalysisOptions& options,
                                          std::string& error);

// The analysis as the API gives it to the web view.
nlohmann::json crashJson(const CrashAnalysis& analysis);

// The exception and the crashed thread's top frame as one line, from crashJson's answer:
// "EXCEPTION_ACCESS_VIOLATION at game.exe+0x1a2b in render_frame (render.cpp:42)".
std::string crashExample(const nlohmann::json& crash);

}  // namespace wcrash::collector

#endif

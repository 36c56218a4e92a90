/*
 * Turns a minidump's bytes into a crash report: walked stacks, source locations, a grouping
 * signature, a title and their JSON form. analyseCrash() walks the crashed thread first and then
 * the others under one shared budget, resolves the frames module by module, and builds the
 * signature from the first thread's frames. ModuleFiles serves both phases: it finds and reads
 * debug files on demand and keeps them, so that the closures it gives the walker and the later
 * resolving work on the same data. crashJson() writes the result out, and crashExample() makes one
 * line of text from that JSON.
 */
#include "crash/crash_analysis.h"

#include "crash/call_frame_info.h"
#include "crash/crash_signature.h"
#include "crash/debug_file.h"
#include "crash/file_sections.h"
#include "crash/pdb_reader.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace wcrash::collector {
namespace {

constexpr uint32_t kLinuxPlatform = 0x8201;

// Addresses go out as text, 4096 as "0x1000", because many JSON readers hold numbers as doubles
// and would round 64-bit values above 2^53.
std::string hexAddress(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Fills in everything but `source`, which resolve() adds later. For a frame in no module the
// offset is the absolute address, so it still identifies the place.
AnalysedFrame describe(const Minidump& dump, const StackFrame& frame) {
    AnalysedFrame out;
    out.address = frame.instruction;
    out.trust = frame.trust;
    if (frame.module >= 0) {
        const MinidumpModule& module = dump.modules[size_t(frame.module)];
        out.module = module.fileName();
        out.moduleOffset = frame.instruction - module.base;
        out.systemModule = isSystemModule(out.module);
    } else {
        out.moduleOffset = frame.instruction;
    }
    return out;
}

// Each module's debug file, looked up once per analysis, and its call-frame information
// read when a walk first needs it.
class ModuleFiles {
public:
    // Keeps references only, and the closures made below capture `this`. The object, the dump, the
    // lookup and the warnings must therefore outlive every walk that uses them, and the object
    // must stay where it is.
    ModuleFiles(const Minidump& dump, const SymbolFileLookup& lookup, std::vector<std::string>& warnings)
        : dump_(dump), lookup_(lookup), warnings_(warnings) {}

    // A lookup that found nothing is stored as well, so a module without a debug file is asked for
    // once. The returned reference survives later lookups, since inserting into a std::map does
    // not move its elements.
    const std::optional<SymbolFile>& file(size_t index) {
        auto it = files_.find(index);
        if (it == files_.end()) {
            std::optional<SymbolFile> found;
            if (lookup_) found = lookup_(dump_.modules[index]);
            it = files_.emplace(index, std::move(found)).first;
        }
        return it->second;
    }

    // The walker's unwinder for every module: nothing for a module without a debug file,
    // or whose file holds no call-frame information.
    CallFrameUnwinder unwinder() {
        return [this](const MinidumpModule& module, const StackFrame& frame,
                      const DumpMemory& memory) -> std::optional<CallerRegisters> {
            // The frame's module is -1 or another negative number when it lies in none, so the
            // sign is tested before the conversion to size_t.
            if (frame.module < 0 || size_t(frame.module) >= dump_.modules.size()) return std::nullopt;
            const CallFrameUnwinder& unwind = loaded(size_t(frame.module)).unwind;
            if (!unwind) return std::nullopt;
            return unwind(module, frame, memory);
        };
    }

    // The walker's frame-data rule: the module's PDB record for the address, its program run.
    FrameDataUnwinder frameDataUnwinder() {
        return [this](const MinidumpModule& module, const StackFrame& frame, const DumpMemory& memory,
                      const ReturnAddressTest& isReturnAddress) -> std::optional<CallerRegisters> {
            if (frame.module < 0 || size_t(frame.module) >= dump_.modules.size()) return std::nullopt;
            const PdbReader* pdb = loaded(size_t(frame.module)).pdb.get();
            if (!pdb) return std::nullopt;
            // The PDB is asked by an address relative to the module's start, in 32 bits, so the
            // load address drops out.
            const FrameDataRecord* record = pdb->frameData().find(uint32_t(frame.lookupAddress() - module.base));
            if (!record) return std::nullopt;
            return unwindByFrameData(*record, frame, frame.calleeParameterBytes, memory, isReturnAddress);
        };
    }

    // The module's PDB, when the collector holds one of the module's identity.
    const PdbReader* pdb(size_t index) { return loaded(index).pdb.get(); }

    // The code of every module that has a debug file, so that a stack scan takes only words
    // that follow a call instruction.
    CodeReader codeReader() {
        return [this](const MinidumpModule& module, uint64_t address, void* out, size_t size) {
            // The index comes from the module's position in memory, so `module` must be an element
            // of `dump_.modules` itself; a copy would not give its index.
            const size_t index = size_t(&module - dump_.modules.data());
            if (index >= dump_.modules.size() || address < module.base) return CodeBytes::unknown;
            const auto& symbolFile = file(index);
            if (!symbolFile) return CodeBytes::unknown;
            // The code is read at the file's own addresses: the offset into the module is added to
            // the file's image base, as the call-frame lookup does.
            return loaded(index).code.read(symbolFile->imageBase + (address - module.base), out, size);
        };
    }

private:
    // What one debug file yielded. Each part may be missing on its own: the users test `unwind`
    // and `pdb` for emptiness before they use them.
    struct Loaded {
        CallFrameUnwinder unwind;
        ModuleCode code;
        std::unique_ptr<const PdbReader> pdb;
    };

    // The debug file is read once, when a walk first needs its call-frame information or code.
    const Loaded& loaded(size_t index) {
        // The entry is added only at the end, but it is added even when nothing could be read.
        // Thus a damaged file is not opened again for each frame, and openPdb() warns at most once
        // per module.
        auto it = loaded_.find(index);
        if (it != loaded_.end()) return it->second;
        Loaded made;
        const auto& symbolFile = file(index);
        if (symbolFile && !symbolFile->pdbPath.empty()) made.pdb = openPdb(index, symbolFile->pdbPath);
        // A PDB alone has no code and no call-frame information to read.
        if (symbolFile && symbolFile->path != symbolFile->pdbPath) {
            std::ifstream in(symbolFile->path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            std::string error;
            // Streaming a file that is empty or could not be opened inserts no characters and sets
            // the fail bit of `bytes`, so both cases are left out here.
            if (in && bytes) {
                const std::string content = bytes.str();
                // A file without call-frame information is common and gives no warning: `error` is
                // dropped, and the code is still read below for the stack scan.
                if (auto info = CallFrameInfo::load(content, error))
                    made.unwind = callFrameUnwinder(std::make_shared<const CallFrameInfo>(std::move(*info)),
                                                    symbolFile->imageBase);
                made.code = ModuleCode::fromFile(content);
            }
        }
        return loaded_.emplace(index, std::move(made)).first->second;
    }

    // A PDB whose identity is not the module's (another build, or another age of it) would
    // name the wrong code: it is refused.
    std::unique_ptr<const PdbReader> openPdb(size_t index, const std::string& path) {
        // On a mismatch the reader is reset, so null is returned both for a PDB that cannot be
        // read and for one of another build. The warning is the only difference between them.
        const MinidumpModule& module = dump_.modules[index];
        std::string error;
        auto reader = PdbReader::open(path, error);
        if (!reader) {
            warnings_.push_back(module.fileName() + ": " + error);
        } else if (reader->debugId() != module.identity.debugId) {
            warnings_.push_back(module.fileName() + ": its PDB's identity " + reader->debugId() +
                                " is not the module's " + module.identity.debugId);
            reader.reset();
        }
        return reader;
    }

    const Minidump& dump_;
    const SymbolFileLookup& lookup_;
    std::vector<std::string>& warnings_;
    std::map<size_t, std::optional<SymbolFile>> files_;
    std::map<size_t, Loaded> loaded_;
};

// Resolves every frame of every thread, one symbolizer run per module.
void resolve(const Minidump& dump, const std::vector<std::vector<StackFrame>>& walks,
             std::vector<AnalysedThread>& threads, const CrashAnalysisOptions& options, ModuleFiles& files,
             std::vector<std::string>& warnings) {
    // Writes each result into `threads` by the frame's position in `walks`, so the two must match
    // index for index. Grouping by module first lets an external symbolizer get all of a module's
    // addresses in one call.
    if (!options.symbols) return;
    struct Wanted {
        size_t thread, frame;
        uint64_t address;
    };
    std::map<int, std::vector<Wanted>> byModule;
    for (size_t t = 0; t < walks.size(); ++t)
        for (size_t f = 0; f < walks[t].size(); ++f)
            if (walks[t][f].module >= 0) byModule[walks[t][f].module].push_back({t, f, walks[t][f].lookupAddress()});
    for (const auto& [index, wanted] : byModule) {
        // Checked between modules, so a stop request waits for the module in hand. The caller has
        // to test the flag again, as nothing is returned to tell it.
        if (options.budget.stop && options.budget.stop->load()) return;
        const MinidumpModule& module = dump.modules[size_t(index)];
        const auto& file = files.file(size_t(index));
        if (!file) continue;
        // A PDB answers in process; the program's own debug information is not asked.
        if (const PdbReader* pdb = files.pdb(size_t(index))) {
            // The PDB takes offsets from the module's start, so the image base is not added here
            // as it is for the symbolizer below.
            for (const Wanted& w : wanted)
                threads[w.thread].frames[w.frame].source = pdb->symbolize(uint32_t(w.address - module.base));
            continue;
        }
        // When the file found is only the PDB and no reader could be made from it, there is no
        // program file to give the symbolizer.
        if (!options.symbolizer || file->path == file->pdbPath) continue;
        std::vector<uint64_t> addresses;
        // With an image base of 0x400000 and a module loaded at 0x10000, address 0x11234 is asked
        // as 0x401234.
        for (const Wanted& w : wanted) addresses.push_back(file->imageBase + (w.address - module.base));
        std::vector<SymbolizedAddress> results;
        std::string error;
        // A failure costs this module's source locations only: its frames keep module and offset,
        // and the next module is tried.
        if (!options.symbolizer->symbolize(file->path, addresses, results, error)) {
            warnings.push_back(module.fileName() + ": " + error);
            continue;
        }
        // results[i] answers addresses[i], which came from wanted[i]. The second bound covers a
        // symbolizer that returned fewer answers than it was asked for.
        for (size_t i = 0; i < wanted.size() && i < results.size(); ++i)
            threads[wanted[i].thread].frames[wanted[i].frame].source = std::move(results[i]);
    }
}

// `source` is an array because one address can stand for several locations, as with inlined calls.
// It is written even when empty, so the key is present in each frame.
nlohmann::json frameJson(const AnalysedFrame& frame) {
    nlohmann::json out = {{"address", hexAddress(frame.address)},
                          {"module", frame.module},
                          {"offset", hexAddress(frame.moduleOffset)},
                          {"trust", frameTrustName(frame.trust)},
                          {"system", frame.systemModule}};
    nlohmann::json source = nlohmann::json::array();
    for (const SourceLocation& location : frame.source)
        source.push_back({{"function", location.function}, {"file", location.file}, {"line", location.line}});
    out["source"] = std::move(source);
    return out;
}

}  // namespace

std::optional<CrashAnalysis> analyseCrash(std::string_view bytes, const CrashAnalysisOptions& options,
                                          std::string& error) {
    CrashAnalysis analysis;
    const auto dump = readMinidump(bytes, error, &analysis.warnings);
    if (!dump) return std::nullopt;
    // The exception supplies the code, the address and the thread that everything below is built
    // on, so a dump without one is refused and not reported in part.
    if (!dump->exception) {
        error = "the minidump holds no exception";
        return std::nullopt;
    }
    const bool linuxDump = dump->system && dump->system->platformId == kLinuxPlatform;
    analysis.code = dump->exception->code;
    analysis.codeName = exceptionName(analysis.code, linuxDump);
    analysis.address = dump->exception->address;
    analysis.threadId = dump->exception->threadId;
    if (dump->system) {
        analysis.os = dump->system->os;
        analysis.cpu = cpuArchitectureName(dump->system->architecture);
    }
    analysis.modules = dump->modules;

    const DumpMemory memory(bytes, *dump);
    ModuleFiles files(*dump, options.symbols, analysis.warnings);
    // A copy that all the walks draw on together, so one thread's long stack leaves less for the
    // rest. The limits in `options` stay untouched for the warning further down.
    WalkBudget budget = options.budget;
    std::vector<std::vector<StackFrame>> walks;
    auto walk = [&](const MinidumpThread& thread, const CpuContext& context, bool crashed) {
        // Returning before anything is added keeps `walks` and `analysis.threads` the same length,
        // which resolve() relies on.
        if (budget.spent()) return;
        StackWalkOptions walkOptions;
        walkOptions.modules = &dump->moduleIndex;
        walkOptions.budget = &budget;
        if (options.symbols) {
            // The PDB's frame-data rule is set for x86 only. The other two helpers serve any
            // architecture, but they too are left unset when there is no symbol lookup.
            if (dump->system && dump->system->architecture == CpuArchitecture::x86)
                walkOptions.frameData = files.frameDataUnwinder();
            walkOptions.unwinder = files.unwinder();
            walkOptions.codeReader = files.codeReader();
        }
        walkOptions.maxFrames = crashed ? options.crashedThreadFrames : options.otherThreadFrames;
        walks.push_back(walkStack(*dump, memory, thread, context, walkOptions));
        AnalysedThread out;
        out.id = thread.id;
        out.crashed = crashed;
        for (const StackFrame& frame : walks.back()) out.frames.push_back(describe(*dump, frame));
        analysis.threads.push_back(std::move(out));
    };
    // The crashed thread first, with the exception's context: its own holds the handler's.
    const MinidumpThread* crashed = dump->thread(analysis.threadId);
    // Stands in when the dump lists no thread with the crashed id. The exception's context is
    // enough to begin a walk, so the crash still gets a thread entry marked as crashed.
    const MinidumpThread noStack{analysis.threadId, {}, std::nullopt};
    if (dump->exception->context) {
        walk(crashed ? *crashed : noStack, *dump->exception->context, true);
    } else if (crashed && crashed->context) {
        walk(*crashed, *crashed->context, true);
    } else {
        // The analysis goes on with the other threads. The first entry is then not a crashed one,
        // which is why the signature code tests the flag before it uses threads[0].
        analysis.warnings.push_back("no register context for the crashed thread");
    }
    for (const MinidumpThread& thread : dump->threads)
        if (thread.id != analysis.threadId && thread.context) walk(thread, *thread.context, false);
    // A stopped run returns with the stacks walked so far but without sources, signature or title.
    // `stopped` tells the caller so, and it is not an error.
    if (budget.stopped) {
        analysis.stopped = true;
        return analysis;
    }
    // Unlike a stop, a used-up budget does not end the analysis: the crashed thread was walked
    // first, so the frames the signature needs are the least likely to be missing.
    if (budget.reached) {
        analysis.budgetReached = true;
        analysis.warnings.push_back("the stack walk stopped at its work budget (" + std::to_string(options.budget.frames) +
                                    " frames, " + std::to_string(options.budget.stackWords) + " stack words scanned, " +
                                    std::to_string(options.budget.bytesRead) + " bytes read): " +
                                    std::to_string(analysis.threads.size()) + " of " +
                                    std::to_string(dump->threads.size()) +
                                    " threads walked, the last of them perhaps not to its end");
    }
    resolve(*dump, walks, analysis.threads, options, files, analysis.warnings);
    // resolve() returns early without a word when stopped, so the flag is read again before a
    // signature is made from frames that may lack their functions.
    if (options.budget.stop && options.budget.stop->load()) {
        analysis.stopped = true;
        return analysis;
    }

    // The signature reads the frames up to the first one a scan found: a scan may take any
    // pointer into a module for a return address, and such guesses would split one bug's
    // reports. Only when that leaves nothing outside system modules are scanned frames used.
    std::vector<SignatureFrame> top, trusted;
    bool scanned = false, trustedOwnFrame = false;
    // Fails when no thread was walked or the crashed one had no context. The signature is then
    // made from the exception code and an empty list, not from an unrelated thread.
    if (!analysis.threads.empty() && analysis.threads[0].crashed) {
        for (const AnalysedFrame& frame : analysis.threads[0].frames) {
            SignatureFrame s{frame.module, frame.moduleOffset, {}};
            if (!frame.source.empty()) {
                // Only the first of a frame's locations gives the signature its function name; the
                // rest remain in the frame for display.
                s.function = frame.source.front().function;
                analysis.symbolicated = true;
            }
            // Once set it stays set: a frame unwound properly after a scanned one still rests on
            // that guess, so it is kept out of `trusted` too.
            scanned = scanned || frame.trust == FrameTrust::scan;
            if (!scanned) {
                trusted.push_back(s);
                trustedOwnFrame = trustedOwnFrame || !frame.systemModule;
            }
            top.push_back(std::move(s));
        }
    }
    // With frames system (context), own (call-frame information), own (scan), the first two are
    // used. With system (context), own (scan), the trusted part names no code outside system
    // modules, so both frames are taken.
    if (trustedOwnFrame) top = std::move(trusted);
    analysis.signature = nativeCrashSignature(analysis.code, top);
    analysis.title = analysis.codeName;
    // The title names the first frame outside system modules, as the topmost is often a system
    // routine that many different crashes share. When there is none, the title is the exception's
    // name alone.
    for (const SignatureFrame& frame : top) {
        if (isSystemModule(frame.module)) continue;
        analysis.title += " in " + signatureFrameText(frame);
        break;
    }
    return analysis;
}

nlohmann::json crashJson(const CrashAnalysis& analysis) {
    nlohmann::json threads = nlohmann::json::array();
    for (const AnalysedThread& thread : analysis.threads) {
        nlohmann::json frames = nlohmann::json::array();
        for (const AnalysedFrame& frame : thread.frames) frames.push_back(frameJson(frame));
        threads.push_back({{"id", thread.id}, {"crashed", thread.crashed}, {"frames", std::move(frames)}});
    }
    nlohmann::json modules = nlohmann::json::array();
    for (const MinidumpModule& module : analysis.modules) {
        modules.push_back({{"name", module.name},
                           {"base", hexAddress(module.base)},
                           {"size", module.size},
                           {"version", module.version},
                           {"debug_id", module.identity.debugId},
                           {"code_id", module.timeDateStamp ? codeIdFromImage(module.timeDateStamp, module.size) : ""},
                           {"debug_file", module.identity.debugFile}});
    }
    // Eight digits and the terminating NUL fit. The zero padding keeps codes equally long:
    // 0xC0000005 gives "C0000005" and 11 gives "0000000B".
    char code[16];
    std::snprintf(code, sizeof code, "%08X", analysis.code);
    return {{"code", code},
            {"code_name", analysis.codeName},
            {"address", hexAddress(analysis.address)},
            {"thread", analysis.threadId},
            {"os", analysis.os},
            {"cpu", analysis.cpu},
            {"symbolicated", analysis.symbolicated},
            {"signature", analysis.signature},
            {"title", analysis.title},
            {"threads", std::move(threads)},
            {"modules", std::move(modules)},
            {"budget_reached", analysis.budgetReached},
            {"warnings", analysis.warnings}};
}

// Works on the JSON that crashJson() made, reading the first thread, its top frame and that
// frame's first location. It returns as far as it got when one of these is missing. A full line
// looks like "SIGSEGV at app+0x1149 in main (main.c:12)".
std::string crashExample(const nlohmann::json& crash) {
    if (!crash.is_object()) return {};
    std::string line = crash.value("code_name", std::string());
    const auto threads = crash.find("threads");
    if (threads == crash.end() || !threads->is_array() || threads->empty()) return line;
    const nlohmann::json& frames = (*threads)[0].value("frames", nlohmann::json::array());
    if (!frames.is_array() || frames.empty() || !frames[0].is_object()) return line;
    const nlohmann::json& top = frames[0];
    const std::string module = top.value("module", std::string());
    // For a frame outside all modules the offset equals the address, so the address is shown
    // alone, without a "+".
    line += " at " + (module.empty() ? top.value("address", std::string()) : module + "+" + top.value("offset", std::string()));
    const nlohmann::json& source = top.value("source", nlohmann::json::array());
    if (source.is_array() && !source.empty() && source[0].is_object()) {
        line += " in " + source[0].value("function", std::string());
        const std::string file = source[0].value("file", std::string());
        if (!file.empty()) line += " (" + file + ":" + std::to_string(source[0].value("line", 0)) + ")";
    }
    return line;
}

}  // namespace wcrash::collector

// Names the code at addresses of a module from its debug file, through LLVM's
// llvm-symbolizer: function, source file and line, inlined calls included.
#ifndef WCRASH_COLLECTOR_SYMBOLIZER_H
#define WCRASH_COLLECTOR_SYMBOLIZER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wcrash::collector {

class SymbolizerPool;

struct SourceLocation {
    std::string function;  // demangled; empty when unknown
    std::string file;
    uint32_t line = 0;
    uint32_t column = 0;
};

// One address: the innermost inlined call first, the function that holds them last; empty
// when nothing is known of it.
using SymbolizedAddress = std::vector<SourceLocation>;

// An Itanium C++ linkage name ("_ZN4game4workEi", or with the extra leading underscore of
// 32-bit Windows) as source reads it ("game::work(int)"); any other name as it is.
// llvm-symbolizer leaves the names of mingw-w64's PE files mangled.
std::string demangledName(const std::string& name);

// What one run of llvm-symbolizer may take: past any of them it is stopped and its
// addresses stay unresolved.
struct SymbolizerLimits {
    uint64_t memoryBytes = uint64_t{2} << 30;  // address space
    unsigned cpuSeconds = 20;
    unsigned openFiles = 64;
    std::chrono::milliseconds deadline{20000};
    const std::atomic<bool>* stop = nullptr;  // set: a run under way is killed, its frames unresolved
    // Debug files whose llvm-symbolizer stays running between crashes, each bounded as above
    // (its CPU seconds over its life); 0 starts one per crash.
    unsigned warmFiles = 8;
};

class Symbolizer {
public:
    // `program`: llvm-symbolizer's path; empty looks for it in PATH (llvm-symbolizer, then
    // the versioned names Debian installs).
    explicit Symbolizer(const std::string& program = {}, const SymbolizerLimits& limits = {});

    bool available() const { return !program_.empty(); }
    const std::string& program() const { return program_; }

    // The addresses are virtual addresses of the file (its image base plus the offset in
    // the module). One result per address, in order; false with `error` when the
    // symbolizer could not run, did not answer in time or went past its limits. It runs in
    // the file's folder and looks for separate debug files only there.
    bool symbolize(const std::string& debugFile, const std::vector<uint64_t>& addresses,
                   std::vector<SymbolizedAddress>& results, std::string& error) const;

    // llvm-symbolizer processes started so far by the warm ones (none when warmFiles is 0).
    unsigned warmStarts() const;

private:
    SymbolizerLimits limits_;
    std::string program_;
    std::shared_ptr<SymbolizerPool> warm_;
};

}  // namespace wcrash::collector

#endif

// A PDB read in process by LLVM's PDB and CodeView libraries: its CodeView identity, its
// frame data for walking x86 stacks, and the function, file, line and inlined calls at an
// offset of its module. A PDB alone resolves its module's frames this way, without the
// program it belongs to.
#ifndef WCRASH_COLLECTOR_PDB_READER_H
#define WCRASH_COLLECTOR_PDB_READER_H

#include "crash/frame_data.h"
#include "crash/symbolizer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace wcrash::collector {

class PdbReader {
public:
    // Nothing, with the reason, when the file is no PDB or LLVM cannot read it.
    static std::unique_ptr<PdbReader> open(const std::string& path, std::string& error);
    ~PdbReader();
    PdbReader(const PdbReader&) = delete;
    PdbReader& operator=(const PdbReader&) = delete;

    // GUID digits and age, as the minidump reader gives a module's (DebugIdentity::debugId).
    const std::string& debugId() const { return debugId_; }
    // The new-FPO records, and the old FPO records where the PDB has them.
    const FrameDataTable& frameData() const { return frameData_; }
    // The code at `rva` (an offset in the module): the innermost inlined call first, the
    // function that holds them last; empty when the PDB knows nothing of it.
    SymbolizedAddress symbolize(uint32_t rva) const;

private:
    struct Session;
    PdbReader();

    std::unique_ptr<Session> session_;
    std::string debugId_;
    FrameDataTable frameData_;
    mutable std::mutex mutex_;  // LLVM's session fills its caches as it answers
};

}  // namespace wcrash::collector

#endif

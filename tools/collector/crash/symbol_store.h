// The debug files a studio uploads for its builds, kept in the collector's directory and
// found again for the modules of a crash: by debug identity (PDB GUID and age, or build
// id), else by a PE's time stamp and image size, else by the module's file name (the
// latest upload under that name). A PDB and its program share their identity, so both lie
// in one folder, where llvm-symbolizer finds the PDB beside the program; a PDB there is read
// in process, and resolves its module alone when the program was never uploaded.
//
// Layout: <directory>/<identity>/<file name>, with the folders "code-<id>" and "name-<file
// name>" holding second names (hard links) of the same files. Every folder and file name
// is made by the collector from checked identities or storedFileName's rule.
#ifndef WCRASH_COLLECTOR_SYMBOL_STORE_H
#define WCRASH_COLLECTOR_SYMBOL_STORE_H

#include "crash/crash_analysis.h"
#include "crash/debug_file.h"
#include "crash/minidump.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wcrash::collector {

struct StoredSymbolFile {
    std::string storedName;
    DebugFileInfo info;
    bool replaced = false;  // a different file of that identity and name was there, and is replaced
    // A different file of that identity and name was there, and stays: the upload did not
    // ask to replace it.
    bool keptExisting = false;
};

class SymbolStore {
public:
    // Creates the directory when missing.
    static std::unique_ptr<SymbolStore> open(const std::string& directory, std::string& error);

    // Takes the file at `path` (moved in when it can be, else copied) under `uploadedName`;
    // refused, with the reason, when the file is no ELF, PE or PDB file, carries no identity
    // to match modules by, or names a file outside the store for the symbolizer to read. A
    // different stored file of that identity and name is replaced only when `replace`.
    std::optional<StoredSymbolFile> add(const std::string& path, const std::string& uploadedName, bool replace,
                                        std::string& error);

    // The file that resolves a dump's module, when one is stored.
    std::optional<SymbolFile> lookup(const MinidumpModule& module) const;

    const std::string& directory() const { return directory_; }

private:
    explicit SymbolStore(std::string directory) : directory_(std::move(directory)) {}
    std::optional<SymbolFile> fromFolder(const std::string& folder) const;

    std::string directory_;
    mutable std::mutex mutex_;
};

}  // namespace wcrash::collector

#endif

/*
 * Opens a PDB with LLVM's native reader, copies out its identity and frame data once, and then
 * answers address lookups from the session it keeps open. A reader is handed out only after both
 * the information stream and the debug information stream were read, so its identity and frame
 * table are complete and do not change afterwards. Lookups go to the live session and therefore
 * run one at a time under the mutex. They combine inlined calls, the enclosing function or public
 * symbol, and line numbers into one list.
 */
#include "crash/pdb_reader.h"

#include "crash/debug_file.h"

#include <llvm/DebugInfo/CodeView/CodeView.h>
#include <llvm/DebugInfo/CodeView/DebugFrameDataSubsection.h>
#include <llvm/DebugInfo/PDB/IPDBEnumChildren.h>
#include <llvm/DebugInfo/PDB/IPDBLineNumber.h>
#include <llvm/DebugInfo/PDB/IPDBSession.h>
#include <llvm/DebugInfo/PDB/IPDBSourceFile.h>
#include <llvm/DebugInfo/PDB/Native/DbiStream.h>
#include <llvm/DebugInfo/PDB/Native/InfoStream.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/Native/PDBFile.h>
#include <llvm/DebugInfo/PDB/Native/PDBStringTable.h>
#include <llvm/DebugInfo/PDB/PDBSymbol.h>
#include <llvm/DebugInfo/PDB/PDBSymbolFunc.h>
#include <llvm/DebugInfo/PDB/PDBSymbolPublicSymbol.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Error.h>

namespace wcrash::collector {

// Defined here so that the header needs no LLVM includes.
struct PdbReader::Session {
    std::unique_ptr<llvm::pdb::IPDBSession> session;
    // The cast holds because open() fills the pointer from NativeSession; it must not be called
    // before that has succeeded.
    llvm::pdb::NativeSession& native() { return static_cast<llvm::pdb::NativeSession&>(*session); }
};

namespace {

// toString also consumes the error, which LLVM requires before an Error is destroyed.
std::string message(llvm::Error error) { return llvm::toString(std::move(error)); }

// The line at `rva` from an enumeration of line numbers, with its file.
void takeLine(const llvm::pdb::IPDBSession& session, std::unique_ptr<llvm::pdb::IPDBEnumLineNumbers> lines,
              SourceLocation& location) {
    // Without a line the location keeps its defaults, and a name already set in it stays. Only the
    // first line of the enumeration is used.
    if (!lines || lines->getChildCount() == 0) return;
    const auto line = lines->getNext();
    if (!line) return;
    location.line = line->getLineNumber();
    location.column = line->getColumnNumber();
    if (const auto file = session.getSourceFileById(line->getSourceFileId())) location.file = file->getFileName();
}

// The frame data of the debug information stream: its string table holds the programs.
void readFrameData(llvm::pdb::PDBFile& file, llvm::pdb::DbiStream& dbi, FrameDataTable& table) {
    if (dbi.hasNewFpoRecords()) {
        auto strings = file.getStringTable();
        // Without the string table the new records have no programs and are passed over, but the
        // old records below are still read.
        if (!strings) {
            llvm::consumeError(strings.takeError());
        } else {
            for (const llvm::codeview::FrameData& data : dbi.getNewFpoRecords()) {
                auto program = strings->getStringForID(data.FrameFunc);
                if (!program) {
                    llvm::consumeError(program.takeError());
                    // One unreadable program costs only its own record.
                    continue;
                }
                FrameDataRecord record;
                record.rvaStart = data.RvaStart;
                record.codeSize = data.CodeSize;
                record.localBytes = data.LocalSize;
                record.parameterBytes = data.ParamsSize;
                record.savedRegisterBytes = data.SavedRegsSize;
                // Copied, since the string table's text belongs to the PDB file.
                record.program = program->str();
                if (!record.program.empty()) table.add(std::move(record));
            }
        }
    }
    if (dbi.hasOldFpoRecords()) {
        for (const llvm::object::FpoData& data : dbi.getOldFpoRecords()) {
            FrameDataRecord record;
            record.rvaStart = data.Offset;
            record.codeSize = data.Size;
            // Old records count locals, parameters and saved registers in 4-byte words: three
            // locals become 12 bytes. They carry no program, only these sizes and whether EBP is
            // used as a frame pointer.
            record.localBytes = uint32_t(data.NumLocals) * 4;
            record.parameterBytes = uint32_t(data.NumParams) * 4;
            record.savedRegisterBytes = uint32_t(data.getNumSavedRegs()) * 4;
            record.usesFramePointer = data.useBP();
            table.add(std::move(record));
        }
    }
    // Called once, after the last record of either kind was added.
    table.finish();
}

}  // namespace

PdbReader::PdbReader() : session_(std::make_unique<Session>()) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Session.
PdbReader::~PdbReader() = default;

std::unique_ptr<PdbReader> PdbReader::open(const std::string& path, std::string& error) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<PdbReader> reader(new PdbReader());
    if (auto failed = llvm::pdb::NativeSession::createFromPdbPath(path, reader->session_->session)) {
        error = "cannot read the PDB: " + message(std::move(failed));
        return nullptr;
    }
    llvm::pdb::PDBFile& file = reader->session_->native().getPDBFile();
    auto info = file.getPDBInfoStream();
    if (!info) {
        error = "PDB without its information stream: " + message(info.takeError());
        return nullptr;
    }
    auto dbi = file.getPDBDbiStream();
    if (!dbi) {
        error = "PDB without its debug information stream: " + message(dbi.takeError());
        return nullptr;
    }
    // The age that a module's CodeView record repeats is the debug information stream's.
    const llvm::codeview::GUID guid = info->getGuid();
    // The GUID goes in as its 16 raw bytes, not as text.
    reader->debugId_ = debugIdFromGuid(
        std::string_view(reinterpret_cast<const char*>(guid.Guid), sizeof guid.Guid), dbi->getAge());
    readFrameData(file, *dbi, reader->frameData_);
    // Addresses are asked for as offsets in the module.
    reader->session_->session->setLoadAddress(0);
    return reader;
}

SymbolizedAddress PdbReader::symbolize(uint32_t rva) const {
    // Held for the whole lookup, since the symbols and enumerators used below also work through
    // the session.
    const std::lock_guard<std::mutex> lock(mutex_);
    llvm::pdb::IPDBSession& session = *session_->session;
    SymbolizedAddress frames;
    const auto function = session.findSymbolByRVA(rva, llvm::pdb::PDB_SymType::Function);
    if (function) {
        // Inlined calls, innermost first, each with the line it reached.
        if (auto inlined = function->findInlineFramesByRVA(rva)) {
            while (auto frame = inlined->getNext()) {
                SourceLocation location;
                location.function = frame->getName();
                // A range of one byte asks for the line at this very address.
                takeLine(session, frame->findInlineeLinesByRVA(rva, 1), location);
                frames.push_back(std::move(location));
            }
        }
    }
    SourceLocation outer;
    // The enclosing function goes last: an address inside two nested inlined calls gives three
    // entries, the two calls and then this one.
    if (function) {
        outer.function = function->getName();
    } else if (frameData_.find(rva)) {
        // A PDB stripped to its public symbols: the nearest one before the address names
        // it, but only in code that frame data describes, as the nearest may be data.
        if (const auto symbol = session.findSymbolByRVA(rva, llvm::pdb::PDB_SymType::PublicSymbol))
            outer.function = symbol->getName();
    }
    // Asked even when no symbol was found, so an address without a name can still give a file and
    // line.
    takeLine(session, session.findLineNumbersByRVA(rva, 1), outer);
    // With neither a name nor a file there is nothing to show, and the list stays empty if no
    // inlined call was found either.
    if (!outer.function.empty() || !outer.file.empty()) frames.push_back(std::move(outer));
    return frames;
}

}  // namespace wcrash::collector

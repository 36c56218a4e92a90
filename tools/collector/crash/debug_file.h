// What a debug file says of itself: the identity that matches it to the modules of a
// crash (an ELF build id, a PE's CodeView GUID and age, a PDB's GUID and age), and the
// image base at which its addresses are given. Files come from uploads: every offset is
// checked against the file.
#ifndef WCRASH_COLLECTOR_DEBUG_FILE_H
#define WCRASH_COLLECTOR_DEBUG_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wcrash::collector {

enum class DebugFileKind { elf, pe, pdb };

const char* debugFileKindName(DebugFileKind kind);

struct DebugFileInfo {
    DebugFileKind kind = DebugFileKind::elf;
    // The key a module's identity in a dump is matched against, in the form the minidump
    // reader gives (DebugIdentity::debugId): GUID digits and age in hexadecimal.
    std::string debugId;
    std::string buildId;  // ELF: the note's bytes in hexadecimal
    // PE: time stamp and image size ("5F0000011000"), the key that finds a module whose
    // dump has no CodeView record; empty for other kinds.
    std::string codeId;
    // The virtual address of the image's start: a module's offset is added to it to give
    // the address the file's symbols use. 0 for a PDB (its addresses are offsets).
    uint64_t imageBase = 0;
    bool hasDebugInfo = false;  // DWARF sections, or a PDB
    // ELF: the file named by its .gnu_debuglink section, which llvm-symbolizer opens
    // relative to the file's folder.
    std::string debugLink;
    // PE: the PDB path its CodeView record names. llvm-symbolizer opens the PDB of that
    // name beside the file, and when there is none, this path itself.
    std::string pdbPath;
};

// The file name llvm-symbolizer looks for beside a PE: the PDB path's last part, "/" or
// "\\" separated; empty when the PE names no PDB.
std::string pdbFileName(const DebugFileInfo& info);

// Why the file must not reach the symbolizer, because it names a file outside its own
// folder for it to open (a debug link with a path, such as "../../dev/zero"); empty when
// it may.
std::string outsideReference(const DebugFileInfo& info);

std::optional<DebugFileInfo> readDebugFile(std::string_view bytes, std::string& error);

// The identity key of a build id, as the minidump reader gives it for an ELF module.
std::string debugIdFromBuildId(std::string_view buildId);
// The build id's bytes in hexadecimal.
std::string buildIdHex(std::string_view buildId);
// A PE's code id: its time stamp and image size ("5F0000011000"), the key for modules whose
// dump carries no CodeView record.
std::string codeIdFromImage(uint32_t timeDateStamp, uint32_t imageSize);
// "GUID digits + age" of a GUID given as 16 bytes in its in-memory order.
std::string debugIdFromGuid(std::string_view guid16, uint32_t age);

}  // namespace wcrash::collector

#endif

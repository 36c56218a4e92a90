// Readers of the texts Linux publishes about a process (/proc/self/maps, /proc/meminfo,
// /proc/self/statm), for the crash path: they read a buffer in place and allocate nothing.
#ifndef WCRASHHANDLER_GUARD_PROCESS_TEXT_H
#define WCRASHHANDLER_GUARD_PROCESS_TEXT_H

#include "guard/minidump.h"
#include "platform/crash_guard.h"

#include <cstddef>
#include <cstdint>

namespace wcrash {
namespace guard {

// The mapped files of a maps text as modules: each file's first mapping at offset 0 up to the
// end of the last adjacent mapping of the same file, names pointing into the text; [vdso] too.
// Returns how many were stored, at most capacity.
size_t collectModules(const char* maps, size_t length, ModuleEntry* out, size_t capacity);

// The readable mapping that holds address, or else the nearest one above it within reach (a
// stack pointer that overflowed its stack points below it); false when there is none.
bool findReadableMapping(const char* maps, size_t length, uint64_t address, uint64_t reach, uint64_t& start,
                         uint64_t& end);

// The address space a maps text describes between lowest and highest: mappings with some
// access as committed, those without as reserved, the gaps as free.
platform::AddressSpace addressSpaceOf(const char* maps, size_t length, uint64_t lowest, uint64_t highest);

// "Key:   123 kB" of a meminfo text, in bytes.
bool meminfoBytes(const char* text, size_t length, const char* key, uint64_t& bytes);

// The resident page count, the second number of a statm text.
bool statmResidentPages(const char* text, size_t length, uint64_t& pages);

}  // namespace guard
}  // namespace wcrash

#endif

#include "guard/process_text.h"

#include <cstring>

namespace wcrash {
namespace guard {

namespace {

struct Mapping {
    uint64_t    start = 0;
    uint64_t    end = 0;
    uint64_t    offset = 0;
    bool        readable = false;
    bool        accessible = false;  // readable, writable or executable
    const char* path = nullptr;
    size_t      pathLength = 0;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool readHex(const char*& cursor, const char* end, uint64_t& value) {
    value = 0;
    const char* begin = cursor;
    while (cursor < end && hexDigit(*cursor) >= 0) value = value * 16 + static_cast<uint64_t>(hexDigit(*cursor++));
    return cursor != begin;
}

bool readDecimal(const char*& cursor, const char* end, uint64_t& value) {
    while (cursor < end && (*cursor == ' ' || *cursor == '\t')) ++cursor;
    value = 0;
    const char* begin = cursor;
    while (cursor < end && *cursor >= '0' && *cursor <= '9') value = value * 10 + static_cast<uint64_t>(*cursor++ - '0');
    return cursor != begin;
}

void skipField(const char*& cursor, const char* end) {
    while (cursor < end && *cursor != ' ') ++cursor;
    while (cursor < end && *cursor == ' ') ++cursor;
}

// One line "start-end perms offset dev inode   path"; false for a line of another shape.
bool parseMapping(const char* line, const char* end, Mapping& mapping) {
    const char* cursor = line;
    if (!readHex(cursor, end, mapping.start) || cursor >= end || *cursor++ != '-') return false;
    if (!readHex(cursor, end, mapping.end) || cursor >= end || *cursor++ != ' ') return false;
    mapping.readable = cursor < end && *cursor == 'r';
    mapping.accessible = end - cursor >= 3 && (cursor[0] == 'r' || cursor[1] == 'w' || cursor[2] == 'x');
    skipField(cursor, end);
    if (!readHex(cursor, end, mapping.offset)) return false;
    while (cursor < end && *cursor == ' ') ++cursor;
    skipField(cursor, end);  // device
    skipField(cursor, end);  // inode, then the padding before the path
    mapping.path = cursor;
    mapping.pathLength = static_cast<size_t>(end - cursor);
    return true;
}

// Calls visit for every mapping line; visit returns false to stop.
template <typename Visit>
void eachMapping(const char* maps, size_t length, Visit visit) {
    const char* cursor = maps;
    const char* const end = maps + length;
    while (cursor < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        if (!lineEnd) lineEnd = end;
        Mapping mapping;
        if (parseMapping(cursor, lineEnd, mapping) && !visit(mapping)) return;
        cursor = lineEnd + 1;
    }
}

bool isModulePath(const Mapping& mapping) {
    if (mapping.pathLength == 0) return false;
    if (mapping.path[0] == '/') return true;
    return mapping.pathLength == 6 && std::memcmp(mapping.path, "[vdso]", 6) == 0;
}

}  // namespace

size_t collectModules(const char* maps, size_t length, ModuleEntry* out, size_t capacity) {
    size_t count = 0;
    uint64_t lastEnd = 0;
    eachMapping(maps, length, [&](const Mapping& mapping) {
        if (!isModulePath(mapping)) return true;
        if (count > 0) {
            ModuleEntry& last = out[count - 1];
            const bool sameFile = last.nameLength == mapping.pathLength &&
                                  std::memcmp(last.name, mapping.path, mapping.pathLength) == 0;
            if (sameFile && mapping.start >= lastEnd && mapping.offset != 0) {
                last.size = mapping.end - last.base;
                lastEnd = mapping.end;
                return true;
            }
        }
        if (mapping.offset != 0 || count >= capacity) return true;
        ModuleEntry& module = out[count++];
        module.base = mapping.start;
        module.size = mapping.end - mapping.start;
        module.name = mapping.path;
        module.nameLength = mapping.pathLength;
        lastEnd = mapping.end;
        return true;
    });
    return count;
}

bool findReadableMapping(const char* maps, size_t length, uint64_t address, uint64_t reach, uint64_t& start,
                         uint64_t& end) {
    bool found = false;
    // Mappings come in address order: the first readable one that ends above the address is
    // the one that holds it, or the nearest above it.
    eachMapping(maps, length, [&](const Mapping& mapping) {
        if (mapping.end <= address) return true;
        if (!mapping.readable && mapping.start <= address) return false;
        if (!mapping.readable) return true;
        if (mapping.start > address && mapping.start - address > reach) return false;
        start = mapping.start;
        end = mapping.end;
        found = true;
        return false;
    });
    return found;
}

platform::AddressSpace addressSpaceOf(const char* maps, size_t length, uint64_t lowest, uint64_t highest) {
    platform::AddressSpace space;
    uint64_t next = lowest;
    eachMapping(maps, length, [&](const Mapping& mapping) {
        if (mapping.start >= highest) return false;  // [vsyscall] and the like, above the process's part
        const uint64_t start = mapping.start > next ? mapping.start : next;
        const uint64_t stop = mapping.end < highest ? mapping.end : highest;
        if (mapping.start > next) space.addFree(mapping.start - next);
        if (stop > start) (mapping.accessible ? space.committed : space.reserved) += stop - start;
        if (stop > next) next = stop;
        space.known = true;
        return true;
    });
    if (space.known && highest > next) space.addFree(highest - next);
    return space;
}

bool meminfoBytes(const char* text, size_t length, const char* key, uint64_t& bytes) {
    const size_t keyLength = std::strlen(key);
    const char* cursor = text;
    const char* const end = text + length;
    while (cursor < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        if (!lineEnd) lineEnd = end;
        if (static_cast<size_t>(lineEnd - cursor) > keyLength && std::memcmp(cursor, key, keyLength) == 0 &&
            cursor[keyLength] == ':') {
            const char* number = cursor + keyLength + 1;
            uint64_t kibibytes = 0;
            if (!readDecimal(number, lineEnd, kibibytes)) return false;
            bytes = kibibytes * 1024;
            return true;
        }
        cursor = lineEnd + 1;
    }
    return false;
}

bool statmResidentPages(const char* text, size_t length, uint64_t& pages) {
    const char* cursor = text;
    const char* const end = text + length;
    uint64_t size = 0;
    return readDecimal(cursor, end, size) && readDecimal(cursor, end, pages);
}

}  // namespace guard
}  // namespace wcrash

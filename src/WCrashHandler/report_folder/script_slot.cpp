#include "report_folder/script_slot.h"

#include "platform/file_system.h"
#include "report_folder/report_names.h"
#include "utils/leading_int.h"

#include <cstdio>

namespace wcrash {
namespace report_folder {

namespace {

std::string readWholeStream(std::FILE* file) {
    std::string text;
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    return text;
}

}  // namespace

int nextScriptSlot(const std::string& storedText) {
    const int stored = utils::leadingIntOr0(storedText);
    const int clamped = stored < 0 ? 0 : stored > kScriptSlots ? kScriptSlots : stored;
    return (clamped + 1) % kScriptSlots;
}

// A counter that cannot be read or moved on takes no slot: guessing one, or leaving the
// counter behind, would let this capture or the next write over an earlier report.
bool advanceScriptSlot(const std::string& folder, int& slot) {
    const std::string path = scriptIndexPath(folder);
    slot = 0;
    if (platform::StdioFile index = platform::openStdioFile(path, "r+")) {
        const std::string stored = readWholeStream(index.get());
        if (std::ferror(index.get())) return false;
        slot = nextScriptSlot(stored);
        const std::string digits = std::to_string(slot);
        std::rewind(index.get());
        const bool written = std::fwrite(digits.data(), 1, digits.size(), index.get()) == digits.size();
        // In place, so cut off what a longer earlier text left behind ("15" before "0").
        const bool cut = digits.size() >= stored.size() || platform::truncateStdioFile(index.get(), digits.size());
        return platform::closeStdioFile(index) && written && cut;
    }
    if (platform::pathExists(path)) return false;
    platform::StdioFile created = platform::openStdioFile(path, "w");
    if (!created) return false;
    const bool written = std::fputs("0", created.get()) >= 0;
    return platform::closeStdioFile(created) && written;
}

}  // namespace report_folder
}  // namespace wcrash

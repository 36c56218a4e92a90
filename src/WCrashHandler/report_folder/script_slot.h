// The slot counter of the script error capture, <folder>/myscript.idx: the last slot used, as
// "%d" writes it, with no line end.
#ifndef WCRASHHANDLER_REPORT_FOLDER_SCRIPT_SLOT_H
#define WCRASHHANDLER_REPORT_FOLDER_SCRIPT_SLOT_H

#include <string>

namespace wcrash {
namespace report_folder {

// The slot after the one stored in the counter's text: 0 to 14 give the next, anything else
// (15, 16, negative, above 16, empty, not a number) wraps as the rotation rule says.
int nextScriptSlot(const std::string& storedText);

// Takes the next slot from <folder>/myscript.idx and stores it there; false when the file can
// be neither opened for update nor created.
bool advanceScriptSlot(const std::string& folder, int& slot);

}  // namespace report_folder
}  // namespace wcrash

#endif

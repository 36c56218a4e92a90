// The figures of a device-information file, as the controller's dump and the crash guard's
// report both print them.
#ifndef WCRASHHANDLER_HANDLER_REPORT_FIGURES_H
#define WCRASHHANDLER_HANDLER_REPORT_FIGURES_H

#include <cstdint>

namespace wcrash {
namespace handler {

// The counter in whole milliseconds, (counter * 1000) / frequency truncated, as its low 32 bits
// read as signed; 0 when the frequency is not positive.
int32_t millisecondStamp(int64_t counter, int64_t frequency);
// Whole mebibytes of a byte count (shifted right by 20), low 32 bits read as signed.
int32_t wholeMebibytes(uint64_t bytes);

}  // namespace handler
}  // namespace wcrash

#endif

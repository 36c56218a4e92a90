// The text the C++ classes take from their host, as the library's paths need it. The classes
// take narrow strings in the process's ANSI code page on Windows; everything below them, the
// C interface included, holds paths as UTF-8. One implementation per system:
// host_text_posix.cpp (paths are bytes there, UTF-8 by convention: the text as it is) and
// host_text_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_HOST_TEXT_H
#define WCRASHHANDLER_PLATFORM_HOST_TEXT_H

#include <string>

namespace wcrash {
namespace platform {

// A path in the host's text as UTF-8. Text that is not valid in the code page gives an empty
// path, which names no file: every operation on it fails.
std::string pathFromHostText(const std::string& text);

}  // namespace platform
}  // namespace wcrash

#endif

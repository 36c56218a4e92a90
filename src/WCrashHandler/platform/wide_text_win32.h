// UTF-8 and the wide text of the Windows calls: every path the library hands to the system
// is UTF-8 and goes through the wide ("W") functions, so no ANSI code page can lose a
// character of it. Its own namespace, outside wcrash::platform: the fault sweep compiles the
// file-system sources a second time with that namespace renamed, and both copies share this.
#ifndef WCRASHHANDLER_PLATFORM_WIDE_TEXT_WIN32_H
#define WCRASHHANDLER_PLATFORM_WIDE_TEXT_WIN32_H

#include <windows.h>

#include <cstddef>
#include <string>

namespace wcrash {
namespace wide_text {

// The text as UTF-16; false, wide empty, when it is not valid UTF-8 or holds a zero byte
// (which would cut the system's path short).
bool fromUtf8(const std::string& utf8, std::wstring& wide);
// The same into a caller's buffer with its terminator, allocating nothing (for the crash
// path); false when the text is not valid UTF-8 or does not fit.
bool fromUtf8(const char* utf8, size_t length, wchar_t* out, size_t capacity);
// UTF-16 from the system as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string toUtf8(const wchar_t* wide, size_t length);
// Text in the given code page (CP_ACP: the process's ANSI code page) as UTF-8; false when it
// is not valid in that code page.
bool codePageToUtf8(const std::string& text, UINT codePage, std::string& utf8);

}  // namespace wide_text
}  // namespace wcrash

#endif

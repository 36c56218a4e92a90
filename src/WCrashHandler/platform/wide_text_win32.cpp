#include "platform/wide_text_win32.h"

#include <climits>
#include <cstring>

namespace wcrash {
namespace wide_text {

namespace {

// The number of UTF-16 units, 0 for invalid text (MB_ERR_INVALID_CHARS) or a length past int.
int wideLength(const char* text, size_t length, UINT codePage) {
    if (length == 0 || length > static_cast<size_t>(INT_MAX)) return 0;
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0);
}

bool toWide(const std::string& text, UINT codePage, std::wstring& wide) {
    wide.clear();
    if (text.empty()) return true;
    if (text.find('\0') != std::string::npos) return false;
    const int units = wideLength(text.data(), text.size(), codePage);
    if (units <= 0) return false;
    wide.resize(static_cast<size_t>(units));
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &wide[0],
                            units) != units) {
        wide.clear();
        return false;
    }
    return true;
}

}  // namespace

bool fromUtf8(const std::string& utf8, std::wstring& wide) {
    return toWide(utf8, CP_UTF8, wide);
}

bool fromUtf8(const char* utf8, size_t length, wchar_t* out, size_t capacity) {
    if (capacity == 0) return false;
    out[0] = L'\0';
    if (length == 0) return true;
    if (std::memchr(utf8, '\0', length)) return false;
    const int units = wideLength(utf8, length, CP_UTF8);
    if (units <= 0 || static_cast<size_t>(units) >= capacity) return false;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, static_cast<int>(length), out, units) != units) {
        return false;
    }
    out[units] = L'\0';
    return true;
}

std::string toUtf8(const wchar_t* wide, size_t length) {
    if (length == 0 || length > static_cast<size_t>(INT_MAX) / 3) return std::string();
    const int wideCount = static_cast<int>(length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, wideCount, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string utf8(static_cast<size_t>(bytes), '\0');
    const int written = WideCharToMultiByte(CP_UTF8, 0, wide, wideCount, &utf8[0], bytes, nullptr, nullptr);
    utf8.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return utf8;
}

bool codePageToUtf8(const std::string& text, UINT codePage, std::string& utf8) {
    std::wstring wide;
    if (!toWide(text, codePage, wide)) return false;
    utf8 = toUtf8(wide.data(), wide.size());
    return true;
}

}  // namespace wide_text
}  // namespace wcrash

#include "platform/host_text.h"

#include "platform/wide_text_win32.h"

namespace wcrash {
namespace platform {

std::string pathFromHostText(const std::string& text) {
    std::string utf8;
    // ASCII reads the same in every ANSI code page and in UTF-8.
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return text;
    return wide_text::codePageToUtf8(text, CP_ACP, utf8) ? utf8 : std::string();
}

}  // namespace platform
}  // namespace wcrash

#include "platform/host_text.h"

namespace wcrash {
namespace platform {

std::string pathFromHostText(const std::string& text) {
    return text;
}

}  // namespace platform
}  // namespace wcrash

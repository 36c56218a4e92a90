#include "platform/proxy_settings.h"

namespace wcrash {
namespace platform {

bool userProxySettings(UserProxySettings&) {
    return false;
}

}  // namespace platform
}  // namespace wcrash

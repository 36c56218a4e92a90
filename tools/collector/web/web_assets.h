// The web view's static files, compiled into the collector from tools/collector/web/.
#ifndef WCRASH_COLLECTOR_WEB_ASSETS_H
#define WCRASH_COLLECTOR_WEB_ASSETS_H

#include <string_view>

namespace wcrash::collector {

struct WebAsset {
    std::string_view path;         // "/", "/app.js", ...
    std::string_view contentType;
    std::string_view content;
};

// The asset served at `path`, or nullptr.
const WebAsset* findWebAsset(std::string_view path);

}  // namespace wcrash::collector

#endif

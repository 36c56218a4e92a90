// For a library built without its report controller: the tool offers the utilities and send,
// and send defaults to the library's build-time upload address.
#include "commands.h"

namespace wcrash {
namespace cli {

std::string defaultUploadUrl() {
    return WCRASH_DEFAULT_UPLOAD_URL;
}

void addReportCommands(CLI::App&) {}

}  // namespace cli
}  // namespace wcrash

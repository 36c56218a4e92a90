// The multipart/form-data body around the file's bytes: everything before them (the field
// parts and the file part's header) and everything after (the closing delimiter). The encoder
// puts the bytes between the two in one buffer; the upload client streams the three pieces.
#ifndef WCRASHHANDLER_NETWORK_MULTIPART_FORM_H
#define WCRASHHANDLER_NETWORK_MULTIPART_FORM_H

#include <WCrashHandler/WCrashTypes.h>

#include <string>

namespace wcrash {
namespace network {

// The file part is named partName, with a Content-Type header when contentType is given.
std::string multipartHead(const char* fileName, const StringMap& fields, const char* partName = "file",
                          const char* contentType = nullptr);
std::string multipartTail();

}  // namespace network
}  // namespace wcrash

#endif

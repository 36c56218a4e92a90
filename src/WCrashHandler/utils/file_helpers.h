// The file helpers behind MyExceptUtils, for paths the library holds itself: UTF-8 (on
// Linux, bytes), as the C interface takes them and the report folder's paths are built. The
// exported class takes the host's text and converts it on the way in (platform/host_text.h);
// code inside the library calls these, so that no path is converted twice.
#ifndef WCRASHHANDLER_UTILS_FILE_HELPERS_H
#define WCRASHHANDLER_UTILS_FILE_HELPERS_H

#include <string>

namespace wcrash {
namespace utils {

// Each does what the MyExceptUtils operation of the same name does (MyExceptUtils.h).
bool isFileExist(const std::string& path);
void makeDirectory(const std::string& path, bool isFilePath);
bool deleteDirectory(const std::string& dirPath);
bool getDataFromFile(const std::string& path, unsigned char*& data, int& size, bool withTerminator);
std::string getStringFromFile(const std::string& path);
bool getStringFromFile(const std::string& path, std::string& content);
std::string getFileMD5(const std::string& path);

}  // namespace utils
}  // namespace wcrash

#endif

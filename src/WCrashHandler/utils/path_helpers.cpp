/*
 * Splits and joins paths, creates and deletes directory trees, and reads whole files into memory.
 * The work on the file system is done by the functions in wcrash::utils, through the platform
 * layer; the MyExceptUtils methods at the end convert the path and pass the call on. The string
 * readers rest on getDataFromFile and free its buffer themselves. normalizePath, pathJoin and
 * splitPath work on the text alone and touch no file.
 */
#include <WCrashHandler/MyExceptUtils.h>

#include "platform/file_system.h"
#include "platform/host_text.h"
#include "utils/file_helpers.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace fs = wcrash::platform;

namespace {

// Matches the std::malloc in getDataFromFile; the default deleter's delete would not.
struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

std::string MyExceptUtils::normalizePath(const std::string& path) {
    std::string normalized(path);
    for (char& c : normalized) {
        if (c == '/') c = '\\';
    }
    return normalized;
}

// Only basePath is normalized: "a/b" and "c/d" give "a\b\c/d". An empty basePath gets no
// separator, so the result is then subPath as it stands.
std::string MyExceptUtils::pathJoin(const std::string& basePath, const std::string& subPath) {
    std::string joined = normalizePath(basePath);
    if (!joined.empty() && !isSeparator(joined.back())) joined += '\\';
    return joined + subPath;
}

// The separator itself goes into neither part, and a backslash is looked for only when the path
// has no slash. Without either, the whole path is the file name and dirPath is empty. The result
// is always true.
bool MyExceptUtils::splitPath(const std::string& path, std::string& dirPath, std::string& fileName) {
    dirPath.clear();
    fileName.clear();
    std::string::size_type separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) {
        fileName = path;
    } else {
        dirPath = path.substr(0, separator);
        fileName = path.substr(separator + 1);
    }
    return true;
}

namespace wcrash {
namespace utils {

bool isFileExist(const std::string& path) {
    return !path.empty() && fs::pathExists(path);
}

// Tries each level in turn, parents first: "a/b/c.txt" with isFilePath set tries "a" and "a\b" and
// leaves "c.txt" alone. A failure is not reported to the caller.
void makeDirectory(const std::string& path, bool isFilePath) {
    std::string prefix;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        const std::string component = path.substr(start, end - start);
        if (end == path.size()) {
            if (!isFilePath && !component.empty()) fs::createDirectory(prefix + component);
            return;
        }
        // Existing directories, drive names and the empty name before a leading separator
        // simply fail to be created.
        fs::createDirectory(prefix + component);
        prefix += component;
        prefix += '\\';
        start = end + 1;
    }
}

bool deleteDirectory(const std::string& dirPath) {
    // An empty path would make the search pattern "\\*.*": the root of the drive or system.
    if (dirPath.empty()) return false;
    {
        // The inner block ends the listing's life before the directory itself is removed.
        fs::DirectoryListing listing(dirPath + "\\*.*");
        fs::DirectoryEntry entry;
        while (listing.next(entry)) {
            // Following these two would recurse into the directory itself or its parent.
            if (entry.name == "." || entry.name == "..") continue;
            const std::string entryPath = dirPath + "\\" + entry.name;
            bool removed;
            switch (entry.kind) {
            case fs::EntryKind::Directory: removed = deleteDirectory(entryPath); break;
            // A link is removed as an entry; its target belongs to another tree.
            case fs::EntryKind::Link:      removed = fs::removeLink(entryPath); break;
            default:                       removed = fs::deleteFile(entryPath); break;
            }
            // Stops at the first entry that cannot be removed; those removed before it stay gone.
            if (!removed) break;
        }
    }
    return fs::removeDirectory(dirPath);
}

// On success data is a malloc buffer that the caller must free, non-null even for an empty file,
// and size leaves out the terminator. An empty path leaves both untouched. A file that cannot be
// opened or measured, or is too large, gives a null data and size -1.
bool getDataFromFile(const std::string& path, unsigned char*& data, int& size, bool withTerminator) {
    if (path.empty()) return false;
    data = nullptr;
    size = 0;

    fs::ReadOnlyFile file(path);
    uint64_t fileSize = 0;
    // size is a signed 32-bit count, so 2 GiB and more cannot be handed out.
    if (!file.isOpen() || !file.size(fileSize) ||
        fileSize > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        size = -1;
        return false;
    }
    size = static_cast<int>(fileSize);

    const size_t capacity = static_cast<size_t>(fileSize) + (withTerminator ? 1 : 0);
    // malloc(0) may return null, which would pass for a lack of memory.
    MallocBuffer buffer(static_cast<unsigned char*>(std::malloc(capacity > 0 ? capacity : 1)));
    if (!buffer) return false;

    size_t total = 0;
    // One read may deliver less than was asked for, so the rest is requested until the size is
    // reached.
    while (total < fileSize) {
        size_t got = 0;
        if (!file.read(buffer.get() + total, static_cast<size_t>(fileSize) - total, got)) return false;
        if (got == 0) break;  // the file shrank since its size was taken
        total += got;
    }
    // Placed at total, not at fileSize, so that a file that shrank is terminated right behind the
    // last byte read.
    if (withTerminator) buffer.get()[total] = 0;
    size = static_cast<int>(total);
    data = buffer.release();
    return true;
}

// A failed read and an empty file both give an empty string; the overload below tells them apart.
std::string getStringFromFile(const std::string& path) {
    std::string content;
    getStringFromFile(path, content);
    return content;
}

bool getStringFromFile(const std::string& path, std::string& content) {
    unsigned char* raw = nullptr;
    int size = 0;
    if (!getDataFromFile(path, raw, size, true) || !raw) return false;
    // Owned from here on, so the buffer is freed even if assign throws.
    MallocBuffer buffer(raw);
    // The text ends at the first zero byte: the added terminator or one inside the file.
    content.assign(reinterpret_cast<const char*>(buffer.get()));
    return true;
}

}  // namespace utils
}  // namespace wcrash

// The exported helpers take the host's text (on Windows the ANSI code page) and hand on UTF-8.

bool MyExceptUtils::isFileExist(const std::string& path) {
    return wcrash::utils::isFileExist(fs::pathFromHostText(path));
}

void MyExceptUtils::makeDirectory(const std::string& path, bool isFilePath) {
    wcrash::utils::makeDirectory(fs::pathFromHostText(path), isFilePath);
}

bool MyExceptUtils::deleteDirectory(const std::string& dirPath) {
    return wcrash::utils::deleteDirectory(fs::pathFromHostText(dirPath));
}

bool MyExceptUtils::getDataFromFile(const std::string& path, unsigned char*& data, int& size, bool withTerminator) {
    return wcrash::utils::getDataFromFile(fs::pathFromHostText(path), data, size, withTerminator);
}

std::string MyExceptUtils::getStringFromFile(const std::string& path) {
    return wcrash::utils::getStringFromFile(fs::pathFromHostText(path));
}

// When the file cannot be read, content stays as it was.
bool MyExceptUtils::getStringFromFile(const std::string& path, std::string& content) {
    return wcrash::utils::getStringFromFile(fs::pathFromHostText(path), content);
}

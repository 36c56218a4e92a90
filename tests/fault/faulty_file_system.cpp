// The platform layer's file calls with the sweep's countdown in front. The system's own
// implementation (file_system_<os>.cpp, file_status_<os>.cpp) is compiled a second time for
// this program under the namespace wcrash::unfaulted_platform; the functions here take the
// names the library calls, count, and fail the chosen call the way the system would (no file,
// a failed read or write, a refused rename or removal, a directory that cannot be listed),
// else hand on to the real one.
#define platform unfaulted_platform
#include "platform/file_status.h"
#include "platform/file_system.h"
#undef platform
#undef WCRASHHANDLER_PLATFORM_FILE_STATUS_H
#undef WCRASHHANDLER_PLATFORM_FILE_SYSTEM_H
#include "platform/file_status.h"
#include "platform/file_system.h"

#include "fault/fault_switch.h"
#include "fault/faulty_stream.h"

namespace real = wcrash::unfaulted_platform;

namespace wcrash_fault {

Countdown& fileCalls() {
    static Countdown countdown;
    return countdown;
}

}  // namespace wcrash_fault

namespace wcrash {
namespace platform {

namespace {

bool fails(const char* what = "file") {
    return wcrash_fault::fileCalls().failsNow(what);
}

real::ReadOnlyFile* realFile(intptr_t handle) {
    return reinterpret_cast<real::ReadOnlyFile*>(handle);
}

}  // namespace

std::string nativePath(const std::string& path) {
    return real::nativePath(path);
}

bool pathExists(const std::string& path) {
    return real::pathExists(path);
}

void createDirectory(const std::string& path) {
    if (!fails()) real::createDirectory(path);
}

bool deleteFile(const std::string& path) {
    return !fails() && real::deleteFile(path);
}

bool removeDirectory(const std::string& path) {
    return !fails() && real::removeDirectory(path);
}

bool removeLink(const std::string& path) {
    return !fails() && real::removeLink(path);
}

struct DirectoryListing::State {
    std::unique_ptr<real::DirectoryListing> listing;  // null: the directory could not be opened
};

// Opening the listing counts and fails as a directory that is there but cannot be opened;
// reading its entries does not count.
DirectoryListing::DirectoryListing(const std::string& pattern) : state_(new State) {
    if (!fails("list")) state_->listing.reset(new real::DirectoryListing(pattern));
}

DirectoryListing::~DirectoryListing() = default;

bool DirectoryListing::failed() const {
    return !state_->listing || state_->listing->failed();
}

bool DirectoryListing::next(DirectoryEntry& entry) {
    real::DirectoryEntry found;
    if (!state_->listing || !state_->listing->next(found)) return false;
    entry.name = found.name;
    entry.kind = found.kind == real::EntryKind::Directory ? EntryKind::Directory
               : found.kind == real::EntryKind::Link      ? EntryKind::Link
                                                          : EntryKind::File;
    return true;
}

// The real file lives on the heap; handle_ holds its address, 0 for a file that did not open.
ReadOnlyFile::ReadOnlyFile(const std::string& path) : handle_(0) {
    if (fails()) return;
    std::unique_ptr<real::ReadOnlyFile> file(new real::ReadOnlyFile(path));
    if (file->isOpen()) handle_ = reinterpret_cast<intptr_t>(file.release());
}

ReadOnlyFile::~ReadOnlyFile() {
    delete realFile(handle_);
}

bool ReadOnlyFile::isOpen() const {
    return handle_ != 0;
}

bool ReadOnlyFile::size(uint64_t& bytes) const {
    return handle_ != 0 && realFile(handle_)->size(bytes);
}

bool ReadOnlyFile::read(void* buffer, size_t length, size_t& got) {
    got = 0;
    return handle_ != 0 && !fails() && realFile(handle_)->read(buffer, length, got);
}

StdioFile openStdioFile(const std::string& path, const char* mode) {
    if (fails()) return StdioFile();
    real::StdioFile opened = real::openStdioFile(path, mode);
    return StdioFile(wcrash_fault::wrapStream(opened.release(), mode));
}

bool closeStdioFile(StdioFile& file) {
    if (!file) return false;
    const bool clean = std::ferror(file.get()) == 0;
    return std::fclose(file.release()) == 0 && clean;
}

bool storedTextBytes(std::FILE* file, std::string& text) {
    return real::storedTextBytes(wcrash_fault::systemStream(file), text);
}

bool truncateStdioFile(std::FILE* file, uint64_t length) {
    if (std::fflush(file) != 0 || fails()) return false;
    return real::truncateStdioFile(wcrash_fault::systemStream(file), length);
}

bool seekStdioFile(std::FILE* file, int64_t offset, int origin) {
    return real::seekStdioFile(file, offset, origin);
}

bool tellStdioFile(std::FILE* file, uint64_t& position) {
    return real::tellStdioFile(file, position);
}

bool lastWriteDosTime(const std::string& utf8Path, uint32_t& dosDateTime) {
    return real::lastWriteDosTime(utf8Path, dosDateTime);
}

bool lastWriteDosTime(std::FILE* file, uint32_t& dosDateTime) {
    if (!file || std::fflush(file) != 0) return false;
    return real::lastWriteDosTime(wcrash_fault::systemStream(file), dosDateTime);
}

bool regularFileStatus(const std::string& path, FileStatus& status) {
    real::FileStatus found;
    if (!real::regularFileStatus(path, found)) return false;
    status.size = found.size;
    status.modifiedNs = found.modifiedNs;
    return true;
}

bool moveFileNoReplace(const std::string& from, const std::string& to) {
    return !fails() && real::moveFileNoReplace(from, to);
}

bool replaceFile(const std::string& from, const std::string& to) {
    return !fails() && real::replaceFile(from, to);
}

}  // namespace platform
}  // namespace wcrash

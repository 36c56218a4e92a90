// glibc's cookie streams: every read and write the stream's buffer makes of its file is one
// file call, so a failure can land anywhere in a file, a flush at fclose included.
#include "fault/faulty_stream.h"

#include "fault/fault_switch.h"

#include <sys/types.h>

#include <cerrno>
#include <mutex>

namespace wcrash_fault {

namespace {

struct Cookie {
    std::FILE* outer = nullptr;
    std::FILE* inner = nullptr;
};

// A fixed table: wrapping a stream must not allocate, or it would shift the allocation sweep.
Cookie     gCookies[256];
std::mutex gCookiesLock;

Cookie* takeCookie() {
    std::lock_guard<std::mutex> lock(gCookiesLock);
    for (Cookie& cookie : gCookies) {
        if (!cookie.inner) return &cookie;
    }
    return nullptr;
}

ssize_t readCookie(void* cookie, char* buffer, size_t size) {
    if (fileCalls().failsNow()) {
        errno = EIO;
        return -1;
    }
    std::FILE* inner = static_cast<Cookie*>(cookie)->inner;
    const size_t got = std::fread(buffer, 1, size, inner);
    return got == 0 && std::ferror(inner) ? -1 : static_cast<ssize_t>(got);
}

// glibc takes 0 as the error.
ssize_t writeCookie(void* cookie, const char* buffer, size_t size) {
    if (fileCalls().failsNow()) {
        errno = ENOSPC;
        return 0;
    }
    return static_cast<ssize_t>(std::fwrite(buffer, 1, size, static_cast<Cookie*>(cookie)->inner));
}

int seekCookie(void* cookie, off64_t* offset, int whence) {
    std::FILE* inner = static_cast<Cookie*>(cookie)->inner;
    if (::fseeko(inner, static_cast<off_t>(*offset), whence) != 0) return -1;
    const off_t at = ::ftello(inner);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

int closeCookie(void* cookie) {
    Cookie* own = static_cast<Cookie*>(cookie);
    const int result = std::fclose(own->inner);
    std::lock_guard<std::mutex> lock(gCookiesLock);
    own->outer = nullptr;
    own->inner = nullptr;
    return result;
}

}  // namespace

std::FILE* wrapStream(std::FILE* opened, const char* mode) {
    if (!opened) return nullptr;
    Cookie* cookie = takeCookie();
    if (!cookie) return opened;  // more streams open than the table holds: not counted
    cookie->inner = opened;
    // The outer stream buffers; the inner one passes each of its calls straight on.
    std::setvbuf(opened, nullptr, _IONBF, 0);
    std::FILE* outer = ::fopencookie(cookie, mode, cookie_io_functions_t{readCookie, writeCookie, seekCookie, closeCookie});
    if (!outer) {
        std::fclose(opened);
        std::lock_guard<std::mutex> lock(gCookiesLock);
        cookie->inner = nullptr;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gCookiesLock);
    cookie->outer = outer;
    return outer;
}

std::FILE* systemStream(std::FILE* wrapped) {
    std::lock_guard<std::mutex> lock(gCookiesLock);
    for (const Cookie& cookie : gCookies) {
        if (cookie.outer && cookie.outer == wrapped) {
            // The outer buffer goes to the file first, as the system call expects.
            std::fflush(wrapped);
            return cookie.inner;
        }
    }
    return wrapped;
}

}  // namespace wcrash_fault

#include <WCrashHandler/MyExceptUtils.h>

#include "platform/file_system.h"
#include "platform/host_text.h"
#include "utils/file_helpers.h"
#include "utils/md5.h"

#include <cstdio>
#include <vector>

namespace {

const size_t kStreamBufferSize = 65536;

}  // namespace

std::string wcrash::utils::getFileMD5(const std::string& path) {
    // The stream's own buffer decides how often the kernel is asked for data; its 4 KiB
    // default costs a system call per two chunks and a tenth of the time on a large file, while
    // a buffer larger than the cache makes every copy out of the kernel miss it. Declared
    // before the stream, so that it outlives the stream's close.
    std::vector<char> streamBuffer(kStreamBufferSize);
    wcrash::platform::StdioFile file = wcrash::platform::openStdioFile(path, "rb");
    if (!file) return std::string();
    std::setvbuf(file.get(), streamBuffer.data(), _IOFBF, streamBuffer.size());

    wcrash::Md5Context context;
    wcrash::md5Init(context);
    unsigned char chunk[2048];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        wcrash::md5Update(context, chunk, got);
    }
    // A digest of the part before a read error would pass for the file's own.
    if (std::ferror(file.get())) return std::string();

    unsigned char digest[16];
    wcrash::md5Final(digest, context);
    char hex[33];
    wcrash::md5Hex(digest, hex);
    return std::string(hex);
}

std::string MyExceptUtils::getFileMD5(const std::string& path) {
    return wcrash::utils::getFileMD5(wcrash::platform::pathFromHostText(path));
}

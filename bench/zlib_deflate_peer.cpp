// The reference for zipTo's speed: zlib's raw deflate (window bits -15, memory level 8, default
// strategy) at level 6, the stream minizip writes into a zip entry, fed and drained through
// 16 KiB buffers, with the CRC-32 that a zip entry carries, and nothing else.
//
//   zlib_deflate_peer INPUT OUTPUT
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

const size_t kBufferSize = 16384;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    File input(std::fopen(argv[1], "rb"));
    File output(std::fopen(argv[2], "wb"));
    if (!input || !output) {
        std::fprintf(stderr, "cannot open %s or %s\n", argv[1], argv[2]);
        return 1;
    }

    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
    std::vector<unsigned char> in(kBufferSize), out(kBufferSize);
    uLong crc = crc32(0L, Z_NULL, 0);
    int flush = Z_NO_FLUSH;
    bool failed = false;
    do {
        const size_t got = std::fread(in.data(), 1, in.size(), input.get());
        if (std::ferror(input.get())) {
            failed = true;
            break;
        }
        flush = std::feof(input.get()) ? Z_FINISH : Z_NO_FLUSH;
        crc = crc32(crc, in.data(), static_cast<uInt>(got));
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            const size_t produced = out.size() - stream.avail_out;
            if (std::fwrite(out.data(), 1, produced, output.get()) != produced) failed = true;
        } while (stream.avail_out == 0 && !failed);
    } while (flush == Z_NO_FLUSH && !failed);
    const uLong compressed = stream.total_out;
    const bool finished = deflateEnd(&stream) == Z_OK;
    if (failed || !finished || std::fclose(output.release()) != 0) {
        std::fprintf(stderr, "deflate failed\n");
        return 1;
    }
    std::printf("%lu bytes, crc32 %08lx\n", compressed, crc);
    return 0;
}

// The deflate engine of a capture beside libdeflate, on the texts of wcrash_script_error_bench:
// zlib's raw deflate at level 6 with minizip's settings (window bits -15, memory level 8), a
// stream kept and reset as the library keeps it, against libdeflate at level 6 with a kept
// compressor. libdeflate's bytes differ from zlib's, so the library cannot use it without
// changing its archives; this only says what it would gain.
//
//   deflate_engines [RUNS]      default 41
//
// Prints "deflate SIZE: zlib -6 X ms (N bytes), libdeflate -6 Y ms (M bytes), same bytes: no"
// for 1 KiB and 1 MiB to standard error.
#include "bench_texts.h"
#include "bench_timing.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ZlibStream {
    ZlibStream() {
        std::memset(&stream, 0, sizeof stream);
        ready = deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ZlibStream() {
        if (ready) deflateEnd(&stream);
    }
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;

    // The text deflated whole into output; its size, or 0 on failure.
    size_t deflateAll(const std::string& text, std::vector<unsigned char>& output) {
        if (!ready || deflateReset(&stream) != Z_OK) return 0;
        output.resize(deflateBound(&stream, static_cast<uLong>(text.size())));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        return ::deflate(&stream, Z_FINISH) == Z_STREAM_END ? stream.total_out : 0;
    }

    z_stream stream;
    bool     ready = false;
};

struct LibdeflateCompressor {
    LibdeflateCompressor() : compressor(libdeflate_alloc_compressor(6)) {}
    ~LibdeflateCompressor() {
        if (compressor) libdeflate_free_compressor(compressor);
    }
    LibdeflateCompressor(const LibdeflateCompressor&) = delete;
    LibdeflateCompressor& operator=(const LibdeflateCompressor&) = delete;

    size_t deflateAll(const std::string& text, std::vector<unsigned char>& output) {
        if (!compressor) return 0;
        output.resize(libdeflate_deflate_compress_bound(compressor, text.size()));
        return libdeflate_deflate_compress(compressor, text.data(), text.size(), output.data(), output.size());
    }

    libdeflate_compressor* compressor;
};

void measure(const char* label, size_t size, int runs) {
    const std::string text = wcrash_bench::scriptText(size);
    ZlibStream zlib;
    LibdeflateCompressor libdeflate;
    std::vector<unsigned char> zlibOutput, libdeflateOutput;
    size_t zlibSize = 0, libdeflateSize = 0;
    const std::vector<double> medians = wcrash_bench::medianMillisecondsEach(
        runs, {[&] { zlibSize = zlib.deflateAll(text, zlibOutput); },
               [&] { libdeflateSize = libdeflate.deflateAll(text, libdeflateOutput); }});
    const bool same = zlibSize == libdeflateSize && std::equal(zlibOutput.begin(), zlibOutput.begin() + static_cast<long>(zlibSize),
                                                               libdeflateOutput.begin());
    std::fprintf(stderr, "deflate %s: zlib -6 %.3f ms (%zu bytes), libdeflate -6 %.3f ms (%zu bytes), same bytes: %s%s\n",
                 label, medians[0], zlibSize, medians[1], libdeflateSize, same ? "yes" : "no",
                 zlibSize && libdeflateSize ? "" : " (A DEFLATE FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
    measure("1 KiB", 1024, runs * 7);
    measure("1 MiB", 1024 * 1024, runs);
    return 0;
}

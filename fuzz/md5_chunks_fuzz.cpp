// The MD5 engine fed in random chunks must give the digest of the whole message at once.
#include "fuzz_input.h"

#include "utils/md5.h"

#include <cstring>
#include <vector>

// Hashes the message in one update, then again in up to sixteen chunks plus a tail, and compares
// the two digests. Chunk lengths are consumed first because the message takes the remaining input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<size_t> chunks;
    for (int i = 0; i < 16 && input.remaining_bytes() > 0; ++i) {
        chunks.push_back(input.ConsumeIntegralInRange<size_t>(0, 200));
    }
    const std::vector<uint8_t> message = input.ConsumeRemainingBytes<uint8_t>();

    unsigned char whole[16];
    wcrash::Md5Context context;
    wcrash::md5Init(context);
    wcrash::md5Update(context, message.data(), message.size());
    wcrash::md5Final(whole, context);

    unsigned char pieces[16];
    // The same context is reused, so it must be reset after the first digest.
    wcrash::md5Init(context);
    size_t offset = 0;
    for (size_t chunk : chunks) {
        // With 300 bytes and chunks 200 and 150, the second is cut to 100 and the tail is empty.
        const size_t length = std::min(chunk, message.size() - offset);
        wcrash::md5Update(context, message.data() + offset, length);
        offset += length;
    }
    wcrash::md5Update(context, message.data() + offset, message.size() - offset);
    wcrash::md5Final(pieces, context);
    FUZZ_CHECK(std::memcmp(whole, pieces, sizeof whole) == 0);
    return 0;
}

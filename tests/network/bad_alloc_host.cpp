// A host that asks the library for a multipart body larger than the result can hold and
// catches the std::bad_alloc it is promised. Prints what happened; exit status 0 when caught.
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <cstdio>
#include <new>

int main() {
    const char data[16] = {};
    char* out = nullptr;
    unsigned int outSize = 0;
    try {
        // The size is never read past: the length check comes before any copy.
        MyNetworkHttpMgr::encodeMultipartFormData(data, 0xFFFFFFF0u, "big.bin", StringMap(), out, outSize);
    } catch (const std::bad_alloc& e) {
        std::printf("caught std::bad_alloc: %s\n", e.what());
        return out == nullptr && outSize == 0 ? 0 : 2;
    }
    std::printf("no exception, %u bytes\n", outSize);
    delete[] out;
    return 1;
}

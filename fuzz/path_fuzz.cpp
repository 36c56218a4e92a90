// normalizePath, pathJoin and splitPath over any text: normalising keeps the length and leaves
// no "/", joining keeps both parts, and splitting gives parts that put the path back together.
#include "fuzz_input.h"

#include <WCrashHandler/MyExceptUtils.h>

// Takes a base of at most 64 bytes and a path from the rest, then checks properties of each
// result. The joined text is compared with the normalised base but with the path's own bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string base = input.ConsumeRandomLengthString(64);
    const std::string path = input.ConsumeRemainingBytesAsString();

    const std::string normalized = MyExceptUtils::normalizePath(path);
    FUZZ_CHECK(normalized.size() == path.size());
    FUZZ_CHECK(normalized.find('/') == std::string::npos);

    const std::string joined = MyExceptUtils::pathJoin(base, path);
    const std::string normalizedBase = MyExceptUtils::normalizePath(base);
    FUZZ_CHECK(joined.compare(0, normalizedBase.size(), normalizedBase) == 0);
    // The size test comes first, so the subtraction cannot wrap below zero.
    FUZZ_CHECK(joined.size() >= path.size() &&
               joined.compare(joined.size() - path.size(), path.size(), path) == 0);
    FUZZ_CHECK(joined.size() <= normalizedBase.size() + 1 + path.size());

    std::string dir = "stale", file = "stale";
    FUZZ_CHECK(MyExceptUtils::splitPath(path, dir, file));
    FUZZ_CHECK(file.find('/') == std::string::npos);
    // A path without a separator ends here; "/a" goes on, with an empty dir and file "a".
    if (dir.empty() && file == path) return 0;
    // This sum also puts dir.size() below path.size(), which keeps the index two lines down in
    // range.
    FUZZ_CHECK(dir.size() + 1 + file.size() == path.size());
    FUZZ_CHECK(path.compare(0, dir.size(), dir) == 0);
    FUZZ_CHECK(path[dir.size()] == '/' || path[dir.size()] == '\\');
    FUZZ_CHECK(path.compare(dir.size() + 1, file.size(), file) == 0);
    return 0;
}

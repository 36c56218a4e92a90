// One library operation per run, so that time and peak memory can be read off the process.
//
//   wcrash_bench md5 FILE
//   wcrash_bench zip ARCHIVE FILE...
#include <WCrashHandler/MyExceptUtils.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "md5") == 0) {
        const std::string digest = MyExceptUtils::getFileMD5(argv[2]);
        std::printf("%s  %s\n", digest.c_str(), argv[2]);
        return digest.empty() ? 1 : 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "zip") == 0) {
        return MyExceptUtils::zipTo(argv[2], StringList(argv + 3, argv + argc), "bench") ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s md5 FILE | zip ARCHIVE FILE...\n", argv[0]);
    return 2;
}

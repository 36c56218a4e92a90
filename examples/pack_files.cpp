// A small host: packs the files it is given into one archive and prints their MD5 digests.
//
//   wcrash_pack ARCHIVE FILE...
#include <WCrashHandler/MyExceptUtils.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE FILE...\n", argv[0]);
        return 2;
    }
    const std::string archive = argv[1];
    const StringList files(argv + 2, argv + argc);

    if (!MyExceptUtils::zipTo(archive, files, "CrashDump")) return 1;

    for (const std::string& file : files) {
        std::printf("%s  %s\n", MyExceptUtils::getFileMD5(file).c_str(), file.c_str());
    }
    std::printf("%s  %s\n", MyExceptUtils::getFileMD5(archive).c_str(), archive.c_str());
    return 0;
}

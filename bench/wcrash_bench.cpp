// One library operation per run, so that time and peak memory can be read off the process.
//
//   wcrash_bench md5 FILE
//   wcrash_bench zip ARCHIVE FILE...
//   wcrash_bench log-text FILE MIB     writes MIB MiB of log-like text, the same on every run
#include <WCrashHandler/MyExceptUtils.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Lines like a game's script log: time stamps, levels, module names, counters and repeated
// messages with varying numbers, so that deflate finds matches at every distance but no
// stretch compresses to nothing.
bool writeLogText(const char* path, unsigned long mebibytes) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "wb"));
    if (!file) return false;
    static const char* const kLevels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    static const char* const kModules[] = {"render", "script", "net", "audio", "ui", "physics", "loader"};
    static const char* const kMessages[] = {
        "frame time %u us, draw calls %u",
        "attempt to index a nil value (field 'item%u') at line %u",
        "sent %u bytes to session %u",
        "texture cache hit ratio %u/%u",
        "loaded asset pack %u in %u ms",
        "player %u moved to zone %u",
        "retrying request %u after %u ms",
    };
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<unsigned>(seed >> 32);
    };
    const uint64_t total = static_cast<uint64_t>(mebibytes) << 20;
    uint64_t written = 0;
    unsigned millis = 0;
    char message[128];
    char line[256];
    while (written < total) {
        millis += next() % 50;
        const unsigned kind = next() % 7;
        std::snprintf(message, sizeof message, kMessages[kind], next() % 100000, next() % 1000);
        const int length = std::snprintf(line, sizeof line, "2026-12-31 %02u:%02u:%02u.%03u [%s] %s: %s\n",
                                         (millis / 3600000) % 24, (millis / 60000) % 60, (millis / 1000) % 60,
                                         millis % 1000, kLevels[next() % 6], kModules[next() % 7], message);
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(length), total - written));
        if (std::fwrite(line, 1, take, file.get()) != take) return false;
        written += take;
    }
    return std::fclose(file.release()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "md5") == 0) {
        const std::string digest = MyExceptUtils::getFileMD5(argv[2]);
        std::printf("%s  %s\n", digest.c_str(), argv[2]);
        return digest.empty() ? 1 : 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "zip") == 0) {
        return MyExceptUtils::zipTo(argv[2], StringList(argv + 3, argv + argc), "bench") ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "log-text") == 0) {
        return writeLogText(argv[2], std::strtoul(argv[3], nullptr, 10)) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s md5 FILE | zip ARCHIVE FILE... | log-text FILE MIB\n", argv[0]);
    return 2;
}

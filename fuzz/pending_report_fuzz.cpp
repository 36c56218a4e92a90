// The pending-report index and its parameter file as startMarrowfinch reads them: whatever they
// hold, the scan returns true, deletes no file but the index, changes no file but the report's
// archive and writes nothing but CrashDump/mymaindump<N>.zip.
#include "fuzz_input.h"
#include "scratch_dir.h"

#include <WCrashHandler/MyCrashHandler.h>

namespace {

bool isArchiveName(const std::string& path) {
    const std::string prefix = "CrashDump/mymaindump";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() < prefix.size() + 5) return false;
    if (path.compare(path.size() - 4, 4, ".zip") != 0) return false;
    const std::string number = path.substr(prefix.size(), path.size() - prefix.size() - 4);
    return !number.empty() && number.find_first_not_of("-0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int logNumber = input.ConsumeIntegralInRange<int>(-2, 12);
    const bool writeIndex = input.ConsumeBool();
    const bool earlierArchive = input.ConsumeBool();
    const std::string log = input.ConsumeRandomLengthString(128);
    const std::string index = input.ConsumeRemainingBytesAsString();
    // Paths of devices and kernel files could name endless or huge streams; the host that writes
    // the index names its own report files.
    for (const char* device : {"/dev", "/proc", "/sys"}) {
        if (index.find(device) != std::string::npos) return 0;
    }

    FuzzScratchDir scratch;
    std::filesystem::create_directories("CrashDump");
    std::filesystem::create_directories("outside");
    writeBytes("CrashDump/mymaindump0.other", "stack bytes");
    writeBytes("CrashDump/a.di", "cpu_vendor=GenuineIntel\n");
    writeBytes("outside/b.txt", "outside the report directory");
    writeBytes("CrashDump/mymaindump" + std::to_string(logNumber) + ".log", log);
    if (earlierArchive) writeBytes("CrashDump/mymaindump" + std::to_string(logNumber) + ".zip", "earlier");
    if (writeIndex) writeBytes("CrashDump/mymainupload.idx", index);
    const auto before = snapshotTree();

    FUZZ_CHECK(MyCrashHandler::getInstance()->startMarrowfinch());

    const auto after = snapshotTree();
    for (const auto& file : before) {
        if (file.first == "CrashDump/mymainupload.idx") continue;
        const auto now = after.find(file.first);
        FUZZ_CHECK(now != after.end());  // nothing else is deleted
        if (!isArchiveName(file.first)) FUZZ_CHECK(now->second == file.second);
    }
    for (const auto& file : after) {
        if (!before.count(file.first)) FUZZ_CHECK(isArchiveName(file.first));
    }
    if (after.count("CrashDump/mymainupload.idx")) {
        FUZZ_CHECK(writeIndex && after.at("CrashDump/mymainupload.idx") == index);
    }
    return 0;
}

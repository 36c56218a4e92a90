// The script index file as the capture reads it: any bytes in CrashDump/myscript.idx give the
// next slot of the rotation (checked against strtoll), the file then holds exactly that number,
// and a full capture writes its report into that slot and nowhere outside CrashDump.
#include "fuzz_input.h"
#include "scratch_dir.h"

#include "report_folder/script_slot.h"

#include <WCrashHandler/MyCrashHandler.h>

#include <cerrno>
#include <cstdlib>

namespace {

int referenceSlot(const std::string& stored) {
    const char* text = stored.c_str();  // "%d" input stops at a zero byte as strtoll does
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text) value = 0;
    if (value < 0) value = 0;
    if (value > 16) value = 16;
    return static_cast<int>((value + 1) % 16);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // zipTo reports its progress on standard output; libFuzzer reports on standard error.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool fullCapture = input.ConsumeBool();
    const std::string payload = input.ConsumeRandomLengthString(64);
    const std::string stored = input.ConsumeRemainingBytesAsString();

    FuzzScratchDir scratch;
    std::filesystem::create_directory("CrashDump");
    writeBytes("CrashDump/myscript.idx", stored);
    const int expected = referenceSlot(stored);

    if (!fullCapture) {
        int slot = -1;
        FUZZ_CHECK(wcrash::report_folder::advanceScriptSlot("CrashDump", slot));
        FUZZ_CHECK(slot == expected);
        const auto tree = snapshotTree();
        FUZZ_CHECK(tree.size() == 2);
        FUZZ_CHECK(tree.at("CrashDump/myscript.idx") == std::to_string(slot));
        return 0;
    }

    const std::string text = payload.empty() ? std::string("x") : payload;
    FUZZ_CHECK(MyCrashHandler::getInstance()->dumpScriptError(text.data(), static_cast<int>(text.size())));
    const auto tree = snapshotTree();
    const std::string stem = "CrashDump/myscript" + std::to_string(expected);
    FUZZ_CHECK(tree.at("CrashDump/myscript.idx") == std::to_string(expected));
    FUZZ_CHECK(tree.at(stem + ".script") == text);
    FUZZ_CHECK(tree.count(stem + ".di") == 1 && tree.count(stem + ".log") == 1 && tree.count(stem + ".zip") == 1);
    FUZZ_CHECK(tree.size() == 6);  // the directory, the index and the slot's four files
    return 0;
}

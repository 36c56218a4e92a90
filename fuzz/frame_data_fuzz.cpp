// The x86 frame-data programs (a PDB's, so an uploader's) run over any dump: the input is a
// program, a NUL, then a minidump. No read outside the input, and a walk that ends within its
// frame limit whatever the program computes.
#include "fuzz_input.h"
#include "crash/frame_data.h"
#include "crash/minidump.h"
#include "crash/stack_walk.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wcrash::collector;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\0');
    if (end == std::string_view::npos) return 0;
    FrameDataRecord record;
    record.codeSize = 0xffffffffU;
    record.program = std::string(input.substr(0, end));
    // The sizes from the program's length, so that the fuzzer moves them too.
    record.localBytes = uint32_t(end % 64) * 4;
    record.savedRegisterBytes = uint32_t(end % 3) * 4;
    record.parameterBytes = uint32_t(end % 5) * 4;
    record.usesFramePointer = end % 2 == 0;
    const std::string_view bytes = input.substr(end + 1);
    std::string error;
    const auto dump = readMinidump(bytes, error);
    if (!dump) return 0;
    const DumpMemory memory(bytes, *dump);
    for (const MinidumpThread& thread : dump->threads) {
        if (!thread.context) continue;
        StackWalkOptions options;
        options.maxFrames = 16;
        options.frameData = [&](const MinidumpModule&, const StackFrame& frame, const DumpMemory& m,
                                const ReturnAddressTest& isReturnAddress) {
            FrameDataRecord old = record;
            old.program.clear();
            // The program, and the same sizes as an old FPO record.
            if (auto caller = unwindByFrameData(record, frame, frame.calleeParameterBytes, m, isReturnAddress)) return caller;
            return unwindByFrameData(old, frame, frame.calleeParameterBytes, m, isReturnAddress);
        };
        FUZZ_CHECK(walkStack(*dump, memory, thread, *thread.context, options).size() <= 16);
    }
    return 0;
}

// The C interface's text out and slot-archive recognition over any text: copyText writes a
// terminated prefix that fits and returns the whole length; a path taken for a slot archive
// ends in "myscript<0..15>.zip" and its parameter file differs only in the extension.
#include "fuzz_input.h"

#include "capi/c_support.h"
#include "report_folder/slot_archive.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const size_t bufferSize = input.ConsumeIntegralInRange<size_t>(0, 80);
    const std::string text = input.ConsumeRemainingBytesAsString();

    std::vector<char> buffer(bufferSize + 1, '#');
    const int length = wcrash::capi::copyText(text, bufferSize ? buffer.data() : nullptr, bufferSize);
    FUZZ_CHECK(length == static_cast<int>(text.size()));
    if (bufferSize > 0) {
        const size_t copied = text.size() < bufferSize ? text.size() : bufferSize - 1;
        FUZZ_CHECK(std::memcmp(buffer.data(), text.data(), copied) == 0);
        FUZZ_CHECK(buffer[copied] == '\0');
        FUZZ_CHECK(buffer[bufferSize] == '#');
    }

    std::string log = "untouched";
    if (!wcrash::report_folder::slotParameterPath(text, log)) {
        FUZZ_CHECK(log == "untouched");
        return 0;
    }
    FUZZ_CHECK(text.size() >= 13 && text.compare(text.size() - 4, 4, ".zip") == 0);
    FUZZ_CHECK(log.size() == text.size() && log.compare(0, log.size() - 4, text, 0, text.size() - 4) == 0);
    FUZZ_CHECK(log.compare(log.size() - 4, 4, ".log") == 0);
    const size_t nameStart = text.find_last_of("/\\") == std::string::npos ? 0 : text.find_last_of("/\\") + 1;
    const std::string digits = text.substr(nameStart + 8, text.size() - nameStart - 12);
    FUZZ_CHECK(text.compare(nameStart, 8, "myscript") == 0);
    FUZZ_CHECK(!digits.empty() && digits.size() <= 2 && std::stoi(digits) <= 15 &&
               std::to_string(std::stoi(digits)) == digits);
    return 0;
}

// The .fields codec: any form fields come back from their file unchanged, and any bytes
// read as a fields file give fields that survive a second round.
#include "report/fields_codec.h"
#include "fuzz_input.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using wcrash::collector::decodeFields;
    using wcrash::collector::encodeFields;
    using wcrash::collector::FieldMap;

    // The bytes as a fields file someone edited or a stop cut short.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const FieldMap read = decodeFields(text);
    FUZZ_CHECK(decodeFields(encodeFields(read)) == read);

    // The bytes as form fields: short keys and values of any bytes.
    FuzzedDataProvider input(data, size);
    FieldMap fields;
    while (input.remaining_bytes() > 0 && fields.size() < 64) {
        std::string key = input.ConsumeRandomLengthString(16);
        fields[std::move(key)] = input.ConsumeRandomLengthString(64);
    }
    const std::string encoded = encodeFields(fields);
    FUZZ_CHECK(decodeFields(encoded) == fields);
    // One line per field: line ends inside a key or value never reach the file.
    size_t lines = 0;
    for (const char c : encoded) lines += c == '\n' ? 1 : 0;
    FUZZ_CHECK(lines == fields.size());
    FUZZ_CHECK(encoded.find('\r') == std::string::npos);
    return 0;
}

// encodeMultipartFormData over any fields, file name and data: the body is exactly its pieces
// back to back, and cpp-httplib's multipart parser (a server on loopback in this process) gives
// back every field and the file's bytes whenever nothing in them can be read as framing: no
// double quote, CR or LF in a key or the file name, no boundary in a value or the data.
#include "fuzz_input.h"

#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "support/loopback_server.h"

#include <memory>

namespace {

const std::string kBoundary = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";

std::string expectedBody(const StringMap& fields, const std::string& fileName, const std::string& data) {
    std::string body;
    for (const auto& field : fields) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field.first + "\"\r\n\r\n" +
                field.second + "\r\n";
    }
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
            "\"\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
    return body;
}

bool headerSafe(const std::string& text) {
    return text.find_first_of("\"\r\n") == std::string::npos;
}

bool bodySafe(const std::string& text) {
    return text.find(kBoundary) == std::string::npos;
}

wcrash_test::LoopbackServer& server() {
    static wcrash_test::LoopbackServer instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider input(bytes, size);
    StringMap fields;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        std::string key = input.ConsumeRandomLengthString(24);
        fields[key] = input.ConsumeRandomLengthString(64);
    }
    // The file name is a C string: it ends at its first NUL.
    const std::string fileName = input.ConsumeRandomLengthString(32).c_str();
    const std::string data = input.ConsumeRemainingBytesAsString();

    char* out = nullptr;
    unsigned int outSize = 0;
    FUZZ_CHECK(MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()),
                                                         fileName.c_str(), fields, out, outSize));
    const std::unique_ptr<char[]> owned(out);
    size_t pieces = 110 + fileName.size() + data.size() + 54;
    for (const auto& field : fields) pieces += 95 + field.first.size() + field.second.size();
    FUZZ_CHECK(outSize == pieces);
    const std::string body(out, outSize);
    FUZZ_CHECK(body == expectedBody(fields, fileName, data));

    bool parsable = headerSafe(fileName) && bodySafe(data);
    for (const auto& field : fields) parsable = parsable && headerSafe(field.first) && bodySafe(field.second);
    if (!parsable) return 0;

    static httplib::Client client("127.0.0.1", server().port());
    server().takeRequests();
    const auto response = client.Post("/upload", body, "multipart/form-data; boundary=" + kBoundary);
    FUZZ_CHECK(response && response->status == 200);
    const std::vector<wcrash_test::ReceivedRequest> requests = server().takeRequests();
    FUZZ_CHECK(requests.size() == 1);
    const wcrash_test::ReceivedRequest& request = requests[0];
    FUZZ_CHECK(request.parsed);
    FUZZ_CHECK(request.parts.size() == fields.size() + 1);
    size_t i = 0;
    for (const auto& field : fields) {
        const wcrash_test::ReceivedPart& part = request.parts[i++];
        FUZZ_CHECK(part.name == field.first && part.filename.empty() && part.content == field.second);
    }
    const wcrash_test::ReceivedPart& file = request.parts.back();
    FUZZ_CHECK(file.name == "file" && file.filename == fileName && file.content == data);
    return 0;
}

// The request body as it reaches a server, byte for byte, on both upload roads: postFileData,
// whose bytes are in memory, and wcrash_send, which streams the archive from its file. Either
// way it must be exactly what encodeMultipartFormData builds for the same file and fields,
// whatever the file's size against the client's read buffer (64 KiB) and libcurl's
// "Expect: 100-continue" threshold (1 MiB).
#include <WCrashHandler/MyNetworkHttpMgr.h>
#include <WCrashHandler/wcrash.h>

#include "support/raw_http_sink.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class Road { Memory, File };

struct Sent {
    bool                    ok = false;
    wcrash_test::RawRequest request;
};

Sent send(Road road, const std::string& archive, const std::string& data, const StringMap& fields) {
    wcrash_test::RawHttpSink sink;
    Sent sent;
    if (road == Road::Memory) {
        testing::internal::CaptureStdout();
        const int result = MyNetworkHttpMgr::getInstance()->postFileData(
            sink.url("/upload"), {}, data.data(), static_cast<unsigned int>(data.size()), archive.c_str(), fields,
            nullptr);
        testing::internal::GetCapturedStdout();
        sent.ok = result == 0;
    } else {
        std::vector<wcrash_field> given;
        for (const auto& field : fields) given.push_back({field.first.c_str(), field.second.c_str()});
        int status = 0;
        sent.ok = wcrash_send(sink.url("/upload").c_str(), archive.c_str(), given.data(), given.size(), &status) ==
                      WCRASH_OK &&
                  status == 200;
    }
    sent.request = sink.request();
    return sent;
}

std::string encoded(const std::string& data, const char* fileName, const StringMap& fields) {
    char* body = nullptr;
    unsigned int size = 0;
    MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()), fileName, fields,
                                              body, size);
    const std::string bytes(body, size);
    delete[] body;
    return bytes;
}

class UploadWireTest : public wcrash_test::ScratchDirTest {};

TEST_F(UploadWireTest, BodyIsTheEncodersOnBothRoads) {
    struct Case {
        const char* name;
        size_t      size;
        StringMap   fields;
    };
    const Case cases[] = {
        {"empty file, no fields", 0, {}},
        {"three bytes", 3, {{"guid", "6f1c"}}},
        {"one byte past the read buffer", (64u << 10) + 1, {{"Ver", "1.0"}, {"error_type", "SCRIPT_ERROR"}}},
        {"several buffers and a part", 3 * (64u << 10) + 5, {{"empty", ""}, {"odd", "a\r\nb\"--c"}}},
        {"past the 100-continue threshold", (1u << 20) + 17, {{"guid", "6f1c"}}},
    };
    for (const Road road : {Road::Memory, Road::File}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road == Road::Memory ? "postFileData: " : "wcrash_send: ") + c.name);
            std::string data = wcrash_test::pseudoRandomBytes(c.size, static_cast<uint32_t>(c.size) + 1);
            // The bytes of a form delimiter inside the file change nothing.
            if (c.size > 80) data.replace(10, 6, std::string("\r\n--\0\n", 6));
            wcrash_test::writeFile("report.zip", data);

            const Sent sent = send(road, "report.zip", data, c.fields);
            EXPECT_TRUE(sent.ok);
            const std::string expected = encoded(data, "report.zip", c.fields);
            EXPECT_NE(sent.request.head.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"),
                      std::string::npos)
                << sent.request.head;
            ASSERT_EQ(sent.request.body.size(), expected.size());
            EXPECT_TRUE(sent.request.body == expected) << "body bytes differ";
        }
    }
}

}  // namespace

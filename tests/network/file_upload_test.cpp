#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "queue/scripted_collector.h"
#include "support/loopback_server.h"
#include "support/raw_http_sink.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using wcrash_test::LoopbackServer;
using wcrash_test::ReceivedPart;
using wcrash_test::ReceivedRequest;
namespace stdfs = std::filesystem;

namespace {

const char kStart[] = "================== postFileData start==================\n";
const char kEnd[] = "================== postFileData end==================\n";
const char kContentType[] = "multipart/form-data; boundary=----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";

struct CallbackCall {
    std::string path;
    int         status;
    bool        fileExisted;  // whether the file was still on disk when the callback ran
};

std::vector<CallbackCall> g_calls;

void recordCall(const char* path, int status) {
    g_calls.push_back({path, status, MyExceptUtils::isFileExist(path)});
}

struct Upload {
    int         result;
    std::string output;
};

std::string successLines(const std::string& url, int status, const std::string& deleted,
                         const std::string& responseBody = std::string()) {
    std::string lines = std::string(kStart) + "newUrl = " + url + "\n" + responseBody +
                        "CURLINFO_RESPONSE_CODE = " + std::to_string(status) +
                        "\ncurl_easy_perform return 0\nupload success\n";
    if (!deleted.empty()) lines += "DeleteFileA file = " + deleted + "\n";
    return lines + kEnd;
}

std::string failureLines(const std::string& url, int curlCode) {
    return std::string(kStart) + "newUrl = " + url + "\nCURLINFO_RESPONSE_CODE = 0\ncurl_easy_perform return " +
           std::to_string(curlCode) + "\nupload failed\n";
}

class PostFileDataTest : public wcrash_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        g_calls.clear();
        stdfs::create_directory("CrashDump");
        wcrash_test::writeFile(kReport, kData);
    }

    Upload post(const std::string& url, const char* path, void (*callback)(const char*, int),
                const StringMap& query = {}, const std::string& data = kData) {
        testing::internal::CaptureStdout();
        const int result = MyNetworkHttpMgr::getInstance()->postFileData(
            url, query, data.data(), static_cast<unsigned int>(data.size()), path, kFields, callback);
        return {result, testing::internal::GetCapturedStdout()};
    }

    Upload postWithFunction(const std::string& url, std::function<void(const char*, int)> callback) {
        testing::internal::CaptureStdout();
        const int result = MyNetworkHttpMgr::getInstance()->postFileData(
            url, {}, kData.data(), static_cast<unsigned int>(kData.size()), kReport, kFields, std::move(callback));
        return {result, testing::internal::GetCapturedStdout()};
    }

    // What cpp-httplib's parser read: every field in key order, then the file part, and a body
    // of exactly the encoder's length.
    static void expectReport(const ReceivedRequest& request, const std::string& fileName, const std::string& data,
                             const StringMap& fields = kFields) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/upload");
        EXPECT_EQ(request.contentType, kContentType);
        EXPECT_EQ(request.userAgent, "mymain");
        EXPECT_TRUE(request.parsed);

        char* body = nullptr;
        unsigned int bodySize = 0;
        MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()),
                                                  fileName.c_str(), fields, body, bodySize);
        delete[] body;
        EXPECT_EQ(request.contentLength, std::to_string(bodySize));

        std::vector<ReceivedPart> expected;
        for (const auto& field : fields) expected.push_back({field.first, "", "", field.second});
        expected.push_back({"file", fileName, "", data});
        ASSERT_EQ(request.parts.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(request.parts[i].name, expected[i].name) << i;
            EXPECT_EQ(request.parts[i].filename, expected[i].filename) << i;
            EXPECT_EQ(request.parts[i].contentType, expected[i].contentType) << i;
            EXPECT_TRUE(request.parts[i].content == expected[i].content) << "content of part " << i << " differs";
        }
    }

    static const char* const kReport;
    static const std::string kData;
    static const StringMap   kFields;
};

const char* const PostFileDataTest::kReport = "CrashDump/x.zip";
const std::string PostFileDataTest::kData = "PK\x03\x04 report bytes";
const StringMap PostFileDataTest::kFields = {{"guid", "6f1c"}, {"error_type", "SCRIPT_ERROR"}, {"Ver", "1.0"}};

TEST_F(PostFileDataTest, AcceptedUploadDeletesTheFileBeforeTheCallback) {
    LoopbackServer server;
    const std::string url = server.url("/upload");
    const Upload upload = post(url, kReport, recordCall);

    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.output, successLines(url, 200, kReport));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].path, kReport);
    EXPECT_EQ(g_calls[0].status, 200);
    EXPECT_FALSE(g_calls[0].fileExisted);
    EXPECT_FALSE(stdfs::exists(kReport));
    const std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    expectReport(requests[0], "x.zip", kData);
}

TEST_F(PostFileDataTest, WithoutCallbackTheFileStays) {
    LoopbackServer server;
    const std::string url = server.url("/upload");
    const Upload upload = post(url, kReport, nullptr);

    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.output, successLines(url, 200, ""));
    EXPECT_TRUE(stdfs::exists(kReport));
    ASSERT_EQ(server.requests().size(), 1u);
    expectReport(server.requests()[0], "x.zip", kData);
}

TEST_F(PostFileDataTest, RefusedUploadKeepsTheFileAndReportsTheStatus) {
    for (int status : {500, 404, 302}) {
        g_calls.clear();
        LoopbackServer server;
        server.answer(status, "not stored\n");
        const std::string url = server.url("/upload");
        const Upload upload = post(url, kReport, recordCall);

        EXPECT_EQ(upload.result, 0) << status;
        // The response body goes to curl's default sink, standard output, during the transfer.
        EXPECT_EQ(upload.output, successLines(url, status, "", "not stored\n")) << status;
        ASSERT_EQ(g_calls.size(), 1u) << status;
        EXPECT_EQ(g_calls[0].path, kReport);
        EXPECT_EQ(g_calls[0].status, status);
        EXPECT_TRUE(g_calls[0].fileExisted);
        EXPECT_TRUE(stdfs::exists(kReport)) << status;
        ASSERT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(PostFileDataTest, AnyTwoHundredStatusCountsAsKept) {
    LoopbackServer server;
    server.answer(201, "stored\n");
    const std::string url = server.url("/upload");
    const Upload upload = post(url, kReport, recordCall);

    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.output, successLines(url, 201, kReport, "stored\n"));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, 201);
    EXPECT_FALSE(stdfs::exists(kReport));
}

TEST_F(PostFileDataTest, ClosedPortFailsAndKeepsTheFile) {
    std::string url;
    {
        LoopbackServer closed;
        url = closed.url("/upload");
    }
    const Upload upload = post(url, kReport, recordCall);

    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.output, failureLines(url, 7));  // CURLE_COULDNT_CONNECT
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].path, kReport);
    EXPECT_EQ(g_calls[0].status, 1);
    EXPECT_TRUE(stdfs::exists(kReport));
}

TEST_F(PostFileDataTest, SilentServerFailsAtTheTimeLimit) {
    LoopbackServer server;
    server.hold();
    const std::string url = server.url("/upload");
    const Upload upload = post(url, kReport, recordCall);
    server.release();

    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.output, failureLines(url, 28));  // CURLE_OPERATION_TIMEDOUT
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, 1);
    EXPECT_TRUE(stdfs::exists(kReport));
    // The whole body had arrived; only the answer was missing.
    ASSERT_EQ(server.requests().size(), 1u);
    expectReport(server.requests()[0], "x.zip", kData);
}

// A server whose answer body is huge or never ends: the trace shows its first 64 KiB, the rest
// is read and dropped, and the call ends by the body's end or by the 5 s time limit.
struct HugeBodyCase {
    const char* name;
    uint64_t    bodyBytes;  // 0: without end
    bool        trace;
    int         result;     // postFileData's
    int         status;     // to the callback: 200, or 1 for no complete transfer
};

void PrintTo(const HugeBodyCase& row, std::ostream* out) {
    *out << row.name;
}

class PostFileDataHugeBody : public PostFileDataTest, public ::testing::WithParamInterface<HugeBodyCase> {};

TEST_P(PostFileDataHugeBody, PrintsAtMostTheFirst64KiBAndReadsOn) {
    const HugeBodyCase& c = GetParam();
    wcrash_test::ScriptedCollector collector({wcrash_test::streamedBody(c.bodyBytes)});
    MyExceptUtils::setTrace(c.trace);
    const auto started = std::chrono::steady_clock::now();
    const Upload upload = post(collector.url(), kReport, recordCall);
    const auto took = std::chrono::steady_clock::now() - started;
    MyExceptUtils::setTrace(true);

    EXPECT_EQ(upload.result, c.result);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, c.status);
    const auto printed = std::count(upload.output.begin(), upload.output.end(), 'x');
    // "x.zip" appears in the trace's own lines; the body is one run of 'x'.
    const size_t run = upload.output.find(std::string(1024, 'x'));
    if (c.trace) {
        ASSERT_NE(run, std::string::npos);
        EXPECT_EQ(upload.output.find_first_not_of('x', run) - run, 64u * 1024);
        EXPECT_LE(printed, 64 * 1024 + 16);
    } else {
        EXPECT_EQ(upload.output, "");
    }
    EXPECT_LT(took, std::chrono::seconds(9));
    std::printf("[ figures ] %s: %lld bytes printed in %lld ms\n", c.name, static_cast<long long>(upload.output.size()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PostFileDataHugeBody,
    ::testing::Values(HugeBodyCase{"fifty_MiB_traced", 50ull << 20, true, 0, 200},
                      HugeBodyCase{"fifty_MiB_quiet", 50ull << 20, false, 0, 200},
                      // The time limit ends it: no complete transfer, the file stays.
                      HugeBodyCase{"endless_traced", 0, true, -1, 1},
                      HugeBodyCase{"endless_quiet", 0, false, -1, 1}),
    [](const ::testing::TestParamInfo<HugeBodyCase>& row) { return std::string(row.param.name); });

TEST_F(PostFileDataTest, NullPathSendsNothing) {
    LoopbackServer server;
    const Upload upload = post(server.url("/upload"), nullptr, recordCall);

    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.output, kStart);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(stdfs::exists(kReport));
}

TEST_F(PostFileDataTest, QueryParametersAreAppliedToTheRequest) {
    LoopbackServer server;
    const StringMap query = {{"ver", "1.2"}, {"game", "w"}};
    const Upload upload = post(server.url("/upload"), kReport, nullptr, query);

    EXPECT_EQ(upload.result, 0);
    // The trace shows the query's keys, never its values.
    EXPECT_EQ(upload.output, successLines(server.url("/upload?game=***&ver=***"), 200, ""));
    ASSERT_EQ(server.requests().size(), 1u);
    const ReceivedRequest request = server.requests()[0];
    EXPECT_EQ(request.path, "/upload");
    EXPECT_EQ(request.query, (httplib::Params{{"game", "w"}, {"ver", "1.2"}}));
    expectReport(request, "x.zip", kData);
}

// The request line the server received for each URL and query map: the map joins an existing
// query with "&", its keys and values are percent-encoded (only unreserved characters stay),
// and a fragment is never part of the request.
TEST_F(PostFileDataTest, RequestUrlJoinsEncodesAndDropsTheFragment) {
    struct Case {
        const char* path;    // after http://127.0.0.1:port
        StringMap   query;
        const char* target;  // the request line's target
        const char* traced;  // the target as the trace shows it
    };
    const Case cases[] = {
        {"/upload", {}, "/upload", "/upload"},
        {"/upload?token=abc", {{"app", "demo"}}, "/upload?token=abc&app=demo", "/upload?token=***&app=***"},
        {"/upload?token=abc", {}, "/upload?token=abc", "/upload?token=***"},
        {"/upload?", {{"a", "1"}}, "/upload?a=1", "/upload?a=***"},
        {"/upload?x=1&", {{"a", "1"}}, "/upload?x=1&a=1", "/upload?x=***&a=***"},
        {"/upload", {{"msg", "a b"}}, "/upload?msg=a%20b", "/upload?msg=***"},
        {"/upload", {{"q", "a&b=c?d#e+f/g%h"}}, "/upload?q=a%26b%3Dc%3Fd%23e%2Bf%2Fg%25h", "/upload?q=***"},
        {"/upload", {{"k y", "\xC3\xA9\x01\xFF"}}, "/upload?k%20y=%C3%A9%01%FF", "/upload?k%20y=***"},
        {"/upload", {{"Az09-._~", "Az09-._~"}}, "/upload?Az09-._~=Az09-._~", "/upload?Az09-._~=***"},
        {"/upload", {{"", ""}, {"b", "2"}}, "/upload?=&b=2", "/upload?=&b=***"},
        {"/upload#part", {}, "/upload", "/upload"},
        {"/upload#part", {{"a", "1"}}, "/upload?a=1", "/upload?a=***"},
        {"/upload?x=1#part?y=2", {{"a", "1"}, {"b", "2"}}, "/upload?x=1&a=1&b=2", "/upload?x=***&a=***&b=***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        wcrash_test::RawHttpSink sink;
        const Upload upload = post(sink.url(c.path), kReport, nullptr, c.query);
        EXPECT_EQ(upload.result, 0);
        const std::string requestLine = sink.request().head.substr(0, sink.request().head.find("\r\n"));
        EXPECT_EQ(requestLine, std::string("POST ") + c.target + " HTTP/1.1");
        // The trace names the URL that was requested, with the query's values masked.
        EXPECT_NE(upload.output.find("newUrl = " + sink.url(c.traced) + "\n"), std::string::npos) << upload.output;
    }
}

// Data that cannot stand for its size build no body: nothing is sent, nothing deleted, and no
// callback is called, as for a null path (the result says it all before any request).
TEST_F(PostFileDataTest, MissingDataSendsNothing) {
    LoopbackServer server;
    testing::internal::CaptureStdout();
    const int result = MyNetworkHttpMgr::getInstance()->postFileData(server.url("/upload"), {}, nullptr, 5, kReport,
                                                                     kFields, recordCall);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(output, kStart);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(wcrash_test::readFile(kReport), kData);
}

TEST_F(PostFileDataTest, LargeBinaryPayloadArrivesIntact) {
    // NUL bytes, CRLFs and partial delimiters inside the data must not end the part.
    std::string data = wcrash_test::pseudoRandomBytes(1 << 20);
    const std::string traps[] = {std::string("\0\0\r\n", 4), "\r\n--", "\r\n\r\n", "\r\n------------ThIs_Is"};
    for (size_t i = 0; i < 64; ++i) data.replace(i * 16000, traps[i % 4].size(), traps[i % 4]);
    wcrash_test::writeFile("CrashDump/big.zip", data);
    LoopbackServer server;
    const Upload upload = post(server.url("/upload"), "CrashDump/big.zip", recordCall, {}, data);

    EXPECT_EQ(upload.result, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    expectReport(server.requests()[0], "big.zip", data);
    EXPECT_FALSE(stdfs::exists("CrashDump/big.zip"));
}

TEST_F(PostFileDataTest, ServerReceivesTheExactBytes) {
    // Large enough for libcurl's "Expect: 100-continue" round; NUL bytes and CRLFs inside.
    std::string data = wcrash_test::pseudoRandomBytes((1 << 20) + 17);
    data.replace(100, 6, std::string("\r\n\0\r\n\0", 6));
    wcrash_test::RawHttpSink sink;
    const Upload upload = post(sink.url("/upload"), "CrashDump/x.zip", nullptr, {{"ver", "2"}}, data);
    EXPECT_EQ(upload.result, 0);

    char* body = nullptr;
    unsigned int bodySize = 0;
    MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()), "x.zip", kFields,
                                              body, bodySize);
    const std::string expected(body, bodySize);
    delete[] body;
    const wcrash_test::RawRequest request = sink.request();
    EXPECT_EQ(request.head.rfind("POST /upload?ver=2 HTTP/1.1\r\n", 0), 0u) << request.head;
    for (const std::string& line :
         {std::string("\r\nContent-Type: ") + kContentType + "\r\n", std::string("\r\nUser-Agent: mymain\r\n"),
          "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n"}) {
        EXPECT_NE(request.head.find(line), std::string::npos) << line << " missing from\n" << request.head;
    }
    ASSERT_EQ(request.body.size(), expected.size());
    EXPECT_TRUE(request.body == expected) << "body bytes differ";
}

TEST_F(PostFileDataTest, FileNameIsTheLastPathComponent) {
    struct Case {
        const char* path;
        const char* fileName;
    };
    // A "/" wins over any "\\", as splitPath has it.
    const Case cases[] = {{"x.zip", "x.zip"}, {"CrashDump\\x.zip", "x.zip"}, {"CrashDump/sub\\x.zip", "sub\\x.zip"}};
    for (const Case& c : cases) {
        LoopbackServer server;
        const Upload upload = post(server.url("/upload"), c.path, nullptr);
        EXPECT_EQ(upload.result, 0) << c.path;
        ASSERT_EQ(server.requests().size(), 1u) << c.path;
        expectReport(server.requests()[0], c.fileName, kData);
    }
}

TEST_F(PostFileDataTest, EmptyFunctionObjectMeansNoCallback) {
    LoopbackServer server;
    const std::string url = server.url("/upload");
    const Upload upload = postWithFunction(url, std::function<void(const char*, int)>());

    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.output, successLines(url, 200, ""));
    EXPECT_TRUE(stdfs::exists(kReport));
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(PostFileDataTest, FunctionObjectGetsTheOutcomeAndIsReleased) {
    LoopbackServer server;
    const std::string url = server.url("/upload");
    std::vector<CallbackCall> calls;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    std::function<void(const char*, int)> callback = [&calls, token](const char* path, int status) {
        calls.push_back({path, status, MyExceptUtils::isFileExist(path)});
    };
    token.reset();
    const Upload upload = postWithFunction(url, std::move(callback));

    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.output, successLines(url, 200, kReport));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, kReport);
    EXPECT_EQ(calls[0].status, 200);
    EXPECT_FALSE(calls[0].fileExisted);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(stdfs::exists(kReport));
}

TEST_F(PostFileDataTest, EmptyFieldsAndEmptyData) {
    LoopbackServer server;
    testing::internal::CaptureStdout();
    const int result =
        MyNetworkHttpMgr::getInstance()->postFileData(server.url("/upload"), {}, nullptr, 0, kReport, {}, nullptr);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    expectReport(server.requests()[0], "x.zip", "", {});
}

}  // namespace

// Uploads to a collector that breaks the exchange: it resets the connection in the middle of
// the request body, or its answer stops short. The upload fails within its time limit, the
// callback hears 1, and the archive and everything beside it stay on disk byte for byte.
//
// The collector is a raw socket on 127.0.0.1 in a thread of the test; every wait it makes is
// bounded, so a test ends by itself even when the library misbehaves.
#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "support/loopback_socket.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using wcrash_test::readFile;
using wcrash_test::writeFile;
namespace stdfs = std::filesystem;

namespace {

using wcrash_test::closeSocket;
using wcrash_test::kNoSocket;
using wcrash_test::LoopbackListener;
using wcrash_test::sendAll;
using wcrash_test::Socket;
using wcrash_test::waitReadable;

enum class Fault {
    ResetMidBody,    // reads the head and part of the body, then resets the connection
    ReplyAndClose,   // reads the whole request, sends the given bytes, closes
};

// One connection, served as the fault says. No wait lasts longer than two seconds, and the
// whole exchange gives up after ten.
class FaultyCollector {
public:
    FaultyCollector(Fault fault, std::string reply) : fault_(fault), reply_(std::move(reply)), listener_(1) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FaultyCollector() { thread_.join(); }
    FaultyCollector(const FaultyCollector&) = delete;
    FaultyCollector& operator=(const FaultyCollector&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/upload"; }
    // Body bytes that arrived before the collector did its damage.
    size_t bodyBytesReceived() const { return bodyReceived_; }

private:
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (!waitReadable(listener_.get(), 10000)) return;
        const Socket client = accept(listener_.get(), nullptr, nullptr);
        if (client == kNoSocket) return;
        std::string received;
        size_t headEnd = std::string::npos;
        size_t contentLength = 0;
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline || !waitReadable(client, 2000)) break;
            char chunk[16384];
            const int got = static_cast<int>(recv(client, chunk, sizeof chunk, 0));
            if (got <= 0) break;
            received.append(chunk, static_cast<size_t>(got));
            if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
                const size_t field = received.find("\r\nContent-Length: ");
                if (field != std::string::npos && field < headEnd) {
                    contentLength = std::strtoul(received.c_str() + field + 18, nullptr, 10);
                }
            }
            if (headEnd == std::string::npos) continue;
            bodyReceived_ = received.size() - headEnd - 4;
            if (fault_ == Fault::ResetMidBody && bodyReceived_ >= 65536) break;
            if (bodyReceived_ >= contentLength) break;
        }
        if (fault_ == Fault::ResetMidBody) {
            // A zero linger time makes the close a reset (RST) rather than an orderly end.
            linger abort = {};
            abort.l_onoff = 1;
            abort.l_linger = 0;
            setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
        } else {
            sendAll(client, reply_);
        }
        closeSocket(client);
    }

    Fault               fault_;
    std::string         reply_;
    LoopbackListener    listener_;
    std::thread         thread_;
    std::atomic<size_t> bodyReceived_{0};
};

struct CallbackCall {
    std::string path;
    int         status;
    bool        fileExisted;
};

std::vector<CallbackCall> g_calls;

void recordCall(const char* path, int status) {
    g_calls.push_back({path, status, MyExceptUtils::isFileExist(path)});
}

class UploadFaultTest : public wcrash_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        g_calls.clear();
        stdfs::create_directory("CrashDump");
        writeFile(kArchive, archive_);
        writeFile("CrashDump/myscript2.zip", "an earlier report");
        writeFile("CrashDump/myscript.idx", "3");
    }

    // Posts the archive with a callback; the result, the seconds it took and, when asked, the
    // trace on standard output.
    int post(const std::string& url, double& seconds, std::string* trace = nullptr) {
        const auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        const int result = MyNetworkHttpMgr::getInstance()->postFileData(
            url, {}, archive_.data(), static_cast<unsigned int>(archive_.size()), kArchive,
            {{"error_type", "SCRIPT_ERROR"}}, recordCall);
        const std::string output = testing::internal::GetCapturedStdout();
        if (trace) *trace = output;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return result;
    }

    // Posts a fresh copy of the archive to a collector that answers `reply` and closes.
    int postToReply(const char* reply, double& seconds, std::string* trace = nullptr) {
        g_calls.clear();
        writeFile(kArchive, archive_);
        FaultyCollector collector(Fault::ReplyAndClose, reply);
        return post(collector.url(), seconds, trace);
    }

    // A failed transfer: -1, the callback heard 1 with the file still there, and every file
    // is as it was.
    void expectFailedAndKept(int result, double seconds) {
        EXPECT_EQ(result, -1);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].path, kArchive);
        EXPECT_EQ(g_calls[0].status, 1);
        EXPECT_TRUE(g_calls[0].fileExisted);
        EXPECT_TRUE(readFile(kArchive) == archive_) << "the archive changed";
        EXPECT_EQ(readFile("CrashDump/myscript2.zip"), "an earlier report");
        EXPECT_EQ(readFile("CrashDump/myscript.idx"), "3");
        // The transfer limit is 5 s; a bound well above it still tells a hang apart.
        EXPECT_LT(seconds, 15.0);
    }

    static const char* const kArchive;
    // Below the size at which the HTTP client first asks "Expect: 100-continue".
    std::string archive_ = wcrash_test::pseudoRandomBytes(256 * 1024);
};

const char* const UploadFaultTest::kArchive = "CrashDump/myscript3.zip";

TEST_F(UploadFaultTest, ResetInTheMiddleOfTheBodyFailsAndKeepsTheArchive) {
    // Large enough that the client is still sending when the reset comes.
    archive_ = wcrash_test::pseudoRandomBytes(4 * 1024 * 1024);
    writeFile(kArchive, archive_);
    FaultyCollector collector(Fault::ResetMidBody, "");
    double seconds = 0;
    const int result = post(collector.url(), seconds);
    EXPECT_GE(collector.bodyBytesReceived(), 65536u);
    EXPECT_LT(collector.bodyBytesReceived(), archive_.size());
    expectFailedAndKept(result, seconds);
}

TEST_F(UploadFaultTest, AnswerThatStopsShortFailsAndKeepsTheArchive) {
    struct Case {
        const char* name;
        const char* reply;
    };
    const Case cases[] = {
        {"no answer at all", ""},
        {"status line cut off", "HTTP/1.1 200 O"},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly part"},
        {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double seconds = 0;
        const int result = postToReply(c.reply, seconds);
        expectFailedAndKept(result, seconds);
    }
}

// The collector stops inside the head of its answer, before the empty line that ends it. The
// HTTP client counts that as a completed transfer with the status it read, yet no answer came:
// the server may have kept nothing, so the archive must stay.
TEST_F(UploadFaultTest, HeadWithoutItsEndFailsAndKeepsTheArchive) {
    struct Case {
        const char* name;
        const char* reply;
    };
    const Case cases[] = {
        {"status line and a header line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
        {"status line only", "HTTP/1.1 200 OK\r\n"},
        {"head ended by a lone CR", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r"},
        {"only an interim head", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"final head cut after an interim one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double seconds = 0;
        std::string trace;
        const int result = postToReply(c.reply, seconds, &trace);
        expectFailedAndKept(result, seconds);
        // No status came; the client's own result is shown as it is.
        EXPECT_NE(trace.find("\nCURLINFO_RESPONSE_CODE = 0\ncurl_easy_perform return "), std::string::npos) << trace;
        EXPECT_EQ(trace.substr(trace.size() - 14), "upload failed\n") << trace;
    }
}

// The other side of the head watch: whole answers whose heads end in other ways still count,
// and the archive goes.
TEST_F(UploadFaultTest, CompleteAnswersInOtherFormsCount) {
    struct Case {
        const char* name;
        const char* reply;
        int         status;
    };
    const Case cases[] = {
        {"line ends without CR", "HTTP/1.1 201 Created\nContent-Length: 0\n\n", 201},
        {"interim head first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200},
        {"chunked body with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Stored: 1\r\n\r\n", 200},
        {"body up to the close", "HTTP/1.0 202 Accepted\r\n\r\nstored", 202},
        {"refused", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double seconds = 0;
        std::string trace;
        EXPECT_EQ(postToReply(c.reply, seconds, &trace), 0);
        EXPECT_NE(trace.find("CURLINFO_RESPONSE_CODE = " + std::to_string(c.status) + "\n"), std::string::npos)
            << trace;
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].status, c.status);
        const bool kept = c.status >= 300;
        EXPECT_EQ(g_calls[0].fileExisted, kept);
        EXPECT_EQ(stdfs::exists(kArchive), kept);
        EXPECT_EQ(readFile("CrashDump/myscript2.zip"), "an earlier report");
    }
}

}  // namespace

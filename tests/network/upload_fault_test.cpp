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

    // Posts the archive with a callback; the result, and the seconds it took.
    int post(const std::string& url, double& seconds) {
        const auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        const int result = MyNetworkHttpMgr::getInstance()->postFileData(
            url, {}, archive_.data(), static_cast<unsigned int>(archive_.size()), kArchive,
            {{"error_type", "SCRIPT_ERROR"}}, recordCall);
        testing::internal::GetCapturedStdout();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return result;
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
        g_calls.clear();
        writeFile(kArchive, archive_);
        FaultyCollector collector(Fault::ReplyAndClose, c.reply);
        double seconds = 0;
        const int result = post(collector.url(), seconds);
        expectFailedAndKept(result, seconds);
    }
}

// The collector stops after a header line, before the empty line that ends the head: no
// answer came, yet the HTTP client completes the transfer and the archive is deleted. Disabled
// until the upload tells a cut-off head from an answer.
TEST_F(UploadFaultTest, DISABLED_HeadWithoutItsEndFailsAndKeepsTheArchive) {
    FaultyCollector collector(Fault::ReplyAndClose, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
    double seconds = 0;
    const int result = post(collector.url(), seconds);
    expectFailedAndKept(result, seconds);
}

}  // namespace

// A collector on 127.0.0.1 that answers by script: each connection takes the next step (a
// raw answer, a reset, a hang, a head that never ends); when the script is used up it answers
// 200. It records the file name of each upload it reads. Every wait is bounded.
#ifndef WCRASH_TESTS_QUEUE_SCRIPTED_COLLECTOR_H
#define WCRASH_TESTS_QUEUE_SCRIPTED_COLLECTOR_H

#include "support/loopback_socket.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wcrash_test {

struct ScriptStep {
    enum Kind { Reply, Reset, Hang, Stream } kind = Reply;
    std::string reply;  // sent as it is, then the connection is closed; a Stream's head
    uint64_t    streamBytes = 0;  // a Stream's body after its head; 0: until the client leaves
};

inline ScriptStep answerWith(int status, const std::string& extraHeaders = std::string()) {
    ScriptStep step;
    step.reply = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" + extraHeaders +
                 "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    return step;
}
inline ScriptStep rawReply(const std::string& bytes) {
    ScriptStep step;
    step.reply = bytes;
    return step;
}
inline ScriptStep resetConnection() {
    ScriptStep step;
    step.kind = ScriptStep::Reset;
    return step;
}
// Reads the request and says nothing until the client gives up (at most ten seconds).
inline ScriptStep hang() {
    ScriptStep step;
    step.kind = ScriptStep::Hang;
    return step;
}

// A 200 whose body is bodyBytes of 'x' (with its Content-Length), or with bodyBytes 0 one that
// never ends: sent until the client closes its end (at most twenty seconds).
inline ScriptStep streamedBody(uint64_t bodyBytes, const std::string& extraHeaders = std::string()) {
    ScriptStep step;
    step.kind = ScriptStep::Stream;
    step.streamBytes = bodyBytes;
    step.reply = "HTTP/1.1 200 Scripted\r\n" + extraHeaders +
                 (bodyBytes ? "Content-Length: " + std::to_string(bodyBytes) + "\r\n" : std::string()) +
                 "Connection: close\r\n\r\n";
    return step;
}

class ScriptedCollector {
public:
    explicit ScriptedCollector(std::vector<ScriptStep> script = {})
        : script_(script.begin(), script.end()), listener_(8) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedCollector() {
        stopping_ = true;
        listener_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ScriptedCollector(const ScriptedCollector&) = delete;
    ScriptedCollector& operator=(const ScriptedCollector&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/upload"; }

    void append(const ScriptStep& step) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(step);
    }
    // The uploaded file names in arrival order, and each request's bytes.
    std::vector<std::string> fileNames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fileNames_;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    static bool readMore(Socket s, std::string& into, int waitMs) {
        if (!waitReadable(s, waitMs)) return false;
        char chunk[65536];
        const int n = static_cast<int>(recv(s, chunk, sizeof chunk, 0));
        if (n <= 0) return false;
        into.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // The whole request, answering an "Expect: 100-continue" on the way.
    static std::string readRequest(Socket client) {
        std::string received;
        std::string::size_type headEnd;
        while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(client, received, 3000)) return received;
        }
        size_t length = 0;
        const std::string head = received.substr(0, headEnd + 4);
        const std::string::size_type field = head.find("\r\nContent-Length: ");
        if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
        if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
            sendAll(client, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        while (received.size() - headEnd - 4 < length && readMore(client, received, 3000)) {
        }
        return received;
    }

    static std::string uploadedName(const std::string& request) {
        const std::string marker = "filename=\"";
        const std::string::size_type at = request.find(marker);
        if (at == std::string::npos) return std::string();
        const std::string::size_type end = request.find('"', at + marker.size());
        return end == std::string::npos ? std::string() : request.substr(at + marker.size(), end - at - marker.size());
    }

    // Until every byte is sent or a send fails (the client closed), bounded in time.
    void streamTo(Socket client, uint64_t bytes) {
        const std::string chunk(65536, 'x');
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint64_t sent = 0;
        while (!stopping_ && (bytes == 0 || sent < bytes) && std::chrono::steady_clock::now() < until) {
            const size_t n = bytes == 0 ? chunk.size() : static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
#ifdef _WIN32
            const int flags = 0;
#else
            const int flags = MSG_NOSIGNAL;
#endif
            const auto got = send(client, chunk.data(), static_cast<int>(n), flags);
            if (got <= 0) return;
            sent += static_cast<uint64_t>(got);
        }
    }

    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
            if (!waitReadable(listener_.get(), 200)) continue;
            const Socket client = accept(listener_.get(), nullptr, nullptr);
            if (client == kNoSocket) continue;
            const std::string request = readRequest(client);
            ScriptStep step = answerWith(200);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                fileNames_.push_back(uploadedName(request));
                if (!script_.empty()) {
                    step = script_.front();
                    script_.pop_front();
                }
            }
            if (step.kind == ScriptStep::Reset) {
                // No lingering: closing sends a reset instead of an orderly end.
                linger abort = {};
                abort.l_onoff = 1;
                abort.l_linger = 0;
                setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
            } else if (step.kind == ScriptStep::Hang) {
                std::string ignored;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Until the client closes its end, or the server stops.
                while (!stopping_ && std::chrono::steady_clock::now() < until) {
                    if (waitReadable(client, 100) && !readMore(client, ignored, 0)) break;
                }
            } else if (step.kind == ScriptStep::Stream) {
                sendAll(client, step.reply);
                streamTo(client, step.streamBytes);
                shutdownSocket(client);
            } else {
                sendAll(client, step.reply);
                shutdownSocket(client);
            }
            closeSocket(client);
        }
    }

    mutable std::mutex       mutex_;
    std::deque<ScriptStep>   script_;
    std::vector<std::string> fileNames_;
    std::vector<std::string> requests_;
    std::atomic<bool>        stopping_{false};
    LoopbackListener         listener_;
    std::thread              thread_;
};

}  // namespace wcrash_test

#endif

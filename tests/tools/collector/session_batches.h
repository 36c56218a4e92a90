// Session records for the collector's tests: batches as the library posts them to
// /api/sessions, their records started at noon of a given day.
#ifndef WCRASH_TESTS_SESSION_BATCHES_H
#define WCRASH_TESTS_SESSION_BATCHES_H

#include "collector_client.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace wcrash_test {

using nlohmann::json;

constexpr int64_t kMsPerDay = 86400000;

inline int64_t sessionNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Noon of the day `daysAgo` before today (UTC): safely inside that day whenever the test runs.
inline int64_t noonOf(int daysAgo) { return (sessionNowMs() / kMsPerDay - daysAgo) * kMsPerDay + kMsPerDay / 2; }

inline std::string dayOf(int daysAgo) {
    const auto seconds = static_cast<std::time_t>(noonOf(daysAgo) / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

// The gzip (windowBits 31), zlib (15) or raw deflate (-15) stream of `data`.
inline std::string compressed(const std::string& data, int windowBits = 31) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A record's id: 32 lower-case hex digits made from `n` and a salt.
inline std::string sessionId(int n, int salt = 0) {
    char text[40];
    std::snprintf(text, sizeof text, "%016x%016x", static_cast<unsigned>(salt) + 0xabcd0000u, static_cast<unsigned>(n));
    return text;
}

inline json session(const std::string& id, int64_t started, const std::string& outcome, const std::string& version,
             const std::string& user) {
    json fields = {{"version", version}};
    if (!user.empty()) fields["guid"] = user;
    return {{"id", id}, {"started", started}, {"duration_ms", 60000}, {"outcome", outcome}, {"fields", fields}};
}

inline std::string batchOf(const json& sessions) { return json{{"sessions", sessions}}.dump(); }

// Posts as the library does: the form's fields, then one part named "sessions".
inline HttpAnswer postSessionBatch(const std::string& url, const std::string& content,
                                   const std::map<std::string, std::string>& fields = {},
                                   std::vector<std::string> headers = {}) {
    const std::string boundary = "----wcrash-sessions-boundary";
    std::string body;
    for (const auto& [key, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"sessions\"; filename=\"sessions.json.gz\"\r\n"
            "Content-Type: application/gzip\r\n\r\n";
    body += content + "\r\n--" + boundary + "--\r\n";
    headers.insert(headers.begin(), "Content-Type: multipart/form-data; boundary=" + boundary);
    return request(url, &body, headers);
}

}  // namespace wcrash_test

#endif

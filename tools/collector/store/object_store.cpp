// Requests to one bucket over libcurl, each signed by curl (CURLOPT_AWS_SIGV4) and bounded in
// time. The easy handles are kept between requests so that their connections are reused.
#include "store/object_store.h"

#include "store/posix_files.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace wcrash::collector {

namespace {

// Enough of an error answer's XML for its code; the rest is dropped.
constexpr size_t kErrorBodyBytes = 4096;
// Idle handles kept for their connections; more are closed when returned.
constexpr size_t kKeptHandles = 32;

// libcurl's global setup must come before its handles are used; call_once lets several stores be
// constructed at the same time.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// <Code>...</Code> of an S3 error answer, or empty.
std::string errorCode(const std::string& body) {
    const size_t start = body.find("<Code>");
    if (start == std::string::npos) return {};
    const size_t end = body.find("</Code>", start);
    // The 70 includes the six bytes of "<Code>", so a code has at most 64. In
    // "<Code>NoSuchKey</Code>" start is 0 and end is 15, which leaves 15 - 0 - 6 = 9 characters.
    if (end == std::string::npos || end - start > 70) return {};
    return body.substr(start + 6, end - start - 6);
}

// write may take only part of the bytes, so the rest is offered again. A result of 0 counts as a
// failure, or the loop might never end.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

// "\r" is stripped too, so a credentials file with CRLF line ends reads the same.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// "a b" becomes "a%20b", and "/" stays so that a key keeps its path form. "%" itself becomes
// "%25", so a key must be encoded only once. The byte is made unsigned first: a negative char
// would give a wrong index into `digits`.
std::string encodeObjectKey(const std::string& key) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size() * 3);
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                                byte == '~' || byte == '/';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

bool parseObjectUrl(const std::string& url, std::string& bucket, std::string& prefix) {
    const std::string scheme = "s3://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    bucket = rest.substr(0, slash);
    prefix = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Bucket names are DNS-like: lower-case letters, digits, dots and hyphens, 3 to 63 long.
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    for (const char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    }
    return true;
}

// An empty path means the environment and any other path the file alone: the two sources are never
// mixed. A name that occurs twice in the file keeps its last value.
bool loadObjectCredentials(const std::string& path, std::string& accessKey, std::string& secretKey,
                           std::string& error) {
    accessKey.clear();
    secretKey.clear();
    if (path.empty()) {
        const char* access = std::getenv("AWS_ACCESS_KEY_ID");
        const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
        if (access) accessKey = access;
        if (secret) secretKey = secret;
        if (accessKey.empty() || secretKey.empty()) {
            error = "no object store credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or pass "
                    "--s3-credentials FILE";
            return false;
        }
        return true;
    }
    std::ifstream in(path);
    if (!in) {
        error = errnoText("cannot read the credentials file " + path);
        return false;
    }
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        // Split at the first "=", so a value may contain more of them. A line with only the name
        // gives an empty value, which the check after the loop reports.
        const size_t equals = line.find('=');
        const std::string name = equals == std::string::npos ? line : trimmed(line.substr(0, equals));
        const std::string value = equals == std::string::npos ? std::string() : trimmed(line.substr(equals + 1));
        if (name == "AWS_ACCESS_KEY_ID") {
            accessKey = value;
        } else if (name == "AWS_SECRET_ACCESS_KEY") {
            secretKey = value;
        } else {
            // The line itself may hold a secret: only its number is named.
            error = path + ":" + std::to_string(number) +
                    ": expected AWS_ACCESS_KEY_ID=... or AWS_SECRET_ACCESS_KEY=...";
            return false;
        }
    }
    if (accessKey.empty() || secretKey.empty()) {
        error = path + " must hold both AWS_ACCESS_KEY_ID=... and AWS_SECRET_ACCESS_KEY=...";
        return false;
    }
    return true;
}

// Idle easy handles, each with its connection cache.
class ObjectStore::Handles {
public:
    ~Handles() {
        for (CURL* handle : idle_) curl_easy_cleanup(handle);
    }
    // Takes the handle returned last, or makes a new one when none is idle; null when libcurl
    // cannot make one. The caller has the handle to itself until give.
    CURL* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                CURL* handle = idle_.back();
                idle_.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* handle) {
        // The options point at the finished request's locals and hold its credentials, so they are
        // cleared before another request can take the handle. The reset keeps the handle's open
        // connections.
        curl_easy_reset(handle);
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < kKeptHandles) {
            idle_.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }

private:
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

// One request's input and outcome. Its address goes to the curl callbacks, so it must stay in
// place until perform returns; the handle in it is borrowed from Handles.
struct ObjectStore::Request {
    const char* method = "GET";
    std::string key;      // empty: the bucket itself
    int inFd = -1;        // PUT: the body's source
    uint64_t inSize = 0;
    int outFd = -1;       // GET: where a 200's body goes
    long status = 0;
    std::string errorBody;
    // A callback can only tell curl to stop, so these flags record that the local file was the
    // cause.
    bool readFailed = false;
    bool writeFailed = false;
    int64_t length = -1;  // HEAD: Content-Length
    CURL* handle = nullptr;
};

// Trailing slashes are dropped from the endpoint because perform puts its own "/" before the
// bucket.
ObjectStore::ObjectStore(ObjectStoreSettings settings)
    : settings_(std::move(settings)), endpoint_(settings_.endpoint), handles_(std::make_unique<Handles>()) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
    initCurlOnce();
}

// Defined here because Handles is a complete type only in this file, and handles_ needs that to
// delete it.
ObjectStore::~ObjectStore() = default;

// Sends one request and returns true only for a 2xx answer. On failure `error` is set, while
// status and errorBody stay in the request so that the callers can tell a missing object from a
// real failure. A status of 0 means that no answer came.
bool ObjectStore::perform(Request& request, std::string& error) {
    const std::string what = std::string(request.method) + " s3://" + settings_.bucket +
                             (request.key.empty() ? "" : "/" + request.key) + " at " + endpoint_;
    CURL* handle = handles_->take();
    if (!handle) {
        error = what + ": cannot make a request";
        return false;
    }
    // The write callback gets only the request, and needs the handle to ask for the status.
    request.handle = handle;
    // Gives the handle back on each way out of the function, failures included.
    struct Giver {
        Handles& handles;
        CURL* handle;
        ~Giver() { handles.give(handle); }
    } giver{*handles_, handle};
    // The bucket goes into the path, not the host name: the key "a b" in "crashes" gives
    // "/crashes/a%20b" after the endpoint. An empty key addresses the bucket itself.
    const std::string url = endpoint_ + "/" + settings_.bucket + (request.key.empty() ? "" : "/" + encodeObjectKey(request.key));
    const std::string signing = "aws:amz:" + settings_.region + ":s3";
    // Starts empty so that the error branch below can tell whether curl wrote a text of its own.
    char curlError[CURL_ERROR_SIZE] = {};
    // The payload is not hashed (a stream is sent once); the signature still covers the
    // method, the key, the date and this header. Every header listed here is signed, so none
    // may be listed to be left out (an empty "Expect:" would be signed yet not sent).
    curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    struct HeaderList {
        curl_slist* list;
        ~HeaderList() { curl_slist_free_all(list); }
    } headerList{headers};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so a 3xx answer ends as a failure with its status in the
    // message.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, settings_.connectSeconds);
    // Bounds the whole transfer with its body, not just the wait for an answer, so the largest
    // object must fit in this time.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, settings_.requestSeconds);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, signing.c_str());
    // With SigV4 signing, curl takes the access key and the secret from the user name and password
    // options.
    curl_easy_setopt(handle, CURLOPT_USERNAME, settings_.accessKey.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, settings_.secretKey.c_str());
    // curl does not copy the list, which is why HeaderList frees it only when the function ends.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    const std::string method = request.method;
    if (method == "PUT") {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        // Announces the body's length to the server. For a new bucket it is 0, in line with the
        // callback, which sends nothing when inFd is negative.
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.inSize));
        curl_easy_setopt(handle, CURLOPT_READDATA, &request);
        curl_easy_setopt(
            handle, CURLOPT_READFUNCTION, +[](char* buffer, size_t size, size_t count, void* data) -> size_t {
                auto* req = static_cast<Request*>(data);
                if (req->inFd < 0) return 0;
                for (;;) {
                    const ssize_t got = ::read(req->inFd, buffer, size * count);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0) {
                        req->readFailed = true;
                        return CURL_READFUNC_ABORT;
                    }
                    return static_cast<size_t>(got);
                }
            });
    } else if (method == "HEAD") {
        // Makes the request a HEAD, so curl does not wait for a body that the Content-Length
        // announces.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (method == "DELETE") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* req = static_cast<Request*>(user);
            const size_t bytes = size * count;
            long status = 0;
            curl_easy_getinfo(req->handle, CURLINFO_RESPONSE_CODE, &status);
            // The status is known by the time body bytes arrive. Only a 200's bytes reach outFd,
            // so the XML of an error answer never ends up in the object's file.
            if (status == 200 && req->outFd >= 0) {
                if (!writeAll(req->outFd, data, bytes)) {
                    req->writeFailed = true;
                    // Returning fewer bytes than were offered makes curl stop the transfer.
                    return 0;
                }
                return bytes;
            }
            if (req->errorBody.size() < kErrorBodyBytes) {
                // With 4000 bytes held and 500 arriving, 96 are kept. The callback still reports
                // all of them as taken, because a smaller number would end the transfer as an
                // error.
                req->errorBody.append(data, std::min(bytes, kErrorBodyBytes - req->errorBody.size()));
            }
            return bytes;
        });
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &request.status);
    if (method == "HEAD") {
        // Stays -1 when the answer gave no length.
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        request.length = static_cast<int64_t>(length);
    }
    // The file flags are looked at before curl's code: a stopped callback also makes curl fail,
    // and its general message would hide the real cause.
    if (request.readFailed) {
        error = errnoText(what + ": cannot read the file to send");
        return false;
    }
    if (request.writeFailed) {
        error = errnoText(what + ": cannot write the object's bytes");
        return false;
    }
    if (code != CURLE_OK) {
        error = what + ": " + (curlError[0] ? std::string(curlError) : std::string(curl_easy_strerror(code)));
        return false;
    }
    if (request.status >= 200 && request.status < 300) return true;
    // A HEAD answer has no body, so its message carries the HTTP status alone.
    const std::string s3Code = errorCode(request.errorBody);
    error = what + ": HTTP " + std::to_string(request.status) + (s3Code.empty() ? "" : " " + s3Code);
    if (request.status == 403) error += " (check the access key and secret)";
    return false;
}

// Reads from the current offset of `fd`, which is not rewound here: a caller that sends the same
// file again must seek back first.
bool ObjectStore::put(const std::string& key, int fd, uint64_t size, std::string& error) {
    Request request;
    request.method = "PUT";
    request.key = key;
    request.inFd = fd;
    request.inSize = size;
    return perform(request, error);
}

// `fd` may hold part of the object when the transfer fails midway.
ObjectStore::Presence ObjectStore::get(const std::string& key, int fd, std::string& error) {
    Request request;
    request.method = "GET";
    request.key = key;
    request.outFd = fd;
    if (perform(request, error)) return Presence::present;
    // A 404 alone is not enough: a missing bucket answers 404 as well, with another code, and must
    // count as a failure and not as an absent object. `error` stays set for an absent object too.
    if (request.status == 404 && errorCode(request.errorBody) == "NoSuchKey") return Presence::absent;
    return Presence::failed;
}

// Without a body there is no error code to read, so any 404 counts as absent, even one for a
// missing bucket. `size` is written only when the object is present, and is 0 when no length was
// given.
ObjectStore::Presence ObjectStore::head(const std::string& key, uint64_t& size, std::string& error) {
    Request request;
    request.method = "HEAD";
    request.key = key;
    if (perform(request, error)) {
        size = request.length < 0 ? 0 : static_cast<uint64_t>(request.length);
        return Presence::present;
    }
    return request.status == 404 ? Presence::absent : Presence::failed;
}

bool ObjectStore::remove(const std::string& key, std::string& error) {
    Request request;
    request.method = "DELETE";
    request.key = key;
    if (perform(request, error)) return true;
    // An object that is already gone counts as removed, so a removal can be repeated. perform has
    // filled `error` by then, hence the clear.
    if (request.status == 404 && errorCode(request.errorBody) == "NoSuchKey") {
        error.clear();
        return true;
    }
    return false;
}

bool ObjectStore::checkBucket(std::string& error) {
    Request request;
    // The key stays empty, so the HEAD goes to the bucket itself. Only a 404 gets the clearer
    // message; other failures keep perform's text.
    request.method = "HEAD";
    if (perform(request, error)) return true;
    if (request.status == 404) error = "the bucket " + settings_.bucket + " does not exist at " + endpoint_;
    return false;
}

bool ObjectStore::createBucket(std::string& error) {
    Request request;
    request.method = "PUT";
    if (perform(request, error)) return true;
    // A bucket this account already owns counts as created, so the call can be repeated. Another
    // 409, such as a name taken by a different account, stays a failure.
    if (request.status == 409 && errorCode(request.errorBody) == "BucketAlreadyOwnedByYou") {
        error.clear();
        return true;
    }
    return false;
}

}  // namespace wcrash::collector

// One bucket of an S3-compatible object store (Amazon S3, Ceph's object gateway, MinIO):
// objects put from a file, read into a file, looked up and deleted by key, over libcurl with
// its own AWS signature (version 4). Path-style URLs (ENDPOINT/BUCKET/KEY), so that any
// endpoint works without bucket host names. Every request is bounded in time; redirects are
// not followed; HTTPS is verified. The secret key never appears in an error message.
#ifndef WCRASH_COLLECTOR_OBJECT_STORE_H
#define WCRASH_COLLECTOR_OBJECT_STORE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wcrash::collector {

struct ObjectStoreSettings {
    std::string endpoint;  // http://HOST:PORT or https://HOST[:PORT]
    std::string region = "us-east-1";
    std::string bucket;
    std::string accessKey;
    std::string secretKey;
    long connectSeconds = 5;
    long requestSeconds = 60;  // a whole request, the body's transfer included
};

// The key's bytes as a URL path: RFC 3986's unreserved characters and "/" stay, every other
// byte (spaces, UTF-8, "+", "=") is %XX, as the signature's canonical path wants it.
std::string encodeObjectKey(const std::string& key);

// "s3://BUCKET/PREFIX" split; false when it is not of that form (an empty prefix is allowed).
bool parseObjectUrl(const std::string& url, std::string& bucket, std::string& prefix);

// The access key and secret from a file of KEY=VALUE lines (AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY, blank and "#" lines ignored) or, with an empty path, from the
// environment variables of those names. False with `error` (never naming the secret).
bool loadObjectCredentials(const std::string& path, std::string& accessKey, std::string& secretKey,
                           std::string& error);

class ObjectStore {
public:
    enum class Presence { present, absent, failed };

    explicit ObjectStore(ObjectStoreSettings settings);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // Stores `size` bytes read from `fd` (from its current offset) under `key`.
    bool put(const std::string& key, int fd, uint64_t size, std::string& error);
    // Writes the object's bytes to `fd`; `absent` when there is no such object.
    Presence get(const std::string& key, int fd, std::string& error);
    // Whether the object exists, and its size when it does.
    Presence head(const std::string& key, uint64_t& size, std::string& error);
    // Removes the object; one that is not there counts as removed.
    bool remove(const std::string& key, std::string& error);
    // Whether the bucket can be reached with these credentials.
    bool checkBucket(std::string& error);
    // Makes the bucket (for tests and first setups); one this user owns already is fine.
    bool createBucket(std::string& error);

    const ObjectStoreSettings& settings() const { return settings_; }

private:
    struct Request;
    class Handles;
    bool perform(Request& request, std::string& error);

    ObjectStoreSettings settings_;
    std::string endpoint_;  // without a trailing "/"
    std::unique_ptr<Handles> handles_;
};

}  // namespace wcrash::collector

#endif

#include "platform/crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <vector>

namespace wcrash {
namespace platform {

namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

class AlgorithmProvider {
public:
    explicit AlgorithmProvider(LPCWSTR algorithm) {
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) handle_ = nullptr;
    }
    ~AlgorithmProvider() {
        if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    AlgorithmProvider(const AlgorithmProvider&) = delete;
    AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
public:
    Hash(BCRYPT_ALG_HANDLE algorithm, std::vector<UCHAR>& object) {
        if (!succeeded(BCryptCreateHash(algorithm, &handle_, object.data(), static_cast<ULONG>(object.size()),
                                        nullptr, 0, 0))) {
            handle_ = nullptr;
        }
    }
    ~Hash() {
        if (handle_) BCryptDestroyHash(handle_);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

bool sha256(const void* data, size_t size, unsigned char (&digest)[kSha256Bytes]) {
    if (size > ULONG_MAX) return false;
    const AlgorithmProvider provider(BCRYPT_SHA256_ALGORITHM);
    if (!provider.get()) return false;
    DWORD objectLength = 0;
    ULONG got = 0;
    if (!succeeded(BCryptGetProperty(provider.get(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                     sizeof objectLength, &got, 0))) {
        return false;
    }
    // The hash object lives in memory the caller provides (required before Windows 7).
    std::vector<UCHAR> object(objectLength);
    const Hash hash(provider.get(), object);
    if (!hash.get()) return false;
    // BCryptHashData takes a non-const pointer but only reads the input.
    PUCHAR input = static_cast<PUCHAR>(const_cast<void*>(data));
    unsigned char out[kSha256Bytes];
    if (!succeeded(BCryptHashData(hash.get(), input, static_cast<ULONG>(size), 0)) ||
        !succeeded(BCryptFinishHash(hash.get(), out, sizeof out, 0))) {
        return false;
    }
    for (size_t i = 0; i < kSha256Bytes; ++i) digest[i] = out[i];
    return true;
}

bool secureRandomBytes(void* buffer, size_t size) {
    if (size > ULONG_MAX) return false;
    return succeeded(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace platform
}  // namespace wcrash

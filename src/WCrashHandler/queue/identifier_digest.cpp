#include "queue/identifier_digest.h"

#include "handler/report_hooks.h"
#include "platform/crypto.h"
#include "queue/system_queue.h"
#include "report_folder/report_directory.h"
#include "report_folder/report_names.h"

#include <map>
#include <mutex>

namespace wcrash {
namespace queue {

namespace {

enum class Mode { Off, Hashed, Withheld };

struct Hashing {
    std::mutex                         mutex;
    Mode                               mode = Mode::Off;
    std::string                        salt;
    std::map<std::string, std::string> digests;  // value -> digest, for this salt
};

Hashing& hashing() {
    static Hashing instance;
    return instance;
}

const char kHexDigits[] = "0123456789abcdef";

std::string toHex(const unsigned char* bytes, size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool obtainSalt(std::string& salt) {
    SystemReportFolder folder;
    const std::string directory = report_folder::reportDirectory();
    const std::string path = report_folder::reportPath(directory, report_folder::kSaltName);
    std::string text;
    if (folder.read(path, text) && parseSalt(text, salt)) return true;
    unsigned char fresh[kSaltBytes];
    if (!platform::secureRandomBytes(fresh, sizeof fresh)) return false;
    salt.assign(reinterpret_cast<const char*>(fresh), sizeof fresh);
    report_folder::createDirectoryWithParents(directory);
    // Without a kept salt the digests would change every run: no use to the collector.
    return folder.writeWhole(path, formatSalt(salt));
}

const char* const kIdentifierKeys[] = {"hd_serail", "mac_address"};

}  // namespace

bool parseSalt(const std::string& text, std::string& saltBytes) {
    std::string digits = text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.pop_back();
    if (digits.size() != kSaltBytes * 2) return false;
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexValue(digits[i]);
        const int low = hexValue(digits[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    saltBytes = bytes;
    return true;
}

std::string formatSalt(const std::string& saltBytes) {
    return toHex(reinterpret_cast<const unsigned char*>(saltBytes.data()), saltBytes.size()) + "\n";
}

std::string saltedDigest(const std::string& saltBytes, const std::string& value) {
    const std::string input = saltBytes + value;
    unsigned char digest[platform::kSha256Bytes];
    if (!platform::sha256(input.data(), input.size(), digest)) return std::string();
    return toHex(digest, sizeof digest);
}

namespace {

bool applyHashing(bool on) {
    Hashing& state = hashing();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.digests.clear();
    state.salt.clear();
    if (!on) {
        state.mode = Mode::Off;
        return true;
    }
    std::string salt;
    if (!obtainSalt(salt)) {
        state.mode = Mode::Withheld;
        return false;
    }
    state.salt = salt;
    state.mode = Mode::Hashed;
    return true;
}

}  // namespace

bool setIdentifierHashing(bool on) {
    // Every report shows the device entries through presentedDeviceInfo from the first
    // setting on; before it they go as they are, which is what it answers when off.
    handler::setDeviceInfoPresenter(presentedDeviceInfo);
    const bool applied = applyHashing(on);
    // Outside the lock: the crash guard renders its device lines again through the presenter.
    handler::notifyPresentationChanged();
    return applied;
}

bool identifierHashing() {
    Hashing& state = hashing();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.mode != Mode::Off;
}

namespace {

// The entries with those of the keys replaced by their digests, as the hashing stands.
template <size_t Count>
StringMap presentedWith(const StringMap& entries, const char* const (&keys)[Count]) {
    Hashing& state = hashing();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.mode == Mode::Off) return entries;
    StringMap presented = entries;
    for (const char* key : keys) {
        const auto entry = presented.find(key);
        if (entry == presented.end() || entry->second.empty()) continue;
        std::string digest;
        if (state.mode == Mode::Hashed) {
            const auto known = state.digests.find(entry->second);
            if (known != state.digests.end()) {
                digest = known->second;
            } else {
                digest = saltedDigest(state.salt, entry->second);
                if (!digest.empty()) state.digests[entry->second] = digest;
            }
        }
        // Never the identifier itself once the host asked for privacy.
        entry->second = digest;
    }
    return presented;
}

// The player's id among the host's parameters (the collector's user field by default), and
// the device identifiers should the host have set them as parameters too.
const char* const kSessionIdentifierKeys[] = {"guid", "hd_serail", "mac_address"};

}  // namespace

StringMap presentedDeviceInfo(const StringMap& entries) {
    return presentedWith(entries, kIdentifierKeys);
}

StringMap presentedSessionFields(const StringMap& parameters) {
    return presentedWith(parameters, kSessionIdentifierKeys);
}

}  // namespace queue
}  // namespace wcrash

// Privacy on request: the device description's "mac_address" and "hd_serail" as salted
// SHA-256 digests, so a collector can tell machines apart without receiving the identifiers.
// The salt is made once per installation from the system's secure random source and kept in
// CrashDump/mysalt.key; it never leaves the machine.
#ifndef WCRASHHANDLER_QUEUE_IDENTIFIER_DIGEST_H
#define WCRASHHANDLER_QUEUE_IDENTIFIER_DIGEST_H

#include <WCrashHandler/WCrashTypes.h>

#include <string>

namespace wcrash {
namespace queue {

const size_t kSaltBytes = 32;

// The salt in its file's form, 64 lower-case hex digits; false for anything else.
bool parseSalt(const std::string& text, std::string& saltBytes);
std::string formatSalt(const std::string& saltBytes);

// Lower-case hex of SHA-256(salt bytes, then value bytes); empty when it cannot be computed.
std::string saltedDigest(const std::string& saltBytes, const std::string& value);

// Turns the hashing on (reading or making the salt) or off. Off is always possible; on fails
// when no salt can be had, and the two entries are then left out rather than sent as they are.
bool setIdentifierHashing(bool on);
bool identifierHashing();

// The device entries as reports carry them: unchanged when hashing is off; otherwise the two
// identifiers replaced by their digests (an empty one stays empty).
StringMap presentedDeviceInfo(const StringMap& entries);
// The host's parameters as a session record carries them: with hashing on, "guid" (the
// player) and the two identifiers, should they be among them, as digests.
StringMap presentedSessionFields(const StringMap& parameters);

}  // namespace queue
}  // namespace wcrash

#endif

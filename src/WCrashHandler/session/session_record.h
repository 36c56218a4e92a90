// Release health's unit: one run of the host from its session's start to its end, kept as one
// small file in the report folder's sessions/ folder so that it outlives a crash of the process.
//
//   sessions/live/<id>.live  written at the start with outcome "unknown"
//   sessions/<id>.session    the finished record, written at a clean end (the .live then goes),
//                            or when a later start or send finishes what a dead process left
//   sessions/live/<id>.end   the end as the guard saw it (a crash, an abnormal exit, a hang),
//                            written by the crash path or the watcher, which cannot rewrite
//                            the record itself; folded into the record when it is finished
// A start lists only live/, which holds the records of runs not yet finished, however many
// finished ones wait to be sent.
//
// The record is "key=value" lines: id, started (ms since 1970 UTC), duration_ms, outcome, and
// one "field.<name>=<value>" line per parameter. Names and values keep every byte but "%",
// CR and LF, which are written as %25, %0D and %0A, and a name's "=", written as %3D.
#ifndef WCRASHHANDLER_SESSION_SESSION_RECORD_H
#define WCRASHHANDLER_SESSION_SESSION_RECORD_H

#include <WCrashHandler/WCrashTypes.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wcrash {
namespace session {

inline constexpr char kSessionsFolder[] = "sessions";
inline constexpr char kLiveFolder[] = "live";
inline constexpr char kLiveExtension[] = ".live";
inline constexpr char kRecordExtension[] = ".session";
inline constexpr char kMarkExtension[] = ".end";
// The sessions' own wait after a collector that does not know them (404).
inline constexpr char kSessionsStateName[] = "mysessions.state";
// The records a collector refused one by one, a line each.
inline constexpr char kRefusedLogName[] = "refused.log";

enum class Outcome { Unknown, Clean, Crashed, Abnormal, Hung };

const char* outcomeName(Outcome outcome);
// False for anything but the five names.
bool parseOutcome(const std::string& name, Outcome& outcome);

struct SessionRecord {
    std::string id;            // 32 lower-case hex digits
    int64_t     startedMs = 0; // since 1970 UTC
    int64_t     durationMs = 0;
    Outcome     outcome = Outcome::Unknown;
    StringMap   fields;
};

// 32 lower-case hex digits.
bool isSessionId(const std::string& text);
std::string formatRecord(const SessionRecord& record);
// False for a text that is not a whole record of ours (no valid id, no start time, an
// unknown outcome): such a file is never sent.
bool parseRecord(const std::string& text, SessionRecord& record);

struct EndMark {
    Outcome outcome = Outcome::Crashed;
    int64_t durationMs = 0;
    bool    final = true;  // false: a hang's, which the host may still come back from
};
// False for a damaged mark, and for one whose outcome is not crashed, abnormal or hung.
bool parseEndMark(const std::string& text, EndMark& mark);

// A record whose process ended with nobody finishing it: as its mark says, or crashed (of an
// unknown duration, 0) when the process died with nothing noting it.
SessionRecord finishRecord(const SessionRecord& live, const EndMark* mark);

// {"sessions": [{"id": ..., "started": ..., "duration_ms": ..., "outcome": ..., "fields":
// {...}}, ...]} in UTF-8; a byte sequence that is not UTF-8 goes as U+FFFD.
std::string sessionsJson(const std::vector<SessionRecord>& records);
// RFC 1952 gzip of the bytes; false when zlib fails.
bool gzipBytes(const std::string& bytes, std::string& gzip);

// The collector's sessions address beside the upload URL: its last path segment replaced by
// "api/sessions", the query kept.
std::string sessionsUrl(const std::string& uploadUrl);

}  // namespace session
}  // namespace wcrash

#endif

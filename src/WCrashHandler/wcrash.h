/* The library's C interface: nothing but C types cross it and no exception leaves it, so
 * any compiler and any language with a foreign-function interface can call it. It is a
 * thin layer over the three classes and works on the same controller and upload manager.
 *
 * Text: all text across this interface is UTF-8: paths, parameters, fields, script texts and
 * the paths it gives back (the collector reads UTF-8 too). On Windows paths reach the system
 * through its wide calls, so a folder named in any language works whatever the ANSI code page;
 * a path that is not valid UTF-8 names no file and fails like a missing one. (The C++ classes
 * take the ANSI code page's text instead.)
 *
 * Results: WCRASH_OK (0) or a negative WCRASH_E_* code; a few calls add a positive answer
 * (1: there was nothing to do; wcrash_send_all has its own, below). Text out works like
 * snprintf: the result is the length of the whole text without its terminator, at most
 * size - 1 bytes and a terminator are written when size > 0, and buffer may be null when
 * size is 0. Calls may come from any thread. */
#ifndef WCRASHHANDLER_WCRASH_H
#define WCRASHHANDLER_WCRASH_H

#include <stddef.h>

#include <WCrashHandler/WCrashExport.h>

#if defined(_WIN32)
#  define WCRASH_CALL __cdecl
#else
#  define WCRASH_CALL
#endif

#define WCRASH_OK            0
#define WCRASH_E_ARGUMENT  (-1)   /* a null or invalid argument */
#define WCRASH_E_IO        (-2)   /* a file could not be read or written */
#define WCRASH_E_NETWORK   (-3)   /* no answer from the server */
#define WCRASH_E_MEMORY    (-4)   /* out of memory */
#define WCRASH_E_HTTP      (-5)   /* the server answered, but not with 2xx */

/* Every path the library hands back (an archive's) is shorter than this many bytes, so a
 * buffer of this size always holds it with its terminator. A report folder is at most
 * WCRASH_PATH_MAX - 64 bytes, which leaves room for the names the library makes in it. */
#define WCRASH_PATH_MAX 4096

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wcrash_field { const char* key; const char* value; } wcrash_field;

/* An unsigned 64-bit count (C89 has no long long; the compilers all do). */
#if defined(_MSC_VER)
typedef unsigned __int64 wcrash_u64;
#elif defined(__GNUC__)
__extension__ typedef unsigned long long wcrash_u64;
#else
typedef unsigned long long wcrash_u64;
#endif

/* "MAJOR.MINOR.PATCH", static storage. */
WCRASH_API const char* WCRASH_CALL wcrash_version(void);

/* The folder that holds everything the library writes (captures, the crash guard's reports,
 * the send queue's state, the consent and salt files), created with its parents. Call it
 * first: the first call that uses a folder fixes it for the process, and from then on naming
 * another answers WCRASH_E_ARGUMENT and changes nothing (naming the same one again is
 * WCRASH_OK). Null or "": back to the default, "CrashDump" below the working directory.
 * Give an absolute path (a relative one is taken below the working directory of each call, as
 * the default is; the crash guard fixes it at install). Paths handed out (archives) are
 * "<folder>/<name>". WCRASH_E_IO when the folder cannot be created. */
WCRASH_API int WCRASH_CALL wcrash_set_report_dir(const char* utf8_path);

WCRASH_API int WCRASH_CALL wcrash_set_param(const char* key, const char* value);
/* An unknown key gives the controller's answer, "unkown". */
WCRASH_API int WCRASH_CALL wcrash_get_param(const char* key, char* buffer, size_t size);
WCRASH_API int WCRASH_CALL wcrash_set_upload_url(const char* url);
WCRASH_API int WCRASH_CALL wcrash_get_upload_url(char* buffer, size_t size);
/* The ten device entries as "key=value\n" lines, in key order. */
WCRASH_API int WCRASH_CALL wcrash_device_info(char* buffer, size_t size);

/* A script error into the next slot; error_type null means the default type. On success
 * the archive's path ("<folder>/myscript<s>.zip"; by default "CrashDump/myscript<s>.zip") goes to
 * archive when it is not null. */
WCRASH_API int WCRASH_CALL wcrash_capture_script_error(const char* text, size_t size, const char* error_type,
                                                       char* archive, size_t archive_size);
/* Packs the pending report: WCRASH_OK with the archive's path, 1 when there was none. A
 * buffer too small for the path is WCRASH_E_ARGUMENT, and nothing is packed; a null buffer
 * (size 0) asks for no path. A buffer of WCRASH_PATH_MAX bytes always suffices. */
WCRASH_API int WCRASH_CALL wcrash_pack_pending(char* archive, size_t archive_size);

/* Posts an archive with the fields (a slot archive's parameter file first, the given fields
 * winning); url null means the controller's upload address. 2xx: WCRASH_OK and the archive
 * is removed, with the rest of its report when it is one of the report folder's (a slot's
 * .di, .script and .log; a pending report's dump, .di, .log, stack file and index); another status: WCRASH_E_HTTP; no answer: WCRASH_E_NETWORK; the archive stays
 * on every failure. *http_status gets the status, 0 when there was none. Without the
 * player's consent (wcrash_set_consent) nothing is sent: WCRASH_NO_CONSENT. */
WCRASH_API int WCRASH_CALL wcrash_send(const char* url, const char* archive_path, const wcrash_field* fields,
                                       size_t field_count, int* http_status);
/* Packs and sends the pending report; on 2xx every file of it goes (archive, dump, .di, .log,
 * stack file, index), so it is never packed or sent again. 1 when nothing was pending; WCRASH_NO_CONSENT as for wcrash_send. */
WCRASH_API int WCRASH_CALL wcrash_send_pending(const char* url, const wcrash_field* fields, size_t field_count,
                                               int* http_status);

WCRASH_API int WCRASH_CALL wcrash_md5_file(const char* path, char hex[33]);
/* One deflated entry per file under its bare name. A file that cannot be opened or read
 * whole is WCRASH_E_IO, and no archive is left at archive_path. */
WCRASH_API int WCRASH_CALL wcrash_zip(const char* archive_path, const char* const* files, size_t file_count);

/* The send queue. Typically called at start and after a capture, on any thread; the library
 * still sends nothing on its own. */
#define WCRASH_LATER       1   /* some archives are left for a later call */
#define WCRASH_NO_CONSENT  2   /* the player declined: nothing was sent */

/* Sends every unsent archive in the report folder: the pending reports first, then the slot archives
 * oldest first, each with its own parameters as fields (the given fields winning); url null
 * means the controller's upload address, an empty one is WCRASH_E_ARGUMENT. 2xx: sent and
 * removed with every file of its report (the slot counter stays). No answer, 5xx, or 429/503:
 * the queue waits (exponential backoff with jitter up to an hour, or exactly what Retry-After
 * asks, at most a day), remembered across runs in <folder>/mysendqueue.state. 408 is
 * retried. Any other 4xx is final: the archive moves to <folder>/rejected/ and is never sent
 * again; rejected/ keeps the newest 20 such archives of the last 7 days (by the archive's own
 * time), older ones going as each new one arrives. Returns within budget_ms; 0 means no limit but each request's 5 s, and then the call
 * never sleeps for a backoff. *sent and *left (when not null) get the archives accepted and
 * those still waiting. WCRASH_OK when nothing is left, WCRASH_LATER when something is,
 * WCRASH_NO_CONSENT when the player declined. A CrashDump that cannot be listed (or only in
 * part) counts as one more archive left, so the answer is then WCRASH_LATER, not WCRASH_OK. */
WCRASH_API int WCRASH_CALL wcrash_send_all(const char* url, const wcrash_field* fields, size_t field_count,
                                           unsigned budget_ms, int* sent, int* left);
/* A limit for the report folder, every file in it and in rejected/ counted (0: none, the
 * default; for this process). Beyond it go first the files no unsent report needs (leftovers of
 * sent or unfinished reports), then the refused archives in rejected/, then the oldest unsent
 * reports whole (slot archives with their slot's files, pending crash reports with all their
 * files), never the newest, never one being sent. The queue's state, the consent, the salt, the
 * slot counter, the current index and the stack file stay. Applied at once, after each capture
 * through this interface and by every wcrash_send_all. */
WCRASH_API int WCRASH_CALL wcrash_set_limit_bytes(wcrash_u64 limit_bytes);
/* Crash loops: at most per_day reports of one signature a day (UTC) leave the machine through
 * wcrash_send_all (5 by default; 0: no limit; for this process). The signature is the report's
 * error_type, exception_code and the offset of its exception address within its 4 KiB page.
 * Reports of a signature beyond what left today (and what this call already lets go) are
 * removed with their files and counted in <folder>/mycrashloop.state; the next report the call
 * lets go carries that count as suppressed=N in its .log (and so as a field), and the count is
 * settled once it is delivered. Crash reports only; script-error slot archives are not limited. */
WCRASH_API int WCRASH_CALL wcrash_set_signature_limit(unsigned per_day);

#define WCRASH_CONSENT_NO       0
#define WCRASH_CONSENT_YES      1
#define WCRASH_CONSENT_UNASKED  2   /* no answer yet: reports are sent, as by default */
/* The player's answer, kept in <folder>/myconsent.state; without consent nothing is sent,
 * captures still work. Ask again any time. A consent file that holds no answer of ours
 * counts as WCRASH_CONSENT_NO. */
WCRASH_API int WCRASH_CALL wcrash_set_consent(int consent);
WCRASH_API int WCRASH_CALL wcrash_get_consent(void);
/* 1: reports carry mac_address and hd_serail as salted SHA-256 digests (the salt made once per
 * installation, kept in <folder>/mysalt.key, never sent); 0: as they are (the default). When
 * no salt can be had the result is WCRASH_E_IO and the two entries are left empty. */
WCRASH_API int WCRASH_CALL wcrash_set_hash_ids(int on);
/* 1: a 2xx counts as the report kept only when it carries the collector's receipt, the header
 * "X-WCrash-Receipt" naming the archive's MD5 (wcrash collect sends it for every report it
 * stored or counted); without it wcrash_send and wcrash_send_pending answer WCRASH_E_HTTP with
 * the status, and wcrash_send_all keeps the archive and waits as after a 5xx. 0: any 2xx, as
 * for servers of other kinds (the default; for this process). Another value: WCRASH_E_ARGUMENT. */
WCRASH_API int WCRASH_CALL wcrash_set_require_receipt(int on);

/* The crash guard: opt-in; loading the library installs nothing. install fixes the report
 * folder (absolute) and sets a report an earlier crash left unsent aside under its number
 * (mymaindump<N>.idx, mymaindump<N>.other) without packing it, in a few milliseconds; the next
 * wcrash_send_all or wcrash_send_pending packs it once. install gives WCRASH_OK,
 * WCRASH_GUARD_WATCHER_THREAD (Windows: installed, but wcrash_watcher.exe beside the DLL
 * could not be started, so a thread in the process writes the dump; a crash that holds the
 * process heap lock then leaves no report) or a negative code. Both are >= 0: a host that
 * checks < 0 sees success either way. Linux has no watcher program and answers WCRASH_OK. */
#define WCRASH_GUARD_WATCHER_THREAD 2
/* The library's own exception codes, in a report's exception_code and the dump's exception,
 * for what raises no exception of its own. Windows: abort() (each C runtime loaded at install),
 * std::terminate in the library's runtime, and the C runtimes' invalid-parameter and pure-call
 * handlers (msvcrt and ucrtbase loaded at install; after the report the process ends as the
 * runtime would: 0xC0000417, and abort()'s 3); both systems: a report on request without
 * exception pointers, a hang. */
#define WCRASH_EXCEPTION_ABORT             0xE0574341u
#define WCRASH_EXCEPTION_TERMINATE         0xE0574354u
#define WCRASH_EXCEPTION_INVALID_PARAMETER 0xE0574349u
#define WCRASH_EXCEPTION_PURE_CALL         0xE0574350u
#define WCRASH_EXCEPTION_REQUESTED         0xE0574352u
#define WCRASH_HANG_EXCEPTION_CODE         0xE0574348u
WCRASH_API int WCRASH_CALL wcrash_guard_install(void);
/* install with flags. WCRASH_GUARD_PREVIOUS_FIRST (Linux; no effect on Windows, where an
 * engine's vectored handler sees an exception before any filter): the signal actions set before
 * install see a crash signal first, as runtimes with their own fault handling (Mono, .NET) need:
 * a fault one resumes from (it changed the thread's context and returned, or jumped out) leaves
 * no report; one it returns from unchanged is reported as without the flag. Other bits:
 * WCRASH_E_ARGUMENT. A second install keeps the first guard and its flags. */
#define WCRASH_GUARD_PREVIOUS_FIRST 1u
WCRASH_API int WCRASH_CALL wcrash_guard_install_flags(unsigned flags);
WCRASH_API void WCRASH_CALL wcrash_guard_uninstall(void);

/* A crash report from a healthy process, which goes on: for an engine's own exception filter
 * or __except block, a fatal error the game detects, an assert in a release build. Written
 * by the crash path's own machinery (Windows: the watcher, the caller waiting for it) under
 * the next free report number, with its dump, .di, .log, stack file and pending index, and
 * sent like a crash's. exception_pointers: an EXCEPTION_POINTERS* (Windows) or ucontext_t*
 * (Linux) of the exception the caller holds, whose record and context the dump carries, with
 * error_type=NATIVE_CRASH (Linux: the exception code E0574352, a context tells no signal);
 * null: the caller's own context, error_type=REPORTED and the exception code E0574352. The
 * call allocates and takes locks: from a signal handler only for a fault of that thread's own
 * code, not for one in the allocator. reason (UTF-8, may be null) goes into the .log as
 * reason=..., one line: control characters become spaces, "=" becomes ":", cut at 1024 bytes
 * on a character boundary. A report still pending is set aside first (the next send packs
 * it), as install sets one aside. Needs the guard installed:
 * WCRASH_E_STATE without it, and while a crash is being reported; WCRASH_E_IO when a file
 * could not be written or the watcher did not answer. */
#define WCRASH_E_STATE     (-6)   /* the call needs the crash guard installed */
WCRASH_API int WCRASH_CALL wcrash_write_report(const char* reason, void* exception_pointers);

/* Breadcrumbs: the last 100 kept in memory for every later crash and requested report, which
 * carries them as mymaindump<N>.breadcrumbs, oldest first, one a line: the millisecond time
 * stamp (the clock of the .di's timestamp), a tab, the category, a tab, the message. The
 * message is cut at 256 bytes, the category at 31, both on a character boundary (UTF-8), and
 * control characters become spaces. Lock-free, allocates nothing after the first call: for
 * once a frame, from any thread; the guard need not be installed yet. category may be null;
 * a null message gives WCRASH_E_ARGUMENT. */
WCRASH_API int WCRASH_CALL wcrash_add_breadcrumb(const char* category, const char* message);
/* Attachments: up to 8 files (a game's log) whose last max_bytes every later crash and
 * requested report copies as mymaindump<N>.attach<k> (k 1 to 8 in the order attached, listed
 * in the pending index as attach<k>=); on Windows the watcher program copies them, on Linux the
 * signal handler. A relative path is taken from the working directory at the call; the same
 * path again changes only max_bytes. A file not there at the report is named in the .log as
 * missing_attachment<k>=path, and nothing else changes. WCRASH_E_ARGUMENT: no path, a path of
 * 1024 bytes or more, or 8 attached already. */
WCRASH_API int WCRASH_CALL wcrash_attach_file(const char* utf8_path, unsigned max_bytes);
/* Hangs: with a timeout set (ms; 0, the default, turns the watch off) and the guard installed,
 * a heartbeat missing for the timeout, once at least one came, gives one report of the live
 * process per hang, and the game goes on: error_type=HANG, exception_code E0574348 with the
 * thread that installed the guard as the exception's thread, heartbeat_missing_ms= in the .log,
 * the breadcrumbs and attachments, set aside under its number (mymaindump<N>.idx) for the next
 * send. Windows: the watcher (program or thread) dumps all threads; Linux: a thread made for
 * it sends the installing thread a signal (SIGRTMIN+4) whose handler writes the report, of
 * that thread. wcrash_heartbeat is one store, for once a frame from the game's loop. */
WCRASH_API int WCRASH_CALL wcrash_set_hang_timeout(unsigned ms);
WCRASH_API void WCRASH_CALL wcrash_heartbeat(void);

/* Release health: one session record per run of the host in <folder>/sessions/ (its id 32
 * random lower-case hex digits): live/<id>.live written at its start, <id>.session at its end. A
 * session starts at wcrash_guard_install, or at wcrash_session_start for a host without the
 * guard; its record carries the start (ms since 1970 UTC) and the parameters as they stand
 * then (wcrash_set_param: set version and guid first), with guid, hd_serail and mac_address
 * as digests when wcrash_set_hash_ids(1) is on. It ends "clean" at wcrash_session_end,
 * wcrash_guard_uninstall or a normal exit of the process (exit, return from main, the DLL's
 * unload); "crashed" when the guard wrote a crash report; "abnormal" when the watcher wrote
 * an ABNORMAL_EXIT report (Windows); "hung" after a hang report with no heartbeat again
 * before the process was ended. The guard notes such an end in <folder>/sessions/live/<id>.end;
 * a record that no one finished (the process was killed) is finished by the next start in
 * the folder, as that note says or else as "crashed". wcrash_send_all sends the finished
 * records after the reports, up to 1,000 a request, to the upload URL's sibling "api/sessions"
 * (its last path segment replaced) with the caller's fields, under the same consent, backoff
 * and disk limit; a record goes once the collector answered 2xx. Its counts and result stay
 * those of the reports. start: WCRASH_OK, WCRASH_E_STATE (a session is live already),
 * WCRASH_E_IO (the record could not be written). end: WCRASH_OK, WCRASH_E_STATE (none live),
 * WCRASH_E_IO. */
WCRASH_API int WCRASH_CALL wcrash_session_start(void);
WCRASH_API int WCRASH_CALL wcrash_session_end(void);

/* The trace and the network, for the whole process.
 * wcrash_set_trace: 1 (the default) prints the library's trace lines on standard output and
 * libcurl's trace of each upload on standard error; 0 silences both. A request URL's query
 * values are traced as "***", an Authorization header's value never.
 * wcrash_set_proxy: the proxy for every upload, as libcurl takes it ("http://host:port",
 * "socks5://host:port", ...); "" for none (direct, whatever the environment or the system
 * says); null for the default again: on Windows the user's proxy settings (the static proxy,
 * not automatic configuration), elsewhere libcurl's environment variables (http_proxy, ...). */
WCRASH_API int WCRASH_CALL wcrash_set_trace(int on);
WCRASH_API int WCRASH_CALL wcrash_set_proxy(const char* url);

#ifdef __cplusplus
}
#endif

#endif

/* The library's C interface: nothing but C types cross it and no exception leaves it, so
 * any compiler and any language with a foreign-function interface can call it. It is a
 * thin layer over the three classes and works on the same controller and upload manager.
 *
 * Results: WCRASH_OK (0) or a negative WCRASH_E_* code; a few calls add a positive answer
 * (1: there was nothing to do). Text out works like snprintf: the result is the length of
 * the whole text without its terminator, at most size - 1 bytes and a terminator are
 * written when size > 0, and buffer may be null when size is 0. Calls may come from any
 * thread. */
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

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wcrash_field { const char* key; const char* value; } wcrash_field;

/* "MAJOR.MINOR.PATCH", static storage. */
WCRASH_API const char* WCRASH_CALL wcrash_version(void);

WCRASH_API int WCRASH_CALL wcrash_set_param(const char* key, const char* value);
/* An unknown key gives the controller's answer, "unkown". */
WCRASH_API int WCRASH_CALL wcrash_get_param(const char* key, char* buffer, size_t size);
WCRASH_API int WCRASH_CALL wcrash_set_upload_url(const char* url);
WCRASH_API int WCRASH_CALL wcrash_get_upload_url(char* buffer, size_t size);
/* The ten device entries as "key=value\n" lines, in key order. */
WCRASH_API int WCRASH_CALL wcrash_device_info(char* buffer, size_t size);

/* A script error into the next slot; error_type null means the default type. On success
 * the archive's path ("CrashDump/myscript<s>.zip") goes to archive when it is not null. */
WCRASH_API int WCRASH_CALL wcrash_capture_script_error(const char* text, size_t size, const char* error_type,
                                                       char* archive, size_t archive_size);
/* Packs the pending report: WCRASH_OK with the archive's path, 1 when there was none. */
WCRASH_API int WCRASH_CALL wcrash_pack_pending(char* archive, size_t archive_size);

/* Posts an archive with the fields (a slot archive's parameter file first, the given fields
 * winning); url null means the controller's upload address. 2xx: WCRASH_OK and the archive
 * is removed; another status: WCRASH_E_HTTP; no answer: WCRASH_E_NETWORK; the archive stays
 * on every failure. *http_status gets the status, 0 when there was none. */
WCRASH_API int WCRASH_CALL wcrash_send(const char* url, const char* archive_path, const wcrash_field* fields,
                                       size_t field_count, int* http_status);
/* Packs and sends the pending report; on 2xx its archive and index go, so it is not packed
 * again. 1 when nothing was pending. */
WCRASH_API int WCRASH_CALL wcrash_send_pending(const char* url, const wcrash_field* fields, size_t field_count,
                                               int* http_status);

WCRASH_API int WCRASH_CALL wcrash_md5_file(const char* path, char hex[33]);
WCRASH_API int WCRASH_CALL wcrash_zip(const char* archive_path, const char* const* files, size_t file_count);

/* The crash guard: opt-in; loading the library installs nothing. install gives WCRASH_OK,
 * WCRASH_GUARD_WATCHER_THREAD (Windows: installed, but the watcher program beside the DLL
 * could not be started, so a thread in the process writes the dump; a crash that holds the
 * process heap lock then leaves no report) or a negative code. */
#define WCRASH_GUARD_WATCHER_THREAD 2
WCRASH_API int WCRASH_CALL wcrash_guard_install(void);
WCRASH_API void WCRASH_CALL wcrash_guard_uninstall(void);

#ifdef __cplusplus
}
#endif

#endif

// This process's session: started by the guard's install or the host, ended by the host, the
// guard's uninstall or the process's normal exit; and the send of the folder's finished records.
#ifndef WCRASHHANDLER_SESSION_LIVE_SESSION_H
#define WCRASHHANDLER_SESSION_LIVE_SESSION_H

#include "session/session_queue.h"

#include <WCrashHandler/WCrashTypes.h>

#include <string>

namespace wcrash {
namespace session {

// Writes the live record (outcome "unknown") into the report folder's sessions/, after finishing
// what earlier runs left unfinished there (at the process's first start in the folder). WCRASH_OK; WCRASH_E_STATE while one is live;
// WCRASH_E_IO when no id can be drawn or the record cannot be written.
int startSession();
// Finishes the live record as clean, unless the guard saw a crash end it. WCRASH_OK;
// WCRASH_E_STATE when none is live; WCRASH_E_IO when the record cannot be written.
int endSession();

// The folder's finished records to the collector beside uploadUrl, as wcrash_send_all does.
SessionResult sendSessionRecords(const std::string& uploadUrl, const StringMap& fields, unsigned budgetMs,
                                 bool consent, uint64_t limitBytes);

}  // namespace session
}  // namespace wcrash

#endif

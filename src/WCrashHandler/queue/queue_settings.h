// What the host set for the queue in this process, for the C interface's other calls: the
// player's consent (wcrash_send and wcrash_send_pending honour it too) and the disk limit
// (applied after every capture).
#ifndef WCRASHHANDLER_QUEUE_QUEUE_SETTINGS_H
#define WCRASHHANDLER_QUEUE_QUEUE_SETTINGS_H

namespace wcrash {
namespace queue {

bool sendingAllowed();
// wcrash_set_require_receipt: whether a 2xx must carry the collector's matching receipt.
bool receiptRequired();
// Removes the oldest unsent archives beyond the limit, if one is set. Takes the controller's
// lock for each removal, so it is called without it.
void applyDiskLimit();

}  // namespace queue
}  // namespace wcrash

#endif

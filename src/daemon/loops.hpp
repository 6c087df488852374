#pragma once
// The periodic loops the start task starts once every space is up: the sync
// passes and door announcements, presence, the backup check, each held
// weakly by its loop. The meter loop is in `usage.hpp`.
//
// Call on a thread of the runtime; each returns at once.

#include <memory>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The sync pass and the door announcements, first after 30 s, every 30 s.
// Seam: the device sync engine and reachability are not built yet.
Result<void> start_sync_loop(const std::shared_ptr<Daemon>& d);
// One early presence pass, then every 300 s. Seam: presence and the book.
Result<void> start_presence_loop(const std::shared_ptr<Daemon>& d);
// The backup check every 300 s. Seam: backups.
Result<void> start_backup_loop(const std::shared_ptr<Daemon>& d);

}  // namespace tarnwick::daemon

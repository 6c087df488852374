#pragma once
// Reading a profile back after a whole-profile restore under the running
// daemon: old frame ids brought forward, the person's record and the frame
// use counts read again, the cached own card forgotten. Spaces are neither
// opened nor closed.
//
// Synchronous; blocks on the disk. Never fails: a missing or unreadable
// file resets what it held to empty.

namespace tarnwick::daemon {

class Daemon;

void reload_from_disk(Daemon& d);

}  // namespace tarnwick::daemon

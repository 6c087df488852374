#pragma once
// The ways the door's forwarding asks: every door of a space grouped by
// device (for a file an on-demand copy lacks), and the doors of the devices
// of one person (for a folder that person linked in).
//
// Blocking, as the ways they read (door rows, the published record): from
// the blocking pool. Neither fails: what cannot be read gives no ways.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::daemon {

class Daemon;

// `doors_of` grouped per device, devices in the order they first appear.
std::vector<std::vector<std::string>> doors_per_device(Daemon& d, std::string_view space);

// The ways of the space's door rows whose device is "<did>#<device>", or,
// with an empty `device`, "<did>#" and any device name without "/".
std::vector<std::string> linker_ways(Daemon& d, std::string_view space, std::string_view did,
                                     std::string_view device);

}  // namespace tarnwick::daemon

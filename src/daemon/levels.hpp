#pragma once
// The owner's file view of a space, one folder level at a time: what lies
// in the folder on this disk, the folders linked in at that level (those
// whose folder is on another device too) and what the space publishes.
//
// Blocking (the folder's listing, the space's rows): callers run it on the
// blocking pool. Holds a live row store's lock only while it reads.

#include <string_view>
#include <vector>

#include "model/listing.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The entries of the folder at `folder` (a wire path, empty for the space
// folder) of the own space, else the copy kept here, in listing order; a
// folder that cannot be read lists as empty. The lookup's error only.
Result<std::vector<space::Entry>> level(Daemon& d, std::string_view address, std::string_view folder);

}  // namespace tarnwick::daemon

#pragma once
// What the door serves at a space's published addresses, from its publish
// rows: the openly published files as one target and each file published
// by link or to members at the space's own address, and each published
// frame session at its seat's address, each with the key that opens the
// sealed requests made for it.
//
// `published_ways` is pure. `apply_published` (published.hpp) reads the
// rows under the row-store lock and swaps the live space's map under its
// own lock, never both at once.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/live_space.hpp"
#include "rows/published.hpp"

namespace tarnwick::daemon {

using PublishedMap = std::map<std::string, std::vector<door::PublishedTarget>, std::less<>>;

PublishedMap published_ways(std::string_view address, const space::Space& record, const space::Published& published);
// The key of one published frame session, or none.
std::optional<hail::CapabilityKey> frame_key(const space::Space& record, const space::Published& published,
                                             std::string_view id, space::Reach::Kind kind, std::string_view seat);
// Installs the map in the live space; true when an address it served
// before is no longer in it (the door is then told).
bool install_published(door::LiveSpace& live, PublishedMap targets);

}  // namespace tarnwick::daemon

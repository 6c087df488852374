#pragma once
// What the door serves at a space's published addresses, from its publish
// rows: the openly published files as one target and each file published
// by link or to members at the space's own address, and each published
// frame session at its seat's address, each with the key that opens the
// sealed requests made for it; and the link of each published thing, as
// the owner's views, the pointers and the door's space view show it.
//
// `published_ways` and `published_links_of` are pure. `apply_published` (things.hpp) reads the
// rows under the row-store lock and swaps the live space's map under its
// own lock, never both at once.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/live_space.hpp"
#include "model/row_values.hpp"
#include "rows/published.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

class Daemon;

using PublishedMap = std::map<std::string, std::vector<door::PublishedTarget>, std::less<>>;

PublishedMap published_ways(std::string_view address, const space::Space& record, const space::Published& published);
// The key of one published frame session, or none.
std::optional<hail::CapabilityKey> frame_key(const space::Space& record, const space::Published& published,
                                             std::string_view id, space::Reach::Kind kind, std::string_view seat);
// The link of each published thing by its name, in byte order: "files/<path>"
// at the space's address, only when the record key is given (its fragment,
// "." and the row's key form a file's link key), then "frames/<id>" at the
// session's seat for the record's sessions and the session rows of people
// other than `me` (a later row of an id replaces the earlier). Each link
// holds `address`, `reach`, `generation` (0 for open) and, when a link or
// members reach has a usable key, `key`. Things without a seat are left out.
json published_links_of(std::string_view address, const space::Space& record, const space::Published& published,
                        const std::optional<space::RecordKey>& record_key,
                        const std::vector<space::SessionRow>& sessions, std::string_view me);
// `published_links_of` for this person.
json published_links(Daemon& d, std::string_view address, const space::Space& record,
                     const space::Published& published, const std::optional<space::RecordKey>& record_key,
                     const std::vector<space::SessionRow>& sessions);

// Installs the map in the live space and gives the one it replaced; when an
// address served before is no longer in it the door is told.
PublishedMap install_published(door::LiveSpace& live, PublishedMap targets);

}  // namespace tarnwick::daemon

#pragma once
// The space view: one JSON picture of a served space for its reader (its
// name and look, what the reader may see, the sessions running here, placed
// by other devices or missing their code, the members, and for members how
// this device serves it), answered to `SPACE` and carried in the `HELLO`
// answer.
//
// Request thread, after the gate. Locks are taken one at a time, each only
// to copy what it guards: the record, the row store (for the rows read in
// one pass), the run list, the drawer slots, the roster. No lock is held
// while the daemon is asked. The view never refuses: what the daemon cannot
// supply shows as an empty text, null, false, an empty object or no key.

#include <optional>
#include <string>
#include <utility>

#include "door/gate.hpp"
#include "model/reach.hpp"
#include "model/roles.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

// A door row seen this long ago still counts its device as on, in seconds.
inline constexpr std::uint64_t k_door_on_s = 4200;

// Whether a door row written at `at_s` counts as on at `now_s`.
bool door_on(std::uint64_t at_s, std::uint64_t now_s);

// The frames kept in the space's own files that draw a space, each
// {"path", "name"}.
Result<json> held_layouts(const LiveSpace& live);

// The view for a reader: their roster entry (none without a role), whether
// a member and whether an owner, and the thing their link opened with its
// reach, when it opened one.
json space_view(const LiveSpace& live, const std::optional<roles::Member>& reader, bool member, bool owner,
                const std::optional<std::pair<std::string, std::optional<space::Reach>>>& opened);

Reply verb_space(Asked& asked);  // SPACE

}  // namespace tarnwick::door

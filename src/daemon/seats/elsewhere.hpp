#pragma once
// The frame sessions of a space that run on some other device: who runs
// them, on which device, and whether that device's door was heard from
// lately. Read from the space's session and door rows.
//
// `elsewhere` blocks (a row log opened from disk when the space is not
// live) and holds a live store's lock only while it lists; `elsewhere_in`
// works on its own copies. Neither fails.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/row_values.hpp"
#include "model/space.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

class Daemon;

// A door row refreshed within this many seconds counts as on.
inline constexpr std::uint64_t k_on_within_seconds = 4200;

struct ElsewhereSession {
    std::string id;
    std::string frame;
    std::string name;
    std::string device;
    std::string by;
    bool mine = false;
    std::optional<std::string> device_name;
    std::optional<std::string> path;
    std::optional<std::string> runtime;
    std::optional<bool> on;

    // Members in this order; absent optionals are left out.
    ordered_json to_json() const;
    bool operator==(const ElsewhereSession&) const = default;
};

// Newest first: by `since`, else by when the row was written.
std::vector<ElsewhereSession> elsewhere(Daemon& d, std::string_view address, const space::Space& record);
std::vector<ElsewhereSession> elsewhere_in(Daemon& d, std::vector<space::SessionRow> sessions,
                                           const std::map<std::string, space::DoorRow>& doors,
                                           const space::Space& record);
// The same, given who and where this device is, the time (Unix seconds) and
// the names of the person's devices (device address -> name).
std::vector<ElsewhereSession> elsewhere_at(std::vector<space::SessionRow> sessions,
                                           const std::map<std::string, space::DoorRow>& doors,
                                           const space::Space& record, std::string_view person,
                                           std::string_view device, std::uint64_t now,
                                           const std::function<std::optional<std::string>(std::string_view)>& named);

}  // namespace tarnwick::daemon

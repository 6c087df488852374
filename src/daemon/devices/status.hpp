#pragma once
// Device status: how this daemon is doing (`device_status`, the door's
// `DEVICE.STATUS`) and the status of every device of the person at once
// (`devices_status`, the owner's route), other devices asked over their
// doors in parallel, each within `k_status_wait`.
//
// Blocking; call on the blocking pool. The askings themselves run on the
// peer transport's own threads (`StatusAskings`), never on the pool the
// route waits on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::chrono::milliseconds k_status_wait{6000};
inline constexpr std::uint64_t k_status_request_secs = 10;
// A door row older than this is not asked: the device counts as off.
inline constexpr std::uint64_t k_status_fresh_secs = 10800;

// One running frame as the status lists it.
struct StatusFrame {
    std::string space;
    std::string id;
    std::string frame;
    std::optional<std::string> title;
};

// What the status object is made of; a figure that could not be read is
// none.
struct StatusFigures {
    std::string device;
    std::string version;
    std::uint64_t uptime_secs = 0;
    std::uint64_t spaces = 0;
    std::vector<StatusFrame> frames;
    std::uint64_t visitors = 0;
    std::uint64_t people = 0;
    unsigned cores = 1;
    std::optional<double> load;
    std::optional<std::uint64_t> memory_total, memory_available, tarnwick;
    std::optional<std::uint64_t> disk_total, disk_free;
    std::optional<std::uint64_t> used, limit;
    std::uint64_t unsynced = 0;
    bool remote_room = false;
};
// The status object, every member (and every member of its objects) in
// byte order of the names.
ordered_json status_object(const StatusFigures& figures);

// This device's status; no failure of its own.
ordered_json device_status(Daemon& d);

// The door of one device as the asking speaks to it.
struct StatusDoor {
    // A fresh sign-in at the way: its session token.
    std::function<Result<std::string>(const std::string& way)> sign_in;
    // `DEVICE.STATUS` with that token: the reply's status and body.
    std::function<Result<std::pair<int, std::string>>(const std::string& way, const std::string& token)> ask;
};
// Each way in turn: a 200 whose body reads as JSON is the answer, a 400
// says {"older": true}; any failure goes on to the next way. None when no
// way answered.
std::optional<ordered_json> ask_status(const std::vector<std::string>& ways, const StatusDoor& door);

// Whom the gathering asks: every device with a door row, and the ways the
// home's door rows give it (empty: its row is older than `fresh_from`, or
// it announced no way). Door rows are device id -> (door, at); ways are
// (identity, way) in row order, only "<person>#<device id>" kept.
std::map<std::string, std::vector<std::string>> status_targets(
    const std::map<std::string, std::pair<std::string, std::uint64_t>>& door_rows,
    const std::vector<std::pair<std::string, std::string>>& ways, std::string_view person, std::uint64_t fresh_from);
// The freshness limit at `now`: three hours before it, or 0.
std::uint64_t status_fresh_from(std::uint64_t now);

// The gathered object: this device's status under its own id, then each
// asked device under the hardware record its note names (else its id):
// its answer or {"reachable": false}; a later entry replaces an earlier one.
ordered_json gathered_status(std::string_view own_id, ordered_json own,
                             const std::map<std::string, std::optional<ordered_json>>& answers,
                             const std::function<std::optional<std::string>(const std::string& device)>& record_of);

// The owner route's answer.
ordered_json devices_status(Daemon& d);

}  // namespace tarnwick::daemon

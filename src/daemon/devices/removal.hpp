#pragma once
// Removing a device: every identity filed under one hardware record leaves
// the roster, each computer among them that runs this program is told by
// a plain removal row in the home ("me/removed/<its key address>"), and
// the record goes last. Nothing on the removed hardware is deleted.
//
// Blocking (the home's rows and the keeper are written); call on the
// blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/keeper.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::string_view k_removed_prefix = "me/removed/";
inline constexpr std::string_view k_removing_own = "this is the device you are using: remove it from another of yours";

// What one removal acts on, read from one snapshot of the keeper: a copy of
// the record and the notes filed under it, in the notes' (DID) order.
struct RemovalPlan {
    keeper::Device record;
    std::vector<std::pair<std::string, keeper::Note>> notes;
};
// Refuses this device's own record ("this is the device …") and an id no
// record has ("no device {id}").
Result<RemovalPlan> plan_removal(const keeper::Keeper& snapshot, std::string_view this_id, std::string_view id);

// The steps a removal takes, in the order `run_removal` calls them.
struct RemovalSteps {
    // Writes the removal row of one identity running this program.
    std::function<Result<void>(const std::string& did, bool mine)> tell;
    // Takes one identity out of the roster.
    std::function<Result<void>(const std::string& did)> out_of_roster;
    // Deletes the hardware record and saves the keeper.
    std::function<Result<void>()> drop_record;
};
// For each identity in turn: its removal row (a computer running this
// program only), then out of the roster; the record last. The first
// failure stops it and is returned: what was done before stays done.
Result<void> run_removal(const RemovalPlan& plan, const RemovalSteps& steps);

// The removal row's key for a DID (every leading "did:dht:" stripped) and
// its value: {at, kind, mine, name, os} as compact text.
std::string removal_key(std::string_view did);
std::string removal_row(std::uint64_t at, const keeper::Device& record, bool mine);
// The rows under "me/removed/" (key, value) as listed: each readable object
// with `device` set to the text after the prefix, members in byte order of
// their names; deleted rows and values that are not JSON objects skipped.
std::vector<ordered_json> list_removals(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows);

// The daemon's removal of the hardware record `id`; "devices" on the change
// feed once it is through.
Result<void> remove_device(Daemon& d, std::string_view id);
// One removal row in the home; nothing to do (and success) without a home.
Result<void> tell_removed(Daemon& d, std::string_view did, const keeper::Device& record, bool mine,
                          std::uint64_t at);
// The removal rows of the home as listed; empty without a home or a store.
std::vector<ordered_json> removed_devices(Daemon& d);
// Deletes the removal row of that device address, whether it exists or not.
// "no home" without one.
Result<void> forget_removed(Daemon& d, std::string_view device);

}  // namespace tarnwick::daemon

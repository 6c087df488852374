#pragma once
// The me view: who the person is on this device and how this daemon
// stands, one JSON object built afresh on every call, its keys in
// ascending byte order. Also the view's pieces that others read alone:
// the port the owner API is served on, the recovery seal's freshness, the
// person's short mark and how many other computers hold the account.
//
// Blocking (space records, `tray.json`, the log file): call on the
// blocking pool. Takes the keeper's read lock, the vault's mutex, the
// reach record's and the reflector's, one at a time and only to copy.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "model/keeper.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

class Daemon;

// The port of the daemon's own loopback HTTP address, which serves the
// owner API.
std::uint16_t owner_port(const Daemon& d);

// {at, newer}: how many spaces the last recovery seal does not cover.
ordered_json backup_state(Daemon& d, const keeper::Backup& backup);
// The person's mark: `mark::of_key` of a "did:dht:" identity, else the
// identity's last four characters upper-cased.
std::string person_mark(std::string_view did);
// The person's other computers that hold the account, and the one the home
// runs on when that is elsewhere.
std::uint64_t computers(Daemon& d, const keeper::Keeper& record);
// The update state of the data root this profile lies in (`Tray::load`),
// null when the profile lies outside an `accounts` folder.
ordered_json update_state(const std::filesystem::path& profile);

// The view's keys as they are set; `in_key_order` writes them out.
using MeView = std::map<std::string, ordered_json, std::less<>>;
MeView instance(Daemon& d);
ordered_json in_key_order(const MeView& view);

// How this device is reached, keys in byte order, `door` left out while
// none is known.
ordered_json reach_json(Daemon& d);

}  // namespace tarnwick::daemon

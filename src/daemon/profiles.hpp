#pragma once
// The profiles of a data root as the web client sees them, and the asks it
// hands to the tray: rename this profile, switch to another (or a new) one,
// discard one that was never finished. The daemon only vets an ask and
// leaves it in a one-place mailbox; the tray takes it within 3 seconds and
// does the work, since it touches folders and processes no daemon owns.
//
// Owner-request tasks call these; they block briefly on the disk (listing
// `accounts/`, connecting to each other profile's control socket, one after
// another) and on the keyring when a discard forgets the vault key. Each
// mailbox's lock is held only to swap it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {
class Daemon;
}

namespace tarnwick::profiles {

struct Profile {
    std::string name;
    std::string label;
    bool running = false;
    std::optional<std::uint16_t> port;
    bool current = false;

    ordered_json to_json() const;
};

// "default", or "default_" and a decimal unsigned 32-bit number ("+" allowed).
bool unnamed(std::string_view name);

std::vector<Profile> list(daemon::Daemon& d);
// The new folder name, none when no ask is made, or the refusal.
Result<std::optional<std::string>> ask_rename(daemon::Daemon& d, std::string_view wanted);
Result<std::string> ask_switch(daemon::Daemon& d, std::optional<std::string_view> name, bool fresh);
std::optional<std::string> discard_refused(daemon::Daemon& d);
Result<void> ask_discard(daemon::Daemon& d);
// Each empties its mailbox; an ask put 3 s or more ago is dropped.
std::optional<std::pair<std::string, bool>> take_switch(daemon::Daemon& d);
std::optional<std::string> take_tray_ask(daemon::Daemon& d);

}  // namespace tarnwick::profiles

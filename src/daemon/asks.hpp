#pragma once
// Asks to join a space: the "ask/<did>" rows the door writes when someone
// who is not a member asks, whether the space takes them now, and the ones
// that wait for an answer.
//
// Any thread; blocking (each reads the space's row log, the live one under
// its lock only while it reads). None of them fails: a space whose rows
// cannot be read takes no asks and has none.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::daemon {

class Daemon;

// An ask waits at most this long.
inline constexpr std::uint64_t k_ask_life_secs = 2'592'000;

// Whether "settings/requests" reads "on" and its writer is a Manager or an
// Owner of the space now: a switch left by someone who lost the role no
// longer opens the space to asks.
bool requests_on(Daemon& d, std::string_view address);
// Every "ask/" row whose value is JSON, as the asker's identity and the
// value, in key order; declined ones too.
std::vector<std::pair<std::string, json>> ask_rows(Daemon& d, std::string_view address);
// The asks that wait, oldest first, each the row's object with `did` set:
// none unless `requests_on`; not declined, from nobody blocked or on the
// roster, and younger than `k_ask_life_secs` by the daemon's wall clock (an
// `at` that is not a whole number leaves the ask out).
json asks(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon

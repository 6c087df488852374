#pragma once
// One request at one device, over the ways that lead to its door: the way
// that answers first (the race), a sign-in there unless a session token
// for that way from the last ten minutes is kept, then the caller's request
// with the way, the key that signed in and the token. A kept token that
// fails earns one fresh sign-in and one more attempt, never a third; a
// token is kept (600 s, not renewed on use) only for a sign-in with the
// first key, the one the space answers to now. An envelope way that signed
// in during the race is not signed in again, and the race takes a session
// kept for an envelope way (here or by the exchanges) before signing in.
//
// Blocking: from the blocking pool, never a thread of the runtime. The
// token map's lock is held for one lookup or one insertion.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/devices/devices.hpp"
#include "substrate/capability.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The error a request gives for a door's 401 or 403, so that a stale token
// leads to a fresh sign-in.
inline constexpr std::string_view k_refused_session = "the door refused the session";

// What a request is handed: the way that answered, a key and the token.
struct AtDoor {
    const std::string& way;
    const std::string& address;
    const hail::CapabilityKey& key;
    const std::string& token;
};
using DoorRequest = std::function<Result<void>(const AtDoor& door)>;

// The steps with the request's result kept by the caller.
Result<void> at_device_with(Daemon& d, const std::vector<std::string>& ways, const std::string& address,
                            const std::vector<hail::CapabilityKey>& keys, const Signer& signer,
                            const DoorRequest& request);

template <class T>
Result<T> at_device(Daemon& d, const std::vector<std::string>& ways, const std::string& address,
                    const std::vector<hail::CapabilityKey>& keys, const Signer& signer,
                    const std::function<Result<T>(const AtDoor& door)>& request) {
    std::optional<T> got;
    TRY(at_device_with(d, ways, address, keys, signer, [&](const AtDoor& door) -> Result<void> {
        T value = TRY(request(door));
        got.emplace(std::move(value));
        return {};
    }));
    return std::move(*got);
}

// A file's bytes (or, with `listing`, a folder's listing) from the device
// the ways lead to: none when that door has no such path (404). The
// space's key is the one this device holds; "shut down" once the daemon is
// going.
Result<std::optional<std::string>> from_door_ways(Daemon& d, std::vector<std::string> ways, const std::string& address,
                                                  const std::string& path, bool listing);

}  // namespace tarnwick::daemon

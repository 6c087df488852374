#pragma once
// The way race and the hail. A door can usually be reached over several
// ways (direct wt:// ways, a wt:// way through a reflector relay, the HTTPS
// way of its sealed envelope), listed in order of preference. The race tries
// every usable way at once and keeps the first that answers, except that
// once one has answered, a way listed earlier gets 250 ms more. A wt:// way
// that wins leaves its connection held; losers are closed with "another way
// answered", and a direct connection that answers late still displaces a
// relayed one. Every attempt is traced.
//
// A hail is one connection attempt to a wt:// way: concurrent hails of one
// door through one host are joined into one handshake (HAILING, a map
// behind a plain mutex, never held across a wait). Asynchronous calls
// complete on the runtime's threads; `race_blocking` waits on its caller's
// thread (never one of the runtime's: refused).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/errors.hpp"
#include "peer/held.hpp"
#include "peer/hello.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::door {
class DaemonLink;
}

namespace tarnwick::peer::wt {

// Once a way has answered, an earlier-listed way still trying gets this.
inline constexpr std::chrono::milliseconds k_preference{250};
// A handshake through a relay host may take this long at least.
inline constexpr std::chrono::milliseconds k_relay_handshake{12'000};
// The proof stream (open and write) and then its reply, each within this.
inline constexpr std::chrono::milliseconds k_proof_stream{4000};
inline constexpr std::chrono::milliseconds k_proof_reply{4000};
// A peer connection ends after this long without a packet; keep-alives
// every 15 s hold a quiet one open.
inline constexpr std::chrono::milliseconds k_peer_idle{45'000};

// What a race chose: the position of the way, and with an envelope way its
// sign-in.
struct Won {
    std::size_t index = 0;
    std::optional<SignIn> sign_in;
};

// Sign-ins made earlier with the first key, by envelope way. A door spends
// one of a peer's few live sign-ins on every HELLO, so an envelope way with
// one kept takes part by asking ME with its token, which spends none; only
// when the door no longer knows the token does it sign in afresh.
using KeptSignIns = std::map<std::string, Hello, std::less<>>;

// The daemon, as far as the race hands it on (to offer a connection back
// to its door); held weakly.
using DaemonRef = std::weak_ptr<door::DaemonLink>;

void race(std::vector<std::string> ways, std::string address, std::vector<hail::CapabilityKey> keys,
          std::shared_ptr<const Signer> signer, DaemonRef daemon, std::function<void(PeerResult<Won>)> done,
          KeptSignIns kept = {});
PeerResult<Won> race_blocking(std::vector<std::string> ways, std::string address,
                              std::vector<hail::CapabilityKey> keys, std::shared_ptr<const Signer> signer,
                              DaemonRef daemon, KeptSignIns kept = {});

// One hail of a wt:// way for a space: joined with others to the same door
// through the same host; hailed again on its own when that shared hail's
// space was turned down by the door.
void hail(std::string way, std::string address, hail::CapabilityKey key, std::function<void(PeerResult<Hailed>)> done);
// The hail proper; `shared` joins by host and door, else by the way.
void hail_joined(std::string way, std::string address, hail::CapabilityKey key, bool shared,
                 std::function<void(PeerResult<Hailed>)> done);

// Offers a held connection back to its door for requests the other way.
Result<void> offer(const std::string& way, const std::string& address, const std::shared_ptr<Held>& held,
                   const DaemonRef& daemon);

namespace detail {
// Forgets the hails under way (`stop`).
void forget_hails();
}  // namespace detail

}  // namespace tarnwick::peer::wt

#pragma once
// The daemon's side of the reflector link: choosing and attaching one at
// the door's bring-up, and the followers that act on what it reports (the
// door socket's public address, this device's public address, relay moves,
// wakes and bumps, and the dispute of reflectors that see the door's
// socket at different ports).
//
// `reflect` blocks its caller (the bring-up, on the blocking pool or a
// runtime thread) while the link's own tasks run on the runtime; it holds
// the daemon's attachment lock throughout. The followers are detached
// continuations on the runtime, each holding the daemon weakly; each ends
// when its report closes (the link is dropped) or the daemon is gone. Their
// decisions are the pure functions below.
//
// Offering a way and signing every record again are the network watch's
// (`set_direct`, `republish_all` in network.hpp). A bump starts a drain of
// the person's mailboxes (`drain_mail_soon`, daemon/mail/).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/reflect.hpp"
#include "substrate/publisher.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class DoorCert;
}

namespace tarnwick::daemon {

class Daemon;
class Runtime;
class Instance;

// What the door-seen follower does with one report.
struct SeenStep {
    std::optional<std::string> withdraw;  // a way to take out
    std::optional<std::string> offer;     // a way to put in (and say)
    std::optional<std::string> candidate; // the reach record's `door`
};
// None when the candidate equals the last offer (nothing to do). `at` is
// where the reflector saw the door socket; `door_port` the door's bound
// port; `direct` the direct list as it is.
std::optional<SeenStep> seen_step(const std::optional<std::string>& last,
                                  const std::optional<net::reflect::Address>& at, bool disputed,
                                  std::uint16_t door_port, const std::vector<std::string>& direct);

// The WebSocket a wake is answered on: "wss://{built-in host}/bridge/{relay
// port}", else "ws://{reflector IP}:{wake port}/bridge/{relay port}"; none
// when the relay text ends in no port.
std::optional<std::string> bridge_url(std::string_view host, const net::reflect::Address& reflector,
                                      std::uint16_t wake_port, std::string_view relay_url);

// The step of a republish that moves the relay: a DoorSpec with a relay URL
// gets the new one (true: sign it); one without is left out (false).
bool move_relay(hail::DoorSpec& spec, const std::string& url);


// The door's UDP socket, kept open by a copy of its certificate handle.
net::reflect::DoorSocket door_socket_of(const door::DoorCert& cert);

// The remembered reflector first (2 s), else a race of the list, every
// racer probing from the door's socket `from`; the winner remembered in
// `instance.json`. `door` is the door's bound address.
Result<net::reflect::Reflected> reflect(Daemon& d, Runtime& runtime, const net::reflect::Address& door,
                                        net::reflect::DoorSocket from, const std::vector<std::string>& list);

using ReflectorLink = std::shared_ptr<net::reflect::Reflected>;
void follow_moves(Daemon& d, Runtime& runtime, const ReflectorLink& link);
void follow_wakes(Daemon& d, Runtime& runtime, const ReflectorLink& link);
// Acts on where the reflector sees the door's socket, from the time the
// race's other answers are in.
void follow_seen(Daemon& d, Runtime& runtime, const ReflectorLink& link, const door::DoorCert& cert);
void follow_public(Daemon& d, Runtime& runtime, const ReflectorLink& link);
// When the reflectors disagree on the port they see the door's socket at,
// the candidate is withdrawn unless the router forwards it; when others
// answered and agree, that is said.
void withdraw_if_disputed(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance,
                          const std::string& candidate);

// The lines the followers print, as they print them.
std::string seen_door_line(const std::string& candidate);
std::string agreed_line(const std::string& door_seen);
std::string disputed_line(const std::string& candidate, bool forwarded);

}  // namespace tarnwick::daemon

#pragma once
// This device's door as the daemon runs it: the live map of the spaces
// served here (the daemon's handles, and the read-only copies the door
// endpoint looks up), the door endpoint itself, the registry of visits, the
// daemon's side of the door's `DaemonLink`, and the frame data stores that
// live spaces open through it.
//
// Any thread. The slot's mutex is held across a bring-up, which binds a
// socket and may mint a certificate (blocking), so that at most one door is
// opened per daemon. The live map and the door's served map each have their
// own mutex, taken one after the other and only to look up, add or remove.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/access.hpp"
#include "door/endpoint.hpp"
#include "door/keeper_asks.hpp"
#include "substrate/executor.hpp"
#include "substrate/publisher.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
class Runtime;

struct DoorHere {
    using LiveMap = std::map<std::string, std::shared_ptr<door::LiveSpace>, std::less<>>;

    Locked<LiveMap> live;
    std::shared_ptr<door::ServedSpaces> served = std::make_shared<door::ServedSpaces>();
    std::shared_ptr<door::Visitors> visitors;
    // Held here; live spaces hold it weakly, so their lookups end with it.
    std::shared_ptr<door::DaemonLink> link;
    std::mutex slot_mutex;
    std::optional<door::Door> door;  // under slot_mutex
    Locked<std::map<std::string, std::shared_ptr<door::RowStore>>> frame_stores;  // by log path
    // The running door's direct addresses and certificate hash, set at its
    // bring-up and shared with the records of the spaces opened here, so
    // that every later signing of those records reads them as they are.
    std::shared_ptr<hail::publisher::Shared<std::vector<std::string>>> direct =
        hail::publisher::shared(std::vector<std::string>());
    std::shared_ptr<hail::publisher::Shared<std::array<std::uint8_t, 32>>> cert_hash =
        hail::publisher::shared(std::array<std::uint8_t, 32>{});
    // The sign-in nonces of each address served, kept across a re-raise so
    // that a proof spent before it is still spent after.
    Locked<std::map<std::string, std::shared_ptr<door::Nonces>, std::less<>>> nonces;
    // The local router as the program hands it over at start, for owner
    // requests that came through the door; empty until then.
    Locked<std::function<Result<door::OwnerAnswer>(const door::OwnerAsk&)>> owner_router;
};

// The door's state for a daemon: the visit registry tells the change feed
// and the link answers for `d` while it lives.
std::unique_ptr<DoorHere> make_door_here(Daemon& d);

// The certificate names: "localhost", "127.0.0.1", then the LAN address
// and the global IPv6 address, each when known.
std::vector<std::string> door_names(const std::optional<std::string>& lan, const std::optional<std::string>& v6);

// Brings the door up once and answers its port; later calls answer the same
// port. The port is `TARNWICK1_DOOR_PORT`, else the one `instance.json`
// remembers, else the system's choice; a taken port is said and the system
// asked for another. The port bound is recorded in `instance.json` and the
// certificate kept in the vault (reused while it is younger than a week).
// Starts accepting on the runtime; dispatch runs on its blocking pool.
// A failure leaves no door, and a later call tries again.
Result<std::uint16_t> bring_door_up(Daemon& d, Runtime& runtime);
// The port of the running door, when one is up.
std::optional<std::uint16_t> door_port(Daemon& d);
// The door as spaces at run time need it: the running one, else brought up
// on the caller's runtime; "there is no runtime to serve a door on" off
// one. Blocks as `bring_door_up` does.
Result<std::uint16_t> endpoint(Daemon& d);
// The running door as a way to reach it: the given device key text and
// envelope base, priority 1, its direct addresses and its certificate
// hash; none while no door runs (none is brought up).
std::optional<hail::Executor> door_facts(Daemon& d, std::string device_pk, std::optional<std::string> envelope_base);
// "127.0.0.1:<port>", then "<lan>:<port>" and "[<v6>]:<port>" when known.
std::vector<std::string> direct_addrs(std::uint16_t port, const std::optional<std::string>& lan,
                                      const std::optional<std::string>& v6);
// The address the running door's socket is bound to ("0.0.0.0:4610",
// "[::]:4610"); none while no door runs.
std::optional<std::string> door_address(Daemon& d);
// The sign-in nonces of an address, made on first use.
std::shared_ptr<door::Nonces> nonces_for(Daemon& d, std::string_view address);
// Takes the door out of its slot and closes its connections and socket;
// the spaces still in the live map are no longer found by the door.
void withdraw_door(Daemon& d);

// Puts a raised space into the live map and the door's served map, in
// place of any earlier one at its address.
void serve_live(Daemon& d, std::shared_ptr<door::LiveSpace> live);
// Takes a space out of both maps; answers what was served there, or null.
std::shared_ptr<door::LiveSpace> unserve_live(Daemon& d, std::string_view address);

// The daemon's side of the door, for the live spaces raised here.
std::weak_ptr<door::DaemonLink> daemon_link(Daemon& d);

// This machine's global IPv6 address; none when there is none.
std::optional<std::string> global_v6();

}  // namespace tarnwick::daemon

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
#include "daemon/reach/reach.hpp"
#include "door/keeper_asks.hpp"
#include "substrate/executor.hpp"
#include "substrate/publisher.hpp"
#include "util/async_mutex.hpp"
#include "util/locked.hpp"
#include "util/notify.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
class Runtime;
struct BeaconParts;

// This device's running door, brought up once and shared by everyone who
// needs it: its endpoint (serving), the socket address bound, the direct
// ways and the certificate hash (the cells every published DoorSpec shares)
// and the tasks started for it, which the shutdown stops.
class Instance {
public:
    using Direct = hail::publisher::Shared<std::vector<std::string>>;
    using Hash = hail::publisher::Shared<std::array<std::uint8_t, 32>>;

    Instance(std::string addr, door::Door door, std::shared_ptr<Direct> direct, std::shared_ptr<Hash> hash)
        : addr(std::move(addr)), door(std::move(door)), direct(std::move(direct)), cert_hash(std::move(hash)) {}

    const std::string addr;  // "[::]:4700", "0.0.0.0:4700"
    const door::Door door;
    const std::shared_ptr<Direct> direct;
    const std::shared_ptr<Hash> cert_hash;

    std::uint16_t port() const { return door.port(); }
    const door::DoorCert& cert() const { return door.certificate(); }
    // The reflector link, when one is attached; dropping the instance ends it.
    Locked<ReflectorLink> link;

    // The reflector's relay URL, none without a link.
    std::optional<std::string> relay_url() const {
        const auto held = link.copy();
        if (!held) return std::nullopt;
        return held->relay_url();
    }
    bool is_reflected() const { return link.copy() != nullptr; }
    // The link's dispute test, none without a link.
    std::optional<net::reflect::Dispute> dispute() const {
        const auto held = link.copy();
        if (!held) return std::nullopt;
        return held->dispute();
    }
    // The public address the reflector sees this device at ("ip:port"),
    // none without a link or before it has seen one.
    std::optional<std::string> seen_as() const {
        const auto held = link.copy();
        if (!held) return std::nullopt;
        const auto at = held->seen_as();
        if (!at) return std::nullopt;
        return at->text();
    }
    // This door as an executor: the key text given, priority 1, a copy of
    // the direct ways, the relay URL, the hash as 43 base64url characters.
    hail::Executor facts(std::string device_pk, std::string envelope_base) const;

    // Asks again at once how this device is reached: the router loop
    // waits on `again` between its rounds, and the reflector link registers
    // anew.
    void reach_again() {
        again.notify_one();
        if (const auto held = link.copy()) held->kick();
    }
    // Wakes the router loop alone (the public address moved).
    void wake_router() { again.notify_one(); }
    Notify again;

    // A task started for this door, as the way to stop it.
    void add_task(std::function<void()> stop);
    // Stops every task added; each once.
    void stop_tasks();

private:
    Locked<std::vector<std::function<void()>>> tasks_;
};

struct DoorHere {
    using LiveMap = std::map<std::string, std::shared_ptr<door::LiveSpace>, std::less<>>;

    Locked<LiveMap> live;
    std::shared_ptr<door::ServedSpaces> served = std::make_shared<door::ServedSpaces>();
    std::shared_ptr<door::Visitors> visitors;
    // Held here; live spaces hold it weakly, so their lookups end with it.
    std::shared_ptr<door::DaemonLink> link;
    std::mutex slot_mutex;
    // One reflector attachment at a time (the bring-up, the pairing beacon).
    std::mutex attach_mutex;
    // The pairing beacon's turn: one run at a time, held across its
    // attach and its push (devices/beacon.hpp).
    AsyncMutex beacon_turn;
    // Set by tests: what the beacon acts on in place of the running door.
    Locked<std::shared_ptr<BeaconParts>> beacon_parts;
    std::shared_ptr<Instance> instance;  // under slot_mutex
    Locked<std::map<std::string, std::shared_ptr<door::RowStore>>> frame_stores;  // by log path
    // The running door's direct addresses and certificate hash, set at its
    // bring-up and shared with the records of the spaces opened here and
    // with the instance, so that every later signing reads them as they are.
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
    // How this device is reached, set at each bring-up.
    Locked<Reach> reach;
};

// The door's state for a daemon: the visit registry tells the change feed
// and the link answers for `d` while it lives.
std::unique_ptr<DoorHere> make_door_here(Daemon& d);

// The certificate names: "localhost", "127.0.0.1", then the LAN address
// and the global IPv6 address, each when known.
std::vector<std::string> door_names(const std::optional<std::string>& lan, const std::optional<std::string>& v6);

// The one running door: brought up on the first call, the same instance
// after. The bring-up holds the slot throughout, so concurrent callers get
// one door: the kept certificate, the port (`TARNWICK1_DOOR_PORT`, else the
// one `instance.json` remembers, else the system's choice; a taken one is
// said and the system asked for another), the bound port recorded and the
// certificate kept, the reach record set, the door serving and the device
// record kept published. A failure stores nothing; the next call retries.
// Blocks (binding, minting); dispatch runs on the runtime's blocking pool.
Result<std::shared_ptr<Instance>> bring_up(Daemon& d, Runtime& runtime);
// `bring_up` answered as the bound port.
Result<std::uint16_t> bring_door_up(Daemon& d, Runtime& runtime);
// The running door, when one is up; none is brought up.
std::shared_ptr<Instance> running_door(Daemon& d);
// The port of the running door, when one is up.
std::optional<std::uint16_t> door_port(Daemon& d);
// `bring_up` on the caller's runtime; "there is no runtime to serve a door
// on" off one.
Result<std::shared_ptr<Instance>> endpoint(Daemon& d);
// The running door's `Instance::facts`; none while no door runs (none is
// brought up).
std::optional<hail::Executor> door_facts(Daemon& d, std::string device_pk, std::string envelope_base);
// The facts of this device's door for a space: for one of the person's own
// the published DoorSpec's, none when it has no live door (no door is brought
// up); for a copy kept for someone else the running door's, brought up
// when needed, and none with "<address>: no door to publish from: <error>"
// when it cannot be.
std::optional<DoorFacts> door_facts_here(Daemon& d, std::string_view address, bool own);
// The address the running door's socket is bound to ("0.0.0.0:4610",
// "[::]:4610"); none while no door runs.
std::optional<std::string> door_address(Daemon& d);
// The sign-in nonces of an address, made on first use.
std::shared_ptr<door::Nonces> nonces_for(Daemon& d, std::string_view address);
// Takes the door out of its slot, stops the tasks started for it and
// closes its connections and socket; the spaces still in the live map are
// no longer found by the door.
void withdraw_door(Daemon& d);

// Puts a raised space into the live map and the door's served map, in
// place of any earlier one at its address.
void serve_live(Daemon& d, std::shared_ptr<door::LiveSpace> live);
// Takes a space out of both maps; answers what was served there, or null.
std::shared_ptr<door::LiveSpace> unserve_live(Daemon& d, std::string_view address);

// The daemon's side of the door, for the live spaces raised here.
std::weak_ptr<door::DaemonLink> daemon_link(Daemon& d);

}  // namespace tarnwick::daemon

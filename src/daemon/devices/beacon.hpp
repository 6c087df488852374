#pragma once
// The pairing beacon: while a pairing code lives, or the person keeps
// devices that reach the home from away (the keeper's `remote` list), the
// home's door is attached to a reflector and its record carries the relay,
// so that a new device outside this network finds a way in; a later run
// that finds nothing needing it lets the door go and signs the record again
// without the relay. A daemon started with reflectors of its own stays
// attached: for it a run only republishes.
//
// Runs are serialised by the beacon turn, an async mutex held for a whole
// run: a run waiting for it holds no thread. The turn's holder works on the
// blocking pool (attaching blocks, signing and pushing reach the relays);
// the live-door map's lock is held only to look the space up, the
// instance's link and the DoorSpec's relay cell each under their own lock,
// one after the other. The `_then` forms call back from the blocking pool;
// the plain forms run on their caller's thread, waiting for the turn
// (call them on the blocking pool, never on a runtime thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::hail {
struct DoorSpec;
}

namespace tarnwick::daemon {

class Daemon;
class Runtime;

inline constexpr std::string_view k_no_beacon_reflector = "no reflector is set for the beacon";
inline constexpr std::string_view k_beacon_publishes_nowhere =
    "no beacon: this build publishes nowhere unless TARNWICK1_ALLOW_PUBLISH=1";

// The running door as a beacon run sees it.
class BeaconDoor {
public:
    virtual ~BeaconDoor() = default;
    virtual bool is_reflected() const = 0;
    // Attaches through the reflectors, starts following the link's reports
    // and keeps the link on the door (any earlier one dropped); the link's
    // relay URL. A failure leaves the door as it was.
    virtual Result<std::string> attach(const std::vector<std::string>& reflectors) = 0;
    // Drops the link, which detaches the door.
    virtual void detach() = 0;
};

// What a run acts on: the daemon's running door and publisher, or a test's.
struct BeaconParts {
    // The running door, brought up when needed.
    std::function<Result<std::shared_ptr<BeaconDoor>>()> endpoint;
    // Signs the space's record from its DoorSpec and pushes it to the
    // record relays; the number that took it. Called on the blocking pool.
    std::function<Result<std::uint64_t>(const hail::DoorSpec&)> push;
    // Runs work on the blocking pool.
    std::function<void(std::function<void()>)> blocking;
};
// The daemon's own parts on the runtime, unless a test set others
// (`DoorHere::beacon_parts`).
std::shared_ptr<BeaconParts> beacon_parts(Daemon& d, Runtime& runtime);

// The reflectors the beacon attaches through: `TARNWICK1_PAIR_REFLECTOR`
// split at commas (trimmed, empty entries dropped) when set; else the
// built-in ones while publishing is allowed; else none.
std::vector<std::string> pairing_reflectors();

using BeaconDone = std::function<void(Result<std::uint64_t>)>;

// One run for the space: answers the number of relays that took its
// record (0 when it has no DoorSpec or the record cannot be made).
void beacon_one_then(const std::shared_ptr<Daemon>& d, Runtime& runtime, std::string address, BeaconDone done);
// The same for the home this device keeps; 0 without one.
void beacon_sync_then(const std::shared_ptr<Daemon>& d, Runtime& runtime, BeaconDone done);
// The space's record signed again as it stands and pushed; the number of
// relays that took it, 0 without a DoorSpec or when it cannot be made.
void republish_then(const std::shared_ptr<Daemon>& d, Runtime& runtime, std::string address,
                    std::function<void(std::uint64_t)> done);

// Blocking forms on the caller's runtime; "there is no runtime to run the
// beacon on" off one.
Result<std::uint64_t> beacon_one(Daemon& d, std::string_view address);
Result<std::uint64_t> beacon_sync(Daemon& d);

}  // namespace tarnwick::daemon

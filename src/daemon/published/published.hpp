#pragma once
// This computer's record and the person's record: built from the running
// door and the keeper record, signed with the daemon's publisher and pushed
// to the relays, and kept fresh on the republish period.
//
// Blocking (signing, the relays); call from the blocking pool. The
// periodic tasks start from a runtime thread, hold the daemon weakly and
// publish on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/published/findable.hpp"
#include "daemon/published/targets.hpp"
#include "daemon/published/things.hpp"
#include "substrate/person_record.hpp"
#include "substrate/publisher.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
class Instance;
class Runtime;

// The longest prefix of whole characters within `limit` UTF-8 bytes.
std::string within(std::string_view text, std::size_t limit);

// The DoorSpec this computer's record is signed under: this device's key, the
// closed-door text, the public base, the instance's own direct list and
// hash cells (shared, so later changes sign as they are) and its relay URL.
hail::DoorSpec device_spec(Daemon& d, const Instance& instance);
// Signs this computer's record open, its own executor first, and pushes it
// to every relay; how many took it. 0 with no running door or when signing
// fails ("this computer's record: <error>").
std::size_t publish_device_record(Daemon& d);
// The wait before the next publish: the period (at least 5 s), but at most
// 300 s while publishing is allowed and some relay did not take it.
std::chrono::seconds device_record_wait(std::uint64_t period, std::size_t took, std::size_t relays,
                                        bool publish_allowed);
// Publishes this computer's record at once and then after each wait, on
// the runtime's blocking pool, while the instance runs: the task is added
// to the instance's tasks.
void keep_device_record(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance);
// This computer's record signed closed, for the shutdown; none without a
// running door or when it cannot be signed.
std::optional<hail::SignedPacket> closed_device_record(Daemon& d);

// The person record's content: empty unless the profile is public; then
// the display's name and location within 48 bytes, its about within 100,
// its face, the home's link and the mailbox slots.
hail::PersonRecord person_record(Daemon& d);
// Whether the person shows their profile in their record.
bool public_profile(Daemon& d);
// Saves the flag to `person.json`; memory takes it only once it is saved
// (the save's error otherwise), and the person's devices are then told.
Result<void> set_public_profile(Daemon& d, bool on);
// Whether this device signs the person record: it holds the person's
// identity. A shared device never can, so the republishing and the pushes
// that follow changes are not tried there.
bool signs_person_record(Daemon& d);
// Signs and pushes the person record, "this device holds no identity" on a
// device of someone else's, "stopping" while the daemon goes. From the
// relays: checks the record standing there first, with the republish
// period as its greatest age; else signs from what is kept here.
Result<hail::SignedPacket> publish_person(Daemon& d, hail::Source source);

}  // namespace tarnwick::daemon

#pragma once
// Reaching a device: racing its ways and signing in on the one that
// answers, holding a connection to any of them, and filling in the doors
// of the devices a published record names without saying how to reach
// them (each device's own record asked on the relays).
//
// Blocking: the race runs on the peer runtime while the caller waits;
// `with_devices_from` asks its lookups on short-lived threads of its own
// and waits for them at most 6 s. Never from a thread of the peer runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/errors.hpp"
#include "peer/hello.hpp"
#include "peer/race.hpp"
#include "substrate/capability.hpp"
#include "substrate/executor.hpp"
#include "substrate/frame_record.hpp"
#include "util/env.hpp"

namespace tarnwick::peer {

// The race's outcome: the way that answered and, when it was an envelope
// way, its sign-in.
PeerResult<wt::Won> way(std::vector<std::string> ways, std::string address, std::vector<hail::CapabilityKey> keys,
                        std::shared_ptr<const Signer> signer, wt::DaemonRef daemon = {});

// A device reached and signed in at.
struct Reached {
    Hello hello;
    std::size_t key_index = 0;
    std::string way;
};
// The race, then a sign-in on the way that answered unless the race
// signed in already.
PeerResult<Reached> reach(std::vector<std::string> ways, std::string address, std::vector<hail::CapabilityKey> keys,
                          std::shared_ptr<const Signer> signer, wt::DaemonRef daemon = {});

// A connection to any of the wt:// ways, left held; the race's error when
// none answered.
PeerResult<void> hold_any(std::vector<std::string> ways, std::string address, hail::CapabilityKey key,
                          wt::DaemonRef daemon = {});

// A device's record is fresh for this long; a time in the future counts
// as fresh.
inline constexpr std::uint64_t k_fresh_record_secs = 10'800;
// The door of a device from its own record: its first executor with the
// device key set, when the record is open and fresh at `now` (Unix
// seconds); else none.
std::optional<hail::Executor> door_of_record(const hail::FrameRecord& record, const std::string& device,
                                             std::uint64_t now);
// `door_of_record` of the first record a relay gives (in list order), none
// when none gives one or it does not open.
std::optional<hail::Executor> device_door(const std::vector<std::string>& relays, const std::string& device);

// How long `with_devices_from` waits, counted from its start: long while no
// executor can be reached, short once one can.
inline constexpr std::chrono::milliseconds k_devices_wait{6000};
inline constexpr std::chrono::milliseconds k_devices_wait_reachable{1500};

using DeviceLookup = std::function<std::optional<hail::Executor>(const std::string& device)>;
// The record with each executor that names only a device (no certificate
// hash, no envelope base) replaced by the door its lookup gives, keeping
// its priority; those still naming only a device are left out. The
// lookups run at once, one thread each; answers after the wait are
// dropped. Time from `env`'s steady clock.
hail::FrameRecord with_devices_from(hail::FrameRecord record, DeviceLookup lookup, Env& env = Env::system());
// The same with `device_door` over the relays.
hail::FrameRecord with_devices(hail::FrameRecord record, const std::vector<std::string>& relays);

}  // namespace tarnwick::peer

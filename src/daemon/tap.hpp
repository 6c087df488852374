#pragma once
// The tap: a device of someone's account asks the account's other devices,
// through the home's doors, for the account's key at every start
// (`KEY.DATA`), and keeps asking until it gets it, an answer ends it, or it
// is told to stop. Blocking; runs before the daemon exists, on the caller's
// thread (never one of the peer runtime's). The passes, their texts and
// pauses are here; the requests go through `TapWays`, which the peer
// transport fills in (`peer_ways`, tap_ways.cpp) and tests play by hand.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "substrate/capability.hpp"
#include "util/env.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::boot {

struct Boot;

// What the caller gives the tap: where its progress texts go, a flag that
// ends it during a pause, and the base pause between passes.
struct Wait {
    std::function<void(std::string_view)> say;
    std::shared_ptr<std::atomic<bool>> stop;
    std::chrono::milliseconds every{10'000};

    // Says nothing, a fresh clear flag, 10 s.
    static Wait quiet();
};

// A door's refusal, with its answer text.
struct Refused {
    std::string text;
};

// The three requests of a pass. Each answers an error when it fails, which
// the pass notes and goes on past.
struct TapWays {
    // The home's doors, nearer first.
    std::function<Result<std::vector<std::string>>()> doors;
    // A session token, or the door's refusal.
    std::function<Result<std::variant<std::string, Refused>>(const std::string& door)> hello;
    // "KEY.DATA s:<token>": the status and the answer's body.
    std::function<Result<std::pair<int, std::string>>(const std::string& door, const std::string& token)> key_data;
};

// The tap's outcome: the key, and the new delegation text when the answer
// carried one.
struct Handed {
    SecretArray<32> key;
    std::optional<std::string> delegation;
};

// The passes of the tap for the device whose boot file is `boot`, with the
// clocks and pauses of `env`. Writes nothing.
Result<Handed> tap(const Boot& boot, const TapWays& ways, const Wait& wait, Env& env = Env::system());

// What a home link ("#<address>:<capability>", in its plain form) names:
// the home's address, the key its doors take, and the key its record is
// sealed under (the same key when the link carries one).
struct HomeLink {
    std::string address;
    hail::CapabilityKey door_key;
    hail::CapabilityKey record_key;
};
Result<HomeLink> read_home_link(std::string_view link);

// The home's doors: its record, the first a relay gives that opens under
// the link's record key, with the doors of the devices it names filled in,
// then each executor's ways as seen from `here`. "could not reach their
// Tarnwick (...)" when no relay holds it or it names no door.
Result<std::vector<std::string>> doors_of_link(std::string_view link, const std::vector<std::string>& relays,
                                               const std::optional<std::string>& here);

// The three requests over the peer transport: the doors `doors` gives, a
// sign-in as the boot file's device with its delegation under the home
// link's key, and "KEY.DATA s:<token>" (35 s on an envelope way).
TapWays peer_ways(const Boot& boot, std::function<Result<std::vector<std::string>>()> doors);

// The account's 32-byte key from one of its other devices: the tap over the
// ways `ways_for` gives for the boot file; a new delegation is kept in the
// boot file only after `check_delegation` passes. Says "key handed" at the
// end. The peer transport must be running (`peer::run_on`).
Result<SecretArray<32>> fetch_key_over(const std::filesystem::path& profile_folder,
                                       const std::function<TapWays(const Boot&)>& ways_for, const Wait& wait);
// `fetch_key_over` the home's doors found through `relays`.
Result<SecretArray<32>> fetch_key_with(const std::filesystem::path& profile_folder,
                                       const std::vector<std::string>& relays, const Wait& wait);

// Keeps the kernel from dumping the process and others from reading it.
void non_dumpable();

}  // namespace tarnwick::boot

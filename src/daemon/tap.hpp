#pragma once
// The tap: a device of someone's account asks the account's other devices,
// through the home's doors, for the account's key at every start
// (`KEY.DATA`), and keeps asking until it gets it, an answer ends it, or it
// is told to stop. Blocking; runs before the daemon exists. The passes,
// their texts and pauses are here; the requests go through `TapWays`.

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

// The three requests of a pass. Each answers an error when it fails; an
// error of kind not_built ends the tap at once, since a way this build does
// not have will never answer.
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

// The account's 32-byte key from one of its other devices: the tap over the
// home's doors found through `relays`; a new delegation is kept in the boot
// file only after `check_delegation` passes. Says "key handed" at the end.
Result<SecretArray<32>> fetch_key_with(const std::filesystem::path& profile_folder,
                                       const std::vector<std::string>& relays, const Wait& wait);

// Keeps the kernel from dumping the process and others from reading it.
void non_dumpable();

}  // namespace tarnwick::boot

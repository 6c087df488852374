#pragma once
// The daemon's operations on the person's named keys: frames ask for the
// keys their manifests declare, the person allows or refuses each frame,
// sets and removes keys, and frames' server halves read the keys they were
// allowed. Each works on the key map in the vault entry "keys".
//
// Synchronous, any thread: each holds the daemon's vault lock from reading
// the map to storing it back (the vault's sealed write included, so async
// callers use the blocking pool), and a change is then carried to the
// person's other devices (`tell_my_devices`) before the lock is released.
// None of them tells the change feed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frames/manifest.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// How a frame's new uses start.
enum class NewUses { undecided, allowed };

// Records an undecided (or allowed) use for each key the manifest declares
// and the frame has not asked for yet; keys nobody saved are added without a
// value. True when a use was recorded. A manifest declaring no keys, or only
// the product's own, leaves the vault untouched.
Result<bool> ask_keys(Daemon& d, std::string_view use_id, const library::Manifest& manifest, NewUses start);
// Makes every use of the frame undecided again (its code changed).
Result<void> ask_keys_again(Daemon& d, std::string_view use_id);
// Allows or refuses the frame's use of the key; "that frame has not asked
// for the key "<name>"" when there is no such use.
Result<void> decide_key(Daemon& d, std::string_view name, std::string_view use_id, bool granted);
// Whether the frame's use of the key is allowed; false on every failure.
bool key_granted(Daemon& d, std::string_view name, std::string_view use_id);
// Creates the key when missing and sets its description and value when
// given, each trimmed of white space; a blank value removes the value.
Result<void> set_key(Daemon& d, std::string_view name, const std::optional<std::string>& description,
                     const std::optional<std::string>& value);
// Removes the key with its uses; true when there was one.
Result<bool> drop_key(Daemon& d, std::string_view name);

// What a frame's server half calls for `ctx.key`: the value, or the sentence
// that refuses it. Holds the vault (and its lock) and nothing else of the
// daemon, so it stays usable for as long as the frame runtime holds it.
using KeyReader = std::shared_ptr<const std::function<Result<std::string>(
    std::string_view use_id, const library::Manifest& manifest, std::string_view name)>>;
KeyReader key_reader(Daemon& d);

// The owner's view: {"keys": [{name, description, set, created, updated,
// uses: [{address, space, frame, title, reason, granted, since}]}]}, never
// holding a value. The spaces named in the uses are looked up after the
// vault lock is released (on the disk).
Result<json> keys_view(Daemon& d);

}  // namespace tarnwick::daemon

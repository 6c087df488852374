#pragma once
// The person's named keys: secrets saved once under a short name (most often
// a key an outside service hands out) that frames' server halves may read
// while the person allows their use. This header holds the records and the
// parts that need no vault: the name rule, the map's JSON forms, the merge
// of a key arriving from another of the person's devices, and the lookup of
// a frame's value in a map already read. The vault-reading `keys::read` and
// `keys::set_names` live with the daemon (`daemon/keys_read.hpp`).
//
// Pure functions over values; no locks, no blocking.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::keys {

// The name that stands for the product's own AI models: never kept in the
// map, made afresh as a token at every read.
inline constexpr std::string_view k_own_key = "tarnwick";

// One frame's claim on one key.
struct Use {
    std::string reason;            // why the frame wants it, as its manifest says
    std::uint64_t since = 0;       // first asked, seconds since the epoch
    std::optional<bool> granted;   // none: undecided; true: allowed; false: refused

    static Result<Use> deserialize(std::string_view text);
    // (A template, so that text never converts to a JSON value.)
    template <std::same_as<json> J>
    static Result<Use> deserialize(const J& value);
    ordered_json serialize() const;
    bool operator==(const Use&) const = default;
};

// One named key. `uses` is keyed by use id: "<space address>/<frame id>".
struct KeyRow {
    std::string description;
    std::optional<std::string> value;  // the secret; none until the person fills it in
    std::uint64_t created = 0;
    std::uint64_t updated = 0;  // decides merges between devices
    std::map<std::string, Use> uses;

    static Result<KeyRow> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<KeyRow> deserialize(const J& value);
    ordered_json serialize() const;
    bool operator==(const KeyRow&) const = default;
};

// Name -> key, in the names' byte order.
using KeyMap = std::map<std::string, KeyRow>;

// "a key name is 1–32 of a-z, 0-9 and _" unless the name is 1 to 32 bytes of
// a-z, 0-9 and "_".
Result<void> check_name(std::string_view name);

// The vault entry "keys": compact JSON, an object of name -> KeyRow. An
// object naming a key twice keeps the later entry, as maps do.
Result<KeyMap> read_map(std::string_view text);
std::string write_map(const KeyMap& map);

// The names whose value is filled in.
std::set<std::string> filled_names(const KeyMap& map);

// Merges a key arriving from another of the person's devices: the later
// `updated` wins whole (ties go to the arrival), and the loser's uses that the
// winner lacks are added back, so no use is ever dropped by a merge.
void take(KeyMap& map, const std::string& name, KeyRow arriving);

// The value of a `me/apikey/` row before sealing: {"name": ..., "row": KeyRow}.
// A value without a string "name" or with a "row" that does not read as a
// KeyRow is refused with the reader's sentence.
Result<std::pair<std::string, KeyRow>> read_me_row(std::string_view text);
ordered_json write_me_row(const std::string& name, const KeyRow& row);

// The text in double quotes, with '"', '\\' and control characters escaped.
std::string quoted(std::string_view text);

// Steps of a frame's read once its manifest declares the name and the map is
// read: the value of an allowed use of a filled-in key, else the sentence
// saying which of "not granted yet", "not allowed" or "not set yet" holds.
Result<std::string> granted_value(const KeyMap& map, std::string_view use_id, std::string_view name);

// The frame's use under the key, allowed and nothing else.
bool is_granted(const KeyMap& map, std::string_view use_id, std::string_view name);

}  // namespace tarnwick::keys

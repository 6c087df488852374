#pragma once
// The keeper: the person's own profile record, `person.json` in the profile
// folder. How they show up, which identities are their devices, what is
// known of every identity met, their computers, a row of settings and the
// pointers they publish.
//
// Reading skips keys the record does not know, refuses a key named twice
// among the record's own fields (inside `notes`, `defaults` and `pointers`
// the later entry wins), a value of the wrong type, and a failure in any
// nested record; null in an optional field reads as unset. Writing puts the
// keys in declared order and leaves out what the record marks as unset or
// empty. The value reader takes a `json` alone, so that a string is read
// as JSON text.
//
// A `Keeper` is a plain value with no lock of its own: the daemon keeps its
// one copy behind a read-write lock and saves under the write lock, so that
// two saves never interleave. Loading and saving block on the disk.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/keeper_device.hpp"
#include "model/keeper_display.hpp"
#include "model/keeper_parts.hpp"
#include "util/env.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::keeper {

inline constexpr std::string_view k_person_file = "person.json";

// Whether a pointer may be stored: nothing, or a refusal whose sentence the
// person sees unchanged (the daemon passes its live-link target check).
using PointerCheck = std::function<Result<void>(const Pointer&)>;

struct Keeper {
    Display display;                       // always written, `{}` when empty
    std::vector<std::string> devices;      // always: the identities accepted as the person
    std::vector<std::string> remote;       // always: identities paired from away
    std::map<std::string, Note> notes;     // always: identity to what is known of it
    std::vector<Device> hardware;          // when not empty
    std::optional<bool> public_profile;
    std::optional<bool> presence;
    std::optional<bool> chat_sound;
    std::optional<AiWork> ai_work;
    std::optional<std::string> mode;       // "day", "night" or "system"; any text reads
    std::optional<std::vector<std::string>> mailboxes;  // a set but empty list is written as []
    std::optional<std::uint32_t> storage_pct;
    std::map<std::string, std::string> defaults;  // kind of frame to frame id; when not empty
    std::optional<std::vector<std::string>> tools;
    std::optional<Backup> backup;
    std::optional<backup::Settings> backups;
    std::uint64_t card_at = 0;             // always
    std::optional<std::uint64_t> removed;
    std::map<std::string, Pointer> pointers;  // folded name to pointer; when not empty

    // The whole record from JSON text: an object, or an array of the fields
    // in declared order; nothing but white space may follow it.
    static Result<Keeper> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Keeper> deserialize(const J& value);
    ordered_json serialize() const;
    // `person.json` as written: two-space indent, no newline at the end.
    std::string to_text() const;

    // The record in `<folder>/person.json`; the empty record when the file
    // is missing or cannot be read or parsed. Moves nothing: for readers
    // that only look (profile labels, a reload).
    static Keeper load(const std::filesystem::path& folder, Env& env = Env::system());
    // The daemon's own load. A missing file gives the empty record; a file
    // that cannot be read or parsed is first moved aside as
    // `person.json.bad-<seconds>` (one line on standard error says so), so
    // that the next save cannot wipe what it held, and the empty record
    // follows. Fails only when the file cannot be moved aside.
    static Result<Keeper> load_setting_aside(const std::filesystem::path& folder, Env& env = Env::system());
    // Replaces `<folder>/person.json` atomically; the record is not changed.
    Result<void> save(const std::filesystem::path& folder, Env& env = Env::system()) const;

    // The identity is among `devices` and its note says `mine`.
    bool is_mine(std::string_view did) const;
    // The identity is among `devices`, and its note is of a computer running
    // this program (`daemon`) that does not hold the account.
    bool is_shared(std::string_view did) const;
    // The name of the machine behind a device key address: the row its note
    // names, else the row whose id is the address itself.
    std::optional<std::string> device_named(std::string_view key) const;
    // Re-keys rows from their random ids to the machines' key addresses, as
    // the notes of daemons and, for the primary row, this computer's `key`
    // tell them; true when any row or note changed.
    bool name_hardware_by_key(std::optional<std::string_view> key);
    // Stores a pointer under its folded name, replacing one of that name,
    // once the name passes the public-name rules and `target` lets it; on
    // refusal `pointers` is unchanged and the error is the refusal as given.
    // Answers the folded name.
    Result<std::string> set_pointer(std::string_view name, Pointer pointer, const PointerCheck& target);

    bool operator==(const Keeper&) const = default;
};

// One label per (profile name, profile folder), in order: the person's
// display name from the folder's record, else the profile name; a label
// that two or more profiles share becomes "<label> (<profile name>)" unless
// it is that profile's own name.
std::vector<std::string> profile_labels(std::span<const std::pair<std::string, std::filesystem::path>> profiles,
                                        Env& env = Env::system());

}  // namespace tarnwick::keeper

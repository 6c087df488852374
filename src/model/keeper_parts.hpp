#pragma once
// The small records the keeper holds besides its display and devices: what
// is known of an identity met (`Note`), the last recovery file saved
// (`Backup`), a named pointer into one of the person's spaces (`Pointer`),
// the person's choice for work by AI agents (`AiWork`) and their backup
// settings (`backup::Settings`). Each travels on its own too: in the
// person's own rows between their devices, and in owner-API bodies and
// answers.
//
// Readers skip keys they do not know, refuse a key named twice, a value of
// the wrong type or a missing required member, and read null in an optional
// member as unset. `Note`, `Backup` and `Pointer` are also read from an
// array of their members in declared order. The value readers take a
// `json` alone, so that a string is always read as JSON text. Plain values
// and pure functions; any thread.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/keeper_device.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::keeper {

// What the keeper knows of one identity that signed in or paired with it.
struct Note {
    About about;                        // required
    std::uint64_t first_seen = 0;       // required; seconds since the epoch
    std::uint64_t last_seen = 0;        // required
    std::optional<std::string> device;  // the `id` of the `hardware` row it runs on
    bool auto_key = false;              // may be handed its data key after a restart without asking
    bool mine = false;                  // holds the person's account, not a shared computer

    static Result<Note> deserialize(std::string_view text);
    // An object or an array; any other value is refused.
    template <std::same_as<json> J>
    static Result<Note> deserialize(const J& value);
    // `about`, `first_seen`, `last_seen`; `device` when set; the flags when true.
    ordered_json serialize() const;

    bool operator==(const Note&) const = default;
};

// A map of notes, identity to note, read entry by entry from an object.
Result<std::map<std::string, Note>> read_notes(const json& value);

// The last recovery file saved on this computer.
struct Backup {
    std::uint64_t at = 0;             // required
    std::vector<std::string> spaces;  // written only when not empty

    static Result<Backup> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Backup> deserialize(const J& value);
    ordered_json serialize() const;

    bool operator==(const Backup&) const = default;
};

// A named link that the person publishes from their home into one of their
// own spaces. Every member is written.
struct Pointer {
    std::string space;  // required: the address of the space it leads to
    std::string url;    // required
    std::string title;
    std::string description;
    bool public_ = true;  // JSON "public": whether visitors may see it

    // Also the body of the owner's pointer request.
    static Result<Pointer> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Pointer> deserialize(const J& value);
    ordered_json serialize() const;
    // What a visitor sees: `url`, `title` and `description`, never `space`
    // or `public`.
    ordered_json shown() const;

    bool operator==(const Pointer&) const = default;
};

// A map of pointers, folded name to pointer, as the person's own rows carry
// it. A name given twice takes its later entry.
Result<std::map<std::string, Pointer>> read_pointers(std::string_view text);
template <std::same_as<json> J>
Result<std::map<std::string, Pointer>> read_pointers(const J& value);

// The person's choice for work by AI agents.
struct AiWork {
    bool on = false;                   // required when read
    std::optional<std::string> space;  // the default space for an agent's work

    static Result<AiWork> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<AiWork> deserialize(const J& value);
    ordered_json serialize() const;

    bool operator==(const AiWork&) const = default;
};

}  // namespace tarnwick::keeper

namespace tarnwick::backup {

// The person's backup settings. Each member defaults on its own, so `{}`
// reads as on, 30 days and 6 percent; all three are always written. The
// reader takes any values: the ranges are the owner API's to check.
struct Settings {
    bool on = true;              // the daily profile snapshot is taken
    std::uint32_t days = 30;     // snapshots older than this are swept
    std::uint32_t cap_pct = 6;   // share of the volume the backups may take

    static Result<Settings> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Settings> deserialize(const J& value);
    ordered_json serialize() const;

    bool operator==(const Settings&) const = default;
};

}  // namespace tarnwick::backup

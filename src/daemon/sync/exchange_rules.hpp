#pragma once
// The pure rules of the file step: which rows of a space's `_files` shelf
// are files at all, and what one row does to the folder given what this
// device holds and last knew. No disk, no door, no locks: the step feeds
// them what it read, and the fuzz target feeds them anything.
//
// Rows come from other devices, so a row is taken only in the one shape a
// writer of file rows makes: a put carries `h` as 64 lower-case hexadecimal
// characters (the staging file is named by it), a deletion carries `del`;
// its key is a canonical space path that travels as file content. Anything
// else is not a file row and is left out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/roles.hpp"
#include "model/space.hpp"
#include "store/sync_state.hpp"
#include "util/json_fwd.hpp"

namespace tarnwick::daemon::files {

inline constexpr std::uint64_t k_whole_max = 4'194'304;

// One file row as the step takes it.
struct Row {
    std::string path;
    std::uint64_t hlc = 0;
    std::string h;  // empty for a deletion
    std::uint64_t n = 0;
    bool del = false;
    bool operator==(const Row&) const = default;
};

bool hex64(std::string_view text);

// None for a row that is not a file row: a table row, a value that does not
// read, a put without a well-formed hash, a path that is not canonical or
// names something that never travels as content (hidden names, `_meta`,
// table logs).
std::optional<Row> read_row(std::string_view key, std::uint64_t hlc, std::string_view value);

// What one row does. `changed_here`: the file on disk exists and differs
// from what this device last knew; `seen_already`: what this device last
// knew is the row's content.
enum class Act {
    forget,        // deletion, nothing here: drop the path's entries; record
    conflict_out,  // deletion of a file edited here: keep the edit aside; forget; record
    remove,        // deletion of an unedited file: remove it; forget; record
    record,        // nothing to do now (a local change is still to be sent); record
    note,          // the file already holds the row's content: note seen; record
    fetch,         // fetch the row's content
};

struct Local {
    std::optional<std::string> hash;  // the file on disk, none when absent or unreadable
    std::optional<store::sync::Seen> seen;
};

Act decide(const Row& row, const Local& local);
// The file here was changed since this device last knew it.
bool changed_here(const Local& local);

// The `name` member of a door's space view when it is a text; else empty.
std::string view_name(const json& view);

// ---- what a door's sign-in may change here ----

// The view's `role` (a word, or an object with the role as its one key);
// viewer when missing or unknown.
roles::Role view_role(const json& view);
// The tier a door's view asks for, when it is to be taken: the view names
// a tier other than the copy's, and either the door is an owner's or the
// space's signed settings rows say the same tier. A member's door never
// changes who may open this device's copy.
std::optional<space::Tier> tier_to_take(const json& view, space::Tier current, bool owners_door,
                                        std::optional<space::Tier> settings_tier);
// A record key a door hands over is the space's only when its public half
// is the space's address.
bool is_record_key(std::span<const std::uint8_t, 32> key, std::string_view address);
// A seat key is the seat's only when its address is the one the space
// names for that seat.
bool is_seat_key(std::span<const std::uint8_t, 32> key, const std::optional<std::string>& seat_address);

}  // namespace tarnwick::daemon::files

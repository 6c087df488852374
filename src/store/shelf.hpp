#pragma once
// Shelves: which op log of a served space a name refers to, and where each
// one lies on disk; plus the table-name checks. Kept here, under the door's
// own namespace, because the store opens shelves and the door stands above
// the store.

#include <filesystem>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/result.hpp"

namespace tarnwick::door {

struct Shelf {
    struct Rows {
        bool operator==(const Rows&) const = default;
    };
    struct Table {
        std::string name;
        bool operator==(const Table&) const = default;
    };
    struct Own {
        std::string session;
        bool operator==(const Own&) const = default;
    };
    struct OwnTable {
        std::string session;
        std::string table;
        bool operator==(const OwnTable&) const = default;
    };
    struct FrameData {
        std::string session;
        bool operator==(const FrameData&) const = default;
    };

    std::variant<Rows, Table, Own, OwnTable, FrameData> value;

    // The prefix a reader sees before the shelf's own keys: "" for the
    // space's and a session's rows, the table key for a table, "d/" for a
    // frame's data.
    std::string presented() const;

    bool operator==(const Shelf&) const = default;
};

struct ShelfPaths {
    std::filesystem::path log;
    std::filesystem::path meta;
};

// The log and meta file of a shelf's store. A frame's data store is opened
// through its frame folder, never here: asking for it is an internal error.
// A session's shelves are refused for a session id that names no folder of
// its own (`space::session_dir`).
Result<ShelfPaths> shelf_paths(const std::filesystem::path& space_folder, const Shelf& shelf);
// The log alone, as `shelf_paths` gives it: the name a live space keeps its
// open stores under, found without working out the meta file's place.
Result<std::filesystem::path> shelf_log(const std::filesystem::path& space_folder, const Shelf& shelf);

// One table-name segment: at most 64 characters and unchanged by the space's
// name check.
bool table_name_ok(std::string_view name);
// A table name: at most 256 bytes and at most 8 segments, each one valid.
bool table_path_ok(std::string_view name);

// "t/" + the name with "%" written "%25" and then "/" written "%2F" + "/":
// the prefix of a table's rows in a space's key space.
std::string table_key(std::string_view name);

// A row key as one word of a request line: "%" as "%25", then " " as "%20".
std::string wire_key(std::string_view key);
// Undoes exactly those two escapes; every other "%" stays as it is. Never fails.
std::string unwire_key(std::string_view word);

// The shelf a SYNC line names by its words after the verb: the first word
// of at least two bytes that begins with "t:" or "o:" decides; none names
// the space's rows. Else the refusal text.
std::expected<Shelf, std::string> sync_shelf(std::span<const std::string_view> words);

// Which shelf holds a row key, and the key as that shelf stores it. The
// session is the one the request line names with `f:`. Never fails: a key
// that is not a canonical table key falls to the space's or the session's rows.
std::pair<Shelf, std::string> shelf_of(const std::optional<std::string>& session, std::string_view key);

}  // namespace tarnwick::door

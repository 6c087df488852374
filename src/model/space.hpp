#pragma once
// The space record kept in `_meta/space.json`: which space a folder holds,
// how it presents itself, its tier, its sessions and their seats, and which
// frame draws it; its file form, read and written whole. Also the name check
// for one path segment, the link over a space path and the mapping of space
// paths to disk.
//
// Plain data with no lock of its own: the daemon serialises edits of one
// space's record. `load` and `save` block on the file system; a save
// replaces the file whole, so concurrent readers see the old or the new one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/roles.hpp"
#include "model/row_values.hpp"
#include "model/space_paths.hpp"
#include "util/env.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

struct Settings;

enum class Tier { open, members, own };
// `static_` because `static` is a keyword; its JSON word is "static".
enum class Runtime { static_, frame };

const char* to_string(Tier tier);
const char* to_string(Runtime runtime);
// Exactly "open", "members" or "own" (letter case counts), or none.
std::optional<Tier> tier_named(std::string_view word);
// A tier as a parsed JSON value, by the same spelling; refused with
// "a tier is open, members or own".
Result<Tier> tier_from_json(const json& value);
// The runtime a person or a row names: white space around it is dropped,
// nothing names static, then exactly "static" or "frame"; else none.
std::optional<Runtime> runtime_named(std::string_view text);

// The first characters of a frame name that start a fresh session id.
inline constexpr std::size_t k_session_stem_chars = 57;
// The random characters after the stem and its "_".
inline constexpr std::size_t k_session_suffix_chars = 6;

struct Session {
    std::string id;
    std::string frame;
    std::string title;
    std::optional<std::string> path;
    Runtime runtime = Runtime::static_;
    std::optional<std::string> approved;
    std::optional<std::string> for_;  // JSON key "for"
    std::optional<std::string> open;
    std::uint64_t since = 0;  // milliseconds since the Unix epoch

    // The folder served as a static site: the path of a static session.
    std::optional<std::string> site() const;

    bool operator==(const Session&) const = default;
};

struct Replica {
    std::string address;
    std::uint64_t joined = 0;
    std::optional<std::string> door;
    Tier tier = Tier::members;
    roles::Role role = roles::Role::viewer;
    bool paused = false;
    bool on_demand = false;

    bool operator==(const Replica&) const = default;
};

struct Space {
    std::uint32_t v = 1;
    std::uint64_t index = 0;
    std::optional<Replica> replica;
    std::optional<std::string> chat;
    std::vector<std::string> with;
    std::uint64_t created = 0;  // seconds since the Unix epoch
    std::uint64_t back = 0;     // seconds since the Unix epoch
    std::string name;
    std::string description;
    std::string hours;
    Tier tier = Tier::members;
    std::string color;
    std::string image;
    std::vector<std::string> media;
    bool online = false;
    bool home = false;
    bool trial = false;
    std::string renderer;
    std::string layout;
    std::string layout_id;
    std::optional<std::string> layout_approved;
    std::vector<Session> sessions;
    std::map<std::string, std::string> seats;  // session id -> seat address

    // (`new` is C++'s own.) A fresh record made now by the env's clock.
    static Space make(std::uint64_t index, std::string name, Env& env = Env::system());
    // Reads `<folder>/_meta/space.json`; a missing file is a not-found error.
    static Result<Space> load(const std::filesystem::path& folder, Env& env = Env::system());
    // Reads the record from the file's bytes: keys in any order, unknown
    // keys skipped, a key given twice refused (the later entry wins inside
    // `seats`), null only where a field may be absent.
    static Result<Space> parse(std::string_view text);
    // The file's bytes: keys in declared order, what the record leaves out
    // left out, two-space indent, no newline at the end.
    std::string to_text() const;
    // Creates `<folder>/_meta` with its missing parents and replaces the
    // record file whole through the atomic writer; `written`, when given,
    // takes the new file's info (the atomic writer's `written`).
    Result<void> save(const std::filesystem::path& folder, Env& env = Env::system(),
                      FileInfo* written = nullptr) const;

    // The first session with this id, or null.
    const Session* session(std::string_view id) const;
    // The seat a session sits on; none for no entry or an empty one.
    std::optional<std::string> seat(std::string_view session_id) const;
    // The first session id, in key order, seated at exactly this address.
    std::optional<std::string> seated_at(std::string_view address) const;
    // The session standing for the frame that draws the space: the kept
    // layout when `layout_id` is set and is the frame id, else the library
    // frame of that id.
    Session drawer(std::string_view frame_id) const;
    // A new session id for a frame: the first 57 of the frame name's
    // characters that a session id may hold (the others are dropped), "_"
    // and 6 random z-base-32 characters; never an id that a session holds or
    // that `seats` names. Always passes `session_id_ok`.
    std::string fresh_session_id(std::string_view frame) const;
    // The same with the random characters drawn by `suffix`.
    std::string fresh_session_id(std::string_view frame, const std::function<std::string()>& suffix) const;
    // Since when this device has had the space: the later of `back` and the
    // replica's `joined`, or `created` for a space of the person's own.
    std::uint64_t here_since() const;
    // Whether a table is large: never in a chat or the home; else a name of
    // a non-empty stem, not ending in "/", followed by ".large".
    bool holds_large(std::string_view table) const;
    // Removes every session with this id; `seats` stays as it is.
    void drop_session(std::string_view id);

    // The shared settings as rows, in this order: name, description, hours,
    // tier, color, image, media (compact JSON, "[]" when empty), renderer;
    // empty texts as empty values. The kept layout is not among them.
    std::vector<std::pair<std::string, std::string>> settings_rows() const;
    // Applies settings read from rows: each present field replaces the
    // record's; a tier never changes the home (and goes into a replica's
    // entry too); a new kept layout becomes `layout` with its `layout_id`
    // and clears `layout_approved`. Whether anything changed, so that the
    // caller saves the record then.
    bool take_settings(const Settings& settings);

    bool operator==(const Space&) const = default;
};

// The file-system path of a space path. `_library` and paths below it lead
// into the profile's frames library when the space is the home.
std::filesystem::path disk(const std::filesystem::path& folder, std::string_view space_path);

// The profile folder's `frames` library of a space folder (two levels up),
// or nullopt when the folder has no grandparent.
std::optional<std::filesystem::path> library_of(const std::filesystem::path& folder);

// The link whose name is the path (trimmed of `/`) or its nearest ancestor.
std::optional<std::pair<std::string, Link>> link_over(const Links& links, std::string_view space_path);

// The trimmed name, or "a name is 1..128 characters" / "a name is one plain
// segment: no slashes, and it does not start with a dot".
Result<std::string> check_name(std::string_view name);

}  // namespace tarnwick::space

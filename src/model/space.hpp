#pragma once
// The space record kept in `_meta/space.json`, the name check for one path
// segment, connected folders (`Link`) and the mapping of space paths to disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/roles.hpp"
#include "model/space_paths.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

enum class Tier { open, members, own };
// `static_` because `static` is a keyword; its JSON word is "static".
enum class Runtime { static_, frame };

const char* to_string(Tier tier);
const char* to_string(Runtime runtime);
std::optional<Tier> tier_named(std::string_view word);

struct Session {
    std::string id;
    std::string frame;
    std::string title;
    std::optional<std::string> path;
    Runtime runtime = Runtime::static_;
    std::optional<std::string> approved;
    std::optional<std::string> for_;  // JSON key "for"
    std::optional<std::string> open;
    std::uint64_t since = 0;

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
    std::uint64_t created = 0;
    std::uint64_t back = 0;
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
    std::map<std::string, std::string> seats;

    // Reads `<folder>/_meta/space.json`; a missing file is a not-found error.
    static Result<Space> load(const std::filesystem::path& folder);
    // Reads the record from the file's bytes.
    static Result<Space> parse(std::string_view text);
};

// A folder connected into a space (the value of a `link/<name>` row).
struct Link {
    bool dir = false;
    std::uint64_t bytes = 0;
    std::string linked_by;
    std::string origin;

    bool operator==(const Link&) const = default;
};

using Links = std::map<std::string, Link>;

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

#pragma once
// The frames library of a profile: the folder `frames/` with one frame per
// subfolder, the control room listed from the shipped frames, and the
// folders the person adopted where they lie (`frames.json`). Lists them as
// offers, finds the frames that ship beside the program and keeps the
// built-in ones current in the library, and moves an old `_library`
// placement out of the home space.
//
// Every function is synchronous file work with no state and no lock of its
// own: each call reads the disk afresh. Async callers run them on the
// blocking pool; a listing taken while a sync refreshes a frame may miss
// that frame or see it half-copied.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/manifest.hpp"
#include "store/library.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::usage {

// A frame's open counts as a listing shows them. Counting belongs to the
// tools and previews; the library only carries the value.
struct Summary {
    std::uint32_t opens30 = 0;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> last_opened;  // Unix seconds
    std::optional<std::uint64_t> first_used;   // Unix seconds

    bool operator==(const Summary&) const = default;
};

// {"opens30", "total", "last_opened", "first_used"}, the last two only
// when recorded.
ordered_json to_json(const Summary& summary);

}  // namespace tarnwick::usage

namespace tarnwick::library {

inline constexpr std::string_view k_control_room = "control_room";

// One frame as the library lists it. A plain value, rebuilt on every
// listing.
struct Offer {
    std::string id;
    std::string name;
    std::string description;
    std::string source;  // "installed", "shipped", "linked", or a catalog's source
    std::string type;    // "Static", "Web", "Tandem"
    std::optional<Presents> presents;
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> follows;
    std::vector<std::string> instances;
    bool trying = false;
    std::vector<std::string> tags;
    std::vector<std::string> opens;
    std::vector<std::string> opens_folders;
    usage::Summary usage;
    std::string icon;
    std::string color;
    std::string icon_data;
    std::string version;
    std::optional<bool> ready;
    // Kept in memory only, never written.
    std::vector<std::string> wants_keys;      // in byte order
    std::vector<std::uint16_t> local_ports;  // in the manifest's order
};

// The keys in the order above; `description`, `icon`, `color`, `icon_data`
// and `version` left out when empty, `presents`, `folder` and `follows`
// when unset; `ready` always, null when unset.
ordered_json to_json(const Offer& offer);
// The same object appended to `out` as the bytes `to_compact(to_json(offer))`
// gives, written directly: building the tree took longer than the listing's
// HTTP answer itself.
void append_json(std::string& out, const Offer& offer);

// <profile>/frames.
std::filesystem::path dir(const std::filesystem::path& profile);

// The port of a backend `net` entry that names this machine
// ("localhost:<port>" or "127.0.0.1:<port>", an optional "+" before the
// digits), or none.
std::optional<std::uint16_t> local_port(std::string_view entry);

// One folder read as an offer with this source; none when its manifest
// does not load or the path has no final name. A folder without
// `frame.json` reads as the default manifest.
std::optional<Offer> offer_of(const std::filesystem::path& folder, std::string_view source);

// The entries of the folder that are folders (links followed) holding a
// regular file `frame.json`.
std::vector<std::filesystem::path> folders_under(const std::filesystem::path& folder);

// The library folders, then the shipped control room, then the adopted
// folders, the first offer of an id winning; sorted by name bytes, stably.
// Never fails: what cannot be read is left out.
std::vector<Offer> on_disk(const std::filesystem::path& profile);
// The offer of `on_disk` whose id is `id`, or none; reads only the
// manifests of the folders named so.
std::optional<Offer> find_on_disk(const std::filesystem::path& profile, std::string_view id);

// The adopted folders of `frames.json`, in file order; none when the file
// is missing, unreadable or not a JSON array of strings.
std::vector<std::filesystem::path> external(const std::filesystem::path& profile);
// Writes the list as `frames.json`, pretty-printed, replacing the file whole
// (a crash leaves the old list or the new one). A path that is not UTF-8
// is refused before anything is written.
Result<void> set_external(const std::filesystem::path& profile, const std::vector<std::filesystem::path>& folders);

// Whether a home-space path is `_library` or lies under it.
bool in_library(std::string_view space_path);

// Where the shipped frames are: TARNWICK1_FRAMES as given (unchecked), else
// the first of `frames` under each of the program's resource folders and
// then beside the source tree that is a folder, canonicalised. None when
// nothing is found. `shipped_root_in` is the core, given the variable.
std::optional<std::filesystem::path> shipped_root();
std::optional<std::filesystem::path> shipped_root_in(const std::optional<std::string>& frames_env,
                                                     const std::vector<std::filesystem::path>& resources);

// Brings the library's built-in frames in line with the shipped ones, in
// BUILT_IN order; with a frame id only that one (nothing for an id that is
// not built in). A current copy is left whole; a copy the person marked as
// changed moves to a fresh `<name>_2`...; any other copy is emptied but for
// its `data` and copied again. A copy that is a link is replaced by removing
// the link only. The first failure ends the call; what was refreshed stays.
Result<void> sync_bundled(const std::filesystem::path& shipped, const std::filesystem::path& profile,
                          std::optional<std::string_view> id = std::nullopt);

// Moves an old `_library` folder of the home space to `frames/`, or removes
// an old `_library` link; reports trouble on standard error.
void settle(const std::filesystem::path& profile);

}  // namespace tarnwick::library

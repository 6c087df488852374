#pragma once
// A frame's manifest, `frame.json` at the root of its folder: what the frame
// is called and presents as, what it runs, what it may reach, which page it
// opens, and the marks that installs and copies leave on it. Also the small
// folder helpers every caller uses to look into a frame folder.
//
// Pure values and synchronous file reads; no locks. Async callers run the
// readers on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::manifest {
struct Access;
}  // namespace tarnwick::manifest

namespace tarnwick::library {

enum class FrameType { static_page, web, tandem };
// What a frame presents as, when it is one of the system's own kinds.
enum class Presents { space, home, admin, conjure, chat };
// How far a frame reaches into the space's files; ordered.
enum class DataGrant { none, read, write };
enum class FrontendPermission { camera, microphone, display_capture, fullscreen };

// "Static", "Web", "Tandem".
std::string_view to_string(FrameType type);
std::string_view to_string(Presents kind);
std::string_view to_string(DataGrant grant);
std::string_view to_string(FrontendPermission permission);
std::optional<DataGrant> data_grant_named(std::string_view text);
std::optional<FrontendPermission> frontend_permission_named(std::string_view text);

struct BackendPermissions {
    std::vector<std::string> net;
    // Key name -> why the server half wants it, in the names' byte order.
    std::map<std::string, std::string> keys;
};

// The older combined form, folded into the frontend and backend lists when
// read and never written.
struct V0Permissions {
    std::vector<std::string> net;
    bool camera = false;
    bool microphone = false;
};

struct Manifest {
    std::optional<Presents> kind;
    std::string name;
    std::string description;
    FrameType frame_type = FrameType::static_page;
    std::vector<std::string> opens;
    std::vector<std::string> opens_folders;
    DataGrant data = DataGrant::none;
    std::vector<std::string> writes;
    std::vector<std::string> tags;
    std::string app_version_min;
    std::string created_at;
    std::string modified_at;
    bool multihost = false;
    bool licensed_under_cc0 = false;
    json attribution_log = json::array();  // kept as written
    std::optional<std::uint32_t> default_width_px;
    std::optional<std::uint32_t> default_height_px;
    std::optional<std::uint32_t> min_width_px;
    std::optional<std::uint32_t> min_height_px;
    std::string icon;
    std::string color;
    std::string entry = "index.html";
    std::vector<FrontendPermission> permissions_frontend;
    BackendPermissions permissions_backend;
    std::vector<std::string> permissions_media;
    std::optional<std::string> forked_from;
    std::optional<std::string> catalog_source;
    std::optional<std::string> catalog_item_id;
    std::optional<std::string> catalog_version;
    std::optional<std::string> installed_hash;
    bool modified_by_user = false;
    // "b3:" and the BLAKE3 hex of the bytes parsed; never read from the file.
    std::optional<std::string> hash;

    // Reads and checks `frame.json`'s bytes. Every refusal begins with
    // "frame.json: ". A key given twice or a value of a JSON type its key
    // does not take refuses the whole manifest; unknown keys are ignored.
    static Result<Manifest> parse(std::string_view bytes);
    // `frame.json` of the folder; a missing file gives the defaults.
    static Result<Manifest> load(const std::filesystem::path& folder);
    // A static frame opening "index.html", without a hash.
    static Manifest defaults();

    // Whether a frame with this manifest may be kept in a space (`home`:
    // the space is the person's home); the refusal's sentence otherwise.
    Result<void> check_held(bool home) const;
    // What the frame asks to reach (frames/consent.hpp).
    manifest::Access access() const;
    // The view the door's session verbs show: empty and default members
    // left out, keys in byte order.
    json to_json() const;
};

}  // namespace tarnwick::library

namespace tarnwick::manifest {

// The folder's "public" subfolder when it is one, else the folder.
std::filesystem::path served_root(const std::filesystem::path& folder);
std::string_view default_entry();
// Whether this program's version is at least `minimum`; blank is any.
bool app_supports(std::string_view minimum);
// Whether "frame.ts" exists in the folder, as any kind of entry.
bool has_code(const std::filesystem::path& folder);
// The first of frameicon.svg, .png, .jpg, .webp that is a regular file.
std::optional<std::string> icon_file(const std::filesystem::path& folder);
// Whether `name` is a glyph of the icon stylesheet the web client serves.
bool is_glyph(std::string_view name);
// "file" for a picture in the folder, else the manifest's "ph:<glyph>"
// icon when the glyph is known, else "".
std::string icon_of(const std::filesystem::path& folder, const library::Manifest& manifest);
// The manifest offers its source under CC0 and LICENSE.txt is missing.
bool license_missing(const std::filesystem::path& folder, const library::Manifest& manifest);
// One top-level string of the folder's frame.json read loosely, "" when it
// cannot be read or is not a string; never checks the manifest.
std::string declared(const std::filesystem::path& folder, std::string_view key);

}  // namespace tarnwick::manifest

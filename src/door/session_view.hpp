#pragma once
// One frame session as a reader sees it, running a folder of the space as a
// session ("POST /frames"), and answering one file of a folder.
//
// `session_view` and `read_frames_body` are pure. `serve_request` takes the
// space's row-store lock twice and the record's read lock once, each only
// for reads, and holds none while the daemon runs the folder. `respond`
// reads the file system and blocks; it locks nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "door/live_space.hpp"
#include "door/reply.hpp"
#include "model/reach.hpp"
#include "model/space.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

// What a session view shows of a frame's manifest. The frame-session code
// fills it when it starts a run; a run without one shows the defaults.
struct SessionManifest {
    std::string name;
    std::string entry;                   // without the leading "/"
    std::string type = "Static";         // "Static", "Web" or "Tandem"
    std::optional<std::string> kind;     // "space", "chat", "admin", "conjure", "home"
    std::string icon;
    std::string color;
    std::string description;
    std::string modified_at;
    bool cc0 = false;                    // the frame offers its folder for copying
    json permissions_frontend = json::array();
    std::vector<std::string> opens;
    std::vector<std::string> opens_folders;
    std::string data = "none";           // "none", "read" or "write"
};

// What a session view shows of a parsed manifest; `icon` as
// manifest::icon_of gives it for the frame's folder.
SessionManifest session_manifest(const library::Manifest& manifest, std::string icon);

// Longest description a view shows, in characters.
inline constexpr std::size_t k_description_chars = 600;
// Largest file `respond` answers.
inline constexpr std::uint64_t k_respond_max = 64ull * 1024 * 1024;

// The first `chars` characters of UTF-8 text, never cut inside one.
std::string first_chars(std::string_view text, std::size_t chars);

// The session view of a run: its record entry and seat, its manifest, and
// what the caller says of its pin and reach. Keys in byte order.
json session_view(const space::Space& record, const FrameRun& run, bool pinned, std::optional<space::Reach> reach);

// A "POST /frames" body read: the folder as the body names it and whether
// it runs as a frame, or the refusal.
struct FramesBody {
    std::string path;
    bool frame = false;
};
std::variant<FramesBody, Reply> read_frames_body(std::string_view body);

// "POST /frames": runs the folder through the daemon and answers the new
// session's view. `yes`: the keeper's signed yes to a server half came and
// holds; `person`: who asks (their session's identity).
Reply serve_request(const LiveSpace& live, std::string_view body, bool yes, const std::optional<std::string>& person);

// One file of a folder for the line "GET <relative path>"; the folder
// itself answers its "index.html". Blocks on the file system.
Reply respond(const std::filesystem::path& folder, std::string_view line);

}  // namespace tarnwick::door

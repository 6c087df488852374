#pragma once
// The bodies of a space's session routes: adding a session, renaming one,
// and the device an action names. Read like every owner body (web/body.hpp):
// a body that is not an object, or a member of the wrong type, is a 422;
// members no reader names are ignored. Pure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// POST spaces/{address}/sessions. `frame` (also read as `id`: both given is
// the duplicate a repeated `frame` would be) and `title` text, empty when
// absent; `path`, `runtime` and `open` text, none when absent or null;
// `keep` false when absent. Every text as sent.
struct FrameReq {
    std::string frame;
    std::optional<std::string> path;
    std::optional<std::string> runtime;
    std::string title;
    std::optional<std::string> open;
    bool keep = false;
    bool operator==(const FrameReq&) const = default;
};
std::expected<FrameReq, Response> frame_req(const json& body);

// How a folder asked for by `path` runs, from `runtime` trimmed: none,
// empty and "static" a site, "frame" a frame (letter case counts); any
// other word 400 "a runtime is: static, frame".
std::expected<bool, Response> runs_as_frame(const std::optional<std::string>& runtime);

// PUT spaces/{address}/sessions/{id}: the required text `title`, as sent.
std::expected<std::string, Response> title_req(const json& body);

// The device of a session action's raw body: `device` when the body is a
// JSON object whose `device` is text; anything else (empty, not JSON, not
// an object, no text there) is none, never a refusal.
std::optional<std::string> action_device(std::string_view body);

}  // namespace tarnwick::web

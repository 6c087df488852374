#pragma once
// What the keeper's door verbs hand the daemon: an owner request to run
// through the local router in-process, its answer, what a running frame
// presents as, and a device claim. Plain values.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/keeper_device.hpp"

namespace tarnwick::door {

// One owner API request as the door relays it.
struct OwnerAsk {
    std::string method;
    std::string target;  // "/owner/api" and the path
    std::string content_type;
    std::string body;
    // The principal: the session's did, the grant's name ("home", "manage",
    // "agent") and, for a conjure frame (the "agent" grant), its session's id.
    std::string did;
    std::string grant;
    std::optional<std::string> frame;
    // The door-line marker of a frame's request: whether the line came from
    // this machine. None for the viewer's requests.
    std::optional<bool> line_local;
};

struct OwnerAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// One request to a tandem session's server half, and what it answered.
struct FrameAsk {
    std::string instance;  // the space's address, "/" and the session id
    std::string method;
    std::string path;      // with its query
    std::string peer;      // the visitor as the ME answer shows them, JSON text
    std::string body;
};
struct FrameAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// What the door needs of a running frame session's frame.
struct FrameFacts {
    std::string presents;  // "space", "home", "admin", "conjure", "chat"
    std::filesystem::path folder;
    std::vector<std::string> keys;  // the named keys its manifest asks for
};

struct DeviceClaim {
    std::string did;
    std::optional<keeper::About> about;
    std::optional<std::string> code;  // none: the line only waits
    std::string peer;
};

}  // namespace tarnwick::door

#pragma once
// Who an owner request acts as: a grant (`local`, `manage`, `home`,
// `agent`) with the texts that go with it. A plain value, copied freely,
// never written to disk; held in the daemon's code and session maps and
// attached by the door to the requests it relays. The path rules that each
// grant allows belong to the local web server.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::daemon {

enum class Grant { local, manage, home, agent };

// The lower-case name ("local", ...), as the owner's views write it.
std::string_view to_string(Grant grant);
std::optional<Grant> grant_named(std::string_view name);

struct Principal {
    // The identity signed in on the door line that relayed the request.
    std::optional<std::string> signed_in;
    // The AI agent whose session this is.
    std::optional<std::string> agent;
    // The frame whose page relayed the request (the conjure frame only).
    std::optional<std::string> frame;
    Grant grant = Grant::local;

    bool operator==(const Principal&) const = default;
};

}  // namespace tarnwick::daemon

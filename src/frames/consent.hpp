#pragma once
// A frame's access request and the refusal raised when the person has not
// allowed it yet. Pure values.

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::manifest {

// What a frame asks to reach: its data, hosts on the network ("*" is any
// host), named keys, browser permissions and media.
struct Access {
    std::optional<json> data;
    std::vector<std::string> net;
    std::vector<std::string> keys;
    std::vector<std::string> frontend;
    std::optional<json> media;

    // Only the members that are set or non-empty, in byte order of keys.
    json to_json() const;
    // True when some entry of `net` is exactly "*".
    bool any_host() const;
};

}  // namespace tarnwick::manifest

namespace tarnwick::library {

// A frame needs something the person has not allowed yet.
struct NeedsConsent {
    manifest::Access asks;
    std::string name;  // the frame's name

    // "this frame asks to reach anything on the network, which only you can
    // allow" for any host, else "this frame asks for access you have not
    // allowed yet".
    std::string message() const;
};

}  // namespace tarnwick::library

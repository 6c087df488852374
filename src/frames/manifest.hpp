#pragma once
// A frame's manifest, `frame.json`, as far as the named keys read it: what
// the frame runs and what its server half may reach (`permissions_backend`,
// with the key names it declares and why). The rest of the manifest (names,
// entry, data grant, media, catalog marks) comes with the frame packages.
//
// Pure; no locks, no blocking.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::library {

enum class FrameType { static_page, web, tandem };

struct BackendPermissions {
    std::vector<std::string> net;
    // Key name -> why the server half wants it, in the names' byte order.
    std::map<std::string, std::string> keys;
};

struct Manifest {
    FrameType frame_type = FrameType::static_page;
    BackendPermissions permissions_backend;

    // Reads and checks `frame.json`'s bytes. Every refusal begins with
    // "frame.json: ". A key given twice, a value of a JSON type its key does
    // not take, a key name that breaks the name rule and keys on a frame that
    // is not tandem each refuse the whole manifest.
    static Result<Manifest> parse(std::string_view bytes);
};

}  // namespace tarnwick::library

#pragma once
// The one rule for every address this program fetches from or sends to
// outside the loopback owner API: the update check, release downloads, the
// feedback endpoint and the tray's download all ask it before connecting.
//
// Pure; any thread.

#include <string_view>

namespace tarnwick::release {

// True for an `https://` address with a host and no user information, and
// for a plain `http://` address whose host is exactly 127.0.0.1 (a port may
// follow). A prefix test alone would also pass "http://127.0.0.1.example",
// so the authority is parsed.
bool allowed_url(std::string_view url);

}  // namespace tarnwick::release

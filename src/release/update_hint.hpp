#pragma once
// The line a daemon prints when a newer Tarnwick is available, naming how
// the person installs it. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::release {

// "daemon: Tarnwick <version> is available; <how> installs it", where how
// names the control room, or another device's update when `device` is given.
std::string update_hint(std::string_view version, std::optional<std::string_view> device);

}  // namespace tarnwick::release

#pragma once
// Live links carried by a reflector: whether a link text names something a
// space publishes. The check is a seam until live links are built.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The link text, in its canonical form, of the thing of the space at
// `address` that `url` names; refused with a sentence the person sees
// unchanged. Seam: live links are not built yet.
Result<std::string> livelink_target(Daemon& d, std::string_view address, std::string_view url);

}  // namespace tarnwick::daemon

#pragma once
// The owner's views of spaces, as far as this build has them. A seam until
// the owner views are built.

#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The shared JSON view of one space. Seam: the owner views are not built.
Result<json> space_info(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon

#pragma once
// The JSON value types by name only, for headers that declare functions over
// them: the full parser header costs every file that includes it about 1.5 s
// to compile. Sources that build or read values include util/json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

}  // namespace tarnwick

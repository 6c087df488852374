#pragma once
// Diagnostic lines on standard error, prefixed by their area ("daemon: ...").
// No levels; one line per call, never interleaved between threads.

#include <string_view>

namespace tarnwick {

void diag(std::string_view area, std::string_view message);

}  // namespace tarnwick

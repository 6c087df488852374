#pragma once
// What a frame that offers its folder for copying hands out one file at a
// time: everything but its top-level "data" folder and hidden names, the
// same that its folder's file list leaves out. Pure.

#include <string_view>

namespace tarnwick::door {

// Whether a path inside a frame's folder is offered for copying.
bool offered_for_copy(std::string_view path);

}  // namespace tarnwick::door

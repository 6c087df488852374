/*
 * Decides by name alone which library paths the folder walks pass over. A path outside the library
 * is not skipped.
 */
#include "store/library.hpp"

#include <algorithm>

#include "model/space_paths.hpp"

namespace tarnwick::library {

bool is_built_in(std::string_view name) {
    return std::find(BUILT_IN.begin(), BUILT_IN.end(), name) != BUILT_IN.end();
}

bool skipped(std::string_view space_path) {
    const auto below = space::library_rest(space_path);
    if (!below) return false;
    const std::string_view rest = *below;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return is_built_in(rest);
    if (is_built_in(rest.substr(0, slash))) return true;
    const std::string_view after = rest.substr(slash + 1);
    // Matches only directly below the frame: "mine/data" and "mine/data/x" are skipped,
    // "mine/src/data" is not.
    return after.substr(0, after.find('/')) == "data";
}

}  // namespace tarnwick::library

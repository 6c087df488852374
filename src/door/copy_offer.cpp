/*
 * Decides from the path's text alone, refusing a leading "data" segment and, at any depth, names
 * starting with a dot other than "..".
 */
#include "door/copy_offer.hpp"

namespace tarnwick::door {

bool offered_for_copy(std::string_view path) {
    bool first = true;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        // Skipped before `first` is cleared, so "./data" and "//data" are refused like "data".
        if (segment.empty() || segment == ".") continue;
        if (first && segment == "data") return false;
        first = false;
        if (segment != ".." && segment.starts_with('.')) return false;
    }
    return true;
}

}  // namespace tarnwick::door

/*
 * Finds two Markdown texts by name among the embedded reference assets and gives them out as
 * views, or copied together into one JSON object.
 */
#include "frames/reference.hpp"

#include "assets/assets.hpp"

namespace tarnwick::reference {
namespace {

std::string_view embedded(std::string_view name) {
    // Linear scan; the first file of that name wins.
    for (const assets::File& file : assets::reference())
        if (file.name == name) return file.bytes;
    return {};  // every build embeds both (cmake/assets.cmake)
}

}  // namespace

std::string_view api() { return embedded("api.md"); }
std::string_view more() { return embedded("more.md"); }

ordered_json texts() {
    ordered_json out = ordered_json::object();
    out["api"] = std::string(api());
    out["more"] = std::string(more());
    return out;
}

}  // namespace tarnwick::reference

// The fuzz configuration builds no web client: the frames library's lookups
// of its embedded files (the icon glyphs of a manifest) find none here.

#include "assets/assets.hpp"

namespace tarnwick::assets {

std::span<const File> prefs() { return {}; }

}  // namespace tarnwick::assets

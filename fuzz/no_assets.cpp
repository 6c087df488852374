// The fuzz configuration builds no web client: the frames library's lookups
// of its embedded files (the icon glyphs of a manifest) find none here, nor
// do the agent server's texts.

#include "assets/assets.hpp"

namespace tarnwick::assets {

std::span<const File> prefs() { return {}; }
// The agent server's texts, the reference and the prompts: empty here.
std::span<const File> mcp() { return {}; }
std::span<const File> reference() { return {}; }
std::span<const File> prompts() { return {}; }

}  // namespace tarnwick::assets

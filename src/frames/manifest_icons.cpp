// The glyph names a frame's icon may use: those the web client's icon
// stylesheet defines, so a tile never names a glyph the page cannot draw.
// Kept out of the unity batches (CMakeLists.txt): builds that embed no web
// files (the fuzz targets) link the manifest without it.

#include <set>
#include <string>

#include "assets/assets.hpp"
#include "frames/manifest.hpp"

namespace tarnwick::manifest {
namespace {

// Every text after ".ph-light.ph-" up to a line end, space, ",", ".", ":"
// or "{"; empty ones dropped.
std::set<std::string, std::less<>> glyphs_in(std::string_view css) {
    constexpr std::string_view mark = ".ph-light.ph-";
    std::set<std::string, std::less<>> out;
    for (auto at = css.find(mark); at != std::string_view::npos; at = css.find(mark, at)) {
        at += mark.size();
        const auto end = css.find_first_of("\r\n ,.:{", at);
        const auto name = css.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!name.empty()) out.emplace(name);
    }
    return out;
}

const std::set<std::string, std::less<>>& glyphs() {
    static const std::set<std::string, std::less<>> known = [] {
        for (const auto& file : assets::prefs())
            if (file.name == "phosphor-light.css") return glyphs_in(file.bytes);
        return std::set<std::string, std::less<>>{};
    }();
    return known;
}

}  // namespace

bool is_glyph(std::string_view name) { return glyphs().contains(name); }

std::string icon_of(const std::filesystem::path& folder, const library::Manifest& manifest) {
    if (icon_file(folder)) return "file";
    const std::string_view icon = manifest.icon;
    if (icon.size() > 3 && icon.starts_with("ph:") && is_glyph(icon.substr(3))) return manifest.icon;
    return "";
}

}  // namespace tarnwick::manifest

#include "daemon/tray_file.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

Tray Tray::parse(std::string_view text) {
    Tray tray;
    auto value = parse_json(text);
    if (!value || !value->is_object()) return tray;
    const auto it = value->find("active");
    if (it != value->end() && it->is_string()) tray.active = it->get<std::string>();
    return tray;
}

Tray Tray::load(const std::filesystem::path& folder) {
    const auto text = read_file(folder / "tray.json");
    if (!text) return {};
    return parse(*text);
}

}  // namespace tarnwick::daemon

#include "vault/boot_file.hpp"

#include <algorithm>

#include "util/files.hpp"
#include "util/json.hpp"

namespace tarnwick::boot {

std::filesystem::path boot_path(const std::filesystem::path& profile_folder) {
    auto path = profile_folder;
    path += ".boot.json";
    return path;
}

std::optional<Boot> Boot::load(const std::filesystem::path& profile_folder) {
    auto text = read_file(boot_path(profile_folder));
    if (!text) return std::nullopt;
    auto boot = parse(*text);
    secure_wipe(text->data(), text->size());
    return boot;
}

std::optional<Boot> Boot::parse(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json& value = *parsed;
    std::optional<Boot> boot;
    const auto text_of = [&](const char* key) -> const std::string* {
        const auto found = value.find(key);
        return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const auto v = value.find("v");
    const std::string* fields[] = {text_of("person"), text_of("device_key"), text_of("delegation"), text_of("home"),
                                   text_of("home_link")};
    const bool whole = v != value.end() && v->is_number_unsigned() && v->get<std::uint64_t>() <= 255 &&
                       std::all_of(std::begin(fields), std::end(fields), [](auto* f) { return f != nullptr; });
    if (whole) {
        boot.emplace();
        boot->v = static_cast<std::uint8_t>(v->get<std::uint64_t>());
        boot->person = *fields[0];
        boot->device_key = SecretBytes(as_bytes(*fields[1]));
        boot->delegation = *fields[2];
        boot->home = *fields[3];
        boot->home_link = *fields[4];
    }
    if (auto key = value.find("device_key"); key != value.end() && key->is_string()) {
        auto& secret = key->get_ref<std::string&>();
        secure_wipe(secret.data(), secret.size());
    }
    return boot;
}

}  // namespace tarnwick::boot

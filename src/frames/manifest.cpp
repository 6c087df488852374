#include "frames/manifest.hpp"

#include <array>
#include <optional>

#include "model/named_keys.hpp"
#include "util/json.hpp"

namespace tarnwick::library {
namespace {

constexpr std::string_view k_file = "frame.json";
// Inside the keys object a name given twice keeps its later reason.
constexpr std::array<std::string_view, 1> k_map_fields = {"permissions_backend.keys"};

Error refused(std::string_view sentence) {
    return Error{ErrorKind::invalid, std::string(k_file) + ": " + std::string(sentence)};
}

std::optional<FrameType> frame_type_of(std::string_view text) {
    if (text == "static" || text == "Static") return FrameType::static_page;
    if (text == "web" || text == "Web") return FrameType::web;
    if (text == "tandem" || text == "Tandem") return FrameType::tandem;
    return std::nullopt;
}

Result<BackendPermissions> backend_of(const json& value) {
    if (!value.is_object()) return std::unexpected(refused("invalid type for `permissions_backend`: expected an object"));
    BackendPermissions out;
    if (const auto net = value.find("net"); net != value.end() && !net->is_null()) {
        if (!net->is_array()) return std::unexpected(refused("invalid type for `net`: expected a list of strings"));
        for (const auto& host : *net) {
            if (!host.is_string()) return std::unexpected(refused("invalid type for `net`: expected a list of strings"));
            out.net.push_back(host.get<std::string>());
        }
    }
    if (const auto keys = value.find("keys"); keys != value.end() && !keys->is_null()) {
        if (!keys->is_object()) return std::unexpected(refused("invalid type for `keys`: expected an object"));
        for (const auto& [name, reason] : keys->items()) {
            if (!reason.is_string()) return std::unexpected(refused("invalid type for `keys`: expected text"));
            out.keys.insert_or_assign(name, reason.get<std::string>());
        }
    }
    return out;
}

}  // namespace

Result<Manifest> Manifest::parse(std::string_view bytes) {
    auto parsed = parse_json_strict(bytes, k_map_fields);
    if (!parsed) return std::unexpected(refused(parsed.error().message));
    if (!parsed->is_object()) return std::unexpected(refused("invalid type: expected an object"));
    Manifest out;
    if (const auto type = parsed->find("frame_type"); type != parsed->end()) {
        const auto named = type->is_string() ? frame_type_of(type->get<std::string>()) : std::nullopt;
        if (!named) return std::unexpected(refused("`frame_type` is static, web or tandem"));
        out.frame_type = *named;
    }
    if (const auto backend = parsed->find("permissions_backend"); backend != parsed->end())
        out.permissions_backend = TRY(backend_of(*backend));
    for (const auto& [name, reason] : out.permissions_backend.keys) {
        if (auto ok = keys::check_name(name); !ok) return std::unexpected(refused("keys: " + ok.error().message));
        if (out.frame_type != FrameType::tandem)
            return std::unexpected(refused(
                "keys: only a tandem frame's server half may hold a key — a page would show it to every visitor"));
    }
    return out;
}

}  // namespace tarnwick::library

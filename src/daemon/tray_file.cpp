#include "daemon/tray_file.hpp"

#include <charconv>
#include <vector>

#include "tarnwick/version.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {
namespace {

std::vector<std::int64_t> version_pieces(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of(".-+", start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::int64_t value = -1;
        bool digits = !piece.empty();
        for (char c : piece) digits = digits && c >= '0' && c <= '9';
        if (digits) {
            const auto [at, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (ec != std::errc() || at != piece.data() + piece.size()) value = -1;
        }
        out.push_back(value);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// A text member, absent (or null) as `fallback`; none for another type.
std::optional<std::string> text_or(const json& object, const char* key, std::optional<std::string> fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<Available> offer_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto version = text_or(value, "version", std::nullopt);
    const auto notes = text_or(value, "notes", "");
    const auto pub_date = text_or(value, "pub_date", "");
    const auto url = text_or(value, "url", std::nullopt);
    const auto signature = text_or(value, "signature", std::nullopt);
    if (!version || !notes || !pub_date || !url || !signature) return std::nullopt;
    return Available{*version, *notes, *pub_date, *url, *signature};
}

std::optional<Tray> read_tray(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    Tray tray;
    for (const auto& [key, member] : value->items()) {
        if (member.is_null()) continue;
        if (key == "active") {
            if (!member.is_string()) return std::nullopt;
            tray.active = member.get<std::string>();
        } else if (key == "salt") {
            if (!member.is_string()) return std::nullopt;
        } else if (key == "check") {
            if (!member.is_boolean()) return std::nullopt;
            tray.check = member.get<bool>();
        } else if (key == "checked") {
            if (!member.is_number_unsigned()) return std::nullopt;
            tray.checked = member.get<std::uint64_t>();
        } else if (key == "available") {
            tray.available = offer_of(member);
            if (!tray.available) return std::nullopt;
        }
    }
    return tray;
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
    auto left = version_pieces(a);
    auto right = version_pieces(b);
    const std::size_t size = std::max(left.size(), right.size());
    left.resize(size, 0);
    right.resize(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        if (left[i] != right[i]) return left[i] > right[i];
    return false;
}

Tray Tray::parse(std::string_view text) { return read_tray(text).value_or(Tray{}); }

Tray Tray::of_text(std::string_view text) {
    Tray tray = parse(text);
    if (tray.available && !newer(tray.available->version, k_version)) tray.available.reset();
    return tray;
}

Tray Tray::load(const std::filesystem::path& folder) {
    const auto text = read_file(folder / "tray.json");
    if (!text) return {};
    return of_text(*text);
}

json Tray::public_view() const {
    json out = json::object();
    if (available) {
        json offer = json::object();
        offer["notes"] = available->notes;
        offer["pub_date"] = available->pub_date;
        offer["version"] = available->version;
        out["available"] = std::move(offer);
    } else {
        out["available"] = nullptr;
    }
    out["check"] = check;
    out["checked"] = checked;
    return out;
}

}  // namespace tarnwick::daemon

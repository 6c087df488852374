/*
 * Turns a frame's manifest into one `Access` request and weighs it against what the caller allows.
 * `Consent::check` builds the request through `Manifest::access` and passes or refuses it whole;
 * the `Allowed` form is the one that compares two requests, through `Access::covers`. The JSON
 * half writes a request and reads it back, stopping at the first bad value.
 */
#include "frames/consent.hpp"

#include <algorithm>

namespace tarnwick::manifest {
namespace {

// Order and repeats do not count, and an empty `asked` is within any list: {a, a} is within {b,
// a}.
template <class T>
bool all_within(const std::vector<T>& asked, const std::vector<T>& allowed) {
    return std::ranges::all_of(asked, [&](const T& one) { return std::ranges::find(allowed, one) != allowed.end(); });
}

// An absent key leaves `out` as it was, but a null is refused like any other wrong type. After a
// failure `out` may hold the strings before the bad one, so the caller must drop it.
Result<void> texts_of(const json& object, const char* key, std::vector<std::string>& out) {
    auto found = object.find(key);
    if (found == object.end()) return {};
    const std::string problem = std::string("invalid type for `") + key + "`: expected a list of strings";
    if (!found->is_array()) return fail(ErrorKind::invalid, problem);
    for (const auto& item : *found) {
        if (!item.is_string()) return fail(ErrorKind::invalid, problem);
        out.push_back(item.get<std::string>());
    }
    return {};
}

}  // namespace

json Access::to_json() const {
    json out = json::object();
    if (data != library::DataGrant::none) out["data"] = library::to_string(data);
    if (!frontend.empty()) {
        json list = json::array();
        for (auto p : frontend) list.push_back(library::to_string(p));
        out["frontend"] = std::move(list);
    }
    if (!keys.empty()) out["keys"] = keys;
    if (!media.empty()) out["media"] = media;
    if (!net.empty()) out["net"] = net;
    return out;
}

Result<Access> Access::from_json(std::string_view text) {
    // Repeated keys have to be caught while parsing, because a parsed value no longer shows them;
    // `from_value` cannot make that check.
    const auto value = TRY(parse_json_strict(text));
    return from_value(value);
}

Result<Access> Access::from_value(const json& value) {
    if (!value.is_object()) return fail(ErrorKind::invalid, "invalid type: expected an object");
    Access out;
    if (auto data = value.find("data"); data != value.end()) {
        // A value that is not a string becomes "no grant" here, so a wrong type and an unknown
        // word share one refusal.
        const auto named = data->is_string() ? library::data_grant_named(data->get<std::string>()) : std::nullopt;
        if (!named) return fail(ErrorKind::invalid, "`data` is one of none, read, write");
        out.data = *named;
    }
    TRY(texts_of(value, "net", out.net));
    TRY(texts_of(value, "keys", out.keys));
    TRY(texts_of(value, "media", out.media));
    std::vector<std::string> frontend;
    TRY(texts_of(value, "frontend", frontend));
    for (const auto& word : frontend) {
        const auto named = library::frontend_permission_named(word);
        if (!named)
            return fail(ErrorKind::invalid, "`frontend` is a list of camera, microphone, display-capture, fullscreen");
        out.frontend.push_back(*named);
    }
    return out;
}

bool Access::any_host() const { return std::ranges::find(net, "*") != net.end(); }

bool Access::covers(const Access& asked) const {
    // Relies on grants comparing from narrowest to widest.
    if (data < asked.data) return false;
    // An asked "*" is plain text here: it is covered by an allowed "*", not by a list of named
    // hosts, however long.
    if (!any_host() && !all_within(asked.net, net)) return false;
    if (!all_within(asked.keys, keys)) return false;
    if (!all_within(asked.frontend, frontend)) return false;
    return all_within(asked.media, media);
}

}  // namespace tarnwick::manifest

namespace tarnwick::library {

manifest::Access Manifest::access() const {
    manifest::Access out;
    out.data = data;
    out.net = permissions_backend.net;
    // The reason is left out, so rewording it in a manifest does not call for consent again.
    for (const auto& [name, reason] : permissions_backend.keys) out.keys.push_back(name);
    out.frontend = permissions_frontend;
    out.media = permissions_media;
    return out;
}

std::string NeedsConsent::message() const {
    return asks.any_host() ? "this frame asks to reach anything on the network, which only you can allow"
                           : "this frame asks for access you have not allowed yet";
}

std::expected<void, NeedsConsent> Consent::check(const Manifest& manifest) const {
    manifest::Access asked = manifest.access();
    const bool passes = std::visit(
        [&](const auto& form) {
            using Form = std::decay_t<decltype(form)>;
            // `Unchecked` passes even a "*" request, while `NoWholeNetwork` refuses that one
            // request and passes all others, whatever data or keys they ask for.
            if constexpr (std::is_same_v<Form, Unchecked>) return true;
            else if constexpr (std::is_same_v<Form, NoWholeNetwork>) return !asked.any_host();
            else return form.access->covers(asked);
        },
        form_);
    if (passes) return {};
    return std::unexpected(NeedsConsent{std::move(asked), manifest.name});
}

OwnedConsent Consent::owned() const {
    OwnedConsent out;
    if (std::holds_alternative<NoWholeNetwork>(form_)) out.form_ = NoWholeNetwork{};
    else if (const auto* allowed = std::get_if<Allowed>(&form_)) out.form_ = *allowed->access;
    else out.form_ = Unchecked{};
    return out;
}

// For an allowed request the result points into this object, which must outlive it and stay
// unchanged meanwhile.
Consent OwnedConsent::borrow() const {
    if (std::holds_alternative<Consent::NoWholeNetwork>(form_)) return Consent::no_whole_network();
    if (const auto* access = std::get_if<manifest::Access>(&form_)) return Consent::allowed(*access);
    return Consent::unchecked();
}

}  // namespace tarnwick::library

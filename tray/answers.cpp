// Readers of the owner-API answers the tray acts on.

#include "tray/answers.hpp"

#include "util/json.hpp"

namespace tarnwick::tray {
namespace {

// Turns answer bodies into typed values, with bad input giving an empty or default result. The
// readers of objects go through object_of, which lets nothing but a JSON object pass, and then
// pick members with text_of and flag_of. A missing member and one of the wrong type look the same
// to them. Each reader decides what that costs: a claim without its two required texts is dropped,
// while a pick falls back to defaults. read_notices parses for itself, since its body is an array.
std::optional<json> object_of(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> text_of(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Strict on type: {"tap":1} and {"tap":"true"} both read as false.
bool flag_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<PendingClaim> read_claim(std::string_view body) {
    auto object = object_of(body);
    if (!object) return std::nullopt;
    auto did = text_of(*object, "did");
    auto mark = text_of(*object, "mark");
    if (!did || !mark) return std::nullopt;
    PendingClaim claim;
    claim.did = std::move(*did);
    claim.mark = std::move(*mark);
    claim.agent = text_of(*object, "agent");
    claim.looks_like = text_of(*object, "looks_like");
    // An ask with a name but no tier is left out, yet the claim itself still stands.
    if (auto ask = object->find("ask"); ask != object->end() && ask->is_object()) {
        auto name = text_of(*ask, "name");
        auto tier = text_of(*ask, "tier");
        if (name && tier) claim.ask = SpaceAsk{std::move(*name), std::move(*tier)};
    }
    claim.tap = flag_of(*object, "tap");
    claim.daemon = flag_of(*object, "daemon");
    claim.shared_only = flag_of(*object, "shared_only");
    return claim;
}

std::optional<PickRequest> read_pick(std::string_view body) {
    auto object = object_of(body);
    if (!object) return std::nullopt;
    PickRequest pick;
    pick.id = text_of(*object, "id").value_or("");
    pick.title = text_of(*object, "title").value_or("");
    pick.mode = text_of(*object, "mode").value_or("files");
    return pick;
}

ProfileRequest read_profile_request(std::string_view body) {
    ProfileRequest request;
    auto object = object_of(body);
    if (!object) return request;
    request.install = flag_of(*object, "install");
    request.check = flag_of(*object, "check");
    request.discard = flag_of(*object, "discard");
    request.name = text_of(*object, "name");
    request.rename = flag_of(*object, "rename");
    return request;
}

std::optional<std::uint64_t> events_seq(std::string_view body) {
    auto object = object_of(body);
    if (!object) return std::nullopt;
    auto it = object->find("seq");
    // Checked before the conversion, so -7 or 7.5 gives none instead of a wrapped or cut number.
    if (it == object->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::vector<std::string> read_notices(std::string_view body) {
    std::vector<std::string> texts;
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_array()) return texts;
    // Elements without a text are skipped, not fatal: [{"text":"a"},3,{"text":5}] gives just "a".
    for (const json& element : *parsed)
        if (element.is_object())
            if (auto text = text_of(element, "text")) texts.push_back(std::move(*text));
    return texts;
}

}  // namespace tarnwick::tray

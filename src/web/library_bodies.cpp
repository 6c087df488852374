/*
 * Turns JSON bodies and one query string into typed requests, or into the refusal to send back.
 * The readers take their fields one after another through the helpers of `web/body.hpp` and return
 * at the first that fails, so the order of the reads decides which sentence a body with two bad
 * fields gets. A request that is only half filled does not leave its reader, and no state is kept
 * between calls.
 */
#include "web/library_bodies.hpp"

#include <utility>

#include "web/body.hpp"

namespace tarnwick::web {
namespace {

// Three outcomes: an unexpected Response for a bad value, an empty optional for an absent or null
// field, and an access otherwise. Callers must test the outer layer before they move the inner one
// out.
std::expected<std::optional<manifest::Access>, Response> library_consent(const json& body) {
    const auto found = body.find("consent");
    if (found == body.end() || found->is_null()) return std::nullopt;
    auto access = manifest::Access::from_value(*found);
    if (!access) return std::unexpected(text(422, "the field `consent`: " + access.error().message));
    return std::move(*access);
}

// Folds "absent" into "", so a caller cannot tell a missing field from one sent empty.
std::expected<std::string, Response> optional_text_or_empty(const json& body, std::string_view name) {
    auto got = optional_text(body, name);
    if (!got) return std::unexpected(std::move(got.error()));
    return got->value_or("");
}

}  // namespace

std::expected<FrameIdReq, Response> frame_id_req(const json& body) {
    FrameIdReq req;
    auto id = text_field(body, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    req.id = std::move(*id);
    auto consent = library_consent(body);
    if (!consent) return std::unexpected(std::move(consent.error()));
    req.consent = std::move(*consent);
    return req;
}

std::expected<AdoptReq, Response> adopt_req(const json& body) {
    AdoptReq req;
    auto path = text_field(body, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    req.path = std::move(*path);
    auto space = text_or_null(body, "space");
    if (!space) return std::unexpected(std::move(space.error()));
    req.space = std::move(*space);
    auto consent = library_consent(body);
    if (!consent) return std::unexpected(std::move(consent.error()));
    req.consent = std::move(*consent);
    return req;
}

std::expected<CatalogReq, Response> catalog_req(const json& body) {
    CatalogReq req;
    auto url = text_field(body, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    req.url = std::move(*url);
    auto add = optional_bool(body, "add");
    if (!add) return std::unexpected(std::move(add.error()));
    // An explicit false survives; the default applies only when the optional is empty.
    req.add = add->value_or(true);
    return req;
}

std::expected<bool, Response> wants_catalogs(std::string_view query) {
    static constexpr std::string_view k_names[] = {"catalogs"};
    auto values = query_once(query, k_names);
    if (!values) return std::unexpected(std::move(values.error()));
    // Tests for the key and not its value, so `catalogs=0` also gives true.
    return values->contains("catalogs");
}

std::expected<PickAsk, Response> pick_ask(const json& body) {
    // None of the fields is required here, so the shape of the body is checked before they are
    // looked up.
    if (!body.is_object()) return std::unexpected(text(422, "the body must be a JSON object"));
    PickAsk req;
    auto title = optional_text_or_empty(body, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    req.title = std::move(*title);
    if (const auto mode = body.find("mode"); mode != body.end()) {
        auto read = pick::read_mode(*mode);
        if (!read) return std::unexpected(text(422, "the field `mode`: " + read.error().message));
        req.mode = *read;
    }
    return req;
}

std::expected<PickAnswer, Response> pick_answer(const json& body) {
    PickAnswer req;
    auto id = text_field(body, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    req.id = std::move(*id);
    auto paths = texts_field(body, "paths");
    if (!paths) return std::unexpected(std::move(paths.error()));
    // The outer test catches a bad value, this one a missing field. A list with no entries passes
    // both and gives empty `paths`.
    if (!*paths) return std::unexpected(text(422, "the body lacks the field `paths`"));
    req.paths = std::move(**paths);
    return req;
}

std::expected<std::string, Response> measure_req(const json& body) { return text_field(body, "path"); }

}  // namespace tarnwick::web

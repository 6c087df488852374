/*
 * Reads what the frame-making routes are sent: two JSON bodies and a query that may carry a
 * consent. Body faults become 422 and a consent that does not parse becomes 400, and the first
 * fault found ends the reading. The file maps are built entry by entry, so one bad entry refuses
 * the whole map and no part of it reaches the caller.
 */
#include "web/making_bodies.hpp"

#include <utility>

#include "util/json.hpp"
#include "web/body.hpp"

namespace tarnwick::web {
namespace {

// Returns `std::unexpected` itself, which converts to the result type of either body reader.
std::unexpected<Response> unreadable(std::string sentence) { return std::unexpected(text(422, std::move(sentence))); }

}  // namespace

std::expected<MakeReq, Response> make_req(const json& body) {
    if (!body.is_object()) return unreadable("the body must be a JSON object");
    MakeReq req;
    auto space = text_or_null(body, "space");
    if (!space) return std::unexpected(std::move(space.error()));
    req.space = std::move(*space);
    auto frame = text_or_null(body, "frame");
    if (!frame) return std::unexpected(std::move(frame.error()));
    req.frame = std::move(*frame);
    auto name = optional_text(body, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    req.name = name->value_or("");
    // An absent `files` leaves the map empty, but an explicit null is refused, since null is not
    // an object.
    if (const auto files = body.find("files"); files != body.end()) {
        if (!files->is_object()) return unreadable("the field `files` must be a map of paths to texts");
        for (const auto& [path, content] : files->items()) {
            if (!content.is_string()) return unreadable("the field `files` must be a map of paths to texts");
            req.files.emplace(path, content.get<std::string>());
        }
    }
    return req;
}

std::expected<remix::WriteSet, Response> files_req(const json& body) {
    if (!body.is_object()) return unreadable("the body must be a JSON object");
    const auto files = body.find("files");
    if (files == body.end()) return unreadable("the body lacks the field `files`");
    if (!files->is_object()) return unreadable("the field `files` must be a map of paths to texts or null");
    remix::WriteSet set;
    for (const auto& [path, content] : files->items()) {
        // Null is kept as an entry with no text, so it stays distinct from a path that was not
        // sent: {"a": null, "b": "x"} gives two entries, the first holding nullopt.
        if (content.is_null()) {
            set.emplace(path, std::nullopt);
        } else if (content.is_string()) {
            set.emplace(path, content.get<std::string>());
        } else {
            return unreadable("the field `files` must be a map of paths to texts or null");
        }
    }
    return set;
}

std::expected<std::optional<manifest::Access>, Response> consent_query(std::string_view query) {
    static constexpr std::string_view k_names[] = {"consent"};
    auto values = query_once(query, k_names);
    if (!values) return std::unexpected(std::move(values.error()));
    const auto given = values->find("consent");
    if (given == values->end()) return std::nullopt;
    // The query value is still JSON text, so it goes through `from_json`, while the body readers
    // hold a parsed value and use `from_value`.
    auto access = manifest::Access::from_json(given->second);
    if (!access) return std::unexpected(text(400, "consent: " + access.error().message));
    return std::move(*access);
}

}  // namespace tarnwick::web

#pragma once
// The JSON bodies and the query of the frames library's and the file
// chooser's owner routes, read as the framework would: a missing or
// mistyped field is 422 with a sentence naming it, keys not named are
// ignored. Pure, so that the fuzz build reads them without the server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/consent.hpp"
#include "model/pick.hpp"
#include "util/json.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// A frame of the library named: `id` required, taken as sent (the copy
// trims it); `consent` an allowed access, none when absent or null.
struct FrameIdReq {
    std::string id;
    std::optional<manifest::Access> consent;
};
std::expected<FrameIdReq, Response> frame_id_req(const json& body);

// A folder to adopt: `path` required, as sent; `space` none when absent or
// null; `consent` as above.
struct AdoptReq {
    std::string path;
    std::optional<std::string> space;
    std::optional<manifest::Access> consent;
};
std::expected<AdoptReq, Response> adopt_req(const json& body);

// A catalog source to add or remove: `url` required, as sent (the daemon
// trims it); `add` true when absent.
struct CatalogReq {
    std::string url;
    bool add = true;
};
std::expected<CatalogReq, Response> catalog_req(const json& body);

// Whether the listing's query asks for the catalogs' offers: the key
// `catalogs` with any value, also none or "0"; 400 for the key twice.
std::expected<bool, Response> wants_catalogs(std::string_view query);

// The page's ask: `title` empty and `mode` files when absent.
struct PickAsk {
    std::string title;
    pick::PickMode mode = pick::PickMode::files;
};
std::expected<PickAsk, Response> pick_ask(const json& body);

// The tray's answer: `id` and `paths` required, taken as sent.
struct PickAnswer {
    std::string id;
    std::vector<std::string> paths;
};
std::expected<PickAnswer, Response> pick_answer(const json& body);

// A typed path to measure: `path` required, taken as sent.
std::expected<std::string, Response> measure_req(const json& body);

}  // namespace tarnwick::web

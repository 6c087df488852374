#pragma once
// The person's frames library from the owner API: the listing (with the
// catalogs' offers on asking), a shipped frame copied, a folder adopted in
// place or from a space, and the catalog sources listed, added, removed and
// fetched again. Thin: each takes the principal the router attached, reads
// its body or query here and runs its daemon work on the blocking side.

#include <expected>
#include <optional>
#include <string>

#include "frames/consent.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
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

// The ways of this file by name: owner_tools, owner_copy_tool,
// owner_adopt_tool, owner_catalogs, owner_set_catalog,
// owner_refresh_catalogs.
HandlerTable owner_library_handlers();

}  // namespace tarnwick::web

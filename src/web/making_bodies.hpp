#pragma once
// The bodies and the query of the routes that make frames and rewrite their
// files, read as the framework would: a missing or mistyped field is 422
// with a sentence naming it, keys not named are ignored. Pure, so that the
// fuzz build reads them without the server.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "frames/consent.hpp"
#include "frames/remix.hpp"
#include "util/json.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// POST frames/make: `space` and `frame` none when absent or null, `name`
// empty when absent, `files` a map of texts (empty when absent; any other
// value is 422).
struct MakeReq {
    std::optional<std::string> space;
    std::optional<std::string> frame;
    std::string name;
    std::map<std::string, std::string> files;
};
std::expected<MakeReq, Response> make_req(const json& body);

// PUT frames/{id}/files: `files` required, each value a text or null.
std::expected<remix::WriteSet, Response> files_req(const json& body);

// The query of POST frames/adopt_zip: `consent`, when given, the JSON text
// of an allowed access ("consent: <why>", 400); 400 for the key twice.
std::expected<std::optional<manifest::Access>, Response> consent_query(std::string_view query);

}  // namespace tarnwick::web

#pragma once
// The bodies of the account routes: named keys, an AI client's entry, and
// the profile asks for the tray. Read like every owner body (web/body.hpp):
// a body that is not an object, or a member of the wrong type, is a 422;
// members no reader names are ignored. Pure.

#include <expected>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// PUT keys/{name}: `description` and `value`, each optional text; an absent
// member leaves that part of the key as it is.
struct KeyReq {
    std::optional<std::string> description;
    std::optional<std::string> value;
};
std::expected<KeyReq, Response> key_req(const json& body);

// POST keys/{name}/uses/{address}/{frame}: the required boolean `granted`.
std::expected<bool, Response> key_use_req(const json& body);

// POST agents/install: the required text `client`; `remove`, false when
// absent.
struct ClientReq {
    std::string client;
    bool remove = false;
};
std::expected<ClientReq, Response> client_req(const json& body);

// POST profiles/switch: `name`, text or none (absent or null); `new`, false
// when absent.
struct SwitchAsk {
    std::optional<std::string> name;
    bool fresh = false;
};
std::expected<SwitchAsk, Response> switch_ask(const json& body);

// POST profiles/rename: the required text `name` ("missing field `name`").
std::expected<std::string, Response> rename_ask(const json& body);

}  // namespace tarnwick::web

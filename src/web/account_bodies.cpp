/*
 * Each reader checks its members one after another and returns the first one's refusal as a ready
 * Response, so a body with two bad members is answered for the earlier one only.
 */
#include "web/account_bodies.hpp"

#include <utility>

#include "web/body.hpp"

namespace tarnwick::web {

std::expected<KeyReq, Response> key_req(const json& body) {
    auto description = optional_text(body, "description");
    if (!description) return std::unexpected(std::move(description.error()));
    auto value = optional_text(body, "value");
    if (!value) return std::unexpected(std::move(value.error()));
    // Absent members stay empty optionals here, not empty texts, so the caller can tell "leave it"
    // from "set it to nothing".
    return KeyReq{std::move(*description), std::move(*value)};
}

std::expected<bool, Response> key_use_req(const json& body) { return bool_field(body, "granted"); }

std::expected<ClientReq, Response> client_req(const json& body) {
    auto client = text_field(body, "client");
    if (!client) return std::unexpected(std::move(client.error()));
    auto remove = optional_bool(body, "remove");
    if (!remove) return std::unexpected(std::move(remove.error()));
    return ClientReq{std::move(*client), remove->value_or(false)};
}

std::expected<SwitchAsk, Response> switch_ask(const json& body) {
    auto name = text_or_null(body, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto fresh = optional_bool(body, "new");
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return SwitchAsk{std::move(*name), fresh->value_or(false)};
}

std::expected<std::string, Response> rename_ask(const json& body) {
    // Only an object without the member gets this wording; a body that is not an object falls
    // through to `text_field` for its refusal.
    if (body.is_object() && !body.contains("name")) return std::unexpected(text(422, "missing field `name`"));
    return text_field(body, "name");
}

}  // namespace tarnwick::web

/*
 * Builds and reads the JSON of invitations one person leaves at another's home. `left_invitation`
 * writes the sender's body; on the receiving side `offers_connect` tells its two kinds apart,
 * `leave_refusal` judges the sender by that kind, and `waiting_invitation` turns the body into the
 * row to keep. Text members are read through helpers that take a wrong type as absent.
 * `telling_id` and `telling_row` shape the record of a delivery that failed.
 */
#include "daemon/invites/left_forms.hpp"

#include "daemon/invites/forms.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

// A text member, empty when absent or of another type.
std::string text_of(const json& body, std::string_view key) {
    if (!body.is_object()) return "";
    const auto found = body.find(std::string(key));
    if (found == body.end() || !found->is_string()) return "";
    return found->get<std::string>();
}

// Tells an empty text from an absent one, which `text_of` alone reads alike.
bool is_text(const json& body, std::string_view key) {
    if (!body.is_object()) return false;
    const auto found = body.find(std::string(key));
    return found != body.end() && found->is_string();
}

}  // namespace

json left_invitation(std::string_view link, std::string_view space, roles::Role role, std::string_view from_name,
                     const std::optional<std::string>& chat) {
    json body = json::object();
    body["chat"] = chat ? json(*chat) : json(nullptr);
    body["from_name"] = std::string(from_name);
    body["link"] = std::string(link);
    body["role"] = roles::to_string(role);
    body["space"] = std::string(space);
    return body;
}

bool offers_connect(const json& body) {
    if (!body.is_object()) return false;
    const auto found = body.find("connect");
    return found != body.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string_view> leave_refusal(const LeftSender& sender, bool connect) {
    if (connect) {
        if (sender.blocked || !sender.followed) return k_connect_refused;
        return std::nullopt;
    }
    if (sender.contact) return std::nullopt;
    // Blocked is tested before the mutual follow, so a blocked sender gets the plain sentence and
    // not the hint to connect first.
    if (sender.blocked) return k_contact_only;
    if (sender.followed && sender.follows_you) return k_contact_only_mutual;
    return k_contact_only;
}

Result<json> waiting_invitation(const json& body, std::string_view address, std::string_view from,
                                std::uint64_t now) {
    const std::string link = text_of(body, "link");
    const bool connect = offers_connect(body);
    std::string role;
    if (connect) {
        if (!invite_code(link)) return fail(ErrorKind::invalid, "an offer to connect carries a code");
    } else {
        // Only a missing or non-text role falls back to viewer; an empty word is still looked up
        // as given. For an offer to connect the body's role is ignored and `role` stays empty.
        role = is_text(body, "role") ? text_of(body, "role") : "viewer";
        if (!roles::role_named(role)) return fail(ErrorKind::invalid, role + ": not a role");
    }
    json accept = nullptr;
    if (body.is_object()) {
        const auto found = body.find("accept");
        // An object with a text `code` is kept whole, other members included; anything else leaves
        // null.
        if (found != body.end() && found->is_object() && is_text(*found, "code")) accept = *found;
    }
    json chat = nullptr;
    // `is_text` keeps a missing chat null, since its empty text would pass the size test. An id of
    // 64 bytes is kept; one of 65 becomes null and is not cut.
    if (const std::string id = text_of(body, "chat"); is_text(body, "chat") && id.size() <= k_left_chat_bytes)
        chat = id;
    json waiting = json::object();
    waiting["accept"] = std::move(accept);
    waiting["address"] = std::string(address);
    waiting["at"] = now;
    waiting["chat"] = std::move(chat);
    waiting["connect"] = connect;
    waiting["from"] = std::string(from);
    waiting["from_name"] = std::string(utf8_prefix(text_of(body, "from_name"), k_left_from_chars));
    waiting["link"] = link;
    waiting["role"] = role;
    waiting["space"] = std::string(utf8_prefix(text_of(body, "space"), k_left_space_chars));
    return waiting;
}

std::string telling_id(std::string_view address, std::string_view to) {
    return std::string(address) + " " + std::string(to);
}

json telling_row(std::string_view address, std::string_view to, std::uint64_t at, std::string_view why) {
    json row = json::object();
    row["address"] = std::string(address);
    row["at"] = at;
    row["id"] = telling_id(address, to);
    row["to"] = std::string(to);
    row["why"] = std::string(why);
    return row;
}

}  // namespace tarnwick::daemon

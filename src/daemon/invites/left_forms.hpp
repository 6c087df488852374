#pragma once
// The pure forms of invitations left at a person's home: the body a sender
// leaves, the waiting invitation its receiver keeps, the gate on who may
// leave one, and the retry row a failed delivery leaves. No daemon, no
// clock: callers hand in what they looked up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/roles.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

inline constexpr std::string_view k_asked_prefix = "me/asked/";
inline constexpr std::string_view k_telling_prefix = "me/telling/";
// How much of the offered texts a waiting invitation keeps: characters of
// the names, bytes of the chat id.
inline constexpr std::size_t k_left_space_chars = 96;
inline constexpr std::size_t k_left_from_chars = 64;
inline constexpr std::size_t k_left_chat_bytes = 64;
// A retry row is given up this long after its failure.
inline constexpr std::uint64_t k_telling_life_s = 2'592'000;

inline constexpr std::string_view k_connect_refused = "a request to connect by ID comes from someone you follow";
inline constexpr std::string_view k_contact_only = "only a contact can add you to a space";
inline constexpr std::string_view k_contact_only_mutual =
    "only a contact can add you to a space: you follow each other, so use Invite to connect first";

// The body a sender leaves: {chat, from_name, link, role, space}, keys in
// byte order, `chat` null when none.
json left_invitation(std::string_view link, std::string_view space, roles::Role role, std::string_view from_name,
                     const std::optional<std::string>& chat);

// What the receiving home knows of a sender when it meets a left invitation.
struct LeftSender {
    bool blocked = false;
    bool contact = false;    // in the address book
    bool followed = false;   // this person follows them
    bool follows_you = false;  // and they follow this person back
};
// Whether the body's `connect` member is the JSON true.
bool offers_connect(const json& body);
// The refusal sentence for a left invitation, none when it may be kept. An
// offer to connect needs a followed sender who is not blocked; an
// invitation into a space needs a contact.
std::optional<std::string_view> leave_refusal(const LeftSender& sender, bool connect);

// The waiting invitation of a left or offered body, once its link has read
// as `address` and no space of this device stands there: "an offer to
// connect carries a code" for an offer to connect whose link has no code,
// "<word>: not a role" for a role word that names none. Keys in byte order;
// the names cut, a chat id over its bytes dropped, a member of the wrong
// type read as absent.
Result<json> waiting_invitation(const json& body, std::string_view address, std::string_view from,
                                std::uint64_t now);

// The item id of a retry row: the address, one blank, the member.
std::string telling_id(std::string_view address, std::string_view to);
// The retry row of a failed delivery, keys in byte order.
json telling_row(std::string_view address, std::string_view to, std::uint64_t at, std::string_view why);

}  // namespace tarnwick::daemon

#pragma once
// The pure steps of taking an invitation link: reading the inviter's
// redeem answer, the offered invitation it becomes, and the taken record
// as a later take answers it. No daemon, no clock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/invites/forms.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

// How long a take is remembered (under `k_taken_prefix`).
inline constexpr std::uint64_t k_taken_life_s = k_invite_life_s;

// What a take reads of the inviter's redeem answer.
struct RedeemAnswer {
    std::string from;       // "did:dht:<address>"
    std::string from_name;  // "" when missing or not text
    bool live = false;      // the JSON true only
    std::string card;       // compact JSON of `card`, "null" when missing
    json space;             // the offered `space` object, else null
};
// The parser's message for a body that is not JSON; "the inviter's home
// said no one" unless `from` is "did:dht:" and an address.
Result<RedeemAnswer> read_redeem_answer(std::string_view body);

// The inviter's home link: the link's text before its first "+".
std::string_view home_of_link(std::string_view link);

// The waiting invitation's body of an offered `space` object: a copy with
// the inviter's name and `accept` = {home, code: the object's accept}.
// Any `connect` is dropped: an offer inside a redeem answer is a space
// offer, never a further link to take, so one take redeems one code.
json offered_invitation(const json& space, std::string_view from_name, std::string_view home);

// The taken record's start: {from, from_name, space}, `space` the offered
// object's name (any JSON value it holds), null without an offer.
json taken_record(const RedeemAnswer& answer);

// A remembered record brought up to date: `waits` removed (its address,
// link and role copied in when that space is kept now), and `address`,
// `link`, `role` removed when the space named is no longer kept.
json from_memory(json record, const std::function<bool(std::string_view address)>& kept);

}  // namespace tarnwick::daemon

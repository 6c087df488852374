/*
 * Keeps a badge's waiting list and says what each asker is told. `join_live` appends an asker as
 * waiting, `settle_live` changes that answer once, and `live_state_of` reads it back for the
 * asker's polls. Askers are not taken off the list here, so a declined one still counts towards
 * the limit.
 */
#include "daemon/invites/live_state.hpp"

#include <algorithm>

namespace tarnwick::daemon {

bool live_lapsed(const LiveInvite& invite, std::chrono::steady_clock::time_point now) {
    return now - invite.clock > k_live_lapse;
}

// 16384 bytes are kept, 16385 become empty; a cut card would not parse. The view points into
// `body`.
std::string_view kept_card(std::string_view body) { return body.size() > k_live_card_bytes ? std::string_view() : body; }

Joined join_live(LiveInvite& invite, std::string_view did, std::string_view card, std::string_view name,
                 std::uint64_t at) {
    // Checked before the limit, so someone already listed gets `again` even when the list is full.
    // The first name, card and time stay; with 100 listed, a new caller gets `full`.
    if (std::ranges::any_of(invite.askers, [&](const LiveAsk& ask) { return ask.did == did; })) return Joined::again;
    if (invite.askers.size() >= k_live_askers) return Joined::full;
    invite.askers.push_back(LiveAsk{std::string(did), std::string(name), std::string(kept_card(card)), at,
                                    LiveAnswer::waiting});
    return Joined::added;
}

std::string_view live_state_of(const LiveInvite& invite, std::string_view did) {
    const auto ask = std::ranges::find(invite.askers, did, &LiveAsk::did);
    if (ask == invite.askers.end()) return "waiting";
    switch (ask->answer) {
        case LiveAnswer::accepted: return "accepted";
        case LiveAnswer::declined: return "declined";
        case LiveAnswer::waiting: break;
    }
    return "waiting";
}

std::optional<LiveAsk> settle_live(LiveInvite& invite, std::string_view did, bool accept) {
    // Matching only waiting askers makes the first decision final.
    const auto ask = std::ranges::find_if(
        invite.askers, [&](const LiveAsk& a) { return a.did == did && a.answer == LiveAnswer::waiting; });
    if (ask == invite.askers.end()) return std::nullopt;
    ask->answer = accept ? LiveAnswer::accepted : LiveAnswer::declined;
    return *ask;
}

json live_entry(const LiveInvite& invite) {
    json asks = json::array();
    for (const auto& ask : invite.askers) {
        json decided = nullptr;
        // Null while waiting, then true for accepted or false for declined.
        if (ask.answer != LiveAnswer::waiting) decided = ask.answer == LiveAnswer::accepted;
        asks.push_back(json{{"at", ask.at}, {"decided", decided}, {"did", ask.did}, {"name", ask.name}});
    }
    return json{{"asks", std::move(asks)}, {"id", invite.hash}, {"live", true}, {"minted", invite.minted}};
}

json asked_entry(const Asked& asked) {
    return json{{"address", asked.link},     {"at", asked.at},         {"from", asked.from},
                {"from_name", asked.from_name}, {"id", "asked:" + asked.from}, {"sent", true}};
}

// Without a '+', `find` gives npos and the whole link is returned; "abc+def" gives "abc".
std::string_view link_before_code(std::string_view link) { return link.substr(0, link.find('+')); }

}  // namespace tarnwick::daemon

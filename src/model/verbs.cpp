/*
 * Translates between a verb's text and its code. The name table is indexed by code, so its order
 * must match `Verb::Code`; `as_str` reads it directly, while `parse` searches an index by length,
 * built from that table on first use.
 */
#include "model/verbs.hpp"

namespace tarnwick::policy {

const std::array<std::string_view, Verb::k_count> k_verb_names = {
    "HELLO", "DEVICE.CLAIM", "PRESENCE", "INVITE.REDEEM", "INVITE.LEAVE", "INVITE.PEEK", "POINTER", "POINTERS",
    "INVITE.ACCEPT", "INVITE.TAKE", "INVITE.TAKEN", "INVITE.WAIT", "FOLLOWED", "KNOCK", "MAIL.LEAVE", "CHAT.PUT",
    "CHAT.SYNC", "INVITE.NEW", "CAP.CURRENT", "OWNER", "KEY.CURRENT", "SEAT", "LIBRARY", "KEY.DATA",
    "KEY.RESTARTING", "SYNC.NUDGE", "SYNC.LEVEL", "DOOR.BACK", "HAIL.BACK", "PUSH", "PUSH.FWD", "PAGE.ERROR",
    "HERE.WATCH", "SYNC", "OWN.FILE", "OWN.PUT", "POST", "DELETE", "FRAME.OPEN", "SESSION.RUN",
    "SNAPSHOTS", "SNAPSHOT.TAKE", "SNAPSHOT.RESTORE", "SNAPSHOT.DROP", "SNAPSHOT.VERSIONS", "LIVE.OPEN", "LIVE.KEEP",
    "LIVE.CLOSE", "GET", "PUT.PART", "KV.PUT", "KV.DEL", "KV.ADD", "KV.GET", "KV.LIST", "KV.QUERY",
    "KV.WATCH", "ME", "SPACE", "TREE", "TOOLS", "TOOL.OPEN", "BOOK", "MEMBER",
    "FOLLOWING", "FOLLOW", "KNOCK.AT", "UNFOLLOW", "BOOKMARKS", "BOOKMARK", "UNBOOKMARK", "JOIN.ASK",
    "WAITING", "DEVICE.STATUS", "ROOM", "FRAME.CARD", "CARD.PUT", "CARD.PHOTO", "MANIFEST", "CARD",
    "FILES", "SRC", "PUT", "PATCH",
};

namespace {

// The bounds are the lengths of "ME" and "SNAPSHOT.VERSIONS". A longer verb needs `k_longest`
// raised, or `by_length` would write past its arrays.
constexpr std::size_t k_shortest = 2;
constexpr std::size_t k_longest = 17;

// The codes of the names of each length, so that a lookup compares only
// names as long as the text.
struct ByLength {
    // Each row has room for all the codes, so no split of lengths can overflow it.
    std::array<std::array<std::uint8_t, Verb::k_count>, k_longest + 1> codes{};
    std::array<std::uint8_t, k_longest + 1> count{};
};

ByLength by_length() {
    ByLength out;
    for (std::size_t code = 0; code < Verb::k_count; ++code) {
        const std::size_t size = k_verb_names[code].size();
        out.codes[size][out.count[size]++] = static_cast<std::uint8_t>(code);
    }
    return out;
}

const ByLength& buckets() {
    // Initialised once, even when several threads make the first call together.
    static const ByLength table = by_length();
    return table;
}

}  // namespace

std::optional<Verb> Verb::parse(std::string_view text) {
    // Keeps `size` a valid index into the table below.
    if (text.size() < k_shortest || text.size() > k_longest) return std::nullopt;
    const ByLength& table = buckets();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < table.count[size]; ++i) {
        const std::uint8_t code = table.codes[size][i];
        // "PUT" is compared with "GET" and "SRC" before it matches; "put" meets the same three
        // names and gives none.
        if (k_verb_names[code] == text) return Verb(static_cast<Code>(code));
    }
    return std::nullopt;
}

std::string_view Verb::as_str() const { return k_verb_names[code_]; }

}  // namespace tarnwick::policy

#pragma once
// The door's verbs: the closed set of 84 words a door request line may start
// with (the system's own door verbs and the five HTTP methods a frame's page
// uses through the door), each with a one-byte code in table order.
//
// Pure and allocation-free; any thread. "KV.ROW" and "KV.CHAT" are no
// verbs: they name rules only (door_rules.hpp), which the door's gate looks
// up in place of a row verb's own rule.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::policy {

class Verb {
public:
    // The verbs in code order; each enumerator is its verb with "_" for ".".
    enum Code : std::uint8_t {
        HELLO, DEVICE_CLAIM, PRESENCE, INVITE_REDEEM, INVITE_LEAVE, INVITE_PEEK, POINTER, POINTERS,
        INVITE_ACCEPT, INVITE_TAKE, INVITE_TAKEN, INVITE_WAIT, FOLLOWED, KNOCK, MAIL_LEAVE, CHAT_PUT,
        CHAT_SYNC, INVITE_NEW, CAP_CURRENT, OWNER, KEY_CURRENT, SEAT, LIBRARY, KEY_DATA,
        KEY_RESTARTING, SYNC_NUDGE, SYNC_LEVEL, DOOR_BACK, HAIL_BACK, PUSH, PUSH_FWD, PAGE_ERROR,
        HERE_WATCH, SYNC, OWN_FILE, OWN_PUT, POST, DELETE, FRAME_OPEN, SESSION_RUN,
        SNAPSHOTS, SNAPSHOT_TAKE, SNAPSHOT_RESTORE, SNAPSHOT_DROP, SNAPSHOT_VERSIONS, LIVE_OPEN, LIVE_KEEP, LIVE_CLOSE,
        GET, PUT_PART, KV_PUT, KV_DEL, KV_ADD, KV_GET, KV_LIST, KV_QUERY,
        KV_WATCH, ME, SPACE, TREE, TOOLS, TOOL_OPEN, BOOK, MEMBER,
        FOLLOWING, FOLLOW, KNOCK_AT, UNFOLLOW, BOOKMARKS, BOOKMARK, UNBOOKMARK, JOIN_ASK,
        WAITING, DEVICE_STATUS, ROOM, FRAME_CARD, CARD_PUT, CARD_PHOTO, MANIFEST, CARD,
        FILES, SRC, PUT, PATCH,
    };
    static constexpr std::size_t k_count = 84;

    constexpr Verb(Code code) : code_(code) {}  // NOLINT: a code is a verb

    // The verb whose name is exactly `text` (byte for byte, case-sensitive),
    // or none. Allocates nothing: one branch on the length, then a compare
    // with the names of that length.
    static std::optional<Verb> parse(std::string_view text);
    // The verb's name, upper case with dots ("SYNC.LEVEL"); static text.
    std::string_view as_str() const;
    // The row verbs: names beginning "KV.".
    bool is_kv() const { return as_str().starts_with("KV."); }
    constexpr Code code() const { return code_; }

    constexpr bool operator==(const Verb&) const = default;

private:
    Code code_;
};

// Every verb's name, in code order.
extern const std::array<std::string_view, Verb::k_count> k_verb_names;

}  // namespace tarnwick::policy

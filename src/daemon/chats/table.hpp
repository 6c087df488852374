#pragma once
// The chat table's own rules, apart from any store: whose a row is, which
// rows are worth a notice, how a chat's unread rows are counted, and the id
// two people give their chat. Rows come in as the store holds them (the
// key inside the table, the value's JSON text), so that a value nobody
// checked (another home wrote it) is read here and nowhere else.
//
// Pure functions of their arguments: no state, no locks, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarnwick::chats {

// The table of a chat space's messages, and its file at the folder's root.
inline constexpr std::string_view k_table = "messages.chat";
inline constexpr std::string_view k_table_file = "messages.chat.table.jsonl";

// A person's address as chat rows name their authors: the DID with every
// leading "did:dht:" removed (a DID that starts with it twice loses both).
std::string_view address_of(std::string_view did);

// The 52-character z-base-32 id of the chat between two identities, the
// same whichever way round they are given: BLAKE3 of "hail/chat/v1", the
// byte-wise smaller identity and the larger, one per line.
std::string chat_id(std::string_view one, std::string_view other);

// Whether a row's value is worth a notice: a "message" or a "wave", or a
// "media" call that has not ended ("ended" absent or null).
bool tells(const json& value);

// One row of the chat table: its key inside the table (no "t/messages.chat/"
// in front) and its value's JSON text.
struct ChatRow {
    std::string_view key;
    std::string_view value;
};

struct Unread {
    std::uint64_t count = 0;
    // {"at","kind","name","text"} of the latest unread row; none without one.
    std::optional<ordered_json> last;
};

// The unread rows of a chat for the person at `me` (an address): the other
// side's telling rows after the person's read mark, every message counted
// and a run of neighbouring waves (or calls) counted once.
Unread count_unread(std::span<const ChatRow> rows, std::string_view me);

}  // namespace tarnwick::chats

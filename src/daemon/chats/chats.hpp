#pragma once
// Two-person chats: spaces whose record carries a chat id and the other
// person, their messages rows of the table "messages.chat". This area finds
// them on this device, lists them for the owner with their unread counts
// and mutes, and settles them at start. The table's pure rules (authors,
// `tells`, unread counting, chat ids) are `chats::` in chats/table.hpp.
//
// Everything here blocks (the disk, the stores, the person rows); run it on
// the blocking pool or the door's threads. No lock of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/chats/table.hpp"
#include "model/space.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// ---- chat spaces on this device ----

// The person rows of muted chats: "me/quiet/" and the chat id, valued
// {"chat": <id>}.
inline constexpr std::string_view k_quiet_prefix = "me/quiet/";
// The frame chats open in when the keeper names none for "chat".
inline constexpr std::string_view k_chat_frame = "chat_connect";

struct ChatSpace {
    std::string address;
    space::Space record;
    std::filesystem::path folder;
};

// Every chat space here: the own spaces (by their index's address), then
// the copies (by their replica address), those whose record has `chat`.
std::vector<ChatSpace> every_chat(Daemon& d);
// The newline bytes of the chat table's file in that folder, read in
// pieces; 0 when it cannot be read.
std::uint64_t table_lines(const std::filesystem::path& folder, Env& env = Env::system());
// The copy of a chat to use among several: the one whose table holds the
// most lines, then the byte-wise smaller address, then the first given.
std::optional<ChatSpace> choose_chat(std::vector<ChatSpace> candidates, Env& env = Env::system());
// The chat space with that id, chosen as above; none without one.
std::optional<ChatSpace> chat_by_id(Daemon& d, std::string_view id);
// Whether the id is the chat between the person and that identity.
bool in_chat(Daemon& d, std::string_view id, std::string_view did);

// The unread rows of a chat space for the person; a table that cannot be
// read counts none.
chats::Unread unread(Daemon& d, std::string_view address);
// The chat ids of the person's "me/quiet/" rows whose "chat" is text.
std::set<std::string, std::less<>> quiet_chats(Daemon& d);
// The owner's list of chats, in `every_chat` order, one object each:
// address, last (the unread preview or null), name, quiet, unread and with
// ({did, name}, the book's name or else the identity's short mark).
// Never fails.
ordered_json chats(Daemon& d);
// The chats that wait for the person, for the waiting list: those not
// quiet with a last message, each with `kind` "chat", oldest last message
// first (chats of one time in `chats` order).
json chats_waiting(Daemon& d);

// The frame chat spaces open in: the keeper's default for "chat", else
// "chat_connect".
std::string chat_frame(Daemon& d);
// Opens a chat space as one of the owner's tools. "no chat at <address>"
// for an address that is no chat here.
Result<ordered_json> open_chat(Daemon& d, std::string_view address);
// Sets the keeper's sound for new chat messages, saves it and tells the
// person's other devices; the save's error is returned.
Result<void> set_chat_sound(Daemon& d, bool on);
// The person's space-list entry ("me/space/" rows) naming that chat; when
// none does and the home lives on another device, after one exchange with
// the home (its failure ignored) the rows are read again.
std::optional<json> chat_from_home(Daemon& d, std::string_view id);

// ---- starting a chat and muting it ----

// Starts the chat with `did` (as sent) or finds the one that exists: a chat
// space here with that chat id, else one the person's space rows name,
// joined from its link (a failed join passed over), else a new chat space
// named from the book, or the identity's mark. The chat seat of
// `open_chat`. "not a did:dht DID: <did>", "that is your own ID". One start
// per chat id runs at a time on a device, so that two requests at once make
// one space.
Result<ordered_json> chat_with(Daemon& d, std::string_view did);
// Holds the making of the chat `id` on this profile while the handle
// lives: another start of it (the person's, or the door's at a first
// message) waits, and then finds the space the first one made.
[[nodiscard]] std::shared_ptr<void> hold_chat_start(Daemon& d, std::string_view id);
// Mutes (writes the person row {at, chat}) or unmutes (deletes it) the chat
// at the address, an own space or a copy kept here; "no chat at <address>"
// for neither or a space that is no chat. "chats" told after the write.
Result<void> set_quiet(Daemon& d, std::string_view address, bool on);

// ---- settling at start ----

// Settling chat spaces at start, before any space is opened: own chat
// spaces that name nobody get `with` from their roster, and a chat held
// only as a copy of someone else's space becomes an own chat space, its
// message table moved over and the copy forgotten. Run inside the start,
// while no chat space is open. Failures are lines on standard error.
void settle_chats(Daemon& d);

// Moves the chat table ("messages.chat") of the copy's folder into the
// target's. When the target has no table yet, the copy's log and then its
// meta file are renamed over; when it has one, the copy's messages are
// merged into it, and the copy's files are removed only once every message
// of theirs is held (or superseded) there: the target's messages are never
// replaced and the copy's never dropped. A failure leaves the copy's table
// where it was (merged messages are held twice, which the next merge passes
// over).
Result<void> move_chat_table(const std::filesystem::path& copy, const std::filesystem::path& target,
                             Env& env = Env::system());

// The identities of the person's contacts heard online now (presence).
Result<std::vector<std::string>> online_contacts(Daemon& d);
// ---- the exchange between the two homes ----

// One request to a person's home: the line and body, the answer's body or
// the refusal (its text) or failure.
using ChatAsk = std::function<Result<std::string>(std::string_view did, const std::string& line, std::string_view body)>;
// Asks at the person's home doors, signing in with the kept sign-ins.
ChatAsk chat_ask_at_home(Daemon& d);

// The chat's live copy here: live already, else its copy kept here opened
// (a failure printed); null when neither.
std::shared_ptr<door::LiveSpace> chat_live(Daemon& d, std::string_view address);
// One exchange of a chat space with the home of each other person in it:
// their rows since the mark pulled (CHAT.SYNC) and this device's own rows
// since the pushed mark sent (CHAT.PUT, in bodies under the door's limit).
// The rows taken in; "<address> is not a chat", "<address> is not served
// here", or the first person's failure, which ends it.
Result<std::uint64_t> chat_exchange_with(Daemon& d, std::string_view address, const ChatAsk& ask);
Result<std::uint64_t> chat_exchange(Daemon& d, std::string_view address);
// An exchange for a space that is a chat here; a failure is a line
// "chat <address>: <error>" on standard error.
void chat_say(Daemon& d, std::string_view address);
// `chat_say` for every chat whose other person is that identity, one after
// the other.
Result<void> push_chats_to(Daemon& d, std::string_view did);

// The door's side of CHAT.PUT and CHAT.SYNC for a signed-in caller: 200
// with `merged` (CHAT.PUT) or `body`, the answer's JSON (CHAT.SYNC); else
// the refusal's status and its sentence in `body`. A first CHAT.PUT of a
// contact makes the chat here, named from the Book.
struct ChatAnswer {
    std::uint16_t status = 200;
    std::string body;
    std::uint64_t merged = 0;
};
ChatAnswer chat_put(Daemon& d, std::string_view caller, std::string_view id, std::string_view body);
ChatAnswer chat_sync(Daemon& d, std::string_view caller, std::string_view id, std::uint64_t mark);

// The person's delivered mark in a chat's table, "got/<my address>" valued
// {"at":<n>,"kind":"got"}: written when a telling row newer than it is
// held. With `tell`, or when it moves, the owner's pages are told "chats".
// A failed write is printed; never fails.
Result<void> mark_got(Daemon& d, std::string_view address, bool tell);

}  // namespace tarnwick::daemon

#pragma once
// One blocking operation per door verb this device sends to another
// device's door, over any way (`envelope_within`). Every line but HELLO
// ends with " s:<token>", the session token a sign-in gave. A door's own
// statuses come back as each operation names them (none for a file that
// is not there, a conflict as its status); any other status is the status
// error "<status>: <body>". Failures of the way itself come back unchanged.
//
// Words that another device supplies (seat ids and paths, a card's did,
// hashes, session ids and file names) are put on the line as they are, so
// a word holding a blank, a control byte or DEL is refused before anything
// is sent: it would add words to the line or split the line from its body.
// Paths of /files/ requests are escaped byte by byte instead (`enc`).
//
// Blocking: from the blocking pool or short-lived threads, never a thread
// of the peer runtime. No state, no locks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "peer/answers.hpp"
#include "peer/errors.hpp"
#include "peer/reply.hpp"
#include "substrate/capability.hpp"
#include "util/json_fwd.hpp"

namespace tarnwick::peer {

// Where a request goes: the way, the space it is about, that space's key
// and the session token.
struct Door {
    const std::string& way;
    const std::string& address;
    const hail::CapabilityKey& key;
    const std::string& token;
};

// What a door said with a status that is not a result: its body, or, when
// that is empty or blank, the status's reason ("Not Found"), "the door's
// answer was empty" for a success, "the door gave no reason" for a status
// without one.
std::string refusal_text(const Reply& reply);
// The error of a status that is not a result: "<status>: <refusal_text>".
Error status_error(const Reply& reply);

// Refuses a word for a request line that holds a byte up to 0x20 or DEL;
// `blank_ok` lets blanks through for a word whose blanks are escaped.
Result<void> line_word(std::string_view word, std::string_view what, bool blank_ok = false);

// "SPACE": 200 its JSON; 403 "members only" `NotAMember`.
PeerResult<json> space_view(const Door& door);
// "KEY.CURRENT": 200 the key and seats (none when they do not read); any
// other status none.
PeerResult<std::optional<KeyCurrent>> key_current(const Door& door);
// "SEAT <id>[ <path>]": 200 the seat's address; else none.
PeerResult<std::optional<std::string>> seat(const Door& door, std::string_view id,
                                            std::optional<std::string_view> path);
// "TREE <path>" and "GET /files/<path>": 200 the body; 404 none.
PeerResult<std::optional<std::string>> tree(const Door& door, std::string_view path);
PeerResult<std::optional<std::string>> get_file(const Door& door, std::string_view path);
// "PUT /files/<path>[?base=<hash>]" with the bytes: 200 or 409.
PeerResult<std::uint16_t> put_file(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                   std::string_view bytes);
// "DELETE /files/<path>[?base=<hash>]": 200, 404 or 409.
PeerResult<std::uint16_t> delete_file(const Door& door, std::string_view path, std::optional<std::string_view> base);
// "OWN.FILE <session> <name>": 200 the body; 404 none.
PeerResult<std::optional<std::string>> own_file(const Door& door, std::string_view session, std::string_view name);
// "OWN.PUT <session> <name>" with the bytes: done on 200 or 409.
PeerResult<void> own_put(const Door& door, std::string_view session, std::string_view name, std::string_view bytes);
// "CARD.PUT" with the card's JSON: the door's status, whatever it is.
PeerResult<std::uint16_t> put_card(const Door& door, std::string_view card);
// "SYNC.LEVEL <mark>": 200 whether the door's level mark is that one, and
// its mark; 401 or 403 "the door refused the session"; any other status
// "the door says no level".
PeerResult<Level> sync_level(const Door& door, std::string_view mark);
// "CARD.PHOTO <did>": 200 the photo; else none.
PeerResult<std::optional<std::string>> card_photo(const Door& door, std::string_view did);

}  // namespace tarnwick::peer

/*
 * Turns door verbs into request lines, sends them through `ask`, and sorts the reply's status into
 * a result, an absence or an error. Words that go on the line raw pass `line_word` first, so a
 * refused word ends the call before anything is sent. `ask` puts the session word last, hands line
 * and body to `envelope_within` and passes a failure of the way up through TRY. `status_error`,
 * built on `refusal_text`, makes the error for a status the verb does not take as an outcome.
 */
#include "peer/verbs.hpp"

#include "peer/envelope.hpp"
#include "peer/ways.hpp"
#include "store/shelf.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::peer {
namespace {

// Both 401 and 403 become forbidden, so callers cannot tell them apart by kind. A status without a
// case of its own, such as 302 or 500, falls to unavailable.
ErrorKind kind_of(std::uint16_t status) {
    switch (status) {
        case 400: return ErrorKind::invalid;
        case 401:
        case 403: return ErrorKind::forbidden;
        case 404: return ErrorKind::not_found;
        case 409: return ErrorKind::conflict;
        case 413: return ErrorKind::too_large;
        default: return ErrorKind::unavailable;
    }
}

// The line with the session word; the token is the door's own text, so it
// is held to the same rule as any other word.
Result<std::string> with_token(const Door& door, std::string line) {
    TRY(line_word(door.token, "a session token"));
    return line + " s:" + door.token;
}

// The token is checked inside `with_token`, so a bad one fails here with nothing sent. The body
// travels beside the line, not on it, and needs no word check.
PeerResult<Reply> ask(const Door& door, std::string line, std::string_view body = {}) {
    const std::string full = TRY(with_token(door, std::move(line)));
    return envelope_within(door.way, door.address, door.key, full, body, k_envelope_secs);
}

// The hash is not escaped here, so callers run `line_word` on it first. Without a base the query
// is left out entirely, and the line differs from one with an empty base.
std::string base_query(std::optional<std::string_view> base) {
    return base ? "?base=" + std::string(*base) : std::string();
}

// 200 the body, 404 none, else the status error.
PeerResult<std::optional<std::string>> body_or_none(Reply reply) {
    // A 200 with an empty body gives an optional holding an empty string, which is not the same as
    // the none of a 404.
    if (reply.status == 200) return std::optional<std::string>(std::move(reply.body));
    if (reply.status == 404) return std::optional<std::string>();
    return fail_peer(status_error(reply));
}

}  // namespace

std::string refusal_text(const Reply& reply) {
    // Bad bytes are replaced before the blank test, so the text returned is the repaired body,
    // untrimmed. With a blank body, 404 gives "Not Found", 204 gives "the door's answer was empty"
    // and 599 gives "the door gave no reason".
    std::string said = utf8_replace_bad_bytes(reply.body);
    if (!trim_unicode_space(said).empty()) return said;
    // A door that gave no words: the status's own, so that no sentence is empty.
    if (reply.status >= 200 && reply.status < 300) return "the door's answer was empty";
    const std::string_view phrase = reason_phrase(reply.status);
    return phrase.empty() ? std::string("the door gave no reason") : std::string(phrase);
}

Error status_error(const Reply& reply) {
    return Error{kind_of(reply.status), std::to_string(reply.status) + ": " + refusal_text(reply)};
}

Result<void> line_word(std::string_view word, std::string_view what, bool blank_ok) {
    for (const char c : word) {
        // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative,
        // fall below 0x20 and be refused.
        const auto b = static_cast<unsigned char>(c);
        // `blank_ok` excuses 0x20 alone; a tab (0x09) is refused either way. An empty word passes,
        // since there is no byte to refuse.
        if ((b < 0x20 || b == 0x7f) || (b == 0x20 && !blank_ok))
            return fail(ErrorKind::invalid, std::string(what) + " may not hold a blank or a control character");
    }
    return {};
}

PeerResult<json> space_view(const Door& door) {
    const Reply reply = TRY(ask(door, "SPACE"));
    if (reply.status == 200) return TRY(read_space(reply.body));
    // The body must match exactly; a 403 with other words goes on to `status_error` as an ordinary
    // forbidden error.
    if (reply.status == 403 && reply.body == "members only") return fail_peer(PeerError::not_a_member());
    return fail_peer(status_error(reply));
}

PeerResult<std::optional<KeyCurrent>> key_current(const Door& door) {
    const Reply reply = TRY(ask(door, "KEY.CURRENT"));
    // Even a refusal such as 403 reads as none here. Only a failure of the request itself or of
    // the reading comes back as an error.
    if (reply.status != 200) return std::optional<KeyCurrent>();
    return TRY(read_key_current(reply.body));
}

PeerResult<std::optional<std::string>> seat(const Door& door, std::string_view id,
                                            std::optional<std::string_view> path) {
    TRY(line_word(id, "a seat's id"));
    std::string line = "SEAT " + std::string(id);
    if (path) {
        TRY(line_word(*path, "a seat's path"));
        line += " " + std::string(*path);
    }
    const Reply reply = TRY(ask(door, std::move(line)));
    if (reply.status != 200) return std::optional<std::string>();
    return TRY(read_seat(reply.body));
}

PeerResult<std::optional<std::string>> tree(const Door& door, std::string_view path) {
    // The path skips `line_word` because `enc` turns blanks and control bytes into %XX, so it
    // stays one word.
    Reply reply = TRY(ask(door, "TREE " + enc(path)));
    return body_or_none(std::move(reply));
}

PeerResult<std::optional<std::string>> get_file(const Door& door, std::string_view path) {
    Reply reply = TRY(ask(door, "GET /files/" + enc(path)));
    return body_or_none(std::move(reply));
}

PeerResult<std::uint16_t> put_file(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                   std::string_view bytes) {
    if (base) TRY(line_word(*base, "a base hash"));
    // Path "a b" with base "h1" gives "PUT /files/a%20b?base=h1" before the session word. A '?'
    // inside the path becomes %3F, so it cannot be taken for the start of the query.
    const Reply reply = TRY(ask(door, "PUT /files/" + enc(path) + base_query(base), bytes));
    // A conflict is a value, not an error: callers must look at the status to know whether the
    // bytes were taken.
    if (reply.status == 200 || reply.status == 409) return reply.status;
    return fail_peer(status_error(reply));
}

PeerResult<std::uint16_t> delete_file(const Door& door, std::string_view path, std::optional<std::string_view> base) {
    if (base) TRY(line_word(*base, "a base hash"));
    const Reply reply = TRY(ask(door, "DELETE /files/" + enc(path) + base_query(base)));
    // Unlike in `put_file`, 404 is an outcome here, so a caller can treat a file already gone as
    // it likes.
    if (reply.status == 200 || reply.status == 404 || reply.status == 409) return reply.status;
    return fail_peer(status_error(reply));
}

PeerResult<std::optional<std::string>> own_file(const Door& door, std::string_view session, std::string_view name) {
    // Blanks may pass in both words because `wire_key` escapes them before they reach the line.
    TRY(line_word(session, "a session id", true));
    TRY(line_word(name, "an own file's name", true));
    Reply reply = TRY(ask(door, "OWN.FILE " + door::wire_key(session) + " " + door::wire_key(name)));
    return body_or_none(std::move(reply));
}

PeerResult<void> own_put(const Door& door, std::string_view session, std::string_view name, std::string_view bytes) {
    TRY(line_word(session, "a session id", true));
    TRY(line_word(name, "an own file's name", true));
    const Reply reply = TRY(ask(door, "OWN.PUT " + door::wire_key(session) + " " + door::wire_key(name), bytes));
    // Success covers the conflict too, and the caller is not told which of the two it was.
    if (reply.status == 200 || reply.status == 409) return {};
    return fail_peer(status_error(reply));
}

PeerResult<std::uint16_t> put_card(const Door& door, std::string_view card) {
    const Reply reply = TRY(ask(door, "CARD.PUT", card));
    return reply.status;
}

PeerResult<std::optional<std::string>> card_photo(const Door& door, std::string_view did) {
    TRY(line_word(did, "a did"));
    Reply reply = TRY(ask(door, "CARD.PHOTO " + std::string(did)));
    if (reply.status != 200) return std::optional<std::string>();
    return std::optional<std::string>(std::move(reply.body));
}

PeerResult<Level> sync_level(const Door& door, std::string_view mark) {
    TRY(line_word(mark, "a level mark"));
    const Reply reply = TRY(ask(door, "SYNC.LEVEL " + std::string(mark)));
    if (reply.status == 200) return TRY(read_level(reply.body));
    // Fixed sentences stand in for `status_error` here, so the door's own words do not reach the
    // caller.
    if (reply.status == 401 || reply.status == 403)
        return fail_peer(Error{ErrorKind::forbidden, "the door refused the session"});
    return fail_peer(Error{ErrorKind::unavailable, "the door says no level"});
}

}  // namespace tarnwick::peer

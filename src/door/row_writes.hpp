#pragma once
// Row writes through the door: KV.PUT writes a row, KV.DEL removes it and
// KV.ADD adds a whole number to this device's counter under a key. Each
// decides where the row lives (the space's row log, a table, a frame's
// store, a session's own state), who may write it and whether it must carry
// its author's own signature over the row and its instant; the rows the
// space's people and settings hang on are only ever written so signed, so
// that every device that receives one later can check who wrote it.
//
// Runs on the request's thread after the gate. The space store's guard is
// held for one lookup at a time, and once more for the newer-version check
// and the append of a signed reserved row, which happen under one hold, so
// that of two signed writes racing for a key the greater `at` wins whatever
// their order. A shelf's guard is held only around its append. Each write's
// flush is waited for after its guard is let go, so that writes arriving
// together share one flush; the reply goes only once the row is on disk.
// The daemon is called only after every guard is let go.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "door/gate.hpp"
#include "store/op.hpp"

namespace tarnwick::door {

inline constexpr std::string_view k_author_words_missing =
    "members and settings take at:<ms> and sig:<b64url> \u2014 the author signs the row and its instant";
inline constexpr std::string_view k_sign_in_first = "sign in first";

// The author words of a line: the first word after the verb that begins
// "at:" and the first that begins "sig:", each the text after its prefix.
struct AuthorWords {
    std::optional<std::string_view> at;
    std::optional<std::string_view> sig;
};
AuthorWords author_words(const Line& line);

// A decimal whole number with at most one leading "+" that 64 bits hold;
// none for anything else.
std::optional<std::uint64_t> whole_number(std::string_view text);
// A KV.ADD body: trimmed of white space, then a whole number.
std::optional<std::uint64_t> add_amount(std::string_view body);

// A refusal: its status and its one sentence.
struct Refused {
    std::uint16_t status = 400;
    std::string sentence;
};
Reply refused_reply(const Refused& refused);

// The operation a line's author words sign, checked: written as
// "member:<author>", under `key` (the space-wide key as the line names it),
// with `value` (none: a removal), `hlc` the `at:` and `sig` the `sig:`. The
// author's own key passes; else the signer's key under the session's
// delegation, which the operation then carries as `dlg`. `now_ms` is the
// door's clock; `at:` may lie at most 300,000 ms from it either way.
std::expected<store::Op, Refused> signed_by_author(std::string_view scope, std::uint64_t now_ms,
                                                   std::string_view author, std::string_view signer,
                                                   const std::optional<std::string>& delegation, std::string_view key,
                                                   std::optional<std::string_view> value, const AuthorWords& words);

// KV.PUT, KV.DEL and KV.ADD. Never fails: every failure is a reply.
Reply verb_kv_put(Asked& asked);

}  // namespace tarnwick::door

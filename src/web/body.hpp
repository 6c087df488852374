#pragma once
// Reading a request's JSON body or query as the framework would: 415 for a
// content type that is not JSON, 400 for text that is not one JSON value
// (a repeated key included), 422 for a field that is missing or of the
// wrong type. Pure.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/keeper_parts.hpp"
#include "model/roles.hpp"
#include "util/json.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

std::expected<json, Response> json_body(const Request& request);
// The text member `name` of a JSON object body.
std::expected<std::string, Response> text_field(const json& body, std::string_view name);

// The value of the first `name=` in a query, percent-decoded; none when
// absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// A non-negative whole number: digits only, fitting 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view text);

// ---- Query readers ----

// The values of the named keys of a query, percent-decoded ('+' a space),
// by key; keys not named are ignored, and a named key that is absent has
// no entry. 400 for a named key given twice, or a value that does not
// decode to UTF-8 text.
using QueryValues = std::map<std::string, std::string, std::less<>>;
std::expected<QueryValues, Response> query_once(std::string_view query, std::span<const std::string_view> names);

// ---- Typed fields of an owner body ----
// Each reads one member of a body that `json_body` gave, which must be a
// JSON object (422 "the body must be a JSON object"); members no reader
// names are ignored. A member of the wrong type is refused with 422 and a
// sentence naming it. "Optional" readers take an absent member as none and
// refuse null; "or null" readers take null as they take absence.

// Text, or none when absent.
std::expected<std::optional<std::string>, Response> optional_text(const json& body, std::string_view name);
// Text, or none when absent or null.
std::expected<std::optional<std::string>, Response> text_or_null(const json& body, std::string_view name);
// true or false; absent is refused like a missing text field.
std::expected<bool, Response> bool_field(const json& body, std::string_view name);
// true or false, or none when absent.
std::expected<std::optional<bool>, Response> optional_bool(const json& body, std::string_view name);
// An array whose items are all text, or none when absent or null.
std::expected<std::optional<std::vector<std::string>>, Response> texts_field(const json& body,
                                                                             std::string_view name);
// One of `words` exactly (letter case counts), or none when absent or null.
std::expected<std::optional<std::string>, Response> word_field(const json& body, std::string_view name,
                                                               std::span<const std::string_view> words);

// ---- Bodies of a space's settings, tier and switches ----

// PUT spaces/{address}: every key optional, null as absent; `tier` one of
// "open", "members", "own"; `media` a list of texts.
struct SpacePatch {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> hours;
    std::optional<std::string> tier;
    std::optional<std::string> renderer;
    std::optional<std::string> color;
    std::optional<std::string> image;
    std::optional<std::vector<std::string>> media;
};
std::expected<SpacePatch, Response> space_patch(const json& body);
// {"tier": one of the three words}, required.
std::expected<std::string, Response> access_req(const json& body);
// {"on": true or false}, required.
std::expected<bool, Response> on_req(const json& body);
// {"mode": text}, required and taken as sent: the daemon checks the word.
std::expected<std::string, Response> mode_req(const json& body);
// {"on": true or false, "space": text}: `on` required, `space` left out
// when absent; the daemon judges the space.
std::expected<keeper::AiWork, Response> ai_work_req(const json& body);

}  // namespace tarnwick::web

// ---- Entries of a space ----

namespace tarnwick::web {

// The body of a new entry: `kind` (empty when absent) and, each none when
// absent, `path` and `name`. Other keys are ignored.
struct EntryReq {
    std::string kind;
    std::optional<std::string> path;
    std::optional<std::string> name;
};
std::expected<EntryReq, Response> entry_req(const json& body);
// The body of an entry's new name: its required `name`.
std::expected<std::string, Response> rename_req(const json& body);

}  // namespace tarnwick::web

// ---- Publishing ----

namespace tarnwick::web {

// What a publish request asks: a reach word, none to unpublish, and
// whether to rotate the key.
struct PublishReq {
    std::optional<std::string> reach;
    bool rotate = false;
};
// For `PUT`: an empty body is the open reach; an object reads `reach`
// (absent or null: open) and `rotate` (absent: false); anything else is
// refused with 400 and the reader's sentence. Any other method unpublishes
// without reading the body.
std::expected<PublishReq, Response> publish_req(std::string_view method, std::string_view body);

}  // namespace tarnwick::web

// ---- Tables ----

namespace tarnwick::web {

// The body of a table row's write: the required text `id`, and `cells`,
// any JSON value, none when absent or null (the row is deleted).
struct TableRowReq {
    std::string id;
    std::optional<json> cells;
};
std::expected<TableRowReq, Response> table_row_req(const json& body);

}  // namespace tarnwick::web

// ---- People: members, asks and invitations ----

namespace tarnwick::web {

// The body of a roster change: `did` required; `role` one of the four role
// words exactly (viewer when absent or null); `name` empty when absent;
// `member` true when absent. Other keys are ignored.
struct SpaceMemberReq {
    std::string did;
    roles::Role role = roles::Role::viewer;
    std::string name;
    bool member = true;
};
std::expected<SpaceMemberReq, Response> space_member_req(const json& body);

// The answer to an ask to join: `accept` required; `role` one of the four
// role words exactly, viewer when absent or null. Other keys are ignored.
struct AskAnswer {
    bool accept = false;
    roles::Role role = roles::Role::viewer;
};
std::expected<AskAnswer, Response> ask_answer(const json& body);

// The role an invitation is minted at, from the body's `role` text
// exactly: "" (or absent) and "viewer", "collaborator", "admin"; any other
// text, "owner" and other letter cases included, 400 "<text> is not a role
// to invite someone at".
std::expected<roles::Role, Response> invite_role(const json& body);

// An answer to an invitation received: `accept` required; `always` and
// `mine` false when absent.
struct DecideReq {
    bool accept = false;
    bool always = false;
    bool mine = false;
};
std::expected<DecideReq, Response> decide_req(const json& body);

}  // namespace tarnwick::web

// ---- People: the book, knocks and the followers' pages ----

namespace tarnwick::web {

// The body of a naming: `did` required, `name` empty when absent. Both as
// sent: naming trims them.
struct BookReq {
    std::string did;
    std::string name;
};
std::expected<BookReq, Response> book_req(const json& body);

// The body of a knock: `to` required and never trimmed; `text` empty when
// absent, as sent (the knock trims it).
struct KnockReq {
    std::string to;
    std::string text;
};
std::expected<KnockReq, Response> knock_req(const json& body);

// A page of a list by its query: `offset` 0 and `limit` 50 when absent, a
// limit over 200 taken as 200. 400 for a key given twice or a value that is
// not a whole number.
inline constexpr std::uint64_t k_page_limit = 50;
inline constexpr std::uint64_t k_page_most = 200;
struct PageQ {
    std::uint64_t offset = 0;
    std::uint64_t limit = k_page_limit;
};
std::expected<PageQ, Response> page_q(std::string_view query);

}  // namespace tarnwick::web

// ---- Mail ----

namespace tarnwick::web {

// The body of a new mail: `to` required and never trimmed; `body` empty
// when absent, as sent (sending trims it).
struct MailReq {
    std::string to;
    std::string body;
};
std::expected<MailReq, Response> mail_req(const json& body);

// The body of a choice of mailboxes: `slots` required, a list of texts
// taken as sent; an empty list is none (the choice is removed).
std::expected<std::optional<std::vector<std::string>>, Response> mailboxes_req(const json& body);

// The mark a read or star body asks, whatever its content type: a JSON
// object whose optional boolean `field` is the mark (true when absent), a
// one-boolean array that boolean, an empty array true; anything else
// (empty, not JSON, a key given twice, `field` not a boolean) is false.
// Never refuses: the page only ever sends an object.
bool mark_body(std::string_view body, std::string_view field);
inline bool read_mark(std::string_view body) { return mark_body(body, "read"); }
inline bool star_mark(std::string_view body) { return mark_body(body, "starred"); }

}  // namespace tarnwick::web

// ---- Links handed out and kept ----

namespace tarnwick::web {

// The owner's answer to someone waiting on the live badge: `accept`
// required. Other keys are ignored.
struct AskDecide {
    bool accept = false;
};
std::expected<AskDecide, Response> ask_decide(const json& body);

// A bookmark to keep: `link` required; `name` empty when absent. Both as
// sent: the bookmark trims them.
struct BookmarkReq {
    std::string link;
    std::string name;
};
std::expected<BookmarkReq, Response> bookmark_req(const json& body);

}  // namespace tarnwick::web

// ---- Backups ----

namespace tarnwick::backup {

// A change of the backup settings: each key optional, null as absent.
// `days` and `cap_pct` are whole numbers that fit 32 bits; their ranges are
// the handler's to check.
struct Patch {
    std::optional<bool> on;
    std::optional<std::uint32_t> days;
    std::optional<std::uint32_t> cap_pct;
    bool operator==(const Patch&) const = default;
};

}  // namespace tarnwick::backup

namespace tarnwick::web {

// The body of a snapshot on request: `kind`, `of` and `label`, each text,
// empty when absent. Other keys are ignored.
struct TakeReq {
    std::string kind;
    std::string of;
    std::string label;
    bool operator==(const TakeReq&) const = default;
};
std::expected<TakeReq, Response> take_req(const json& body);
std::expected<backup::Patch, Response> backup_patch(const json& body);
// The optional body of putting a snapshot back: `paths`, a list of texts,
// empty when absent or null. Other keys are ignored.
struct RestorePathsReq {
    std::vector<std::string> paths;
    bool operator==(const RestorePathsReq&) const = default;
};
std::expected<RestorePathsReq, Response> restore_paths_req(const json& body);

// The storage share: {"pct": a whole number of 32 bits}, required; its
// range is the daemon's to check.
std::expected<std::uint32_t, Response> storage_req(const json& body);
// What to show on the desktop: {"path": text}, required.
std::expected<std::string, Response> reveal_req(const json& body);

}  // namespace tarnwick::web

// ---- The recovery file ----

namespace tarnwick::web {

// The seal route's body: its required `passphrase`.
std::expected<std::string, Response> seal_req(const json& body);
// The restore route's body: `passphrase`, `handwritten` and `seal`, each
// empty when absent. Other keys are ignored.
struct RestoreReq {
    std::string passphrase;
    std::string handwritten;
    std::string seal;
};
std::expected<RestoreReq, Response> restore_req(const json& body);

}  // namespace tarnwick::web

// ---- The person's own settings ----

namespace tarnwick::web {

// PUT defaults: `kind` required text, `frame` text, empty when absent.
struct DefaultReq {
    std::string kind;
    std::string frame;
    bool operator==(const DefaultReq&) const = default;
};
std::expected<DefaultReq, Response> default_req(const json& body);
// PUT tools: `frames`, a list of texts, empty when absent or null.
std::expected<std::vector<std::string>, Response> tools_req(const json& body);
// POST spaces/{address}/tool: the required text `tool`.
std::expected<std::string, Response> tool_req(const json& body);

}  // namespace tarnwick::web

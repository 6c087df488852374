#pragma once
// The pure rules of the person's circle of people: the knock line, the
// read marks of `following.json` with the card fingerprint they keep, the
// follower and knock lists as decisions over rows already read, and the
// bookmark id. No file, no store, no clock: rows, texts and now come in as
// arguments. Any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/card.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::people {

// ---- bounds ----
inline constexpr std::size_t k_knock_chars = 140;
inline constexpr std::uint64_t k_knock_every = 3600;
inline constexpr std::size_t k_knocks_kept = 200;
// Anyone signed in may make themselves a follower with a fresh key, so
// the rows are bounded as knocks are: the newest by `last` stay.
inline constexpr std::size_t k_follower_rows_kept = 1000;
inline constexpr std::uint64_t k_follower_refresh = 604'800;
inline constexpr std::uint64_t k_followers_age = 2'592'000;
inline constexpr std::size_t k_bookmarks_kept = 500;
inline constexpr std::size_t k_bookmark_name_chars = 120;

inline constexpr std::string_view k_knock_too_long = "a knock is one line of up to 140 characters";

// ---- members of rows ----

// A member that is a non-negative integer, else none.
std::optional<std::uint64_t> count_of(const json& row, std::string_view name);
// A member that is text, else none.
std::optional<std::string> text_of(const json& row, std::string_view name);
// Rows sorted by `at`, newest first, stably; a missing or non-integer `at`
// counts as 0.
void sort_newest(std::vector<json>& rows);

// ---- the lists as rows give them ----

using Dids = std::set<std::string, std::less<>>;
// Identity to `since` of the follow rows with a text `did` and an integer
// `since`.
std::map<std::string, std::uint64_t, std::less<>> follows_from(const std::vector<json>& rows);
// Identity to name of the follow rows that carry both as text.
std::map<std::string, std::string, std::less<>> follow_names_from(const std::vector<json>& rows);
// The text `did` of each block row.
Dids blocked_from(const std::vector<json>& rows);
// The rows less those whose text `member` is in `set`.
std::vector<json> without(std::vector<json> rows, std::string_view member, const Dids& set);
// Bookmark rows newest first, each object given `open`: `base` followed by
// its text `link`, or empty without one.
json bookmarks_opened(std::vector<json> rows, std::string_view base);

// ---- knocks ----

// The knock line trimmed at both ends; more than 140 scalar values is
// refused. At the door (`door` true) a control character, C1 included, is
// refused with the same words.
Result<std::string> knock_line(std::string_view line, bool door);

// What taking one knock does to the rows kept: refused within the hour of
// the sender's last, or the sender's new count and the ids of the rows
// that fall outside the newest kept.
struct KnockPlan {
    bool too_soon = false;
    std::uint64_t count = 1;
    std::vector<std::string> drop;  // `from` of each row to delete
};
// `rows` are the knock rows as read; those whose `from` is in `blocked`
// take no part.
KnockPlan plan_knock(std::vector<json> rows, const Dids& blocked,
                     std::string_view sender, std::uint64_t now);

// ---- followers ----

struct Follower {
    std::string did;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
// The followers list: rows with a text `did` and integer `first` and
// `last`, less the blocked and those whose `last` (a later one counts as
// now) is 30 days or more before now, largest `first` first, stably.
std::vector<Follower> followers_from(const std::vector<json>& rows, const Dids& blocked,
                                     std::uint64_t now);
// The follower rows beyond the newest `k_follower_rows_kept - 1` by `last`
// besides the one of `keep`: their `did`, to delete when `keep` is written.
std::vector<std::string> followers_over(std::vector<json> rows, std::string_view keep);

// ---- the read marks ----

struct Read {
    std::uint64_t read = 0;
    std::string card;
    std::optional<std::uint64_t> changed;
    std::optional<std::uint64_t> follows_you;
    bool unanswered = false;

    bool operator==(const Read&) const = default;
};
using Marks = std::map<std::string, Read, std::less<>>;

// The file's text as marks: anything that does not parse, or any entry
// that lacks `read` or `card` or holds a member of the wrong type, gives
// none at all. Unknown members are passed over.
Marks marks_of(std::string_view text);
// The marks as the file holds them: compact, keys in byte order, each
// entry's members in the order `read`, `card`, `changed`, `follows_you`,
// `unanswered`, the last three only when set.
std::string marks_text(const Marks& marks);

// The fingerprint of what a person shows: lowercase hex BLAKE3 of the
// compact array [name, location, about, face].
std::string card_fingerprint(std::string_view name, std::string_view location, std::string_view about,
                             const hail::Face& face);

// What asking a followed person's home FOLLOWED gave.
enum class FollowBack { yes, no, no_answer, no_home };
// A FOLLOWED answer body: yes or no for a JSON object with a boolean
// `follows`, else no answer.
FollowBack follow_back_of(std::string_view body);

// The mark after one read at `now`.
Read next_read(const std::optional<Read>& old, std::string_view fingerprint, FollowBack back, std::uint64_t now);
// Whether a read from `old` to `now_mark` is told: `changed` moved, or
// `follows_you` came or went (a renewed time alone is not).
bool read_tells(const std::optional<Read>& old, const Read& now_mark);

// ---- bookmarks ----

// z-base-32 of the first 10 bytes of the BLAKE3 of the plain link.
std::string bookmark_id(std::string_view plain_link);
// "frame" when the link holds "/frames/", else "space".
std::string_view bookmark_kind(std::string_view plain_link);

// ---- cards ----

// A CARD.PUT body: the card and all of its photo, at most 80 KiB.
inline constexpr std::size_t k_card_put_bytes = 81'920;
inline constexpr std::string_view k_card_too_large = "a card is at most 80 KiB with its photo";

// The card JSON form: {"card": <signed card>, "photo": base64url or null}.
ordered_json card_json(const hail::SignedCard& card, const std::optional<std::vector<std::uint8_t>>& photo);
// A CARD.PUT body read: `card` required, `photo` text or null or absent;
// other keys are passed over. The failure is the parser's sentence.
struct CardOffered {
    hail::SignedCard card;
    std::optional<std::string> photo;  // still base64url
};
Result<CardOffered> card_put_of(std::string_view body);

// ---- presence ----

inline constexpr std::string_view k_online = "online";
inline constexpr std::string_view k_active = "active";
inline constexpr std::string_view k_offline = "offline";
// A PRESENCE body past this is refused like every other refusal; it also
// bounds the `can` kept and shown.
inline constexpr std::size_t k_presence_body_bytes = 4096;
// Tellings in flight at once.
inline constexpr std::size_t k_tellings_at_once = 8;
// Pending chats pushed to one contact at most this often, in seconds.
inline constexpr std::uint64_t k_chat_push_every_s = 60;
// The tick tells again those told this long ago, in seconds.
inline constexpr std::uint64_t k_tell_again_s = 1200;
// Those heard longer ago than this are forgotten by the tick, in seconds.
inline constexpr std::uint64_t k_quiet_s = 2700;

// {"can":{},"state":<state>}, compact.
std::string presence_word(std::string_view state);
// The word's `state` when it is text, else "offline".
std::string presence_state(const json& word);
// Whether the tick tells a contact heard online: the word changed since
// the last telling, the contact was never told, or told
// more than `k_tell_again_s` ago (`since_told_s`, none: never).
bool tell_on_tick(std::string_view last_said, std::string_view word, std::optional<std::uint64_t> since_told_s);

// ---- the presence loop ----

inline constexpr std::uint64_t k_tick_s = 300;
inline constexpr std::size_t k_reads_per_tick = 20;
inline constexpr std::uint64_t k_read_again_s = 86'400;
inline constexpr std::uint64_t k_read_unanswered_s = 300;
inline constexpr std::uint64_t k_prune_age_s = 2'592'000;

// A person's first-read spread: the first eight bytes of the BLAKE3 of the
// identity, little-endian, modulo a day.
std::uint64_t read_spread(std::string_view did);
// The followed people due for a read at `now`, in the order of `followed`
// (objects with `did` and `since`), at most `k_reads_per_tick`.
std::vector<std::string> followed_due(const json& followed, const Marks& marks, std::uint64_t now);
// The `did` of the follower rows whose `last` (0 when not a count) plus the
// prune age is at or before `now`.
std::vector<std::string> followers_to_prune(const std::vector<json>& rows, std::uint64_t now);

// ---- notices ----

inline constexpr std::string_view k_seen_row = "me/seen/notifications";
inline constexpr std::string_view k_notice_prefix = "me/notice/";
// The kinds of waiting items a device shows on the person's other devices.
bool mirrored_kind(std::string_view kind);

// One kind's notice row: how many items, and the earliest `when` (ms).
struct Tally {
    std::uint64_t n = 0;
    std::uint64_t at = 0;
    bool operator==(const Tally&) const = default;
};
// The mirrored items by kind; an item without a count `when` makes its
// kind's earliest 0.
std::map<std::string, Tally, std::less<>> notice_tally(const json& items);
// One waiting item per notice row of another device: {kind "notice",
// device, device_name (or null), what, n, when}. `rows` are (key, value);
// `names` maps a device's id to its name.
json notices_elsewhere(const std::vector<std::pair<std::string, json>>& rows, std::string_view own_address,
                       const std::map<std::string, std::string, std::less<>>& names);
// The one-line text of a desktop notification for a waiting item.
std::string said(const json& item);
// The desktop entries of the items dated after `since`, in order:
// {kind, at, text}; `newest` becomes the largest `at` taken.
json notifications_after(const json& items, std::uint64_t since, std::uint64_t& newest);

}  // namespace tarnwick::people

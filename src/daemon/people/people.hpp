#pragma once
// The person's circle of people, kept as private rows in the home: the
// book of contacts, the people followed and the followers, knocks, blocked
// and set-aside people, bookmarks, and the read marks of the followed in
// `following.json`. Nothing of the rows is cached; every call reads them
// again through the own-rows area, which seals and writes them. The pure
// rules (knock line, read marks, card fingerprint, bookmark id) live in
// model/people_rules.hpp.
//
// Any thread but the runtime's own for what asks other homes (`read_followed`,
// `knock_at`, `ask_followed`: relays and doors, blocking). Locks: the
// following file's mutex from each read of `following.json` to its write,
// never across a network wait; the blocked-knock map's mutex for one look
// and one update. Neither is held while a row is read or written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/people_rules.hpp"
#include "model/roles.hpp"
#include "substrate/capability.hpp"
#include "substrate/card.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::string_view k_contact_prefix = "me/contact/";
inline constexpr std::string_view k_follow_prefix = "me/follow/";
inline constexpr std::string_view k_follower_prefix = "me/follower/";
inline constexpr std::string_view k_knock_prefix = "me/knock/";
inline constexpr std::string_view k_block_prefix = "me/block/";
inline constexpr std::string_view k_bookmark_prefix = "me/bookmark/";
inline constexpr std::string_view k_aside_prefix = "me/aside/";
inline constexpr std::string_view k_following_file = "following.json";
inline constexpr std::size_t k_person_name_bytes = 80;

using DidSet = people::Dids;

namespace presence {

using Instant = std::chrono::steady_clock::time_point;

// One person's last word as heard; never "offline" (that removes them).
struct Seen {
    std::string state;
    json can;               // null when the word had none
    std::uint64_t at = 0;   // Unix seconds when heard
    Instant seen;           // the daemon's monotonic clock when heard
};

// Who was told what, and who was heard. Each part has its own mutex; the
// two are never held together.
struct Contacts {
    std::mutex said_mutex;
    std::string last_said;
    std::map<std::string, Instant, std::less<>> told;

    std::mutex heard_mutex;
    std::map<std::string, Seen, std::less<>> heard;

    // The chat pushes a PRESENCE starts: one per contact at a time, and
    // none within a minute of the last.
    std::mutex push_mutex;
    std::map<std::string, Instant, std::less<>> pushed;
    std::set<std::string, std::less<>> pushing;
};

// The PRESENCE request at a contact's home: the 200 body, else the failure.
using Ask = std::function<Result<std::string>(std::string_view did, std::string_view word)>;

}  // namespace presence

// The area's state on the daemon, in memory only.
struct People {
    presence::Contacts contacts;
    // Notices: when each waiting item was first noticed (ms), and the
    // newest `when` handed to the desktop notifications.
    std::mutex noticed_mutex;
    std::map<std::string, std::uint64_t, std::less<>> noticed;
    std::mutex notified_mutex;
    std::uint64_t notified_up_to = 0;
    // Ticks of the presence loop due and not yet run.
    std::atomic<int> ticks_due{0};
    // Set by tests: asks in place of the contacts' homes.
    Locked<presence::Ask> presence_ask;
    // Held from each read of `following.json` to its write.
    std::mutex following_file;
    // A blocked sender's identity to the second of their last knock.
    std::mutex knocks_mutex;
    std::map<std::string, std::uint64_t, std::less<>> blocked_knocks;
};

// Whole seconds since the Unix epoch on the daemon's clock.
std::uint64_t secs_now(Daemon& d);

// "did:dht:" and a valid key address, else "not a did:dht DID: <as given>".
Result<void> check_identity(std::string_view did);

// ---- the book ----

// Every contact row that reads as a contact (both members text), in the
// order the rows are read; empty without a home.
std::vector<roles::Contact> book(Daemon& d);
// Adds a contact, renames one, or with a name empty once trimmed removes
// one; answers the book afterwards.
Result<std::vector<roles::Contact>> set_book(Daemon& d, std::string_view did, std::string_view name);
// The contacts of parsed rows, as `book` reads them.
std::vector<roles::Contact> contacts_of(const std::vector<json>& entries);
// The book as the door and the owner API answer it.
ordered_json book_json(const std::vector<roles::Contact>& contacts);

// ---- following ----

// Identity to `since` of the rows with a text `did` and an integer `since`.
std::map<std::string, std::uint64_t, std::less<>> followed(Daemon& d);
bool is_followed(Daemon& d, std::string_view did);
// Identity to the name given, for the follow rows that carry one.
std::map<std::string, std::string, std::less<>> follow_names(Daemon& d);
// Follows (or unfollows) and answers the view; a new follow tells
// "following" and starts one read. The person's own identity is refused.
Result<ordered_json> set_following(Daemon& d, std::string_view did, bool follow);
// The owner's view: newest follow first (identity order within a second),
// each with its read flags from `following.json` or null.
ordered_json following(Daemon& d);

// ---- the read marks and followers ----

// `following.json` read; empty on any failure. Takes no lock: callers that
// write it back hold the following file's mutex.
people::Marks reads(Daemon& d);
// The FOLLOWED ask at a home link, as `read_followed` makes it: the body of
// a 200 answer, or the failure.
using AskFollowed = std::function<Result<std::string>(std::string_view home_link)>;
// Reads one followed person: their record, their card's fingerprint,
// whether they follow back; then rewrites the marks. Answers what the read
// found ({changed, did, follows_you, name as their record gives it, read});
// the record's and the file's errors are returned.
Result<ordered_json> read_followed(Daemon& d, std::string_view did);
Result<ordered_json> read_followed_with(Daemon& d, std::string_view did, const AskFollowed& ask);
// `read_followed` in a background task; a failure prints "following: <error>".
void read_followed_soon(Daemon& d, std::string_view did);
// FOLLOWED asked at that home link: their answer, or none.
std::optional<bool> ask_followed(Daemon& d, std::string_view home_link);
// The home side of FOLLOWED: notes the caller as a follower (unless
// blocked) and answers whether the person follows them. Never fails.
bool followed_by(Daemon& d, std::string_view caller);
// The followers list, newest `first` first, without the blocked and those
// silent for 30 days.
std::vector<people::Follower> followers_of(Daemon& d);
// Deletes that identity's follower row; whether one stood.
bool forget_follower(Daemon& d, std::string_view did);

// ---- knocks ----

// A door's answer to a knock: 200 with no message, or a refusal.
struct KnockAnswer {
    std::uint16_t status = 200;
    std::string message;
    bool ok() const { return status == 200; }
};
// Sends a knock to a person's home. An unreachable home fails with kind
// `unavailable`; the home's refusal comes back word for word as `invalid`.
Result<void> knock_at(Daemon& d, std::string_view to, std::string_view line);
// The receiving side: checks the line, holds back repeat knocks and knocks
// of the blocked, keeps one row per sender and the newest 200 rows.
KnockAnswer take_knock(Daemon& d, std::string_view sender, std::string_view line);
// A blocked sender's knock: 429 within the hour of their last, else
// noted; nothing is stored.
KnockAnswer blocked_knock(Daemon& d, std::string_view sender, std::uint64_t now);
// The knock rows less the blocked senders', newest first.
json knocks(Daemon& d);
// Deletes one sender's knock and tells "knocks".
Result<void> dismiss_knock(Daemon& d, std::string_view from);
// The sender's side's reading of a failed KNOCK: the transport's failure
// to reach the home stays `unavailable`, anything the home answered is
// `invalid` with its text.
Error knock_failure(Error failed);

// ---- blocked people ----

DidSet blocked_set(Daemon& d);
// Whether the person part of the identity is blocked.
bool is_blocked(Daemon& d, std::string_view did);
// Blocks: the row, the contact removed ("book"), the sweep, "blocked".
Result<void> block(Daemon& d, std::string_view did);
// Deletes the block row and the blocked-knock entry, tells "blocked";
// restores nothing.
Result<void> unblock(Daemon& d, std::string_view did);
// The block rows, newest first.
json blocked(Daemon& d);
// Removes what blocked people left: knocks, received mail, invitation
// asks, follower rows; each changed topic told once.
void drop_blocked(Daemon& d);

// ---- bookmarks and set-aside people ----

// Keeps a bookmark of a link (an existing one answered unchanged).
Result<json> bookmark(Daemon& d, std::string_view link, std::string_view name);
Result<void> drop_bookmark(Daemon& d, std::string_view id);
// Every bookmark row, newest first.
json bookmarks(Daemon& d);
// The list with `open`: http://127.0.0.1:<port>/v/<link>.
json bookmarks_view(Daemon& d, std::uint16_t port);
// Puts an identity aside (or takes it back) and tells "waiting".
Result<void> put_aside(Daemon& d, std::string_view did, bool aside);

// ---- presence ----

// Whether presence is on (the keeper's `presence`, on unless false).
bool presence_on(Daemon& d);
// Stores the setting, tells the other devices, forgets everyone heard when
// switched off, and tells "presence".
Result<void> set_presence(Daemon& d, bool on);
// "active" while one of the person's identities visits a door here, else
// "online".
std::string my_state(Daemon& d);
// Records what a person said (an "offline" word, or one without a text
// state, removes them) and announces a change of state on the feed.
void note_presence(Daemon& d, std::string_view did, const json& word);
// Those heard online, in no particular order.
std::vector<std::string> heard_online(Daemon& d);
// {"contacts": [{at, can, did, name, state}...] in book order, "on"}.
ordered_json presence_view(Daemon& d);
// Tells one contact; every failure notes them offline. Sets the told
// instant afterwards, answered or not. Blocking.
void say_to(Daemon& d, std::string_view did, std::string_view state);
// Tells the book's contacts the choice accepts, at most eight at once (the
// caller is one of the workers, the rest run on the blocking pool), then
// sets the last word said. Nothing when presence is off. Once `cut` is set
// no further telling starts. Blocking.
using Choice = std::function<bool(std::string_view did)>;
void say_presence(Daemon& d, std::string_view state, const Choice& choice,
                  const std::shared_ptr<std::atomic<bool>>& cut = nullptr);
// The greeting: every contact, my state.
void say_hello(Daemon& d);
// A new contact's greeting: told my state at once, on the blocking pool
// when there is one, rather than at the next start. Nothing when presence
// is off.
void greet(Daemon& d, std::string_view did);
// The tick's telling: those heard online whose word changed, never told,
// or told more than 20 minutes ago.
void say_to_online(Daemon& d);
// The goodbye: "offline" to those heard online when it starts.
void say_goodbye(Daemon& d, const std::shared_ptr<std::atomic<bool>>& cut = nullptr);
// Forgets those heard more than 45 minutes ago; whether anyone went.
bool forget_quiet(Daemon& d);
// The home side of PRESENCE: the home's own word, or none for every
// refusal (off, not a contact, not JSON, too large).
std::optional<std::string> heard_presence(Daemon& d, std::string_view from, std::string_view body);

// ---- the presence loop ----

// One tick: quiet contacts noted offline, the online told, due followed
// people read, old knocks, followers and invitation asks pruned, what the
// blocked left dropped, the mail pass, the invitations left. Each step's
// failures stay inside it.
void presence_tick(Daemon& d);
// The first pass: the greeting, then the mail pass.
void presence_first_pass(Daemon& d);

// ---- notices ----

// When the item was first noticed here (ms), now for a new key.
std::uint64_t noticed_at(Daemon& d, std::string_view key);
// The seen mark's `at` (ms), 0 without one.
std::uint64_t seen_at(Daemon& d);
// Moves the seen mark to now unless it is there already; tells "waiting".
Result<void> mark_seen(Daemon& d);
// Brings this device's notice rows in line with its waiting items: kinds
// written, changed counts rewritten, vanished kinds deleted. Nothing
// without a home or its record key.
void say_notices(Daemon& d, const json& items);
// `say_notices` in a task of the blocking pool labelled "notices": the
// rows' writes wait on the disk, never on the caller's thread.
void say_notices_soon(Daemon& d, const json& items);
// The notice rows of the person's other devices, as waiting items.
json notices_elsewhere(Daemon& d);
// The "os_notify" flag; the notified-up-to mark moves to just before the
// current second; tells "me".
Result<void> set_os_notify(Daemon& d, bool on);
// The new items of a waiting view ({seen, items}) for desktop
// notifications; [] while the flag is off.
json os_notifications(Daemon& d, const json& waiting);

// ---- cards ----

// A signed card and its photo's bytes, when it has one.
using CardPair = std::pair<hail::SignedCard, std::optional<Bytes>>;
// This person's card: the cached one, else signed now from the keeper's
// display (setting `card_at` the first time). None while the display is
// empty, or without the identity key. Holds the own-card turn throughout,
// the keeper's locks inside it.
std::optional<CardPair> own_card(Daemon& d);
// {"card": ..., "photo": base64url or null}.
ordered_json card_json(const CardPair& pair);
// A card offered at the door of a space by a signed-in caller: 200 or 409
// with `at` (409: a newer card is held and `at` is its), else the refusal.
struct CardPut {
    std::uint16_t status = 200;
    std::string message;  // refusals only
    std::uint64_t at = 0;
    bool older = false;
};
CardPut put_card(Daemon& d, std::string_view address, std::string_view caller, std::string_view body);
// The photo (JPEG bytes) and the card shown for a member of a live space.
std::optional<std::string> photo_here(Daemon& d, std::string_view address, std::string_view did);
std::optional<hail::SignedCard> card_here(Daemon& d, std::string_view address, std::string_view did);
// The card held for a person in any space (the own card for the person).
std::optional<CardPair> card_of(Daemon& d, std::string_view did);
// Fetches one person's photo from the door a view came from: none when the
// door has none.
using PhotoFetch = std::function<Result<std::optional<std::string>>(std::string_view did)>;
// Keeps the cards of the members a view lists (not the person's own, nor
// strangers'), lax about photos; then fetches the missing photos one by
// one and keeps them strictly. Failures are printed and passed over.
void take_cards(Daemon& d, std::string_view address, const json& people, const PhotoFetch& fetch);
// The same with `CARD.PHOTO` at that door. Blocking.
void take_cards_from(Daemon& d, std::string_view address, const json& people, std::string_view way,
                     const hail::CapabilityKey& key, std::string_view token);

// ---- keeping and naming people ----

// The verified name of a card (JSON bytes) whose `did` is that identity,
// else the trimmed hint, else the identity's mark.
std::string card_name(std::string_view did, std::string_view card, std::string_view hint);
// Makes a person met through an invitation a contact unless they are one;
// a failure prints "contacts: <did>: <error>".
void keep_contact(Daemon& d, std::string_view did, std::string_view card, std::string_view hint);
// Renames (or removes) a contact; anyone else is followed under the name.
// Answers the book.
Result<std::vector<roles::Contact>> name_person(Daemon& d, std::string_view did, std::string_view name);
// {"contact": name or null, "follows": whether followed}.
ordered_json known(Daemon& d, std::string_view did);

}  // namespace tarnwick::daemon

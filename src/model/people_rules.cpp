/*
 * Decides over JSON rows what to keep, drop, list, read again or announce, and leaves acting on
 * the answer to the caller. Rows are read mostly through count_of and text_of, which turn a
 * missing or mistyped member into none, so a malformed row is skipped or takes a default. Read
 * marks form a cycle: marks_of loads them, followed_due picks who is due, next_read builds a mark
 * from the old one and the answers, read_tells compares the two, and marks_text writes them back.
 * For notices, notice_tally counts by kind, notices_elsewhere turns other devices' rows into
 * items, and notifications_after words items through said. No state is held between calls.
 */
#include "model/people_rules.hpp"

#include <algorithm>

#include "substrate/text.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::people {

std::optional<std::uint64_t> count_of(const json& row, std::string_view name) {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find(name);
    if (found == row.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // Parsed non-negative numbers are stored as unsigned, but a value built in memory from a
    // signed int is not, so 5 held as signed is accepted here. Negative numbers and floats such as
    // 5.0 give none.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
    return std::nullopt;
}

std::optional<std::string> text_of(const json& row, std::string_view name) {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find(name);
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

namespace {

void sort_newest_by(std::vector<json>& rows, std::string_view member) {
    std::stable_sort(rows.begin(), rows.end(), [member](const json& a, const json& b) {
        // The comparison must stay strict: with >= two equal rows would each come before the
        // other, which std::stable_sort does not allow. Equal values keep their input order.
        return count_of(a, member).value_or(0) > count_of(b, member).value_or(0);
    });
}

// The `member` of each row past the newest `keep` that carries it as text.
std::vector<std::string> beyond(const std::vector<json>& sorted, std::size_t keep, std::string_view member) {
    std::vector<std::string> out;
    // Starts at the first row past the kept ones, so a list of `keep` rows or fewer gives nothing.
    // A row without a text member gives no id but still takes up its position.
    for (std::size_t i = keep; i < sorted.size(); ++i)
        if (auto id = text_of(sorted[i], member)) out.push_back(std::move(*id));
    return out;
}

}  // namespace

void sort_newest(std::vector<json>& rows) { sort_newest_by(rows, "at"); }

// ---- the lists as rows give them ----

std::map<std::string, std::uint64_t, std::less<>> follows_from(const std::vector<json>& rows) {
    std::map<std::string, std::uint64_t, std::less<>> out;
    for (const json& row : rows) {
        auto did = text_of(row, "did");
        const auto since = count_of(row, "since");
        // Assignment lets a later row for the same identity replace an earlier one. Both members
        // must be present, so a row with a bad `since` never adds an identity with a made-up time.
        if (did && since) out[std::move(*did)] = *since;
    }
    return out;
}

std::map<std::string, std::string, std::less<>> follow_names_from(const std::vector<json>& rows) {
    std::map<std::string, std::string, std::less<>> out;
    for (const json& row : rows) {
        auto did = text_of(row, "did");
        auto name = text_of(row, "name");
        // As in follows_from, the last row for an identity wins.
        if (did && name) out[std::move(*did)] = std::move(*name);
    }
    return out;
}

Dids blocked_from(const std::vector<json>& rows) {
    Dids out;
    for (const json& row : rows)
        if (auto did = text_of(row, "did")) out.insert(std::move(*did));
    return out;
}

std::vector<json> without(std::vector<json> rows, std::string_view member, const Dids& set) {
    std::erase_if(rows, [&](const json& row) {
        const auto who = text_of(row, member);
        // A row whose member is missing or not text cannot match the set and stays in the list.
        return who && set.contains(*who);
    });
    return rows;
}

json bookmarks_opened(std::vector<json> rows, std::string_view base) {
    sort_newest(rows);
    for (json& row : rows) {
        // Indexing a null row by name would turn it into an object, and indexing a number or text
        // would throw, so rows that are not objects pass through unchanged.
        if (!row.is_object()) continue;
        const auto link = text_of(row, "link");
        row["open"] = link ? std::string(base) + *link : std::string();
    }
    return json(std::move(rows));
}

// ---- knocks ----

Result<std::string> knock_line(std::string_view line, bool door) {
    const std::string_view trimmed = trim_unicode_space(line);
    // Counted after trimming, so spaces around the line do not use up the limit. The count is of
    // characters, not bytes: 140 two-byte letters pass.
    if (utf8_count(trimmed) > k_knock_chars) return fail(ErrorKind::invalid, std::string(k_knock_too_long));
    if (door && holds_control(trimmed)) return fail(ErrorKind::invalid, std::string(k_knock_too_long));
    return std::string(trimmed);
}

KnockPlan plan_knock(std::vector<json> rows, const Dids& blocked,
                     std::string_view sender, std::uint64_t now) {
    // Blocked rows leave before anything is counted, so they neither use up a kept place nor
    // appear in `drop`, and a blocked sender's earlier knock is not found below.
    rows = without(std::move(rows), "from", blocked);
    // Sorting must come before the search, so that find_if meets the sender's newest row first,
    // and before `beyond`, which takes the order as given.
    sort_newest(rows);
    KnockPlan plan;
    const auto own = std::ranges::find_if(rows, [&](const json& row) { return text_of(row, "from") == sender; });
    if (own != rows.end()) {
        // With `at` 1000 the sender is refused up to 4599 and admitted from 4600. A row without a
        // usable `at` counts as 0.
        if (now < count_of(*own, "at").value_or(0) + k_knock_every) {
            plan.too_soon = true;
            return plan;
        }
        const auto count = count_of(*own, "count");
        // A row that exists but has no usable count stands for one earlier knock, so this one is
        // the second. A sender without a row keeps the default of 1.
        plan.count = count ? *count + 1 : 2;
        // The sender's old row is taken out so that it does not use one of the places counted
        // below.
        rows.erase(own);
    }
    // One place is left for the new knock: with 205 other rows the first 199 stay, 6 are dropped,
    // and the new one makes 200.
    plan.drop = beyond(rows, k_knocks_kept - 1, "from");
    return plan;
}

// ---- followers ----

std::vector<Follower> followers_from(const std::vector<json>& rows, const Dids& blocked,
                                     std::uint64_t now) {
    std::vector<Follower> out;
    for (const json& row : rows) {
        auto did = text_of(row, "did");
        const auto first = count_of(row, "first");
        const auto last = count_of(row, "last");
        if (!did || !first || !last) continue;
        // Capping `last` at now gives a future time an age of 0; without it the unsigned
        // subtraction would wrap to a huge age and drop the row. An age of exactly 2592000 is
        // already too old.
        if (now - std::min(*last, now) >= k_followers_age || blocked.contains(*did)) continue;
        out.push_back(Follower{std::move(*did), *first, *last});
    }
    std::ranges::stable_sort(out, std::greater<>{}, &Follower::first);
    return out;
}

std::vector<std::string> followers_over(std::vector<json> rows, std::string_view keep) {
    // The row of `keep` is removed first, so it can never be listed for deletion and does not
    // count among the 999 others. With 1003 others, 4 are returned.
    std::erase_if(rows, [&](const json& row) { return text_of(row, "did") == keep; });
    sort_newest_by(rows, "last");
    return beyond(rows, k_follower_rows_kept - 1, "did");
}

// ---- the read marks ----

namespace {

// Reads one entry of the marks, or gives none if it breaks the format. `read` and `card` must be
// there; the other three may be absent, but when present must have the right type.
std::optional<Read> read_of(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    Read out;
    const auto read = entry.find("read");
    const auto card = entry.find("card");
    if (read == entry.end() || !read->is_number_unsigned() || card == entry.end() || !card->is_string())
        return std::nullopt;
    out.read = read->get<std::uint64_t>();
    out.card = card->get<std::string>();
    // The two optional times share one check through pointers to their fields. An explicit null is
    // present and not a number, so it refuses the entry.
    for (auto [name, field] : {std::pair{"changed", &out.changed}, std::pair{"follows_you", &out.follows_you}}) {
        const auto found = entry.find(name);
        if (found == entry.end()) continue;
        if (!found->is_number_unsigned()) return std::nullopt;
        *field = found->get<std::uint64_t>();
    }
    if (const auto found = entry.find("unanswered"); found != entry.end()) {
        if (!found->is_boolean()) return std::nullopt;
        out.unanswered = found->get<bool>();
    }
    return out;
}

}  // namespace

Marks marks_of(std::string_view text) {
    const auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return {};
    Marks out;
    for (const auto& [did, entry] : parsed->items()) {
        auto read = read_of(entry);
        // One bad entry discards the marks already gathered, so a caller gets the whole set or an
        // empty one, never a part. With an empty set followed_due treats everyone as not yet read.
        if (!read) return {};
        out.emplace(did, std::move(*read));
    }
    return out;
}

std::string marks_text(const Marks& marks) {
    // The ordered form keeps insertion order, so the order of the assignments below is the order
    // in the text. The outer keys come sorted from the map.
    ordered_json out = ordered_json::object();
    for (const auto& [did, mark] : marks) {
        ordered_json entry = ordered_json::object();
        entry["read"] = mark.read;
        entry["card"] = mark.card;
        if (mark.changed) entry["changed"] = *mark.changed;
        if (mark.follows_you) entry["follows_you"] = *mark.follows_you;
        // Left out when false, which read_of takes as the default, so the mark reads back equal.
        if (mark.unanswered) entry["unanswered"] = true;
        out[did] = std::move(entry);
    }
    return to_compact(out);
}

std::string card_fingerprint(std::string_view name, std::string_view location, std::string_view about,
                             const hail::Face& face) {
    // The array form keeps the boundaries between fields: name "ab" with location "c" hashes
    // differently from "a" with "bc". Changing the order or the form would change every
    // fingerprint and make unchanged cards look changed in next_read.
    ordered_json four = ordered_json::array({name, location, about, face.to_json()});
    const std::string text = to_compact(four);
    return blake3_hex(as_bytes(text));
}

FollowBack follow_back_of(std::string_view body) {
    const auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return FollowBack::no_answer;
    const auto follows = parsed->find("follows");
    // A `follows` of 1 or "true" is not a boolean and counts as no answer, which makes next_read
    // keep the earlier state instead of clearing it.
    if (follows == parsed->end() || !follows->is_boolean()) return FollowBack::no_answer;
    return follows->get<bool>() ? FollowBack::yes : FollowBack::no;
}

Read next_read(const std::optional<Read>& old, std::string_view fingerprint, FollowBack back, std::uint64_t now) {
    const Read before = old.value_or(Read{});
    Read out;
    out.read = now;
    out.card = std::string(fingerprint);
    // An empty earlier card means there is nothing to compare with, so a first read does not count
    // as a change. Afterwards a different fingerprint sets `changed` to now, and an equal one
    // carries the old time forward.
    out.changed = !before.card.empty() && before.card != fingerprint ? std::optional(now) : before.changed;
    // A yes renews the time, while no and no_home leave the new mark's field empty and so clear
    // it. No answer proves nothing either way, so the old value is carried over.
    switch (back) {
        case FollowBack::yes: out.follows_you = now; break;
        case FollowBack::no:
        case FollowBack::no_home: break;
        case FollowBack::no_answer: out.follows_you = before.follows_you; break;
    }
    // Shortens the wait in followed_due from a day to 300 seconds, so that a silent home is asked
    // again soon.
    out.unanswered = back == FollowBack::no_answer;
    return out;
}

bool read_tells(const std::optional<Read>& old, const Read& now_mark) {
    const Read before = old.value_or(Read{});
    // `changed` is compared by value because a second change moves its time. `follows_you` is
    // compared by presence, since next_read renews its time with each yes.
    return before.changed != now_mark.changed || before.follows_you.has_value() != now_mark.follows_you.has_value();
}

// ---- bookmarks ----

std::string bookmark_id(std::string_view plain_link) {
    const Blake3Digest digest = blake3(as_bytes(plain_link));
    // Ten bytes are 80 bits, which at 5 bits a character give a 16-character id. The same link
    // gives the same id, so any change to the link text makes another bookmark.
    return hail::z32::encode(ByteView(digest.data(), 10));
}

std::string_view bookmark_kind(std::string_view plain_link) {
    return plain_link.find("/frames/") != std::string_view::npos ? "frame" : "space";
}

ordered_json card_json(const hail::SignedCard& card, const std::optional<std::vector<std::uint8_t>>& photo) {
    ordered_json out = ordered_json::object();
    out["card"] = card.to_json();
    // A missing photo is written as null, so the key is there in both cases; card_put_of reads
    // null and an absent key alike.
    out["photo"] = photo ? ordered_json(base64url_encode(*photo)) : ordered_json();
    return out;
}

Result<CardOffered> card_put_of(std::string_view body) {
    // A member named twice is refused, as the card itself refuses it: two
    // readers must never see two different cards in one body.
    const json value = TRY(parse_json_strict(body));
    if (!value.is_object()) return fail(ErrorKind::invalid, "a card offer is an object");
    const auto card = value.find("card");
    if (card == value.end()) return fail(ErrorKind::invalid, "missing field `card`");
    // A failure inside the card's own parser is returned as it is, before the photo is looked at.
    CardOffered out{TRY(hail::SignedCard::from_json(*card)), std::nullopt};
    if (const auto photo = value.find("photo"); photo != value.end() && !photo->is_null()) {
        if (!photo->is_string()) return fail(ErrorKind::invalid, "`photo` is text or null");
        out.photo = photo->get<std::string>();
    }
    return out;
}

std::string presence_word(std::string_view state) {
    ordered_json word = ordered_json::object();
    word["can"] = ordered_json::object();
    word["state"] = state;
    return to_compact(word);
}

std::string presence_state(const json& word) {
    // Any text is passed on, not just the three known words; a missing or non-text state reads as
    // offline.
    if (word.is_object())
        if (const auto state = word.find("state"); state != word.end() && state->is_string())
            return state->get<std::string>();
    return std::string(k_offline);
}

bool tell_on_tick(std::string_view last_said, std::string_view word, std::optional<std::uint64_t> since_told_s) {
    // The check for a missing time must come before it is read. The limit is strict: at 1200
    // seconds an unchanged word is not told again, at 1201 it is.
    return word != last_said || !since_told_s || *since_told_s > k_tell_again_s;
}

std::uint64_t read_spread(std::string_view did) {
    const auto digest = blake3(as_bytes(did));
    std::uint64_t v = 0;
    // Built byte by byte, so the result does not depend on the machine's byte order: digest bytes
    // 1, 2 and then zeros give 1 + 2 * 256 = 513. The same identity gets the same offset each
    // time, from 0 to 86399.
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
    return v % k_read_again_s;
}

std::vector<std::string> followed_due(const json& followed, const Marks& marks, std::uint64_t now) {
    std::vector<std::string> out;
    if (!followed.is_array()) return out;
    for (const auto& entry : followed) {
        // People past the cap wait for a later call. The order of `followed` decides who goes
        // first, so it matters when more than 20 are due.
        if (out.size() >= k_reads_per_tick) break;
        const auto did = text_of(entry, "did");
        if (!did) continue;
        const std::uint64_t since = count_of(entry, "since").value_or(now);
        const auto mark = marks.find(*did);
        // A person with a mark is due 300 seconds after an unanswered read, or a day after an
        // answered one. Without a mark the spread is added to `since`, so people followed at the
        // same moment are not all due together: `since` 1000 with a spread of 500 gives 1500.
        const std::uint64_t due = mark != marks.end()
                                      ? mark->second.read + (mark->second.unanswered ? k_read_unanswered_s : k_read_again_s)
                                      : since + read_spread(*did);
        if (now >= due) out.push_back(*did);
    }
    return out;
}

std::vector<std::string> followers_to_prune(const std::vector<json>& rows, std::uint64_t now) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        const auto did = text_of(row, "did");
        if (!did) continue;
        // The same age and boundary as in followers_from, so a row becomes due for deletion at the
        // moment the list stops showing it.
        if (count_of(row, "last").value_or(0) + k_prune_age_s <= now) out.push_back(*did);
    }
    return out;
}

bool mirrored_kind(std::string_view kind) {
    // "notice", the kind that notices_elsewhere gives its items, is not among these, so a notice
    // from another device is not tallied as one of this device's own.
    return kind == "keys" || kind == "lease" || kind == "device" || kind == "update" || kind == "storage";
}

std::map<std::string, Tally, std::less<>> notice_tally(const json& items) {
    std::map<std::string, Tally, std::less<>> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        const auto kind = text_of(item, "kind");
        if (!kind || !mirrored_kind(*kind)) continue;
        const std::uint64_t when = count_of(item, "when").value_or(0);
        // The first item of a kind sets the earliest time, and later ones can only lower it.
        // Starting from 0 instead would hold the minimum at 0. Times 50 and then 30 give a count
        // of 2 and 30.
        auto [at, fresh] = out.try_emplace(*kind, Tally{0, when});
        at->second.n += 1;
        if (!fresh) at->second.at = std::min(at->second.at, when);
    }
    return out;
}

json notices_elsewhere(const std::vector<std::pair<std::string, json>>& rows, std::string_view own_address,
                       const std::map<std::string, std::string, std::less<>>& names) {
    json out = json::array();
    for (const auto& [key, value] : rows) {
        if (!key.starts_with(k_notice_prefix)) continue;
        const std::string_view rest = std::string_view(key).substr(k_notice_prefix.size());
        // The first slash after the prefix ends the device id: "me/notice/abc/lease" gives device
        // "abc" and `what` "lease". A key without that slash is skipped.
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string device(rest.substr(0, slash));
        if (device == own_address) continue;
        const auto name = names.find(device);
        // Copies a member whatever its type, and gives null when the value is not an object or
        // lacks it. Readers must check the type themselves, as notifications_after does with
        // count_of on `when`.
        const auto member = [&value](const char* m) {
            return value.is_object() && value.contains(m) ? value[m] : json();
        };
        // Members in byte order of their names.
        json item = json::object();
        item["device"] = device;
        item["device_name"] = name != names.end() ? json(name->second) : json();
        item["kind"] = "notice";
        item["n"] = member("n");
        item["what"] = std::string(rest.substr(slash + 1));
        item["when"] = member("at");
        out.push_back(std::move(item));
    }
    return out;
}

std::string said(const json& item) {
    const std::string kind = text_of(item, "kind").value_or("");
    if (kind == "chat") {
        if (item.contains("last")) {
            const auto name = text_of(item["last"], "name");
            // An empty name is treated like a missing one, so the text never ends in "from" with
            // nothing after it.
            if (name && !name->empty()) return "New message from " + *name;
        }
        return "New message";
    }
    if (kind == "mail") {
        // A count is a non-negative integer: another device's row may hold anything.
        if (const auto unread = count_of(item, "unread"); unread && *unread != 1)
            return std::to_string(*unread) + " new notes";
        return "A new note";
    }
    if (kind == "lease") return "An AI tool is asking to connect";
    if (kind == "invite") return "A new invitation";
    if (kind == "joined") return "Someone joined a space";
    if (kind == "device") return "A device is asking to sign in";
    if (kind == "notice") return "Another device of yours needs you";
    if (kind == "ask") return "Someone asked to join a space";
    // Kinds without a sentence of their own, such as "keys", "update" and "storage", end here, as
    // does an item with no text kind.
    return "Something is waiting for you";
}

json notifications_after(const json& items, std::uint64_t since, std::uint64_t& newest) {
    json out = json::array();
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        const auto when = count_of(item, "when");
        // Strictly later than `since`, so passing the returned `newest` as the next `since` does
        // not repeat an item. Items without a usable time are skipped.
        if (!when || *when <= since) continue;
        json entry = json::object();
        entry["at"] = *when;
        entry["kind"] = item.contains("kind") ? item["kind"] : json();
        entry["text"] = said(item);
        out.push_back(std::move(entry));
        // Starts from the caller's value and can only rise, so it stays as it was when nothing is
        // taken. Items need not be in time order: with `since` and `newest` at 100, times 120 and
        // 110 leave it at 120.
        newest = std::max(newest, *when);
    }
    return out;
}

}  // namespace tarnwick::people

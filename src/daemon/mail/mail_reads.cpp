/*
 * Judges and reshapes mail data from its arguments alone: slot texts, IP addresses, mailbox
 * answers and the JSON rows of kept mail. A mailbox's answer passes through read_listing, which
 * picks out the ids worth fetching, and merge_listing, which folds its figures into the stored
 * ones. A kept mail starts as a door or drained row, is counted unopened against the limits, and
 * goes through open_row before ranked sorts it, since only opening shows who signed it. Members
 * are read through lookups that check the type first, so a malformed row or answer yields none,
 * zero or null instead of an exception.
 */
#include "daemon/mail/mail_reads.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "substrate/delegation.hpp"
#include "substrate/mail.hpp"
#include "substrate/person_record.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::mail {

namespace {

constexpr std::string_view k_z32_alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

// inet_pton needs a terminated string, which a view does not promise, hence the copy. It takes
// only four decimal parts, so a short form such as "10.1" gives none and is treated as a host
// name.
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    const std::string held(text);
    if (held.size() != text.size() || inet_pton(AF_INET, held.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    const std::string held(text);
    if (held.size() != text.size() || inet_pton(AF_INET6, held.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

bool public_v4(const std::array<std::uint8_t, 4>& a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    // The shared range behind carriers' address translation, 100.64 to 100.127: for 100.100.x.x,
    // 100 & 0xC0 is 64.
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;
    if (a[0] >= 224) return false;  // multicast, reserved, broadcast
    return true;
}

// The id comes from a mailbox and the drain appends it to a URL, so only the exact length and this
// alphabet pass; a slash, dot or question mark cannot.
bool held_id(std::string_view id) {
    return id.size() == k_held_id_length &&
           std::ranges::all_of(id, [](char c) { return k_z32_alphabet.find(c) != std::string_view::npos; });
}

// A whole number not below 0, or none.
std::optional<std::uint64_t> count_of(const json& object, std::string_view member) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(member);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    // Unsigned values are returned before the signed read below, so that one above the signed
    // range is not taken for a negative number.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    const auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// A figure copied from a mailbox: a number or null, nothing else.
json figure_of(const json& answer, std::string_view member) {
    // Null stands for a missing figure, so that merging overwrites an older value with "not
    // reported" instead of leaving it to look current.
    if (!answer.is_object()) return nullptr;
    const auto found = answer.find(member);
    if (found == answer.end() || !found->is_number()) return nullptr;
    return *found;
}

// An unknown rank sorts with the strangers, last.
int rank_order(std::string_view rank) { return rank == "contact" ? 0 : rank == "follower" ? 1 : 2; }

}  // namespace

// ---- slots ----

std::optional<std::size_t> mirror_index(std::string_view slot) {
    for (std::size_t i = 0; i < k_mirror_tokens.size(); ++i)
        if (slot == k_mirror_tokens[i]) return i;
    return std::nullopt;
}

// Derives the two slots from the DID's hash, so the same person gets the same pair each time. The
// second lies 1 to 3 places after the first, modulo 4, so they never coincide: with h[0] = 6 and
// h[1] = 5 the indexes are 6 % 4 = 2 and (6 + 2 + 1) % 4 = 1.
std::vector<std::string> default_slots(std::string_view user_did) {
    const auto h = blake3(as_bytes(user_did));
    const std::size_t first = std::size_t{h[0]} % 4;
    const std::size_t second = (std::size_t{h[0]} + h[1] % 3 + 1) % 4;
    return {std::string(k_mirror_tokens[first]), std::string(k_mirror_tokens[second])};
}

// Loopback and private addresses get plain http, everything else https. A name other than
// "localhost" is not resolved here, so it gets https even if it points to a private address.
bool plain_http_host(std::string_view host) {
    if (host == "localhost") return true;
    if (const auto a = ipv4(host))
        return (*a)[0] == 10 || (*a)[0] == 127 || ((*a)[0] == 172 && ((*a)[1] & 0xF0) == 16) ||
               ((*a)[0] == 192 && (*a)[1] == 168);
    if (const auto a = ipv6(host)) {
        static constexpr std::array<std::uint8_t, 16> k_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return *a == k_loopback;
    }
    return false;
}

std::string slot_host_part(std::string_view slot) {
    const auto colon = slot.rfind(':');
    return std::string(colon == std::string_view::npos ? slot : slot.substr(0, colon));
}

std::optional<std::string> mailbox_url_among(std::string_view slot, std::span<const std::string> mirrors) {
    if (const auto i = mirror_index(slot)) {
        // A token beyond the list, or one whose host is empty, has no URL. It must not fall
        // through to the code below, which would take "m3" for a host name.
        if (*i >= mirrors.size() || mirrors[*i].empty()) return std::nullopt;
        return "https://" + mirrors[*i];
    }
    const std::string host = slot_host_part(slot);
    if (host.empty()) return std::nullopt;
    return std::string(plain_http_host(host) ? "http" : "https") + "://" + std::string(slot);
}

// A token with no mirror in the list comes back unchanged, so there is a text to show even where
// there is no URL.
std::string slot_host_among(std::string_view slot, std::span<const std::string> mirrors) {
    if (const auto i = mirror_index(slot); i && *i < mirrors.size()) return mirrors[*i];
    return std::string(slot);
}

// Takes an address, not a name: text that parses as neither IPv4 nor IPv6 counts as not public, so
// a host name has to be resolved first.
bool public_ip(std::string_view ip) {
    if (const auto a = ipv4(ip)) return public_v4(*a);
    const auto a = ipv6(ip);
    if (!a) return false;
    const auto& b = *a;
    const bool zero_head = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    if (zero_head && b[10] == 0xFF && b[11] == 0xFF) return public_v4({b[12], b[13], b[14], b[15]});  // mapped
    if (zero_head && b[10] == 0 && b[11] == 0) return false;  // ::, ::1 and the old compatible form
    // The mask drops the lowest bit, so both fc and fd match.
    if ((b[0] & 0xFE) == 0xFC) return false;                  // unique-local
    if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return false;  // link-local and site-local
    if (b[0] == 0xFF) return false;                           // multicast
    return true;
}

// Returns the first reason against the list, or none when it may be stored; an empty list passes.
std::optional<std::string> slots_refusal(const std::vector<std::string>& slots) {
    if (slots.size() > k_max_slots) return "two mailboxes at most";
    // Any host list will do: a token always has a URL.
    static const std::vector<std::string> k_some(k_mirror_tokens.size(), "mirror");
    for (const std::string& slot : slots)
        if (!mailbox_url_among(slot, k_some)) return "a mailbox is a mirror's token (m1) or a host:port";
    // The person record carries each slot in a field this long; a longer
    // one would keep the whole record from being signed.
    for (const std::string& slot : slots)
        if (slot.size() > hail::k_person_mailbox_bytes) return "a mailbox's host:port is at most 24 bytes";
    return std::nullopt;
}

// ---- proofs ----

std::string proof_body(std::string_view audience, std::string_view did, const std::optional<std::string>& delegation,
                       std::string_view nonce, std::string_view proof) {
    json body{{"audience", audience}, {"did", did}, {"nonce", nonce}, {"proof", proof}};
    // Without a delegation the member is left out altogether, not sent as null.
    if (delegation) body["delegation"] = *delegation;
    return to_compact(body);  // an object's members in ascending byte order
}

// ---- mailbox figures ----

std::optional<Listing> read_listing(std::string_view body) {
    // Only a body that is not JSON gives none, which makes the drain skip the mailbox. JSON
    // without a usable "messages" array gives no ids, but its answer is still kept for the
    // figures.
    auto parsed = parse_json(body);
    if (!parsed) return std::nullopt;
    Listing out{std::move(*parsed), {}};
    if (!out.answer.is_object()) return out;
    const auto messages = out.answer.find("messages");
    if (messages == out.answer.end() || !messages->is_array()) return out;
    // An item without a well-formed id is passed over, and the rest of the listing still counts.
    for (const json& item : *messages)
        if (const auto id = text_of(item, "id"); id && held_id(*id)) out.ids.push_back(*id);
    return out;
}

// Folds one answer into the slot's member, creating the member or replacing one that is not an
// object. Three kinds of figure are treated differently: refusals add up, "full_since" keeps its
// first value, and the rest are overwritten.
void merge_listing(json& stats, std::string_view slot, const json& answer, std::uint64_t now) {
    if (!stats.is_object()) stats = json::object();
    json& member = stats[std::string(slot)];
    if (!member.is_object()) member = json::object();
    // A stored 2 and a reported 3 give 5; a missing or malformed count adds 0.
    member["missed_full"] = count_of(member, "missed_full").value_or(0) + count_of(answer, "refused_full").value_or(0);
    member["missed_sender"] =
        count_of(member, "missed_sender").value_or(0) + count_of(answer, "refused_sender").value_or(0);
    const auto since = member.find("full_since");
    // A time already stored stays, so that it marks the start of the trouble until clear_warnings
    // removes it.
    if (const auto fresh = count_of(answer, "full_since"); fresh && (since == member.end() || since->is_null()))
        member["full_since"] = *fresh;
    for (const std::string_view figure : {"held", "cap", "per_sender", "keep_secs"})
        member[std::string(figure)] = figure_of(answer, figure);
    member["at"] = now;
}

// Erases what merge_listing accumulates, so the next answer counts from 0 and may set "full_since"
// anew. The mailbox's size figures and the time of the last listing stay.
void clear_warnings(json& stats) {
    if (!stats.is_object()) return;
    for (auto& [slot, member] : stats.items()) {
        if (!member.is_object()) continue;
        member.erase("missed_full");
        member.erase("missed_sender");
        member.erase("full_since");
    }
}

// Unreadable text becomes an empty object, so that a damaged record is started afresh instead of
// blocking later changes.
json stats_of(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return json::object();
    return std::move(*parsed);
}

// ---- kept mail ----

std::optional<std::string> text_of(const json& row, std::string_view member) {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find(member);
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A missing or malformed time reads as 0, which sorts such a row as the oldest.
std::uint64_t secs_of(const json& row, std::string_view member) { return count_of(row, member).value_or(0); }

// A null "read" counts as unread, like a missing one. A row that is not an object counts as
// neither, so it uses up no allowance.
bool unread(const json& row) {
    if (!row.is_object()) return false;
    const auto read = row.find("read");
    return read == row.end() || read->is_null();
}

// The "from" here is the caller known at the door; open_row later compares it with the signer.
// With no "read" member the row starts unread.
json door_row(std::string_view id, std::string_view bytes_b64, std::string_view from, std::uint64_t at) {
    return json{{"at", at}, {"bytes", bytes_b64}, {"from", from}, {"id", id}, {"via", k_via_door}};
}

// Has no "from", because nobody is known to have left the mail until it is opened; "via" names the
// mailbox slot instead.
json drained_row(std::string_view id, std::string_view bytes_b64, std::string_view via, std::uint64_t at) {
    return json{{"at", at}, {"bytes", bytes_b64}, {"id", id}, {"via", via}};
}

std::size_t unread_from(const std::vector<json>& rows, std::string_view from) {
    // A row without "from" yields none, which never equals a sender, so drained mail does not
    // count against anyone.
    return static_cast<std::size_t>(
        std::ranges::count_if(rows, [&](const json& row) { return unread(row) && text_of(row, "from") == from; }));
}

std::size_t unread_outside(const std::vector<json>& rows, const Dids& book) {
    return static_cast<std::size_t>(std::ranges::count_if(rows, [&](const json& row) {
        const auto from = text_of(row, "from");
        // The sender must be known: drained rows would otherwise fill the strangers' allowance at
        // the door.
        return unread(row) && from && !book.contains(*from);
    }));
}

bool kept(const std::vector<json>& rows, std::string_view id) {
    return std::ranges::any_of(rows, [&](const json& row) { return text_of(row, "id") == id; });
}

// Ends in one of three ways: "sealed" when there is no key or the bytes cannot be decoded, "bad"
// with the error when opening fails, or the signer, time and body filled in. The bytes are removed
// in each case, so views do not carry them.
json open_row(json row, const hail::SigningKey* key, std::uint64_t now) {
    if (!row.is_object()) return json{{"sealed", true}};
    std::optional<Bytes> sealed;
    if (const auto text = text_of(row, "bytes")) sealed = base64url_decode(*text);
    row.erase("bytes");
    if (!sealed || key == nullptr) {
        row["sealed"] = true;
        return row;
    }
    const auto opened = hail::mail::open(*key, *sealed, now);
    if (!opened) {
        row["bad"] = opened.error().message();
        return row;
    }
    const auto split = hail::person::split_did(opened->mail.from);
    const std::string from = "did:dht:" + (split ? split->user : std::string());
    // Must come before "from" is overwritten below. A mail left by one person and signed by
    // another still shows its body and the signer, but carries this warning.
    if (const auto left = text_of(row, "from"); left && *left != from) row["bad"] = "signed by someone other than who left it";
    row["from"] = from;
    row["sent_at"] = opened->mail.at;
    row["body"] = opened->mail.body;
    return row;
}

void newest_first(std::vector<json>& rows) {
    // Stable, so rows with the same second keep the order they came in.
    std::ranges::stable_sort(rows, [](const json& a, const json& b) { return secs_of(a, "at") > secs_of(b, "at"); });
}

std::vector<json> ranked(std::vector<json> opened, const Dids& blocked, const Dids& book, const Dids& followers) {
    std::vector<json> out;
    for (json& mail : opened) {
        // After opening this is the signer. A mail that stayed sealed and names nobody cannot
        // match a block and ranks as a stranger.
        const auto from = text_of(mail, "from");
        if (from && blocked.contains(*from)) continue;
        mail["rank"] = from && book.contains(*from) ? "contact" : from && followers.contains(*from) ? "follower" : "stranger";
        out.push_back(std::move(mail));
    }
    std::ranges::stable_sort(out, [](const json& a, const json& b) {
        // The loop above sets a rank on every mail it keeps; reading a missing member through a
        // const object would be undefined.
        const int ra = rank_order(a["rank"].get<std::string>());
        const int rb = rank_order(b["rank"].get<std::string>());
        if (ra != rb) return ra < rb;
        return secs_of(a, "at") > secs_of(b, "at");
    });
    return out;
}

std::vector<std::uint64_t> waiting_times(const std::vector<json>& rows, const Dids& blocked) {
    std::vector<std::uint64_t> out;
    for (const json& row : rows) {
        if (!unread(row)) continue;
        if (const auto from = text_of(row, "from"); from && blocked.contains(*from)) continue;
        // Seconds to milliseconds, capped first so that an absurd stored time cannot wrap round to
        // a small one: 1700000000 gives 1700000000000, and anything above UINT64_MAX / 1000 is cut
        // to that before the multiplication.
        out.push_back(std::min<std::uint64_t>(secs_of(row, "at"), UINT64_MAX / 1000) * 1000);
    }
    return out;
}

}  // namespace tarnwick::daemon::mail

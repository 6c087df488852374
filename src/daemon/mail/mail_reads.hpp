#pragma once
// The pure side of mail: mailbox slots and their URLs, the proof body, the
// mailbox figures kept in the vault, a mailbox's listing, and the kept-mail
// rows of the inbox as they are counted, opened, ranked and timed. No
// daemon, no disk, no network: the fuzz targets read through these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/keys.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::mail {

using Dids = std::set<std::string, std::less<>>;

// The mirror tokens, in the order of the product's mirror hosts.
inline constexpr std::array<std::string_view, 4> k_mirror_tokens = {"m1", "m2", "m3", "m4"};
// A person names at most this many mailboxes.
inline constexpr std::size_t k_max_slots = 2;
// Sealed mail taken at a door, or fetched from a mailbox: at least this many
// bytes (a shorter text cannot hold a seal) and at most `hail::mail::k_max_sealed`.
inline constexpr std::size_t k_min_sealed = 64;
// Unread door-kept mail: per sender, and from everyone outside the book
// together, since identities cost nothing to make.
inline constexpr std::size_t k_unread_per_sender = 20;
inline constexpr std::size_t k_unread_outside_book = 200;
// Answers of mailbox hosts are read up to these bounds.
inline constexpr std::size_t k_listing_max = std::size_t(1) << 20;
inline constexpr std::size_t k_answer_max = std::size_t(64) << 10;
// A mailbox's own id of a held mail: z-base-32 of 16 bytes.
inline constexpr std::size_t k_held_id_length = 26;

inline constexpr std::string_view k_kept_prefix = "me/mail/";
inline constexpr std::string_view k_via_door = "door";
inline constexpr std::string_view k_full_sentence = "they have as much unread mail from you as a door keeps";

// ---- slots ----

// The index of a mirror token ("m1" is 0); none for any other text.
std::optional<std::size_t> mirror_index(std::string_view slot);
// Two different mirror tokens chosen by the BLAKE3 of the identity text.
std::vector<std::string> default_slots(std::string_view user_did);
// Whether a slot's host part is reached over plain http: "localhost", an
// IPv4 address in 10/8, 127/8, 172.16/12 or 192.168/16, or the IPv6 ::1.
bool plain_http_host(std::string_view host);
// The base URL of a slot among the given mirror hosts (index by token);
// none when the slot names no host.
std::optional<std::string> mailbox_url_among(std::string_view slot, std::span<const std::string> mirrors);
// The host a slot's proofs name: the mirror host of a token, else the slot.
std::string slot_host_among(std::string_view slot, std::span<const std::string> mirrors);
// The host part of a slot that is not a token (text before its last ":").
std::string slot_host_part(std::string_view slot);
// Whether an IP address text is one a stranger's record may aim this
// device at: not unspecified, loopback, link-local, private, unique-local,
// shared (100.64/10) or multicast. False for a text that is no address.
bool public_ip(std::string_view ip);
// The `set_mailboxes` check: none when the slots may be kept, else the
// refusal's sentence (a slot longer than the person record carries is
// refused too).
std::optional<std::string> slots_refusal(const std::vector<std::string>& slots);

// ---- proofs ----

// The proof body: compact JSON, keys in lexical order, `delegation` only
// when there is one.
std::string proof_body(std::string_view audience, std::string_view did, const std::optional<std::string>& delegation,
                       std::string_view nonce, std::string_view proof);

// ---- mailbox figures ----

// A mailbox's listing as read: the whole answer and the held ids it names
// that may be spliced into a URL (26 z-base-32 characters), in order.
struct Listing {
    json answer;
    std::vector<std::string> ids;
};
// None when the body is not JSON.
std::optional<Listing> read_listing(std::string_view body);
// Merges one listing's figures into the slot's member of the stats record
// (made an object when it is not one).
void merge_listing(json& stats, std::string_view slot, const json& answer, std::uint64_t now);
// Removes the warning figures from every member that is an object.
void clear_warnings(json& stats);
// The stats record as stored: an object, or an empty one.
json stats_of(std::string_view text);

// ---- kept mail ----

std::optional<std::string> text_of(const json& row, std::string_view member);
// An unsigned integer member, 0 otherwise.
std::uint64_t secs_of(const json& row, std::string_view member);
bool unread(const json& row);
// A row as the door keeps it, and as a drain keeps it.
json door_row(std::string_view id, std::string_view bytes_b64, std::string_view from, std::uint64_t at);
json drained_row(std::string_view id, std::string_view bytes_b64, std::string_view via, std::uint64_t at);
// Unread rows whose `from` is `from`; and unread rows with a `from` outside
// the book.
std::size_t unread_from(const std::vector<json>& rows, std::string_view from);
std::size_t unread_outside(const std::vector<json>& rows, const Dids& book);
// Whether a row with this id is kept already.
bool kept(const std::vector<json>& rows, std::string_view id);
// One row opened for the owner's views: `bytes` taken out, then the mail's
// sender, time and body, or `bad`, or `sealed` true.
json open_row(json row, const hail::SigningKey* key, std::uint64_t now);
// Stable, newest `at` first.
void newest_first(std::vector<json>& rows);
// Drops rows from blocked senders, ranks the rest ("contact", "follower",
// "stranger") and orders them by rank, then newest first.
std::vector<json> ranked(std::vector<json> opened, const Dids& blocked, const Dids& book, const Dids& followers);
// The times of unread mail from anyone not blocked, in milliseconds, in row order.
std::vector<std::uint64_t> waiting_times(const std::vector<json>& rows, const Dids& blocked);

}  // namespace tarnwick::daemon::mail

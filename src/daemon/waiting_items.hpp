#pragma once
// The pure steps of the owner's waiting list: what the daemon read from
// its areas, as JSON values, made into items, timed and counted. Values of
// any shape are taken: a part that is not what it should be adds nothing,
// and a time is a JSON unsigned integer or no time at all.
//
// Pure; any thread. The first-noticed times come from the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::daemon::waiting_items {

// A time (or count) as the list reads one: a non-negative integer, none
// for a fraction, a negative number, a text, null or a missing value.
std::optional<std::uint64_t> time_of(const json& value);
// The member `key` of an object read as a time; none for anything else.
std::optional<std::uint64_t> time_at(const json& object, std::string_view key);
// Seconds as milliseconds; none when the product leaves 64 bits.
std::optional<std::uint64_t> ms_of_secs(std::optional<std::uint64_t> secs);

// The key an item's first-noticed time is kept under: its `kind` (empty
// when not text), "/", and the first of its `did`, `address` and `id` that
// is text (else empty).
std::string notice_key(const json& item);

// The chats that wait: those not quiet whose `last` has an `at` time, each
// with `kind` "chat", oldest `last.at` first, chats of one time in the
// given order.
json chats_of(const json& chats);

// What the daemon read, for the steps from the pending claim on.
struct Read {
    json claim;                          // the pending claim as the owner's claim view shows it, or null
    json invitations;                    // the open invitations
    json keys;                           // the named keys' view ({"keys": [...]})
    json updates;                        // the frame updates on offer
    json chats;                          // the owner's list of chats
    std::vector<std::uint64_t> mails;    // each counted mail's time (ms)
    std::uint64_t held_files = 0;        // paths of kept copies held back for room
    std::uint64_t held_bytes = 0;
    bool held = false;                   // some copy holds files back
    std::vector<json> notices;           // the daemon's run-time notices
};

using NoticedAt = std::function<std::uint64_t(std::string_view key)>;

// Appends the items of the claim, invitations, named keys, updates, chats,
// mail, held-back copies and run-time notices, in that order, to `items`
// (what the spaces gave), then gives every item without a time of its own
// a `when`: an invitation's `at` in ms, a chat's `last.at`, a mail's `at`,
// else the first-noticed time of its key. `label_of` names an agent.
void gather(json& items, Read read, const std::function<std::string(std::string_view)>& label_of,
            const NoticedAt& noticed_at);

// {items, seen, unseen}: the other computers' notices appended after the
// items (objects only), and how many items have a `when` after `seen`.
json finish(json items, const json& elsewhere, std::uint64_t seen);

}  // namespace tarnwick::daemon::waiting_items

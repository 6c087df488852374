#pragma once
// One op exchange with another device's door ("SYNC"): the operations of a
// log above the mark pushed to that door, and the door's above the mark
// this device has read, merged back through the authorised merge. The
// marks live in the store's meta under the peer key, the door's device
// key, so that pushes and exchanges share one pushed mark per door.
//
// A log with more to send than one batch goes in batches of at most
// `k_exchange_batch_bytes` (the first ones smaller), `k_exchange_batches_in_flight` on the wire at
// once, every one but the last a plain push. The pushed mark moves past a batch once it and every
// batch before it were accepted; only the last batch asks from the read
// mark, and only its answer moves that mark or is merged. A door answers at
// most a bounded batch of its own, `high` naming the last it sent, and the
// next exchange goes on from there.
//
// Blocking: the store's lock is taken twice per batch for short spans and
// never held while a request is on the wire, so local writes go on during
// it. Each request runs on a short-lived thread of its own. From the
// blocking pool or short-lived threads.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/exclusive.hpp"
#include "door/line.hpp"
#include "model/roles.hpp"
#include "peer/verbs.hpp"
#include "store/store.hpp"

namespace tarnwick::peer {

// Half what a door takes in one request, four on the wire: the door merges
// one batch at a time, and with two of the largest it stood idle while the
// next crossed the wire and was read; smaller ones keep a batch read and
// waiting behind each merge. Together they stay within what one connection
// of a door holds at once, as two of the largest did.
inline constexpr std::size_t k_exchange_batch_bytes = door::k_max_body / 2;
inline constexpr std::size_t k_exchange_batches_in_flight = 4;
// The first batch is smaller, and each after it twice the one before up to
// the largest: the door merges nothing until a whole batch has been made,
// has crossed and has been read, and a first batch of the largest kept it
// idle for a tenth of a long exchange.
inline constexpr std::size_t k_exchange_first_batch_bytes = k_exchange_batch_bytes / 8;
// The most the batch numbered `index` (from 0) holds.
constexpr std::size_t exchange_batch_bound(std::size_t index) {
    std::size_t bound = k_exchange_first_batch_bytes;
    for (; index > 0 && bound < k_exchange_batch_bytes; --index) bound *= 2;
    return bound < k_exchange_batch_bytes ? bound : k_exchange_batch_bytes;
}
static_assert(k_exchange_batch_bytes * k_exchange_batches_in_flight <= 2 * door::k_max_body);

// What an exchange gave.
struct Synced {
    std::optional<std::map<std::string, std::string>> marks;  // the door's table marks (the "_files" table)
    std::vector<std::string> want;                             // what the door still lacks
    std::optional<std::string> mark;                           // the door's mark of this table
    std::uint64_t merged = 0;    // how many of the ops sent the door took
    std::uint64_t sent = 0;      // how many ops this side sent
    std::uint64_t taken = 0;     // how many of the door's ops were merged here
    std::uint64_t left_out = 0;  // how many of them the author filter dropped
};

// Whether the door's copy may hand over ordinary rows, asked of the store
// under its lock (the space's door rows say so).
using TrustTest = std::function<bool(const store::Store& store)>;

// The scope names the log: empty for the space's rows, "o:<id>" a session's
// own store, "d:<frame>" a library frame's store, else a table's name.
// `scopes` are the addresses a signed table's rows may be signed for.
// The door's ops are judged by the removals the rows give (the space's
// rows, for a table: `removed`).
PeerResult<Synced> exchange(door::Exclusive<store::Store>& store, std::string_view scope, const Door& door,
                            std::string_view peer_key, const std::vector<std::string>& scopes,
                            const TrustTest& trusted, const roles::Removals& removed = {});

// The shelf word of the line for a scope (" o:...", " d:...", " t:..." or
// nothing); a word that would break the line is refused.
Result<std::string> scope_word(std::string_view scope);

}  // namespace tarnwick::peer

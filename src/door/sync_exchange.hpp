#pragma once
// SYNC: two copies of one op log made equal through the door. The asker
// sends the operations it has that this door may lack, one JSON line each,
// and how far it has read this door's log (the mark); the door merges what
// their writers were entitled to write and answers with what lies above the
// mark. The same verb carries a plain push (the mark of all ones: nothing
// back, nor which files are wanted), keeps the readers' marks that bound
// compaction, says which files of the space the door still lacks, and
// exchanges the stores of the person's library frames between the
// person's own devices at home.
//
// Runs on the request's thread after the gate. A log's guard is held from
// noting its last `seq` until the answer is built, so that the merge, what
// goes back, `high` and the reader mark are one view; the space store's
// guard is taken briefly before, never together with another's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "door/gate.hpp"
#include "door/pushed_ranges.hpp"
#include "store/store.hpp"

namespace tarnwick::door {

// The mark that asks for nothing back and moves no reader mark.
inline constexpr std::uint64_t k_push_only = UINT64_MAX;
// An answer carries at most this many bytes of operations, so that a first
// exchange of a large log comes in several answers, each well below what a
// client reads at most (64 MiB); `high` then names the last one sent, and
// the next exchange goes on from there. One operation always goes, however
// large, so that every exchange moves on.
inline constexpr std::size_t k_sync_ops_bytes = 16 * 1024 * 1024;
// Files named as wanted in one answer, at most.
inline constexpr std::size_t k_want_max = 500;

// The mark word: trimmed, an optional leading "+", a decimal that 64 bits
// hold; anything else (empty, a minus, letters, too large) is 0.
std::uint64_t sync_mark(std::string_view word);
// The operations of a body, one JSON object a line; a line that does not
// read as an operation is skipped.
std::vector<store::Op> sync_ops(std::string_view body);
// A library frame's id: 1 to 64 of a-z, 0-9 and "_".
bool library_frame_ok(std::string_view id);

// The operations a request carried, which its answer leaves out: the asker
// has them (it just sent them), and merging is idempotent, so echoing them
// would only move every op of a first exchange twice. Those the merge took
// lie in (`merged_after`, `merged_upto`] of the log; the ones it passed
// over as held already are found by their (by, oseq) in `sent`. `pushed`
// are the seq ranges the same line's plain pushes merged before, in seq
// order, left out for the same reason.
struct Carried {
    std::uint64_t merged_after = 0;
    std::uint64_t merged_upto = 0;
    std::span<const store::Op> sent;
    std::span<const PushedRanges::Range> pushed;
};

// The store's operations above the mark as a JSON array, in log order and at
// most `bound` bytes (but at least one operation when any is to go), leaving
// out what the request carried. `high` is the `seq` of the last operation
// the answer covers, sent or left out, else the log's last `seq` (0 for an
// empty log): so the asker's next mark goes past what it sent as well, and
// `high` is what it would be had every op been echoed, unless the bound
// cut the answer short. `count` is how many went.
struct OpsAbove {
    std::string json = "[]";
    std::size_t count = 0;
    std::uint64_t high = 0;
};
OpsAbove ops_above(const store::Store& store, std::uint64_t mark, std::size_t bound = k_sync_ops_bytes,
                   const Carried& carried = {});

// The reader name of a session: "<person did>#<signing device's address>",
// the name the space's door rows give a device, so that a door that
// leaves the space takes its mark with it.
std::string reader_name(std::string_view person, std::string_view signer);

Reply verb_sync(Asked& asked);

// Another copy pulled the file log of this door's space, or found it
// level: the space's sync time here moves to now. Only an own space's: a
// copy kept for someone counts its own exchanges, and its pass times
// them by it. The time is saved apart and unflushed, as the exchanges'.
// Called with no store's guard held: the daemon's writers of file rows
// take the sync state's lock before the rows' guard.
void note_reached(const LiveSpace& live);

}  // namespace tarnwick::door

#pragma once
// Files in parts: a file above 4 MiB moves in parts of at most 4 MiB, each
// request with 60 s of its own, several at once, each part written at its
// offset as it arrives. Both directions resume where a broken transfer
// stopped, sending only what is missing: a download the spans its staging
// file does not hold, an upload the spans the door says it does not
// (`have`, and `held` for those apart past it).
//
// Blocking: one request per part, from the blocking pool or short-lived
// threads; a transfer's parts in flight each wait on a thread of their own,
// all landed before it returns. Reads the local file and writes into the
// staging file through the store's staging helpers; no state, no locks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "door/request_budget.hpp"
#include "peer/verbs.hpp"
#include "store/staging.hpp"

namespace tarnwick::peer {

inline constexpr std::uint64_t k_part_secs = 60;

// A transfer keeps this many parts in flight at once: while one part is
// written and flushed, the next ones are on the wire and the one after is
// read. One at a time, the wire stood idle while each part was written and
// answered. Within what an upload may hold (`store::sync::k_held_per_upload`).
inline constexpr std::size_t k_parts_in_flight = 4;
static_assert(k_parts_in_flight * k_part_size <= store::sync::k_held_per_upload);
// And at most this many are in flight from this process in all, each
// transfer's first among them: what a door's connection reads at once
// (`door::k_request_budget`) takes them.
static_assert(k_parts_in_flight * k_part_size <= door::k_request_budget);

// Fetches the spans of `path` (`size` bytes) the staging file is missing,
// up to `k_parts_in_flight` at a time (fewer while other transfers of this
// process have parts in flight); true once it holds every byte. A 404 stops
// with false; a 200 without a body or any other status is the status error.
PeerResult<bool> get_parts(const Door& door, std::string_view path, std::uint64_t size,
                           const std::filesystem::path& staging);

// Sends the local file in parts: first asks the door what it holds, then the
// parts it is missing, up to `k_parts_in_flight` at a time (fewer while other
// uploads of this process have parts in flight), until it answers 200 or
// 409 (that status) or 400 (it takes no parts). A part the door did not
// take (it takes them one at a time, in order) turns the rest of the upload
// into one part at a time from what the door has. "<path> changed while it
// was sent" when the file has nothing at the offset asked for; a door that
// asks again for a part it was just sent alone is refused rather than fed
// the same part for ever.
PeerResult<std::uint16_t> put_parts(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                    const std::filesystem::path& local, std::string_view hash, std::uint64_t size);

// Up to 4 MiB the file goes whole (`put_file`) when its BLAKE3 hash is still
// `hash`, else nothing is sent and the status is 0; larger files in parts.
PeerResult<std::uint16_t> put_any(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                  const std::filesystem::path& local, std::string_view hash, std::uint64_t size);

}  // namespace tarnwick::peer

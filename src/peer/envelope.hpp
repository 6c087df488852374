#pragma once
// Door requests: every request this device sends to another device's door,
// whatever its verb, goes through `envelope_within`. A wt:// way is carried
// by the request streams over the connection held for its door; any other
// way is the HTTPS URL of the door's sealed envelope, and the request goes
// as one POST sealed with the space's capability key (the address as
// associated data), one client per request, its sealed reply opened with
// the same key. Door statuses (403, 404, 409 ...) come back as results;
// only transport failures, refused envelopes and unreadable replies are
// errors.
//
// Blocking: called from the blocking pool or short-lived threads, never
// from a thread of the peer runtime (a wt:// way refuses that). Holds no
// lock; reads and writes the down marks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "peer/errors.hpp"
#include "peer/reply.hpp"
#include "substrate/capability.hpp"
#include "util/bytes.hpp"

namespace tarnwick::peer {

// The envelope way's default whole time-out, and its connect limit: only a
// connection that is not made within it marks the host down.
inline constexpr std::uint64_t k_envelope_secs = 10;
inline constexpr std::chrono::milliseconds k_envelope_connect{4000};

// `time_out_secs` bounds the envelope way only (the whole call, reading the
// reply included); a wt:// way has limits of its own.
PeerResult<Reply> envelope_within(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                  const std::string& line, std::string_view body, std::uint64_t time_out_secs);
// `envelope_within` with a body a wt:// way hands to the transport as it is
// (a file part); the envelope way seals it, and the buffer is kept for reuse.
PeerResult<Reply> envelope_taking(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                  const std::string& line, Bytes body, std::uint64_t time_out_secs);
PeerResult<Reply> envelope(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                           const std::string& line, std::string_view body);

}  // namespace tarnwick::peer

#pragma once
// What this device reads of another person's records and of the answers of
// their doors when it asks at their home: the home link a person's record
// carries, whether a home's record is open, the ways it names, and what a
// door's answer to an ask gives. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/frame_record.hpp"
#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

// A home counts as open only when its record says so and was published
// less than this long ago.
inline constexpr std::uint64_t k_home_fresh_secs = 10'800;

// The home link of a person's packet, none when it names no home; "<did>'s
// record: <error>" when the packet does not open as a person record.
Result<std::optional<std::string>> home_link_in(std::string_view did, const hail::SignedPacket& packet);
// Open: the record says so and was published less than 3 hours before
// `now` (Unix seconds); a time after `now` counts as fresh.
bool home_open(const hail::FrameRecord& record, std::uint64_t now);
// Each executor's ways to `address`, in the record's order, as seen from
// this device's LAN address `here`.
std::vector<std::string> home_ways(const hail::FrameRecord& record, std::string_view address,
                                   const std::optional<std::string>& here);
// A door's answer to an ask: a 200's body; for 504 "could not reach their
// Tarnwick (<body>)"; for any other status the body (as UTF-8, bad bytes
// replaced) as the whole message.
Result<std::string> ask_answer(int status, std::string_view body);
// A body as text for a message: UTF-8 with bad bytes replaced.
std::string body_text(std::string_view body);

}  // namespace tarnwick::daemon

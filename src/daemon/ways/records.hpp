#pragma once
// The published records of spaces as the ways read them: a space's record
// fetched and opened (the one this device's publisher holds, else the first
// the relays give that opens), and the ways it names, each listed device's
// door first brought up to date from that device's own record (looked up
// at most once in five minutes, shared by every lookup).
//
// Blocking: relay requests and device lookups (one short-lived thread per
// listed device, 6 s at most); callers run these on the blocking pool. The
// publisher's map is read under its own lock, released before any relay is
// asked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "substrate/frame_record.hpp"
#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The space's record: "no relay had a record for <address>" when nothing
// that opens is found. A record fetched from a relay is kept in the folder
// of a copy kept here.
Result<hail::FrameRecord> resolve_record(Daemon& d, std::string_view address);

// The record's ways for the address, each with its executor's device key
// (none when it names no device), in the record's order.
std::vector<std::pair<std::string, std::optional<std::string>>> doors_in_record(Daemon& d,
                                                                                const hail::FrameRecord& record,
                                                                                std::string_view address);

// "_meta/record" of the copy kept here for the address; none for a space
// not kept as a copy (an own space keeps no record file).
std::optional<std::filesystem::path> kept_path(Daemon& d, std::string_view address);
// The packet kept there, checked against the address; none when there is
// no copy, no file, it cannot be read or it does not verify.
std::optional<hail::SignedPacket> kept_record(Daemon& d, std::string_view address);
// Keeps the packet there, replacing the file whole, when it is newer than
// the one kept; nothing for a space not kept as a copy. A write failure is
// said ("<address>: its record not kept: <error>").
void keep_record(Daemon& d, std::string_view address, const hail::SignedPacket& packet);

}  // namespace tarnwick::daemon

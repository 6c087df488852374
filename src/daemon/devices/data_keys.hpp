#pragma once
// Data keys of the person's shared computers: the key that opens a
// device's profile, kept in the home as the plain row
// "me/datakey/<device address>" so that a restarted device can tap it back.
//
// The row's value is the 32 bytes sealed to the person's identity key (the
// row key as associated data), base64url: only a device holding the
// person's seed opens it, not every device that holds the home's record
// key (which every device of the person and every pairing text carries).
//
// Blocking (the home's rows are read and written); any thread but the
// runtime's. Holds a live store's lock only while it reads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

using DataKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view k_datakey_prefix = "me/datakey/";
// The row a device writes through the home's door before it restarts: the
// Unix seconds of the announcement.
inline constexpr std::string_view k_restarting_prefix = "me/restarting/";
// The associated data of a key sealed for the device that asked for it.
inline constexpr std::string_view k_datakey_label = "tarnwick/datakey/v1";

// Writes the device's row: "no home to keep a device's key in" without a
// home, or the sealing's or the write's sentence.
Result<void> keep_data_key(Daemon& d, std::string_view device_address, const DataKey& key);
// The device's key as the row holds it; none without a home, without the
// person's identity key here, or for a row that is missing, does not
// decode, does not open or holds other than 32 bytes.
std::optional<DataKey> data_key_for(Daemon& d, std::string_view device_address);
// The device's key sealed to the identity's own key with the label, as
// base64url; none when there is no key or the seal cannot be made.
std::optional<std::string> sealed_data_key(Daemon& d, std::string_view did);

}  // namespace tarnwick::daemon

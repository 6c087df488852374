#pragma once
// The boot file `<profile folder>.boot.json` beside a profile folder: what a
// computer set up as a device of someone's account reads at every start.
// Loading, replacing it whole, and the check every delegation passes before
// it is kept; pairing and the tap that produce them are elsewhere.
//
// Synchronous, no state; any thread. Loading blocks on the disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::boot {

std::filesystem::path boot_path(const std::filesystem::path& profile_folder);

struct Boot {
    std::uint8_t v = 1;
    std::string person;      // the person's user address
    SecretBytes device_key;  // 64 hex digits of this device's secret key
    std::string delegation;  // unpadded base64url of the signed delegation
    std::string home;
    std::string home_link;

    // None for a missing or unreadable file, a parse error, a missing key
    // or a value of the wrong type; keys not named here are skipped.
    static std::optional<Boot> load(const std::filesystem::path& profile_folder);
    static std::optional<Boot> parse(std::string_view text);

    // Compact JSON in the order v, person, device_key, delegation, home,
    // home_link.
    std::string to_text() const;
    // Replaces the file whole (a temporary file renamed over it), mode 0600,
    // making its folder when missing: a cut-off write never leaves a boot
    // file that names no key.
    Result<void> save(const std::filesystem::path& profile_folder) const;
    // "the boot file's device key is not 32 bytes" unless it is.
    Result<hail::SigningKey> signing_key() const;
};

// The delegation's expiry in Unix seconds, or none when it cannot be read.
std::optional<std::uint64_t> expires_of(std::string_view delegation);

// A delegation is kept for this device only when its signature verifies,
// it names this device (`steward`, the device's address) as steward, it
// holds at `now`, and its person is `person`.
Result<hail::SignedDelegation> check_delegation(std::string_view delegation, std::string_view steward,
                                                std::string_view person, std::uint64_t now);

// Keeps a renewed delegation in the boot file when it passes the check and
// expires at least a day after the one kept; otherwise changes nothing.
Result<void> keep_delegation(const std::filesystem::path& profile_folder, std::string_view delegation,
                             std::uint64_t now);

}  // namespace tarnwick::boot

#pragma once
// The boot file `<profile folder>.boot.json` beside a profile folder: what a
// computer set up as a device of someone's account reads at every start.
// Only loading is here (the vault refuses such a profile); writing it and
// pairing come with device set-up.
//
// Synchronous, no state; any thread. Loading blocks on the disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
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
};

}  // namespace tarnwick::boot

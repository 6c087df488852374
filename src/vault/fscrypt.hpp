#pragma once
// Kernel folder encryption (fscrypt, version 2 policies) of a profile
// folder, with a master key derived from the vault key. Thin wrappers around
// the kernel's ioctls; on a file system without fscrypt they quietly do
// nothing. Synchronous system calls, any thread, no lock; every folder
// opened is closed before returning.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::fscrypt {

struct Policy {
    std::uint8_t version = 2;
    std::uint8_t contents_mode = 1;   // AES-256-XTS
    std::uint8_t filenames_mode = 4;  // AES-256-CTS
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 16> identifier{};
    bool operator==(const Policy&) const = default;
};

struct Keys {
    SecretArray<64> master;
    std::array<std::uint8_t, 16> identifier{};  // as the kernel computes it for `master`
};

Keys derive(const SecretArray<32>& vault_key);

namespace linux {
// The folder's policy; none for `ENODATA` (no policy); any other failure
// (no fscrypt here, a missing folder) is an error.
Result<std::optional<Policy>> policy_of(const std::filesystem::path& folder);
}  // namespace linux

bool supported(const std::filesystem::path& folder);
// Adds the master key to the file system's keyring; adding it twice is fine.
Result<void> add_key(const std::filesystem::path& folder, const SecretArray<32>& vault_key);
// Adds the key, then sets the policy on the (empty) folder.
Result<void> encrypt_dir(const std::filesystem::path& folder, const SecretArray<32>& vault_key);
// Whether a key was removed; an error when files still open, or another
// user's claim on the key, keep the folder readable.
Result<bool> lock(const std::filesystem::path& folder);

}  // namespace tarnwick::fscrypt

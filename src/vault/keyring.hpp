#pragma once
// The desktop keyring (a Secret Service, through libsecret): one item per
// profile, found by the attributes "service" = "Tarnwick" and "username" =
// the profile's id; its secret is the vault key's text.
//
// Blocking D-Bus calls on the session bus; any thread, no lock of ours
// (libsecret keeps one connection per process). Errors carry the keyring
// client's own text; callers word the failure for the person.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tarnwick::vault {

class KeyringEntry {
public:
    explicit KeyringEntry(std::string profile_id) : id_(std::move(profile_id)) {}

    // The secret, or none when no such item exists.
    Result<std::optional<SecretBytes>> secret() const;
    Result<void> store(std::string_view secret) const;
    // Whether an item was there to delete; a missing one is no error.
    Result<bool> remove() const;

    const std::string& profile_id() const { return id_; }

private:
    std::string id_;
};

inline KeyringEntry keyring_entry(std::string_view profile_id) { return KeyringEntry(std::string(profile_id)); }

}  // namespace tarnwick::vault

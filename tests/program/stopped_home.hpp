#pragma once
// What a stopped profile's home is asked with, read from its folder the way
// a device that took the home's link holds it: the home's address (its kept
// space key's, else the seed's), its link key, the door's pin, and the
// person's key when the vault holds the seed.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "door/cert.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing {

struct StoppedHome {
    std::string address;
    hail::CapabilityKey cap = hail::CapabilityKey::generate();
    net::CertHash pin{};
    std::optional<hail::SigningKey> person;

    // The home's way at a door on loopback.
    std::string way(std::uint16_t door_port) const {
        return "wt://127.0.0.1:" + std::to_string(door_port) + "/" + address + "#" + base64url_encode(pin);
    }
};

// Fills `out` from the profile at `folder`, which must not be running.
inline void read_stopped_home(const std::filesystem::path& folder, StoppedHome& out) {
    std::optional<space::Found> found_home;
    for (auto& found : space::all(folder, Env::system()))
        if (found.second.home) found_home = found;
    ASSERT_TRUE(found_home);
    auto kept = vault::Vault::open(folder);
    ASSERT_TRUE(kept);
    auto& vault = *kept->first;
    const std::string index = std::to_string(found_home->second.index);
    if (const auto stored = vault.get("space_key/" + index); stored && stored->size() == 32) {
        out.address = hail::SigningKey(std::span<const std::uint8_t, 32>(stored->data(), 32)).address();
    } else {
        ASSERT_TRUE(vault.seed());
        out.address = vault.seed()->frame_key(found_home->second.index).address();
    }
    const auto cap_bytes = vault.get("cap/" + index);
    ASSERT_TRUE(cap_bytes && cap_bytes->size() == 32);
    out.cap = hail::CapabilityKey(std::span<const std::uint8_t, 32>(cap_bytes->data(), 32));
    const auto cert_text = vault.get_str("door_cert");
    ASSERT_TRUE(cert_text);
    auto cert = door::KeptCert::from_json(*cert_text);
    ASSERT_TRUE(cert && cert->identity());
    out.pin = cert->identity()->second;
    if (vault.seed()) out.person = vault.seed()->user_key();
}

}  // namespace tarnwick::testing

#pragma once
// Two real `tarnwick` programs as two devices of one person, made so as
// pairing leaves them: A holds the person's identity and owns a space; B's
// vault is turned into a device of the person with a delegation that
// passes the check kept for boot files, A's keeper lists B as a shared
// computer running this program, and B keeps the space through A's door.
//
// Test thread only, as `TwoDaemons`.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/caps.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/spaces/take_down.hpp"
#include "door/cert.hpp"
#include "model/keeper.hpp"
#include "substrate/delegation.hpp"
#include "two_daemons.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::testing {

inline std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class TwoDevices : public TwoDaemons {
protected:
    // A owns the space; B's profile is made, then made a device of A's
    // person; A's keeper lists B as shared; B keeps the space through A's
    // door. Both stopped at the end.
    void pair_devices() {
        ASSERT_NO_FATAL_FAILURE(own());
        ASSERT_NO_FATAL_FAILURE(start_testing(b));
        stop(b);
        {
            auto opened = vault::Vault::open(b.folder());
            ASSERT_TRUE(opened) << opened.error().message;
            auto& vault = *opened->first;
            device_key.emplace(vault.device_key());
            const std::string person_address = a.person_key->address();
            auto delegation = hail::person::delegate_device(*a.person_key, device_key->address(), now_secs());
            ASSERT_TRUE(delegation);
            const std::string text = delegation->to_base64url();
            ASSERT_TRUE(boot::check_delegation(text, device_key->address(), person_address, now_secs()));
            ASSERT_TRUE(vault.become_device(as_bytes(person_address), as_bytes(text)));
        }
        on_owner([&](daemon::Daemon& d) {
            ASSERT_TRUE(d.change_keeper([&](keeper::Keeper& k) {
                k.devices.push_back(device_did());
                k.notes[device_did()].about.daemon = true;
                k.notes[device_did()].mine = false;
            }));
        });
        // B's copy of the space, joined through A's door, and its key.
        copy = b.folder() / "spaces" / "Shared";
        auto record = space::Space::make(20, "Shared");
        record.tier = tier;
        record.replica = space::Replica{};
        record.replica->address = address;
        record.replica->joined = record.created;
        record.replica->door = way(a);
        record.replica->tier = tier;
        record.replica->role = roles::Role::owner;
        ASSERT_TRUE(record.save(copy));
        on_device([&](daemon::Daemon& d) {
            EXPECT_TRUE(d.is_device());
            EXPECT_EQ(d.user_did(), a.person);
            json joined = json::object();
            joined[address] = hex_encode(cap->bytes().view());
            std::lock_guard lock(d.vault_lock());
            ASSERT_TRUE(d.vault().put("joined", as_bytes(joined.dump())));
        });
    }

    // A owns the space and its home; B's profile is made one of the
    // person's own computers holding a copy of the home, never started. Both
    // stopped at the end; `reach_home_at_a` points B's copy at A's door once
    // A runs.
    void pair_mine() {
        ASSERT_NO_FATAL_FAILURE(own());
        std::array<std::uint8_t, 32> secret{};
        std::random_device random;
        for (auto& byte : secret) byte = static_cast<std::uint8_t>(random());
        device_key.emplace(std::span<const std::uint8_t, 32>(secret));
        std::optional<hail::Seed> seed;
        std::string home_keys;
        std::optional<hail::CapabilityKey> home_cap;
        on_owner([&](daemon::Daemon& d) {
            ASSERT_TRUE(daemon::home_key_to_write(d));
            const auto link = daemon::home_link(d);
            ASSERT_TRUE(link);
            home = link->first;
            home_keys = link->second;
            auto kept = daemon::space_cap(d, home);
            ASSERT_TRUE(kept) << kept.error().message;
            home_cap.emplace(*kept);
            seed = d.vault().seed();
            ASSERT_TRUE(d.change_keeper([&](keeper::Keeper& k) {
                k.devices.push_back(device_did());
                k.notes[device_did()].about.daemon = true;
                k.notes[device_did()].mine = true;
            }));
        });
        ASSERT_TRUE(seed && home_cap);
        space::Tier home_tier = space::Tier::own;
        for (const auto& [found, record] : space::all(a.folder(), Env::system()))
            if (record.home) home_tier = record.tier;
        auto made = daemon::Daemon::make_as_mine(b.folder(), daemon::ListenAddress{},
                                                 daemon::Reaches{{relay.url()}, {}},
                                                 std::span<const std::uint8_t, 32>(secret));
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE((*made)->become_mine(*seed, home, home + ":" + home_keys));
        made->reset();
        ASSERT_EQ(two_profiles::join(b.folder(), home, "wt://127.0.0.1:1/" + home, home_tier, *home_cap, "Home",
                                     b_home, roles::Role::owner),
                  "");
    }
    // B keeps a copy of A's home too, joined through A's door, with its key
    // beside the space's in the vault's list of joined spaces; A files B
    // under a hardware record of its own address. As pairing leaves a
    // device, the spaces B made on its first run are gone and its vault
    // names A's home: else B's own first home would still be its home.
    void keep_home_on_b() {
        std::optional<hail::CapabilityKey> home_cap;
        on_device([&](daemon::Daemon& d) {
            auto dropped = daemon::drop_own_spaces(d);
            ASSERT_TRUE(dropped) << dropped.error().message;
        });
        on_owner([&](daemon::Daemon& d) {
            const auto at = daemon::home_address(d);
            ASSERT_TRUE(at);
            home = *at;
            auto key = daemon::space_cap(d, home);
            ASSERT_TRUE(key) << key.error().message;
            home_cap = *key;
            ASSERT_TRUE(d.change_keeper([&](keeper::Keeper& k) {
                keeper::Device record;
                record.id = device_key->address();
                record.name = "B";
                record.kind = "desktop";
                record.os = "Linux";
                k.hardware.push_back(record);
                k.notes[device_did()].device = record.id;
            }));
        });
        auto record = space::Space::make(21, "Home");
        record.home = true;
        record.tier = space::Tier::own;
        record.replica = space::Replica{};
        record.replica->address = home;
        record.replica->joined = record.created;
        record.replica->door = "wt://127.0.0.1:" + std::to_string(door_port(a)) + "/" + home + "#" +
                               base64url_encode(a.pin);
        record.replica->tier = space::Tier::own;
        record.replica->role = roles::Role::owner;
        b_home = b.folder() / "spaces" / "Home";
        ASSERT_TRUE(record.save(b_home));
        on_device([&](daemon::Daemon& d) {
            json joined = json::object();
            joined[address] = hex_encode(cap->bytes().view());
            joined[home] = hex_encode(home_cap->bytes().view());
            std::lock_guard lock(d.vault_lock());
            ASSERT_TRUE(d.vault().put("joined", as_bytes(joined.dump())));
            ASSERT_TRUE(d.vault().put("home", as_bytes(home)));
        });
        on_device([&](daemon::Daemon& d) { ASSERT_EQ(daemon::home_address(d), home); });
    }

    // With A running and B stopped: B's copy of the home reaches A's door.
    void reach_home_at_a() {
        auto record = space::Space::load(b_home);
        ASSERT_TRUE(record);
        record->replica->door =
            "wt://127.0.0.1:" + std::to_string(door_port(a)) + "/" + home + "#" + base64url_encode(a.pin);
        ASSERT_TRUE(record->save(b_home));
    }

    // B's door's pin, from its vault (B stopped), to reach it or name it.
    void read_b_pin() {
        auto opened = vault::Vault::open(b.folder());
        ASSERT_TRUE(opened) << opened.error().message;
        const auto text = opened->first->get_str("door_cert");
        ASSERT_TRUE(text);
        const auto cert = door::KeptCert::from_json(*text);
        ASSERT_TRUE(cert && cert->identity());
        b.pin = cert->identity()->second;
    }

    std::string device_did() const { return "did:dht:" + device_key->address(); }
    // A's folders of its home and of the space.
    std::filesystem::path home_folder() const { return a_folder(true); }
    std::filesystem::path space_folder() const { return a_folder(false); }
    std::filesystem::path a_folder(bool home) const {
        for (auto& [found, record] : space::all(a.folder(), Env::system()))
            if (record.home == home && !record.replica) return found;
        return {};
    }

    std::optional<hail::SigningKey> device_key;  // B's
    std::string home;                            // A's home, after `pair_mine` or `keep_home_on_b`
    std::filesystem::path b_home;                // B's copy of it
};

}  // namespace tarnwick::testing

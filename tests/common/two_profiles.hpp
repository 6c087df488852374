#pragma once
// Two persons' profiles on one machine keeping one space: A owns it (made
// by `tarnwick serve <folder>`), B keeps a copy as a collaborator.
// Invitations are not there to join B, so these steps leave on both
// profiles what an accepted one leaves, through the daemon's own writers
// while both programs are stopped: on A the member row for B and the link
// key re-sealed to the members; on B the copy's record (naming A's door as
// the door it joined through) and the space's key in the vault's list of
// joined spaces. Shared by the two-program tests and `bench/sync`.
//
// Caller's thread; every call blocks on the profile's files. A failure is
// the returned sentence (empty when it went well), so that a test asserts
// on it and a bench ends on it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/ways/ways.hpp"
#include "door/cert.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::two_profiles {

// What is read of a profile once its program has run (and stopped): its
// person and the pin of its door; for the owner also its own space (the
// one that is not its home) with the space's key and tier.
struct Profile {
    std::optional<hail::SigningKey> person_key;
    std::string person;  // "did:dht:<address>"
    net::CertHash pin{};
    std::uint64_t index = 0;  // the owned space's index; 0 when none was read
    space::Tier tier = space::Tier::members;
    std::optional<hail::CapabilityKey> cap;
    std::filesystem::path folder;  // the owned space's folder, where its files are placed
};

inline std::string read_profile(const std::filesystem::path& profile, bool owner, Profile& out) {
    auto opened = vault::Vault::open(profile);
    if (!opened) return "vault: " + opened.error().message;
    auto& vault = *opened->first;
    if (!vault.seed()) return "the profile has no seed";
    out.person_key.emplace(vault.seed()->user_key());
    out.person = "did:dht:" + out.person_key->address();
    const auto text = vault.get_str("door_cert");
    if (!text) return "the profile keeps no door certificate";
    const auto cert = door::KeptCert::from_json(*text);
    if (!cert || !cert->identity()) return "the profile keeps no door certificate";
    out.pin = cert->identity()->second;
    if (!owner) return {};
    for (auto& [found, record] : space::all(profile, Env::system())) {
        if (record.home || record.replica) continue;
        out.index = record.index;
        out.folder = found;
        out.tier = record.tier;
        const auto bytes = vault.get("cap/" + std::to_string(record.index));
        if (!bytes || bytes->size() != 32) return "no key of the owned space";
        out.cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    }
    if (!out.cap) return "the profile keeps no space of its own but its home";
    return {};
}

// Runs `work` with a daemon over the stopped profile, as the program
// itself would write (the value is gone after).
inline std::string on_profile(const std::filesystem::path& profile, const daemon::Reaches& reaches,
                              const std::function<std::string(daemon::Daemon&)>& work) {
    auto d = daemon::Daemon::make(profile, daemon::ListenAddress{}, reaches);
    if (!d) return "daemon: " + d.error().message;
    return work(**d);
}

// The owned space's address (index as `read_profile` found it).
inline std::string address_of(const std::filesystem::path& profile, const daemon::Reaches& reaches,
                              std::uint64_t index, std::string& address) {
    return on_profile(profile, reaches, [&](daemon::Daemon& d) -> std::string {
        auto at = daemon::address_of_index(d, index);
        if (!at) return at.error().message;
        address = *at;
        return {};
    });
}

// On the owner's stopped profile: the member row for `person` with the
// role (a collaborator's unless told), and the link key re-sealed to the
// members.
inline std::string invite(const std::filesystem::path& profile, const daemon::Reaches& reaches,
                          const std::string& address, const std::string& person, const std::string& name,
                          roles::Role role = roles::Role::collaborator) {
    return on_profile(profile, reaches, [&](daemon::Daemon& d) -> std::string {
        auto put = daemon::put_member(d, address, roles::Member{person, role, name}, false);
        if (!put) return put.error().message;
        if (put->role_of(person) == nullptr) return "the roster does not name the member";
        daemon::apply_cap_row(d, address);
        return {};
    });
}

// On the collaborator's stopped profile: the copy's record in
// `<profile>/spaces/<name>` joined through `door_way`, and the space's key
// in the vault's list of joined spaces. `copy` is the copy's folder.
inline std::string join(const std::filesystem::path& profile, const std::string& address, const std::string& door_way,
                        space::Tier tier, const hail::CapabilityKey& cap, const std::string& name,
                        std::filesystem::path& copy, roles::Role role = roles::Role::collaborator) {
    std::uint64_t index = 1;
    for (const auto& [found, record] : space::all(profile, Env::system())) index = std::max(index, record.index + 1);
    copy = profile / "spaces" / name;
    auto record = space::Space::make(index, name);
    record.tier = tier;
    record.replica = space::Replica{};
    record.replica->address = address;
    record.replica->joined = record.created;
    record.replica->door = door_way;
    record.replica->tier = tier;
    record.replica->role = role;
    if (!record.save(copy)) return "the copy's record was not saved";

    auto opened = vault::Vault::open(profile);
    if (!opened) return "vault: " + opened.error().message;
    json joined = json::object();
    joined[address] = hex_encode(cap.bytes().view());
    if (!opened->first->put("joined", as_bytes(joined.dump()))) return "the joined list was not saved";
    return {};
}

}  // namespace tarnwick::testing::two_profiles

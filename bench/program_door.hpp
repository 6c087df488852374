#pragma once
// The benches' real door: a fresh profile's home served by the `tarnwick`
// program on a data root of the bench's own, and what the person's own
// device needs of it (read from the profile while the program is stopped):
// the person's key, the home's address, key and folder, the door's pin and
// the door row of the program's device. Main thread only; every call
// blocks; a failure ends the bench.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "bench_util.hpp"
#include "door/cert.hpp"
#include "model/space_folders.hpp"
#include "running.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"
#include "vault/vault.hpp"

namespace tarnwick::bench {

struct Home {
    std::string address;
    std::string person;
    std::optional<hail::SigningKey> person_key;
    std::optional<hail::CapabilityKey> cap;
    net::CertHash pin{};
    std::filesystem::path folder;
    std::string device;  // the program's device, as its door row names it
};

inline std::filesystem::path profile_of(const std::filesystem::path& root) { return root / "accounts" / "default"; }

inline Home read_home(const std::filesystem::path& profile) {
    Home home;
    auto opened = vault::Vault::open(profile);
    if (!opened) die("vault: " + opened.error().message);
    auto& kept = *opened->first;
    if (!kept.seed()) die("the profile has no seed");
    home.person_key.emplace(kept.seed()->user_key());
    home.person = "did:dht:" + home.person_key->address();
    auto cert = door::KeptCert::from_json(*kept.get_str("door_cert"));
    if (!cert) die("no door certificate");
    home.pin = cert->identity()->second;
    for (auto& [found, record] : space::all(profile, Env::system())) {
        if (!record.home) continue;
        home.folder = found;
        const auto bytes = kept.get("cap/" + std::to_string(record.index));
        if (!bytes) die("no key of the home");
        home.cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    }
    auto rows = store::Store::open(home.folder / "_meta" / "space.jsonl", "reader");
    if (!rows) die("the home's rows: " + rows.error().text());
    for (const auto& row : rows->list("door/"))
        if (row.key.starts_with("door/" + home.person + "#")) home.device = std::string(row.key.substr(5));
    // The space writes its owner row under its own identity.
    if (const auto owner = rows->get("settings/owner"); owner && owner->writer.starts_with("owner:did:dht:"))
        home.address = std::string(owner->writer.substr(14));
    if (home.device.empty() || home.address.size() != 52) die("the home names no door or no address");
    return home;
}

inline std::uint16_t door_port(const std::filesystem::path& profile) {
    std::ifstream in(profile / "instance.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"door\":([0-9]+)"))) die("no door port");
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// The way to the home's door as the running program recorded it.
inline std::string way_to(const std::filesystem::path& profile, const Home& home) {
    return "wt://127.0.0.1:" + std::to_string(door_port(profile)) + "/" + home.address + "#" +
           base64url_encode(home.pin);
}

inline testing::Environment env_of(const std::filesystem::path& root, const std::string& vault_key) {
    return {{"TARNWICK1_DATA", root.string()},      {"TARNWICK1_VAULT_KEY", vault_key},
            {"TARNWICK1_PROFILE", std::nullopt},    {"TARNWICK1_PORT", std::nullopt},
            {"TARNWICK1_RELAYS", ""},               {"TARNWICK1_REFLECTOR", ""},
            {"TARNWICK1_SUPERVISED", std::nullopt}, {"TARNWICK1_DOOR_PORT", std::nullopt},
            {"TARNWICK1_PORTMAP", "0"}};
}

// The program on `root`, `extra` set over its environment, once its banner
// is out.
inline std::unique_ptr<testing::Running> start(const std::filesystem::path& root, const std::string& vault_key,
                                               const testing::Environment& extra = {}) {
    testing::Environment environment = env_of(root, vault_key);
    for (const auto& [name, value] : extra) environment[name] = value;
    auto program = std::make_unique<testing::Running>(std::vector<std::string>{}, environment);
    if (!program->wait_out("\n  lookups  : ")) die("the program did not start: " + program->err());
    return program;
}

inline void stop(testing::Running& program) {
    program.signal(SIGTERM);
    if (program.wait_exit() != 0) die("the program did not stop cleanly: " + program.err());
}

// A first start makes the home; it is read while the program is stopped.
inline Home made_home(const std::filesystem::path& root, const std::string& vault_key) {
    stop(*start(root, vault_key));
    return read_home(profile_of(root));
}

}  // namespace tarnwick::bench

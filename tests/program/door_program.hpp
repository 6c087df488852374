#pragma once
// A running `tarnwick` serving a copy of someone else's space, asked over
// QUIC by the peer client: the program's environment, its start and stop
// (with the `signoff` child it leaves behind), the copy planted while the
// program is stopped (its owner named by the space's own key, a
// collaborator and a viewer, one published file) and one request as each
// kind of reader. Test thread only; every request blocks on its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "door/cert.hpp"
#include "model/space.hpp"
#include "net/net_test_util.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_run.hpp"
#include "running.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing {

class DoorProgram : public TempFolderTest {
protected:
    using Answer = std::pair<std::uint16_t, std::string>;
    static constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

    void TearDown() override { peer::stop(); }

    // Each program runs on a data root of its own: the test's folder, or a
    // folder beneath it for a second program.
    Environment env(const std::filesystem::path& data) const {
        return program_env(data, k_key, relay.url());
    }
    Environment env() const { return env(temp()); }
    static std::filesystem::path folder(const std::filesystem::path& data) { return data / "accounts" / "default"; }
    std::filesystem::path folder() const { return folder(temp()); }
    static std::filesystem::path space_folder(const std::filesystem::path& data) {
        return folder(data) / "spaces" / "Garden";
    }
    std::filesystem::path space_folder() const { return space_folder(temp()); }

    std::unique_ptr<Running> start() { return start(temp()); }
    std::unique_ptr<Running> start(const std::filesystem::path& data) {
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, env(data));
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    // Stops the program and waits for the signoff child it leaves behind
    // to say it is done, so that no process of the test is left running.
    void stop(Running& daemon) const { stop(daemon, temp()); }
    void stop(Running& daemon, const std::filesystem::path& data) const { stop_program(daemon, folder(data)); }
    std::uint16_t door_port() const { return door_port(temp()); }
    static std::uint16_t door_port(const std::filesystem::path& data) { return door_port_of(folder(data)); }

    // Someone else's space as a copy kept here, planted while the program
    // is stopped: its record, files and rows, and its key in the vault.
    // `on_demand`: the copy holds no files, only what it fetches.
    void plant(const std::filesystem::path& data, bool on_demand = false) {
        const std::filesystem::path dir = space_folder(data);
        auto record = space::Space::make(41, "Garden");
        record.description = "a shared garden";
        record.replica = space::Replica{};
        record.replica->address = address;
        record.replica->tier = space::Tier::open;
        record.replica->on_demand = on_demand;
        record.replica->role = keeper_role;
        ASSERT_TRUE(record.save(dir));
        if (!on_demand) {
            spill(dir / "notes" / "a.md", "published");
            spill(dir / "notes" / "b.md", "not published");
            spill(dir / "private" / "p.txt", "members only");
        }

        auto rows = rows_of(data);
        ASSERT_TRUE(rows);
        const std::string scope = space_key.address();
        store::Signer sign = [&](const store::OpRef& op) {
            return base64url_encode(space_key.sign(as_bytes(op.signed_bytes(scope))));
        };
        const std::string& owner = owner_did;
        ASSERT_TRUE(rows->put_signed_as("owner:did:dht:" + scope, "settings/owner", R"({"did":")" + owner + R"("})",
                                        sign, std::nullopt));
        ASSERT_TRUE(rows->put("owner:" + owner, "member/" + did(member), R"({"role":"collaborator"})"));
        ASSERT_TRUE(rows->put("owner:" + owner, "member/" + did(viewer), R"({"role":"viewer"})"));
        ASSERT_TRUE(rows->put("owner:" + owner, "publish/files/notes/a.md", "open"));

        auto kept = vault::Vault::open(folder(data));
        ASSERT_TRUE(kept);
        json joined = json::object();
        joined[address] = hex_encode(cap.bytes().view());
        ASSERT_TRUE(kept->first->put("joined", as_bytes(joined.dump())));
        auto cert = door::KeptCert::from_json(*kept->first->get_str("door_cert"));
        ASSERT_TRUE(cert);
        pins[data] = cert->identity()->second;
    }
    void plant() { plant(temp()); }
    // The planted copy's rows, written as the device "planter" (stopped).
    std::optional<store::Store> rows_of(const std::filesystem::path& data) {
        auto rows = store::Store::open(space_folder(data) / "_meta" / "space.jsonl", "planter");
        EXPECT_TRUE(rows);
        if (!rows) return std::nullopt;
        return std::move(*rows);
    }

    static std::string did(const hail::SigningKey& key) { return "did:dht:" + key.address(); }
    std::string way() const { return way(temp()); }
    std::string way(const std::filesystem::path& data) const {
        const auto pin = pins.find(data);
        const net::CertHash hash = pin == pins.end() ? net::CertHash{} : pin->second;
        return "wt://127.0.0.1:" + std::to_string(door_port(data)) + "/" + address + "#" + base64url_encode(hash);
    }
    std::string proof() const { return base64url_encode(*cap.seal(as_bytes("open"), as_bytes(address))); }
    // One request to the door; the status and body.
    Answer ask(const std::string& line, std::string_view body = {}) {
        auto reply = peer::wt::request(way(), address, cap, line, body);
        if (!reply) return {0, "no answer"};
        return {reply->status, reply->body};
    }
    json ask_json(const std::string& line) {
        auto [status, body] = ask(line);
        EXPECT_EQ(status, 200) << line << ": " << body;
        return json::parse(body, nullptr, false);
    }
    // The session token of a signed-in visitor.
    std::string token_of(const hail::SigningKey& key) {
        auto token = peer::sign_in(way(), address, cap, peer::Signer{did(key), std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? *token : std::string();
    }
    // The session word of a signed-in visitor.
    std::string signed_in(const hail::SigningKey& key) { return " s:" + token_of(key); }

    ScopedEnv key{"TARNWICK1_VAULT_KEY", k_key};
    TestRelay relay;
    net::test::Runner client;
    const hail::SigningKey space_key = hail::SigningKey::generate();
    const std::string address = space_key.address();
    const hail::CapabilityKey cap = hail::CapabilityKey::generate();
    // This device's keeper's own role in the planted copy.
    roles::Role keeper_role = roles::Role::viewer;
    // The space's owner, whose device is none of the test's.
    const std::string owner_did = "did:dht:" + hail::SigningKey::generate().address();
    const hail::SigningKey member = hail::SigningKey::generate();
    const hail::SigningKey viewer = hail::SigningKey::generate();
    std::map<std::filesystem::path, net::CertHash> pins;
};

}  // namespace tarnwick::testing

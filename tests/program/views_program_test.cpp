// The real program's door views: a copy of someone else's space kept and
// served by a running `tarnwick`, asked over QUIC by the peer client as a
// member, a viewer and a stranger, each seeing the space view, the folder
// tree and the HELLO answer that carries the view as their role allows.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>
#include <thread>

#include "door/cert.hpp"
#include "model/space.hpp"
#include "net/net_test_util.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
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
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

// A listing answer as its names, folders marked with "/".
std::string names_of(const std::string& body) {
    auto list = json::parse(body, nullptr, false);
    if (!list.is_array()) return "not a list: " + body;
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += " ";
        out += e.value("name", std::string("?"));
        if (e.value("dir", false)) out += "/";
    }
    return out;
}

class ViewsProgram : public TempFolderTest {
protected:
    void TearDown() override { peer::stop(); }

    Environment env() const {
        return {{"TARNWICK1_DATA", temp().string()},  {"TARNWICK1_VAULT_KEY", std::string(k_key)},
                {"TARNWICK1_PROFILE", std::nullopt},   {"TARNWICK1_PORT", std::nullopt},
                {"TARNWICK1_RELAYS", relay.url()},     {"TARNWICK1_REFLECTOR", ""},
                {"TARNWICK1_SERVE", std::nullopt},     {"TARNWICK1_TEST_MODE", std::nullopt},
                {"TARNWICK1_PAIR", std::nullopt},      {"TARNWICK1_SUPERVISED", std::nullopt},
                {"TARNWICK1_MANAGED", std::nullopt},   {"INVOCATION_ID", std::nullopt},
                {"NOTIFY_SOCKET", std::nullopt},       {"TARNWICK1_DOOR_PORT", std::nullopt},
                {"TARNWICK1_ALLOW_PUBLISH", std::nullopt}, {"TARNWICK1_REPUBLISH_SECS", "5"}};
    }
    fs::path folder() const { return temp() / "accounts" / "default"; }

    std::unique_ptr<Running> start() {
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    void stop(Running& daemon) const {
        const fs::path log = folder() / "signoff.log";
        std::error_code ignored;
        fs::remove(log, ignored);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
        // The signoff child it leaves behind says when it is done.
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (slurp(log).find("reached a relay") == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::uint16_t door_port() const {
        std::smatch m;
        const std::string instance = slurp(folder() / "instance.json");
        if (!std::regex_search(instance, m, std::regex("\"door\":([0-9]+)"))) return 0;
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    // Someone else's space as a copy kept here, planted while the program
    // is stopped: its record, files and rows (its owner named by the
    // space's own key, a collaborator and a viewer, one published file),
    // and its key in the vault.
    void plant() {
        const fs::path dir = folder() / "spaces" / "Garden";
        auto record = space::Space::make(41, "Garden");
        record.description = "a shared garden";
        record.replica = space::Replica{};
        record.replica->address = address;
        record.replica->tier = space::Tier::open;
        ASSERT_TRUE(record.save(dir));
        spill(dir / "notes" / "a.md", "published");
        spill(dir / "notes" / "b.md", "not published");
        spill(dir / "private" / "p.txt", "members only");

        auto rows = store::Store::open(dir / "_meta" / "space.jsonl", "planter");
        ASSERT_TRUE(rows);
        const std::string scope = space_key.address();
        store::Signer sign = [&](const store::OpRef& op) {
            return base64url_encode(space_key.sign(as_bytes(op.signed_bytes(scope))));
        };
        const std::string owner = "did:dht:" + hail::SigningKey::generate().address();
        ASSERT_TRUE(rows->put_signed_as("owner:did:dht:" + scope, "settings/owner", R"({"did":")" + owner + R"("})",
                                        sign, std::nullopt));
        ASSERT_TRUE(rows->put("owner:" + owner, "member/" + did(member), R"({"role":"collaborator"})"));
        ASSERT_TRUE(rows->put("owner:" + owner, "member/" + did(viewer), R"({"role":"viewer"})"));
        ASSERT_TRUE(rows->put("owner:" + owner, "publish/files/notes/a.md", "open"));

        auto kept = vault::Vault::open(folder());
        ASSERT_TRUE(kept);
        json joined = json::object();
        joined[address] = hex_encode(cap.bytes().view());
        ASSERT_TRUE(kept->first->put("joined", as_bytes(joined.dump())));
        auto cert = door::KeptCert::from_json(*kept->first->get_str("door_cert"));
        ASSERT_TRUE(cert);
        pin = cert->identity()->second;
    }

    static std::string did(const hail::SigningKey& key) { return "did:dht:" + key.address(); }
    std::string way() const {
        return "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + address + "#" + base64url_encode(pin);
    }
    std::string proof() const { return base64url_encode(*cap.seal(as_bytes("open"), as_bytes(address))); }
    // One request to the door; the status and body.
    Answer ask(const std::string& line) {
        auto reply = peer::wt::request(way(), address, cap, line, "");
        if (!reply) return {0, "no answer"};
        return {reply->status, reply->body};
    }
    json ask_json(const std::string& line) {
        auto [status, body] = ask(line);
        EXPECT_EQ(status, 200) << line << ": " << body;
        return json::parse(body, nullptr, false);
    }
    // The session word of a signed-in visitor.
    std::string signed_in(const hail::SigningKey& key) {
        auto token = peer::sign_in(way(), address, cap, peer::Signer{did(key), std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? " s:" + *token : std::string(" s:");
    }

    ScopedEnv key{"TARNWICK1_VAULT_KEY", k_key};
    TestRelay relay;
    net::test::Runner client;
    const hail::SigningKey space_key = hail::SigningKey::generate();
    const std::string address = space_key.address();
    const hail::CapabilityKey cap = hail::CapabilityKey::generate();
    const hail::SigningKey member = hail::SigningKey::generate();
    const hail::SigningKey viewer = hail::SigningKey::generate();
    net::CertHash pin{};
};

TEST_F(ViewsProgram, MembersViewersAndStrangersSeeTheSpaceAsTheirRoleAllows) {
    auto first = start();
    stop(*first);
    plant();
    auto daemon = start();
    peer::run_on(client.io);

    // The collaborator: the whole view, every level.
    const std::string as_member = signed_in(member);
    const json hello = ask_json("HELLO" + as_member);
    ASSERT_TRUE(hello.contains("space")) << hello.dump();
    EXPECT_EQ(hello["space"]["address"], address);
    EXPECT_EQ(hello["space"]["role"], "collaborator");
    EXPECT_EQ(hello["space"]["you"], did(member));
    const json space = ask_json("SPACE" + as_member);
    EXPECT_EQ(space["name"], "Garden");
    EXPECT_EQ(space["description"], "a shared garden");
    EXPECT_EQ(space["replica"], true);
    EXPECT_EQ(space["holder"], false);  // the copy is this device's keeper's, not the member's
    EXPECT_EQ(space["people"].size(), 3u) << space["people"].dump();
    EXPECT_EQ(names_of(ask("TREE" + as_member).second), "notes/ private/");
    EXPECT_EQ(names_of(ask("TREE notes" + as_member).second), "a.md b.md");
    EXPECT_EQ(names_of(ask("TREE private" + as_member).second), "p.txt");
    EXPECT_EQ(ask("TREE ..%2Fsecret" + as_member), Answer(403, "forbidden"));

    // The viewer: the same folders, the members' keys, the viewer's role.
    const std::string as_viewer = signed_in(viewer);
    const json seen = ask_json("SPACE" + as_viewer);
    EXPECT_EQ(seen["role"], "viewer");
    EXPECT_TRUE(seen.contains("this_device"));
    EXPECT_EQ(names_of(ask("TREE private" + as_viewer).second), "p.txt");

    // A stranger with the link: what is published, and no members' keys.
    const std::string as_stranger = " o:" + proof();
    const json stranger_hello = ask_json("HELLO" + as_stranger);
    EXPECT_EQ(stranger_hello["space"]["role"], "");
    EXPECT_FALSE(stranger_hello["space"].contains("people"));
    const json stranger = ask_json("SPACE" + as_stranger);
    EXPECT_EQ(stranger["name"], "Garden");
    EXPECT_FALSE(stranger.contains("people"));
    EXPECT_FALSE(stranger.contains("you"));
    EXPECT_EQ(names_of(ask("TREE /" + as_stranger).second), "notes/");  // the root, named
    EXPECT_EQ(names_of(ask("TREE notes" + as_stranger).second), "a.md");
    EXPECT_EQ(ask("TREE private" + as_stranger), Answer(404, "not found"));
    EXPECT_EQ(ask("TREE notes%zz" + as_stranger), Answer(400, "bad name"));
    // The connection goes on serving after the refusals.
    EXPECT_EQ(ask_json("SPACE" + as_member)["role"], "collaborator");

    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing

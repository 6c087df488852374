// The keeper's door verbs in the real program: owner requests made through
// the door by the keeper at their own home, refused to anyone else and in a
// space that is someone else's, and device claims refused outside the home.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>
#include <thread>

#include "door/cert.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "stopped_home.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::keeper_program_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

constexpr const char* k_key = "0505050505050505050505050505050505050505050505050505050505050505";
constexpr const char* k_viewer_only = "the viewer manages only this space";
constexpr const char* k_keepers = "only the keeper manages their own device";

// A space as the door is asked for it: its address, link key and way.
struct Door {
    std::string address;
    hail::CapabilityKey cap;
};

class KeeperProgram : public ProgramTest {
protected:
    KeeperProgram() : ProgramTest(k_key) {}
    fs::path folder() const { return temp() / "accounts" / "default"; }


    // Plants, while the program is stopped, someone else's space kept here
    // with `member` as its collaborator, and reads what the keeper's own
    // home is asked with: its address, its link key, the door's pin and
    // the keeper's own key.
    void plant() {
        const fs::path dir = folder() / "spaces" / "Garden";
        auto record = space::Space::make(41, "Garden");
        record.replica = space::Replica{};
        record.replica->address = garden.address;
        record.replica->tier = space::Tier::open;
        ASSERT_TRUE(record.save(dir));
        auto rows = store::Store::open(dir / "_meta" / "space.jsonl", "planter");
        ASSERT_TRUE(rows);
        const std::string scope = garden_key.address();
        store::Signer sign = [&](const store::OpRef& op) {
            return base64url_encode(garden_key.sign(as_bytes(op.signed_bytes(scope))));
        };
        const std::string owner = did(hail::SigningKey::generate());
        ASSERT_TRUE(rows->put_signed_as("owner:did:dht:" + scope, "settings/owner", R"({"did":")" + owner + R"("})",
                                        sign, std::nullopt));
        ASSERT_TRUE(rows->put("owner:" + owner, "member/" + did(member), R"({"role":"collaborator"})"));
        ASSERT_TRUE(rows->put("owner:" + owner, "publish/files/notes/a.md", "open"));
        spill(dir / "notes" / "a.md", "published");
        spill(dir / "private" / "p.txt", "members only");

        StoppedHome read;
        read_stopped_home(folder(), read);
        ASSERT_TRUE(read.person);
        keeper = *read.person;
        home.address = read.address;
        home.cap = read.cap;
        pin = read.pin;
        auto kept = vault::Vault::open(folder());
        ASSERT_TRUE(kept);
        json joined = json::object();
        joined[garden.address] = hex_encode(garden.cap.bytes().view());
        ASSERT_TRUE(kept->first->put("joined", as_bytes(joined.dump())));
    }

    static std::string did(const hail::SigningKey& key) { return "did:dht:" + key.address(); }
    std::string way(const Door& door) const {
        return "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + door.address + "#" + base64url_encode(pin);
    }
    Answer ask(const Door& door, const std::string& line) {
        auto reply = peer::wt::request(way(door), door.address, door.cap, line, "");
        if (!reply) return {0, "no answer"};
        return {reply->status, reply->body};
    }
    std::string signed_in(const Door& door, const hail::SigningKey& key) {
        auto token = peer::sign_in(way(door), door.address, door.cap, peer::Signer{did(key), std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? " s:" + *token : std::string(" s:");
    }

    const hail::SigningKey garden_key = hail::SigningKey::generate();
    Door garden{garden_key.address(), hail::CapabilityKey::generate()};
    Door home{"", hail::CapabilityKey::generate()};
    hail::SigningKey keeper = hail::SigningKey::generate();
    const hail::SigningKey member = hail::SigningKey::generate();
    const hail::SigningKey stranger = hail::SigningKey::generate();
    net::CertHash pin{};
};

TEST_F(KeeperProgram, OwnerRequestsReachTheKeepersOwnDeviceOnlyAndClaimsOnlyAtHome) {
    auto first = start();
    stop(*first);
    plant();
    auto daemon = start();
    peer::run_on(client.io);

    // The keeper at their own home: the request passes the door and reaches
    // the program's own router under /owner/api, whose answer comes back:
    // the home's own view.
    const std::string as_keeper = signed_in(home, keeper);
    const Answer view = ask(home, "OWNER GET /spaces/" + home.address + as_keeper);
    EXPECT_EQ(view.first, 200) << view.second << daemon->err();
    EXPECT_EQ(json::parse(view.second, nullptr, false).value("address", ""), home.address) << view.second;
    // A route outside the viewer's table, and an owner request of someone
    // else's space, are refused before the router hears of them.
    EXPECT_EQ(ask(home, "OWNER GET /spaces/" + home.address + "/asks" + as_keeper), Answer(403, k_viewer_only));
    EXPECT_EQ(ask(home, "OWNER GET /spaces/" + garden.address + as_keeper), Answer(403, k_viewer_only));

    // A stranger signed in at the home goes no further than the gate.
    const std::string as_stranger = signed_in(home, stranger);
    EXPECT_EQ(ask(home, "OWNER GET /spaces/" + home.address + as_stranger),
              Answer(403, "this space belongs to whoever keeps this device"));

    // In someone else's space the owner role is theirs: its collaborator
    // reaches nothing of this device's owner API, and enrols no device.
    const std::string as_member = signed_in(garden, member);
    EXPECT_EQ(ask(garden, "OWNER GET /spaces/" + garden.address + as_member), Answer(403, k_keepers));
    EXPECT_EQ(ask(garden, "OWNER POST /spaces/" + garden.address + "/online" + as_member), Answer(403, k_keepers));
    EXPECT_EQ(ask(garden, "DEVICE.CLAIM 123456" + as_member), Answer(404, "this space does not enrol devices"));
    EXPECT_EQ(ask(garden, "DEVICE.CLAIM" + as_member), Answer(404, "this space does not enrol devices"));
    // The connection goes on serving after the refusals.
    EXPECT_EQ(ask(garden, "SPACE" + as_member).first, 200);

    stop(*daemon);
}

TEST_F(KeeperProgram, APublishedAddressAnswersItsLandingViewAndNothingElse) {
    auto first = start();
    stop(*first);
    plant();
    auto daemon = start();
    peer::run_on(client.io);

    // Anyone with the published key of the space's address: the landing
    // view of what it publishes, and only that.
    const hail::CapabilityKey published = hail::CapabilityKey::published(garden.address);
    const std::string proof = base64url_encode(*published.seal(as_bytes("open"), as_bytes(garden.address)));
    const Door open{garden.address, published};
    const auto [status, body] = ask(open, "SPACE o:" + proof);
    ASSERT_EQ(status, 200) << body << daemon->err();
    const json view = json::parse(body, nullptr, false);
    ASSERT_TRUE(view.is_object()) << body;
    EXPECT_EQ(view["published"]["kind"], "folder") << body;
    EXPECT_EQ(view["published"]["name"], "Garden") << body;
    EXPECT_FALSE(view.contains("people")) << body;
    EXPECT_EQ(ask(open, "TREE private o:" + proof).first, 404);
    // A HELLO with a proof under a key that publishes nothing here leaves
    // the connection with no link at all: it is refused until the right
    // proof brings the landing view back.
    const hail::CapabilityKey other = hail::CapabilityKey::published("elsewhere");
    const std::string wrong = base64url_encode(*other.seal(as_bytes("open"), as_bytes(garden.address)));
    EXPECT_EQ(ask(open, "HELLO o:" + wrong), Answer(401, "link required"));
    EXPECT_EQ(ask(open, "SPACE"), Answer(401, "link required"));
    EXPECT_EQ(ask(open, "HELLO o:" + proof).first, 200);
    EXPECT_TRUE(json::parse(ask(open, "SPACE").second, nullptr, false).contains("published"));

    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::keeper_program_test

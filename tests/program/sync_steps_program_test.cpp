// The steps of one exchange run by this test program against the door of a
// real `tarnwick`: the opening (sign-in and the door's view), then the
// person's own device (this program, signed in with the person's key) brings
// the home's rows and file rows level both ways, the marks set as an
// exchange sets them, and the door answers SYNC.LEVEL with its level mark;
// and a collaborator's copy of another space, invited through the rows an
// invitation leaves.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "daemon/sync/steps.hpp"
#include "door/cert.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/verbs.hpp"
#include "rows/row_auth.hpp"
#include "store/sync_state.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "store/shelf.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::sync_steps_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

class SyncStepsProgram : public ProgramTest {
protected:
    SyncStepsProgram() : ProgramTest(k_key) {}
    fs::path folder() const { return temp() / "accounts" / "default"; }

    // Each copy is another device: its own replica id.
    std::shared_ptr<door::Exclusive<store::Store>> open_store(const fs::path& log) {
        fs::create_directories(log.parent_path());
        auto opened = store::Store::open(log, log.parent_path().filename().string());
        EXPECT_TRUE(opened) << opened.error().text();
        return std::make_shared<door::Exclusive<store::Store>>(std::move(*opened));
    }

    // What this device needs of a space of the stopped program: its
    // address (the space writes its owner row as itself), its key, and the
    // door row of the program's device.
    struct Kept {
        std::string address;
        std::optional<hail::CapabilityKey> cap;
        std::optional<std::string> device;
    };
    Kept kept_space(const vault::Vault& vault, bool home, const std::string& person) const {
        Kept out;
        for (auto& [found_folder, record] : space::all(folder(), Env::system())) {
            if (record.home != home) continue;
            if (const auto bytes = vault.get("cap/" + std::to_string(record.index)))
                out.cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
            auto rows = store::Store::open(found_folder / "_meta" / "space.jsonl", "reader");
            if (!rows) continue;
            for (const auto& row : rows->list("door/"))
                if (row.key.starts_with("door/" + person + "#")) out.device = std::string(row.key.substr(5));
            if (const auto owner = rows->get("settings/owner"); owner && owner->writer.starts_with("owner:did:dht:"))
                out.address = owner->writer.substr(14);
        }
        return out;
    }

};

TEST_F(SyncStepsProgram, OwnDeviceBringsRowsAndFileRowsLevelBothWays) {
    // A first start makes the home; what this device needs of it is read
    // while the program is stopped: the person's key, the space's key, the
    // door's pin and the door row of the program's device.
    auto daemon = start();
    const std::string address = home_address();
    ASSERT_EQ(address.size(), 52u);
    stop(*daemon);
    std::optional<hail::SigningKey> person_key;
    std::optional<hail::CapabilityKey> cap;
    net::CertHash pin{};
    fs::path home_folder;
    {
        auto opened = vault::Vault::open(folder());
        ASSERT_TRUE(opened) << opened.error().message;
        auto& kept = *opened->first;
        ASSERT_TRUE(kept.seed());
        person_key.emplace(kept.seed()->user_key());
        auto cert = door::KeptCert::from_json(*kept.get_str("door_cert"));
        ASSERT_TRUE(cert);
        pin = cert->identity()->second;
        for (auto& [found_folder, record] : space::all(folder(), Env::system())) {
            if (!record.home) continue;
            home_folder = found_folder;
            const auto bytes = kept.get("cap/" + std::to_string(record.index));
            ASSERT_TRUE(bytes);
            cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
        }
    }
    ASSERT_TRUE(cap);
    const std::string person = "did:dht:" + person_key->address();
    std::optional<std::string> device;
    {
        auto rows = store::Store::open(home_folder / "_meta" / "space.jsonl", "reader");
        ASSERT_TRUE(rows) << rows.error().text();
        for (const auto& row : rows->list("door/"))
            if (row.key.starts_with("door/" + person + "#")) device = std::string(row.key.substr(5));
    }
    ASSERT_TRUE(device) << "the home names no door of the person's device";

    daemon = start();
    peer::run_on(client.io);
    const std::string way =
        "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + address + "#" + base64url_encode(pin);
    // The opening: sign-in and the door's view, which says owner.
    auto opened = daemon::open_sync(daemon::OpeningAsk{.way = way,
                                                       .address = address,
                                                       .keys = {hail::CapabilityKey::generate(), *cap},
                                                       .signer = peer::Signer{person, std::nullopt, *person_key},
                                                       .card = {},
                                                       .seat_ids = {},
                                                       .key_settled = false,
                                                       .record_key_held = true,
                                                       .owner_row_removed = false,
                                                       .person = person,
                                                       .device = device,
                                                       .kept = {},
                          .card_photo = {}});
    ASSERT_TRUE(opened) << opened.error().message() << daemon->err();
    EXPECT_EQ(opened->key_index, 1u);  // the first key is not the space's
    EXPECT_TRUE(daemon::owner_in(opened->view)) << opened->view.dump();
    EXPECT_FALSE(opened->current);  // the record key is held and no session is new
    const std::string token = opened->token;

    // The level question: "-" never matches, the mark it gives does while
    // the home is left alone.
    const peer::Door at{way, address, *cap, token};
    auto level = peer::sync_level(at, "-");
    ASSERT_TRUE(level) << level.error().message();
    EXPECT_FALSE(level->level);
    EXPECT_TRUE(std::regex_match(level->mark, std::regex("[0-9a-f]{16}"))) << level->mark;
    bool matched = false;
    for (int i = 0; i < 50 && !matched; ++i) {
        auto again = peer::sync_level(at, level->mark);
        ASSERT_TRUE(again);
        matched = again->level;
        if (!matched) level = again;
    }
    EXPECT_TRUE(matched);

    // This device's copy: one row and one file row written here, signed by
    // the person.
    const fs::path copy = temp() / "copy";
    auto rows = open_store(copy / "space.jsonl");
    auto files = open_store(copy / "files.jsonl");
    const auto sign = [&](const store::OpRef& op) { return roles::sign_row(*person_key, address, op); };
    ASSERT_TRUE(rows->lock()->put_signed_as("member:" + person, "notes/from-copy", "hello", sign, std::nullopt));
    ASSERT_TRUE(files->lock()->put_signed_as("member:" + person, "docs/from-copy.txt", R"({"h":"x"})", sign,
                                             std::nullopt));

    const daemon::DoorAt door_at{way, address, *cap, token, person, device};
    daemon::DoorMarks marks;
    auto done = daemon::exchange_ops({{"", rows}, {"_files", files}}, door_at, marks);
    ASSERT_TRUE(done) << done.error().message() << daemon->err();
    EXPECT_TRUE(done->writes);
    EXPECT_EQ(done->sent.at(""), 1u);
    EXPECT_EQ(done->sent.at("_files"), 1u);
    EXPECT_GT(done->merged, 0u);  // the home's own rows came down
    {
        auto held = rows->lock();
        EXPECT_TRUE(held->get("door/" + *device));
        // The marks are kept under the door's device, as pushes keep them.
        EXPECT_GT(held->meta().peers.at(*device), 0u);
        EXPECT_EQ(held->meta().pushed.at(*device), held->ops().back().seq);
    }

    // A second copy brought level with the door holds what the first sent.
    auto rows2 = open_store(temp() / "copy2" / "space.jsonl");
    auto files2 = open_store(temp() / "copy2" / "files.jsonl");
    auto second = daemon::exchange_ops({{"", rows2}, {"_files", files2}}, door_at, marks);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(rows2->lock()->get("notes/from-copy"));
    EXPECT_TRUE(files2->lock()->get("docs/from-copy.txt"));

    // Once level, the first copy sends and takes nothing more.
    auto again = daemon::exchange_ops({{"", rows}, {"_files", files}}, door_at, marks);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sent.at(""), 0u);
    EXPECT_EQ(again->sent.at("_files"), 0u);
    stop(*daemon);
}

// A space the program keeps for the person, kept here too by a
// collaborator: what an invitation leaves is written through the row
// writers (the owner's member row for the collaborator, the collaborator's
// own door row), sent by the person's own device; then the collaborator's
// copy and the door are brought level both ways.
TEST_F(SyncStepsProgram, ACollaboratorsCopyAndTheOwnersDoor) {
    const fs::path shared = temp() / "Shared";
    fs::create_directories(shared);
    auto daemon = std::make_unique<Running>(std::vector<std::string>{"serve", shared.string()}, env());
    ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->err();
    stop(*daemon);
    std::optional<hail::SigningKey> person_key;
    net::CertHash pin{};
    Kept space;
    {
        auto opened = vault::Vault::open(folder());
        ASSERT_TRUE(opened) << opened.error().message;
        auto& vault = *opened->first;
        person_key.emplace(vault.seed()->user_key());
        pin = door::KeptCert::from_json(*vault.get_str("door_cert"))->identity()->second;
        space = kept_space(vault, false, "did:dht:" + person_key->address());
    }
    const std::string person = "did:dht:" + person_key->address();
    ASSERT_EQ(space.address.size(), 52u);
    ASSERT_TRUE(space.cap && space.device);

    daemon = std::make_unique<Running>(std::vector<std::string>{"serve", shared.string()}, env());
    ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->err();
    peer::run_on(client.io);
    const std::string way =
        "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + space.address + "#" + base64url_encode(pin);
    const auto sign_in = [&](const std::string& did, const hail::SigningKey& key) {
        auto hello = peer::hello_with(way, space.address, peer::Signer{did, std::nullopt, key}, {*space.cap});
        EXPECT_TRUE(hello) << (hello ? "" : hello.error().message()) << daemon->err();
        return hello ? hello->first.token : std::string();
    };
    const auto signer_of = [&](const hail::SigningKey& key) {
        return [&key, address = space.address](const store::OpRef& op) { return roles::sign_row(key, address, op); };
    };

    // The invitation: the owner's row for the collaborator, and the
    // collaborator's door row, both sent from the person's own device.
    const hail::SigningKey collab_key = hail::SigningKey::generate();
    const std::string collab = "did:dht:" + collab_key.address();
    auto own_rows = open_store(temp() / "own" / "space.jsonl");
    auto own_files = open_store(temp() / "own" / "files.jsonl");
    ASSERT_TRUE(own_rows->lock()->put_signed_as("owner:" + person, "member/" + collab, "collaborator",
                                                signer_of(*person_key), std::nullopt));
    ASSERT_TRUE(own_rows->lock()->put_signed_as("member:" + collab, "door/" + collab + "#box",
                                                R"({"url":"wt://box"})", signer_of(collab_key), std::nullopt));
    const daemon::DoorAt own_door{way, space.address, *space.cap, sign_in(person, *person_key), person, space.device};
    daemon::DoorMarks marks;
    auto sent = daemon::exchange_ops({{"", own_rows}, {"_files", own_files}}, own_door, marks);
    ASSERT_TRUE(sent) << sent.error().message() << daemon->err();
    EXPECT_EQ(sent->sent.at(""), 2u);

    // The collaborator's copy: the door is the owner's device, which may
    // write; the own stores are not the collaborator's to exchange with it.
    auto rows = open_store(temp() / "collab" / "space.jsonl");
    auto files = open_store(temp() / "collab" / "files.jsonl");
    auto own = open_store(temp() / "collab" / "own.jsonl");
    ASSERT_TRUE(rows->lock()->put_signed_as("member:" + collab, "notes/from-collab", "hi", signer_of(collab_key),
                                            std::nullopt));
    ASSERT_TRUE(files->lock()->put_signed_as("member:" + collab, "docs/c.txt", R"({"h":"c"})", signer_of(collab_key),
                                             std::nullopt));
    // The opening as the collaborator: the view says so, and the current
    // key is never asked of a door that is not the collaborator's own.
    auto opened = daemon::open_sync(daemon::OpeningAsk{.way = way,
                                                       .address = space.address,
                                                       .keys = {*space.cap},
                                                       .signer = peer::Signer{collab, std::nullopt, collab_key},
                                                       .card = {},
                                                       .seat_ids = {},
                                                       .key_settled = false,
                                                       .record_key_held = false,
                                                       .owner_row_removed = false,
                                                       .person = collab,
                                                       .device = space.device,
                                                       .kept = {},
                          .card_photo = {}});
    ASSERT_TRUE(opened) << opened.error().message() << daemon->err();
    EXPECT_FALSE(daemon::owner_in(opened->view)) << opened->view.dump();
    EXPECT_FALSE(opened->current);
    const std::string token = opened->token;
    const daemon::DoorAt door_at{way, space.address, *space.cap, token, collab, space.device};
    auto done = daemon::exchange_ops({{"", rows}, {"_files", files}}, door_at, marks);
    ASSERT_TRUE(done) << done.error().message() << daemon->err();
    EXPECT_TRUE(done->writes);
    EXPECT_EQ(done->sent.at(""), 1u);
    EXPECT_EQ(done->sent.at("_files"), 1u);
    {
        auto held = rows->lock();
        EXPECT_TRUE(held->get("member/" + collab)) << daemon->err();
        EXPECT_TRUE(held->get("door/" + *space.device));
        EXPECT_GT(held->meta().peers.at(*space.device), 0u);
        EXPECT_EQ(held->meta().pushed.at(*space.device), held->ops().back().seq);
    }
    daemon::Tally tally;
    store::sync::TableMarks table_marks;
    const daemon::ShelvesAsk ask{.folder = temp() / "collab", .writes = done->writes, .scopes = {space.address},
                                 .tracked = {}, .marks_kept = {}, .marks_off = false, .removals = {}};
    ASSERT_TRUE(daemon::exchange_shelves({{"o:s1", own}}, door_at, ask, tally, table_marks));
    EXPECT_FALSE(tally.sent.contains("o:s1"));

    // What the collaborator sent reached the door: the owner's copy takes it.
    auto back = daemon::exchange_ops({{"", own_rows}, {"_files", own_files}}, own_door, marks);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(own_rows->lock()->get("notes/from-collab"));
    EXPECT_TRUE(own_files->lock()->get("docs/c.txt"));
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing

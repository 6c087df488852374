#pragma once
// A copy of a space kept by a daemon of this test process, whose door is a
// real `tarnwick` started by the test.
//
// The owner is `tarnwick serve <folder>` on the test's data root: the
// person's own device there signs in with the person's key read from its
// vault and writes as the owner would (rows sent with `exchange_ops`, files
// put and deleted through the door's file verbs). The collaborator is an
// in-process `daemon::Daemon` on a data root of its own. What an accepted
// invitation leaves is written through the real writers: the owner's member
// row for the collaborator, sent from the person's device; the copy's
// record with its replica part, and the space's capability key in the
// collaborator's vault under "joined".
//
// Test thread only; every door request blocks on its answer. The owner's
// program is stopped (with its signoff child) by `stop_owner` and at the
// end of the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/sync/steps.hpp"
#include "daemon/sync/sync.hpp"
#include "door/cert.hpp"
#include "model/space_folders.hpp"
#include "peer/files.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/verbs.hpp"
#include "program_fixture.hpp"
#include "rows/row_auth.hpp"
#include "store/shelf.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing {

class CopyFixture : public ProgramTest {
protected:
    static constexpr const char* k_key = "0505050505050505050505050505050505050505050505050505050505050505";
    CopyFixture() : ProgramTest(k_key) {}

    void SetUp() override {
        ProgramTest::SetUp();
        std::filesystem::create_directories(shared());
        // A first start makes the served space; what the person's device
        // needs of it is read while the program is stopped.
        start_owner();
        ASSERT_TRUE(owner);
        stop_owner();
        read_owner();
        ASSERT_FALSE(HasFatalFailure());
        start_owner();
        peer::run_on(client.io);
        own_token = peer::sign_in(way(), address, *cap, peer::Signer{person, std::nullopt, *person_key}).value_or("");
        ASSERT_FALSE(own_token.empty());
        make_copy();
    }
    void TearDown() override {
        if (owner) stop_owner();
        copy_daemon.reset();
        ProgramTest::TearDown();
    }

    // The owner's served folder.
    std::filesystem::path shared() const { return temp() / "Shared"; }
    // The space the program made of it, where the door keeps its files.
    std::filesystem::path served() const { return served_; }
    // The collaborator's copy of it.
    std::filesystem::path copy() const { return temp() / "collab" / "spaces" / "Shared"; }

    void start_owner() {
        owner = std::make_unique<Running>(std::vector<std::string>{"serve", shared().string()}, env());
        EXPECT_TRUE(owner->wait_out("\n  lookups  : ")) << owner->out() << owner->err();
    }
    void stop_owner() {
        stop(*owner);
        owner.reset();
    }
    // A later exchange, once the transport no longer remembers the stopped
    // program's way as one that answered nobody: its marks are dropped.
    void forget_ways() {
        peer::stop();
        peer::run_on(client.io);
    }
    // The owner's door as the program recorded it now (its port changes
    // with each start).
    std::string way() const {
        return "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + address + "#" + base64url_encode(pin);
    }

    // One exchange of the copy with the owner's door.
    Result<daemon::Exchanged> exchange(daemon::ExchangeSteps& steps = daemon::program_steps()) {
        return daemon::sync_from(*copy_daemon, address, way(), device, steps);
    }

    // The person's own device writing to the owner's door (the door holds
    // references: the way is kept until the next call).
    peer::Door own_door() {
        own_way = way();
        return peer::Door{own_way, address, *cap, own_token};
    }
    std::uint16_t owner_puts(const std::string& path, const std::string& bytes,
                             std::optional<std::string> base = std::nullopt) {
        auto put = peer::put_file(own_door(), path, base, bytes);
        EXPECT_TRUE(put) << path << ": " << (put ? "" : put.error().message());
        return put ? *put : 0;
    }
    std::uint16_t owner_deletes(const std::string& path, const std::string& base) {
        auto gone = peer::delete_file(own_door(), path, base);
        EXPECT_TRUE(gone) << path << ": " << (gone ? "" : gone.error().message());
        return gone ? *gone : 0;
    }

    std::unique_ptr<Running> owner;
    std::shared_ptr<daemon::Daemon> copy_daemon;
    std::optional<hail::SigningKey> person_key;
    std::string person;
    std::string address;
    std::optional<hail::CapabilityKey> cap;
    std::optional<std::string> device;  // the owner's device, as its door row names it
    net::CertHash pin{};
    std::string own_token;
    std::string own_way;
    std::filesystem::path served_;

private:
    std::shared_ptr<door::Exclusive<store::Store>> open_store(const std::filesystem::path& log) {
        std::filesystem::create_directories(log.parent_path());
        auto opened = store::Store::open(log, log.parent_path().filename().string());
        EXPECT_TRUE(opened) << opened.error().text();
        return std::make_shared<door::Exclusive<store::Store>>(std::move(*opened));
    }

protected:
    // The person's key, the door's pin, and the served space's address,
    // capability key and the door row of the program's device.
    void read_owner() {
        auto opened = vault::Vault::open(folder());
        ASSERT_TRUE(opened) << opened.error().message;
        auto& vault = *opened->first;
        ASSERT_TRUE(vault.seed());
        person_key.emplace(vault.seed()->user_key());
        person = "did:dht:" + person_key->address();
        pin = door::KeptCert::from_json(*vault.get_str("door_cert"))->identity()->second;
        for (auto& [found, record] : space::all(folder(), Env::system())) {
            if (record.home) continue;
            if (const auto bytes = vault.get("cap/" + std::to_string(record.index)))
                cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
            auto rows = store::Store::open(found / "_meta" / "space.jsonl", "reader");
            ASSERT_TRUE(rows);
            for (const auto& row : rows->list("door/"))
                if (row.key.starts_with("door/" + person + "#")) device = std::string(row.key.substr(5));
            if (const auto o = rows->get("settings/owner"); o && o->writer.starts_with("owner:did:dht:"))
                address = o->writer.substr(14);
            served_ = found;
        }
        ASSERT_EQ(address.size(), 52u);
        ASSERT_TRUE(cap && device);
    }

    // The collaborator's daemon, the owner's member row for it sent from
    // the person's device, and the copy's record and key on its side.
    void make_copy() {
        auto made = daemon::Daemon::make(temp() / "collab", daemon::ListenAddress{"127.0.0.1", 0}, {}, Env::system());
        ASSERT_TRUE(made) << made.error().message;
        copy_daemon = *made;
        const std::string collab = copy_daemon->user_did();

        auto own_rows = open_store(temp() / "own" / "space.jsonl");
        auto own_files = open_store(temp() / "own" / "files.jsonl");
        const auto sign = [this](const store::OpRef& op) { return roles::sign_row(*person_key, address, op); };
        ASSERT_TRUE(own_rows->lock()->put_signed_as("owner:" + person, "member/" + collab, "collaborator", sign,
                                                    std::nullopt));
        const daemon::DoorAt at{way(), address, *cap, own_token, person, device};
        daemon::DoorMarks marks;
        auto sent = daemon::exchange_ops({{"", own_rows}, {"_files", own_files}}, at, marks);
        ASSERT_TRUE(sent) << sent.error().message() << owner->err();
        ASSERT_EQ(sent->sent.at(""), 1u);

        auto record = space::Space::make(7, "Shared");
        record.replica = space::Replica{};
        record.replica->address = address;
        record.replica->role = roles::Role::collaborator;
        ASSERT_TRUE(record.save(copy()));
        std::lock_guard lock(copy_daemon->vault_lock());
        ASSERT_TRUE(copy_daemon->vault().put(
            "joined", as_bytes(json{{address, hex_encode(cap->bytes().view())}}.dump())));
    }
};

}  // namespace tarnwick::testing

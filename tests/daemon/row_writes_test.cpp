// The one write path: who a row is written as, which rows are signed and
// over what, where each lands, what a removed device passes over, the
// store's limits, many writers at once, and the checks around file writes.

#include <gtest/gtest.h>

#include <thread>

#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "model/keeper.hpp"
#include "rows/row_auth.hpp"
#include "spaces_fixture.hpp"
#include "substrate/capability.hpp"
#include "substrate/delegation.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::row_writes_test {
namespace {

namespace fs = std::filesystem;

// Each test starts with one space whose log and folder go by "plans". The helpers give the two
// identities a row is checked against: the person named in its writer, and the device key its
// signature verifies under.
class RowWrites : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        // The 1 is also the number AnOwnerRowIsSignedWithTheSpacesOwnKey passes to space_key to
        // get this space's key, so change both together. Tests that need a second space use 2 or
        // 3.
        address = own("plans", 1);
    }
    std::string me() const { return d->user_did(); }
    hail::PublicKey device() const { return d->vault().device_key().public_key(); }
    // Reads the table's own log beside the space's log. Rows under "t/" land here, so rows_of
    // would not show them.
    std::vector<store::Op> table(const std::string& name) const {
        return ops_in(folder_of("plans") / (name + ".table.jsonl"));
    }
    std::string address;
};

TEST_F(RowWrites, WriterAndSignatureFollowTheKeyTheAuthorAndTheTable) {
    struct Case {
        std::string key;
        // No value means a deletion, which is still appended as a row and read back with no value.
        std::optional<std::string> value;
        std::optional<std::string> author;
        std::string writer;  // "" for the person's own "owner:" form
        bool signed_row;
    };
    const std::string other = "member:did:dht:someone";
    // The signed cases are the "member/" and "me/contact/" keys, and both carry the person as
    // writer. Under "notes/" a given author is kept as it stands, and the person is used only when
    // none is given.
    const std::vector<Case> cases = {
        {"member/did:dht:ann", R"({"name":"Ann","role":"viewer"})", other, "", true},  // author ignored
        {"member/did:dht:ann", std::nullopt, std::nullopt, "", true},                   // a deletion too
        {"notes/a", "1", other, other, false},
        {"notes/b", "1", std::nullopt, "", false},
        {"me/contact/x", "1", std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_row_as(*d, address, c.key, c.value, c.author)) << c.key;
        // The first two cases share a key, so the check needs the latest op: the deletion must be
        // found, not the row before it.
        const auto op = last(rows_of("plans"), c.key);
        ASSERT_TRUE(op) << c.key;
        EXPECT_EQ(op->writer, c.writer.empty() ? "owner:" + me() : c.writer) << c.key;
        EXPECT_EQ(op->value, c.value) << c.key;
        EXPECT_EQ(op->sig.has_value(), c.signed_row) << c.key;
        EXPECT_EQ(op->dlg.has_value(), c.signed_row) << c.key;
        // The signature is the device's, while the writer names the person. The delegation carried
        // in the row bridges the two by naming this device as steward, so signature and delegation
        // are expected together or not at all.
        if (c.signed_row) {
            EXPECT_TRUE(op->verify_with(address, device())) << c.key;
            auto delegation = hail::SignedDelegation::from_base64url(*op->dlg);
            ASSERT_TRUE(delegation);
            EXPECT_EQ(delegation->delegation.steward, device().address());
            EXPECT_EQ(delegation->delegation.scope, "mine");
        }
    }
}

TEST_F(RowWrites, TableRowsLandInTheirTableAndAreSignedOverTheirSpaceWideKey) {
    const std::string chat_space = own("talk", 2, [](space::Space& r) { r.chat = "did:dht:friend"; });
    struct Case {
        std::string space;
        std::string folder;
        std::string table;
        std::string row;
        bool signed_row;
    };
    // The same table and row, "talk.chat" with "alice/1", appears twice and differs only in its
    // space: signed in "plans", unsigned in the space whose chat field is set. The table's name
    // alone therefore does not decide it.
    const std::vector<Case> cases = {
        {address, "plans", "votes.signed", "alice/1", true},
        {address, "plans", "notes", "a", false},
        {address, "plans", "talk.chat", "alice/1", true},   // a chat table in an ordinary space
        {chat_space, "talk", "talk.chat", "alice/1", false},  // inside a two-person chat
    };
    for (const auto& c : cases) {
        // The key is split after the table name: "t/votes.signed/alice/1" goes to
        // votes.signed.table.jsonl under the key "alice/1", whose own slash stays part of the row
        // key.
        ASSERT_TRUE(write_row_as(*d, c.space, "t/" + c.table + "/" + c.row, "1", "member:did:dht:alice")) << c.table;
        const auto ops = ops_in(folder_of(c.folder) / (c.table + ".table.jsonl"));
        const auto op = last(ops, c.row);
        ASSERT_TRUE(op) << c.table;
        EXPECT_EQ(op->sig.has_value(), c.signed_row) << c.table;
        EXPECT_FALSE(last(rows_of(c.folder), "t/" + c.table + "/" + c.row)) << "not in the space's own log";
        if (c.signed_row) {
            // An op read from a table's log holds only the short key, such as "alice/1", so
            // verifying it as read has to fail. It verifies once roles::chat_named has been given
            // the table's name.
            EXPECT_FALSE(op->verify_with(c.space, device())) << "not over the row key alone";
            EXPECT_TRUE(roles::chat_named(c.table, *op).verify_with(c.space, device())) << c.table;
        }
    }
}

TEST_F(RowWrites, ARemovedDevicePassesOverItsDoorAndOwnRowsInTheHomeOnly) {
    const std::string home = own("home", 3, [](space::Space& r) { r.home = true; });
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& k) { k.removed = 1; }));
    struct Case {
        std::string space;
        std::string folder;
        std::string key;
        bool appended;
    };
    // In the home, "me/contact/x" is passed over but "me/removed/at" is still written, so the rule
    // is not about the whole "me/" prefix. The last two cases repeat the passed-over keys in an
    // ordinary space, where both are appended.
    const std::vector<Case> cases = {
        {home, "home", "door/did:dht:me#dev", false},  {home, "home", "me/contact/x", false},
        {home, "home", "me/removed/at", true},         {home, "home", "notes/a", true},
        {address, "plans", "door/did:dht:me#dev", true}, {address, "plans", "me/contact/x", true},
    };
    for (const auto& c : cases) {
        // A passed-over row still returns success, so the result cannot tell the cases apart; only
        // the log read afterwards can.
        ASSERT_TRUE(write_row(*d, c.space, c.key, "1")) << c.key;
        EXPECT_EQ(last(rows_of(c.folder), c.key).has_value(), c.appended) << c.folder << " " << c.key;
    }
}

TEST_F(RowWrites, TheStoresLimitsOneByteOverTouchNothing) {
    const std::string key_256(256, 'k');
    const std::string value_65536(65536, 'v');
    ASSERT_TRUE(write_row(*d, address, key_256, "1"));
    ASSERT_TRUE(write_row(*d, address, "big", value_65536));
    // Taken after the two writes that sit exactly on the limits, 256 bytes of key and 65536 of
    // value, so any later growth comes from a write that should have been refused.
    const auto before = rows_of("plans");
    // The row part alone is 257 bytes, one over, and the whole key is 265 with the eight of
    // "t/notes/".
    const std::string table_key = "t/notes/" + std::string(257, 'k');  // 257 within the table
    // "~ping" is well within both sizes, so it is its name that gets it refused.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {key_256 + "k", "1"}, {"big", value_65536 + "v"}, {"~ping", "1"}, {table_key, "1"}}) {
        auto written = write_row(*d, address, key, value);
        EXPECT_FALSE(written) << key.substr(0, 12);
    }
    EXPECT_EQ(rows_of("plans").size(), before.size());
    // The count above covers only the space's own log; a table row appended despite the error
    // would show up here instead.
    EXPECT_TRUE(table("notes").empty());
}

TEST_F(RowWrites, AMemberRowReachesTheLiveRosterBeforeTheCallReturns) {
    const std::string ann = "did:dht:ann";
    // The space is raised before the write, so the roster cannot have picked the member up while
    // loading; the write itself has to bring it there.
    auto live = raise(address);
    ASSERT_TRUE(write_row(*d, address, "member/" + ann, R"({"name":"Ann","role":"admin"})"));
    const auto member = live->access->role_of(ann);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->role, roles::Role::admin);
    EXPECT_EQ(live->rows->lock()->get("member/" + ann)->writer, "owner:" + me());
}

// Many writers of a space that is not live here take turns on one handle of
// its log: every row lands once, each with its own sequence number.
TEST_F(RowWrites, ManyWritersToASpaceNotLiveShareOneLog) {
    constexpr int k_writers = 12;
    constexpr int k_rows = 40;
    std::vector<std::thread> writers;
    // Threads only count their failures, and the total is checked once they are joined. An ASSERT
    // inside the lambda would leave just that lambda, not the test.
    std::atomic<int> failed{0};
    for (int w = 0; w < k_writers; ++w)
        writers.emplace_back([&, w] {
            // w is captured by copy because the loop variable moves on while the thread runs. Keys
            // such as "w3/17" are thus distinct across threads, 12 * 40 = 480 in total.
            for (int r = 0; r < k_rows; ++r)
                if (!write_row(*d, address, "w" + std::to_string(w) + "/" + std::to_string(r), "1")) ++failed;
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), 0);
    const auto ops = rows_of("plans");
    std::set<std::string> keys;
    std::set<std::uint64_t> seqs;
    // The two sets catch a row or number that appears twice; the size check after the loop catches
    // rows that were lost. Gaps between sequence numbers are not checked.
    for (const auto& op : ops) {
        EXPECT_TRUE(keys.insert(op.key).second) << "twice: " << op.key;
        EXPECT_TRUE(seqs.insert(op.seq).second) << "seq twice: " << op.seq;
    }
    EXPECT_EQ(keys.size(), std::size_t{k_writers * k_rows});
}

TEST_F(RowWrites, AnOwnerRowIsSignedWithTheSpacesOwnKey) {
    const auto key = space_key(*d, 1);
    ASSERT_TRUE(key);
    ASSERT_TRUE(put_owner_row(*d, address, "settings/owner/x", hail::CapabilityKey(key->secret().view()), "{}"));
    const auto op = last(rows_of("plans"), "settings/owner/x");
    ASSERT_TRUE(op);
    // The writer here is the space's own DID, not the person's, and the signature verifies
    // directly under the space's public key, so the row carries no delegation.
    EXPECT_EQ(op->writer, "owner:did:dht:" + address);
    EXPECT_TRUE(op->verify_with(address, key->public_key()));
    EXPECT_FALSE(op->dlg);
}

TEST_F(RowWrites, OnlyThePersonWhoLinkedAFolderInChangesIt) {
    ASSERT_TRUE(write_row_as(*d, address, "notes", "1", std::nullopt));
    // The link row is written as its linker, as a merge from their device
    // would bring it.
    ASSERT_TRUE(put_row(*d, address, "link/photos", R"({"dir":true,"bytes":0})", "member:did:dht:linker",
                        std::nullopt));
    const std::string refused = "only the person who linked this in changes it";
    struct Case {
        std::string path;
        std::string writer;
        bool allowed;
    };
    // The link covers "photos" itself and what lies below it, matched on whole path segments, so
    // "photosx/a.jpg" is untouched by it. The linker passes in both the "member:" and "owner:"
    // forms but not as a bare DID, and the space's own person is refused too.
    const std::vector<Case> cases = {
        {"photos/a.jpg", "member:did:dht:linker", true},  {"photos", "member:did:dht:linker", true},
        {"photos/a.jpg", "owner:did:dht:linker", true},   {"photos/a.jpg", "member:did:dht:other", false},
        {"photos/a.jpg", "owner:" + me(), false},          {"photos/a.jpg", "owner:local", false},
        {"photos/a.jpg", "frame:gallery", false},          {"photos/a.jpg", "did:dht:linker", false},
        {"other/a.jpg", "frame:gallery", true},            {"photosx/a.jpg", "member:did:dht:other", true},
    };
    for (const auto& c : cases) {
        auto checked = may_write_path(*d, address, c.path, c.writer);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.path << " " << c.writer;
        if (!checked) {
            EXPECT_EQ(checked.error().message, refused);
        }
    }
}

TEST_F(RowWrites, AKeeperPathIsAbsoluteAndOutsideTheProfile) {
    const fs::path outside = temp() / "outside";
    fs::create_directories(outside);
    fs::create_directories(temp() / "accounts" / "other");
    // Seen as text, a path through this link lies outside the profile, so it is refused only if
    // links are resolved before the comparison.
    fs::create_symlink(profile(), temp() / "into-profile");
    struct Case {
        std::string path;
        std::string error;  // empty: found
    };
    const std::vector<Case> cases = {
        {"relative/path", "a path on this machine is absolute"},
        {(temp() / "missing").string(), "nothing at " + (temp() / "missing").string()},
        {profile().string(), "that is this profile's own data"},
        {(profile() / "spaces").string(), "that is this profile's own data"},
        {(temp() / "into-profile" / "spaces").string(), "that is this profile's own data"},
        {(temp() / "accounts" / "other").string(), "that is this program's own data"},
        {outside.string(), ""},
    };
    for (const auto& c : cases) {
        auto found = keeper_path(*d, c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(found) << found.error().message;
            // The expected path is made canonical as well, since the temporary folder may itself
            // be reached through a link.
            EXPECT_EQ(found->path, fs::canonical(outside));
            EXPECT_TRUE(fs::is_directory(found->status));
        } else {
            ASSERT_FALSE(found) << c.path;
            EXPECT_EQ(found.error().message, c.error);
        }
    }
}

// Rows written in one second share one delegation; a new seed or device
// key within that second is signed for at once, never with the one before.
TEST_F(RowWrites, ASignerInTheSameSecondFollowsANewSeedAndDeviceKey) {
    vault::Vault& vault = d->vault();
    // One fixed time is passed to each signer_of call, so they fall in the same second however
    // long the test takes.
    const std::uint64_t now = 1'800'000'000;
    // Holds only if the delegation verifies for the signer's own device key, vouches for the given
    // person's key, and the signer's DID is the one derived from both. A delegation left over from
    // an earlier seed or device fails it.
    const auto vouched = [now](const Signer& signer, const hail::SigningKey& user) {
        if (!signer.delegation) return false;
        const auto read = hail::SignedDelegation::from_base64url(*signer.delegation);
        return read && read->verify(signer.key.address(), now) &&
               hail::person::vouches(*read, user.address(), now) &&
               signer.did == hail::person::device_did(user.address(), signer.key.address());
    };
    const Signer first = signer_of(vault, now);
    ASSERT_TRUE(vouched(first, *vault.user_key()));
    EXPECT_EQ(signer_of(vault, now).delegation, first.delegation);

    const hail::Seed seed = hail::Seed::generate();
    ASSERT_TRUE(vault.install_seed(seed));
    const Signer reseeded = signer_of(vault, now);
    EXPECT_TRUE(vouched(reseeded, seed.user_key()));
    // The device key is unchanged here, but the device DID is derived from the person's address
    // too, so a new seed alone changes it.
    EXPECT_NE(reseeded.did, first.did);

    const hail::SigningKey other = hail::SigningKey::generate();
    ASSERT_TRUE(vault.keep_device(other));
    const Signer moved = signer_of(vault, now);
    EXPECT_EQ(moved.key.public_key(), other.public_key());
    // Only the device changed in this step, so the person's key is still the one from the new
    // seed.
    EXPECT_TRUE(vouched(moved, seed.user_key()));
}

}  // namespace
}  // namespace tarnwick::daemon::row_writes_test

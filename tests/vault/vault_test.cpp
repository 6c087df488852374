/*
 * Drives a Vault through opening, changing, closing and reopening on a temporary folder, and
 * checks both what it answers and what lies on disk. The fixture reads and writes vault.sealed
 * with the layout helpers, without going through the Vault, which lets a test play the part of
 * another process while a vault is open. An open vault holds a lock on its folder, so a test has
 * to reset, close or leave the scope of one before it can open the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "layout.hpp"
#include "util/files.hpp"
#include "vault/vault.hpp"
#include "vault/vault_names.hpp"
#include "vault_test_util.hpp"

namespace tarnwick::vault::vault_test {
namespace {

namespace fs = std::filesystem;

VaultKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return VaultKey(bytes);
}

// Gives a missing row a text of its own, so a failed comparison can tell it from a row that is
// held but empty.
std::string text(const std::optional<SecretBytes>& value) {
    return value ? std::string(as_text(value->view())) : std::string("<none>");
}

class VaultTest : public ::testing::Test {
protected:
    // A failed opening is recorded with its message but does not stop the test; the caller gets a
    // null pointer and has to check it before use where a failure is possible.
    std::unique_ptr<Vault> open(const VaultKey& key) {
        auto vault = Vault::open_with_key(folder, key);
        EXPECT_TRUE(vault) << (vault ? "" : vault.error().message);
        return vault ? std::move(*vault) : nullptr;
    }
    // A file that does not open under this key gives an empty list, so checks on the number of
    // rows fail rather than pass by accident.
    test::RowList rows_on_disk(const VaultKey& key) {
        const auto file = read_file(folder / "vault.sealed");
        const auto body = test::layout_body(as_bytes(*file), key.view());
        return body ? test::layout_rows(*body) : test::RowList{};
    }
    // What another process leaves behind: a whole new file with these rows.
    void written_elsewhere(const test::RowList& rows, const VaultKey& key) {
        const Bytes file = test::layout_file(test::layout_row_bytes(rows), key.view());
        // A fatal assertion returns from this helper only; the calling test goes on.
        ASSERT_TRUE(write_whole(folder / "vault.sealed", as_text(file)));
    }

    // Declared before folder, whose initializer reads dir.path. Neither accounts nor work exists
    // yet, so opening a vault has to make both levels.
    test::TempDir dir;
    fs::path folder = dir.path / "accounts" / "work";
};

TEST_F(VaultTest, OpeningAFreshFolderMakesSeedAndDeviceInPrivateFiles) {
    const VaultKey key = key_of(1);
    auto vault = open(key);
    ASSERT_TRUE(vault);
    EXPECT_TRUE(vault->created_now());
    ASSERT_TRUE(vault->seed());
    const auto rows = rows_on_disk(key);
    // The rows come back in name order, device before seed, which the indexes below rely on.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "device");
    EXPECT_EQ(rows[1].first, "seed");
    EXPECT_EQ(rows[1].second, std::string(as_text(vault->seed()->bytes().view())));
    EXPECT_EQ(rows[0].second, std::string(as_text(vault->device_key().secret().view())));
    EXPECT_EQ(test::mode_of(folder / "vault.sealed"), 0600u);
    EXPECT_EQ(test::mode_of(folder / "vault.lock"), 0600u);
    EXPECT_EQ(test::mode_of(folder), 0700u);
    // The parent is checked too, because the opening had to create it as well.
    EXPECT_EQ(test::mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(read_file(folder / "vault.lock").value_or(""), std::to_string(::getpid()));

    // Lets go of the lock; with the first vault still open the second opening would be refused.
    // The seed must then be the stored one, not a new one.
    vault.reset();
    auto again = open(key);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created_now());
    EXPECT_EQ(std::string(as_text(again->seed()->bytes().view())), rows[1].second);
}

TEST_F(VaultTest, RowsPutAndDeletedSurviveReopening) {
    const VaultKey key = key_of(2);
    {
        // The inner scope closes this vault before the reopening below, so the later checks read
        // rows from the file and not from memory.
        auto vault = open(key);
        ASSERT_TRUE(vault->put("cap/x", as_bytes("one")));
        ASSERT_TRUE(vault->put("home", as_bytes("h")));
        ASSERT_TRUE(vault->put("bin", as_bytes("\xff")));
        ASSERT_TRUE(vault->delete_row("home"));
        // A lone 0xff byte is not valid UTF-8: get_str gives nothing for it, while get still
        // returns the raw byte.
        EXPECT_EQ(vault->get_str("bin"), std::nullopt);
        EXPECT_EQ(text(vault->get("bin")), "\xff");
    }
    auto vault = open(key);
    EXPECT_EQ(vault->get_str("cap/x"), "one");
    EXPECT_EQ(vault->get("home"), std::nullopt);
}

TEST_F(VaultTest, ReservedIndexesAreSkippedByTheIndexSearch) {
    auto vault = open(key_of(9));
    ASSERT_TRUE(vault->put("space_key/5", as_bytes("")));  // empty, yet held
    ASSERT_TRUE(vault->put("cap/6", as_bytes("k")));
    // Starts with the digits of the free index 7, so a search that compared only the beginning of
    // names would wrongly skip 7.
    ASSERT_TRUE(vault->put("space_key/70", as_bytes("k")));
    std::vector<std::uint64_t> draws = {5, 6, 7};
    std::size_t next = 0;
    const VaultNames names(*vault);
    // The draws are fixed: 5 is held by a space_key row, 6 by a cap row, and 7 is free. A fourth
    // draw would throw from at, and next == 3 shows that the search stopped at the first free
    // index.
    const auto index = space::next_index_drawn(names, dir.path, [&] { return draws.at(next++); });
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, 7u);
    EXPECT_EQ(next, 3u);
}

TEST_F(VaultTest, DeletingAMissingRowWritesNothing) {
    auto vault = open(key_of(3));
    const auto before = read_file(folder / "vault.sealed");
    ASSERT_TRUE(vault->delete_row("never-there"));
    // Sealing the same rows twice gives different bytes, so equal files prove that nothing was
    // written, not merely that the rows stayed the same.
    EXPECT_EQ(read_file(folder / "vault.sealed").value(), before.value());
}

TEST_F(VaultTest, RowsButMatchesWholeNames) {
    auto vault = open(key_of(4));
    // Both names begin with an excluded name, seeds with seed and device/extra with device, yet
    // must be kept. The vault's own seed and device rows are the ones left out.
    ASSERT_TRUE(vault->put("seeds", as_bytes("1")));
    ASSERT_TRUE(vault->put("device/extra", as_bytes("2")));
    std::vector<std::string> names;
    for (const auto& [name, value] : vault->rows_but({"seed", "device"})) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"device/extra", "seeds"}));
}

TEST_F(VaultTest, JsonRowsDefaultWhenMissingAndFailWhenDamaged) {
    using TextMap = std::map<std::string, std::string>;
    using CountMap = std::map<std::string, std::uint64_t>;
    auto vault = open(key_of(5));
    const auto missing = vault->json<TextMap>("joined");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    ASSERT_TRUE(vault->put_json("joined", TextMap{{"b", "2"}, {"a", "1"}}));
    // The map is sorted by key, so a comes before b whatever order the entries were given in.
    EXPECT_EQ(vault->get_str("joined"), "{\"a\":\"1\",\"b\":\"2\"}");
    EXPECT_FALSE(vault->json<CountMap>("joined")) << "text values are not counts";
    // JSON cut off after the colon: a row that exists but does not parse must be an error, not the
    // empty default a missing row gets.
    ASSERT_TRUE(vault->put("counts", as_bytes("{\"a\":")));
    EXPECT_FALSE(vault->json<CountMap>("counts"));
}

TEST_F(VaultTest, ADeviceOfSomeonesAccountHasNoSeed) {
    const VaultKey key = key_of(6);
    {
        auto vault = open(key);
        ASSERT_TRUE(vault->become_device(as_bytes("did:dht:person"), as_bytes("{\"delegation\":1}")));
        EXPECT_FALSE(vault->seed());
        ASSERT_TRUE(vault->renew_delegation(as_bytes("renewed")));
    }
    // Opening a fresh folder makes a seed; opening this one must not, or the device would turn
    // into an account of its own.
    auto vault = open(key);
    EXPECT_FALSE(vault->seed());
    EXPECT_EQ(vault->get("seed"), std::nullopt);
    EXPECT_EQ(vault->get_str("delegation"), "renewed");
}

// Counts the renames onto the vault's file, refusing them while `refuse`.
class CountedRenames : public EnvWrapper {
public:
    CountedRenames() : EnvWrapper(Env::system()) {}
    // Looks at the target's name only, so renames onto other files are passed on uncounted. A
    // refused attempt is counted too, as the count goes up before the refusal.
    Result<void> rename(const fs::path& from, const fs::path& to) override {
        if (to.filename() == "vault.sealed") {
            ++renames;
            if (refuse) return fail(ErrorKind::io, "no space left");
        }
        return EnvWrapper::rename(from, to);
    }
    int renames = 0;
    bool refuse = false;
};

TEST_F(VaultTest, ASeedWithItsRowsIsOneWriteAndAFailedOneChangesNothing) {
    const VaultKey key = key_of(8);
    const hail::Seed seed = hail::Seed::generate();
    std::vector<std::pair<std::string, SecretBytes>> rows;
    // Forty rows make a write per row show up plainly in the rename count.
    for (int i = 0; i < 40; ++i) rows.emplace_back("row/" + std::to_string(i), SecretBytes(as_bytes(std::to_string(i))));
    {
        auto vault = open(key);
        // Puts device_of and delegation rows in place, so the test can see that a failed install
        // keeps them and a successful one removes them.
        ASSERT_TRUE(vault->become_device(as_bytes("did:dht:someone"), as_bytes("delegation")));
        const auto before = read_file(folder / "vault.sealed");
        ASSERT_TRUE(before);
        CountedRenames env;
        env.refuse = true;
        // The refused rename must leave both sides as they were: the file byte for byte, and in
        // memory no seed, no new row and device_of still there.
        EXPECT_FALSE(vault->install_seed_with(seed, rows, env));
        EXPECT_EQ(read_file(folder / "vault.sealed").value_or(""), *before);
        EXPECT_FALSE(vault->seed());
        EXPECT_EQ(vault->get("row/0"), std::nullopt);
        EXPECT_EQ(vault->get_str("device_of"), "did:dht:someone");
        env.refuse = false;
        // The refused attempt was counted, so the count starts over before the install that is
        // meant to succeed.
        env.renames = 0;
        ASSERT_TRUE(vault->install_seed_with(seed, rows, env));
        EXPECT_EQ(env.renames, 1);
        ASSERT_TRUE(vault->seed());
        EXPECT_TRUE(vault->seed()->bytes().equals(seed.bytes()));
    }
    auto vault = open(key);
    ASSERT_TRUE(vault->seed());
    EXPECT_TRUE(vault->seed()->bytes().equals(seed.bytes()));
    // The last of the 40 rows, read from the file after reopening.
    EXPECT_EQ(vault->get_str("row/39"), "39");
    EXPECT_EQ(vault->get("device_of"), std::nullopt);
    EXPECT_EQ(vault->get("delegation"), std::nullopt);
}

TEST_F(VaultTest, KeepingTheSameDeviceKeyWritesNothing) {
    auto vault = open(key_of(7));
    const auto before = read_file(folder / "vault.sealed");
    // As with a missing row, unchanged bytes show that no write took place; the different key
    // further down has to change the file.
    ASSERT_TRUE(vault->keep_device(vault->device_key()));
    EXPECT_EQ(read_file(folder / "vault.sealed").value(), before.value());
    const auto other = hail::SigningKey::generate();
    ASSERT_TRUE(vault->keep_device(other));
    EXPECT_EQ(vault->device_key().public_key(), other.public_key());
    EXPECT_NE(read_file(folder / "vault.sealed").value(), before.value());
}

TEST_F(VaultTest, RowsOfAnotherProcessAreTakenInAndOursWin) {
    const VaultKey key = key_of(8);
    auto vault = open(key);
    ASSERT_TRUE(vault->put("mine", as_bytes("m1")));
    auto on_disk = rows_on_disk(key);
    on_disk.emplace_back("theirs", "t");
    // Gives the file a competing value for a row this process wrote, next to theirs, which it
    // never had. The next put has to keep its own m1 and take in theirs.
    for (auto& [name, value] : on_disk)
        if (name == "mine") value = "their version";
    // Replaces the file while the vault is open; the vault notices at its next put, not before.
    written_elsewhere(on_disk, key);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(vault->put("later", as_bytes("l")));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Two names touched by this process: "mine" and "later" (plus the seed
    // and device rows the first open wrote).
    EXPECT_NE(said.find("was written by another process: 1 row(s) it kept that this process never had are taken "
                        "in, the 4 this process wrote win"),
              std::string::npos)
        << said;
    EXPECT_EQ(vault->get_str("theirs"), "t");
    EXPECT_EQ(vault->get_str("mine"), "m1");
    vault.reset();
    auto reopened = open(key);
    EXPECT_EQ(reopened->get_str("theirs"), "t");
    EXPECT_EQ(reopened->get_str("later"), "l");
}

TEST_F(VaultTest, AFileDeletedUnderTheVaultIsWrittenAgainWhole) {
    const VaultKey key = key_of(9);
    auto vault = open(key);
    ASSERT_TRUE(vault->put("kept", as_bytes("k")));
    fs::remove(folder / "vault.sealed");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(vault->put("new", as_bytes("n")));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("went missing under this process; written again whole"),
              std::string::npos);
    // The four are device, seed, kept and new: the put restores the rows already held, not just
    // its own.
    EXPECT_EQ(rows_on_disk(key).size(), 4u);
}

TEST_F(VaultTest, AFileThatNoLongerOpensIsNeverWrittenOver) {
    auto vault = open(key_of(10));
    // A file sealed under another key cannot be merged, so the put has to fail and leave the
    // foreign bytes alone.
    written_elsewhere({{"foreign", "f"}}, key_of(11));
    const auto foreign = read_file(folder / "vault.sealed");
    const auto put = vault->put("x", as_bytes("y"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, "the vault at " + (folder / "vault.sealed").string() +
                                       " changed under this process and does not open with its key (the seal did "
                                       "not open); nothing is written over it");
    EXPECT_EQ(read_file(folder / "vault.sealed").value(), foreign.value());
}

TEST_F(VaultTest, AWrongKeyIsRefusedWithTheLongSentenceAndTheLockIsReleased) {
    // Creates the vault under key 12 and closes it at once, leaving a file for the wrong key to
    // fail on.
    open(key_of(12)).reset();
    const auto wrong = Vault::open_with_key(folder, key_of(13));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message,
              "could not open the vault at " + (folder / "vault.sealed").string() +
                  " with this device's key (the seal did not open).\nA vault read under the wrong key fails like "
                  "this: either the key this device holds is not the one the vault was written with (a debug build "
                  "derives its keys — ⚠️ TESTING MODE — where a real build keeps them in the credential store), or "
                  "the file belongs to another account, or something other than Tarnwick changed it. To start this "
                  "account fresh, delete its folder first.");
    // Had the refused opening kept the lock, this one would fail as already open, even with the
    // right key.
    EXPECT_TRUE(open(key_of(12)));
}

TEST_F(VaultTest, ASecondOpenWaitsForTheLockAndAClosedVaultWritesNothing) {
    const VaultKey key = key_of(14);
    auto first = open(key);
    // The lock also refuses a second opening within one process, so the pid in the message is the
    // test's own.
    const auto second = Vault::open_with_key(folder, key);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "the account at " + folder.string() + " is already open in another Tarnwick (pid " +
                                          std::to_string(::getpid()) +
                                          "). Two at once would each save the vault over the other's and lose what "
                                          "the other kept, so this one stops here. Quit the other first.");
    // An empty lock file leaves the pid out.
    ASSERT_EQ(::truncate((folder / "vault.lock").c_str(), 0), 0);
    // The vault is still locked although its lock file is now empty: the file's content serves the
    // message only and does not decide who holds the lock.
    const auto third = Vault::open_with_key(folder, key);
    ASSERT_FALSE(third);
    EXPECT_NE(third.error().message.find("is already open in another Tarnwick. Two at once"), std::string::npos);

    first->close();
    EXPECT_FALSE(first->put("after", as_bytes("close")));
    EXPECT_EQ(first->get("after"), std::nullopt) << "a refused write is not kept";
    // Here first still exists as an object, so it is close that gives up the lock, not only the
    // destructor.
    EXPECT_TRUE(open(key));
}

TEST_F(VaultTest, WrongSizedSeedOrDeviceRowsAreRefused) {
    const VaultKey key = key_of(15);
    // No vault has been opened yet to make the folder, and the file has to be there before the
    // first opening.
    fs::create_directories(folder);
    // The first list has a seed of 5 bytes. The second has a device_of row and no seed, so the
    // opening gets as far as the short device key. Both rounds use one folder, so the first
    // refusal must also release the lock.
    for (const auto& [rows, error] : std::vector<std::pair<test::RowList, std::string>>{
             {{{"seed", "short"}}, "vault seed is not 32 bytes"},
             {{{"device_of", "x"}, {"device", "short"}}, "vault device key is not 32 bytes"}}) {
        written_elsewhere(rows, key);
        const auto vault = Vault::open_with_key(folder, key);
        ASSERT_FALSE(vault);
        EXPECT_EQ(vault.error().message, error);
    }
}

}  // namespace
}  // namespace tarnwick::vault

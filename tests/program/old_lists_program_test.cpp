// Own rows in the real program: a fresh profile's first passes leave the
// keeper rows in the home's log, and a list an older version kept in the
// vault, put there while the program was stopped, becomes sealed item rows
// once, its vault entry gone and its texts in no file of the profile.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/own_rows.hpp"
#include "model/space_folders.hpp"
#include "program_fixture.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"
#include "temp_folder.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::old_lists_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "6868686868686868686868686868686868686868686868686868686868686868";
// Pasted raw into JSON literals below, so these two texts must hold no quote or backslash. They
// are also searched for byte by byte at the end, so nothing else in the profile may contain them.
constexpr const char* k_note = "a knock note kept only in the vault";
constexpr const char* k_name = "Someone Only The Vault Knows";

class OldListsProgram : public ProgramTest {
protected:
    OldListsProgram() : ProgramTest(k_key) {}

    // The first space whose record is marked home. Empty when there is none, and home_ops then
    // builds a relative path from it.
    fs::path home_folder() const {
        for (auto& found : space::all(folder(), Env::system()))
            if (found.second.home) return found.first;
        return {};
    }
    // Reads the log afresh on each call. A log that does not parse counts as no rows, so
    // wait_row_under keeps polling instead of failing.
    std::vector<store::Op> home_ops() const {
        const auto ops = store::read_log(slurp(home_folder() / "_meta" / "space.jsonl"));
        return ops ? *ops : std::vector<store::Op>{};
    }
    // Keeps the log's order, so back() is the newest match. The match is a bare prefix:
    // "me/display" would also take a longer name that starts the same, while "me/knock/" ends at
    // its slash.
    std::vector<store::Op> ops_under(std::string_view prefix) const {
        std::vector<store::Op> out;
        for (auto& op : home_ops())
            if (op.key.starts_with(prefix)) out.push_back(std::move(op));
        return out;
    }
    // Waits until the home's log holds a row under the prefix.
    bool wait_row_under(std::string_view prefix) const {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        // The log is read before the clock, so false is returned only after a read at or past the
        // deadline found nothing.
        while (ops_under(prefix).empty()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    // Every file of the profile whose bytes hold the text.
    std::vector<fs::path> files_holding(std::string_view text) const {
        // Compares raw bytes, so only a text written as it stands is found, not one sealed or
        // encoded.
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder()))
            if (entry.is_regular_file() && slurp(entry.path()).find(text) != std::string::npos)
                out.push_back(entry.path());
        return out;
    }
};

TEST_F(OldListsProgram, KeeperRowsFirstThenAnOldListBecomesItsRowsOnce) {
    auto first = start();
    ASSERT_TRUE(wait_row_under("me/display")) << first->err();
    ASSERT_TRUE(wait_row_under("me/library")) << first->err();
    stop(*first);
    {
        const auto display = ops_under("me/display");
        ASSERT_FALSE(display.empty());
        EXPECT_EQ(display.back().value, R"({"avatar":""})");
        EXPECT_FALSE(ops_under("me/defaults").empty());
        EXPECT_FALSE(ops_under("me/pointers").empty());
        EXPECT_TRUE(ops_under("me/settings").empty());
        EXPECT_TRUE(ops_under("me/devices").empty());
    }

    {
        // Opened only between a stop and the next start; the block closes the vault again before
        // the program runs on the same folder.
        auto opened = vault::Vault::open(folder());
        ASSERT_TRUE(opened) << opened.error().message;
        auto& vault = *opened->first;
        ASSERT_TRUE(vault.put("knocks", as_bytes(R"({"did:dht:knocker":{"note":")" + std::string(k_note) + R"("}})")));
        ASSERT_TRUE(vault.put("book", as_bytes(R"([{"did":"did:dht:friend","name":")" + std::string(k_name) + R"("}])")));
    }

    auto second = start();
    // Both rows are awaited before the stop, since each list is taken over into a row of its own.
    ASSERT_TRUE(wait_row_under("me/knock/")) << second->err();
    ASSERT_TRUE(wait_row_under("me/contact/")) << second->err();
    stop(*second);
    auto third = start();  // the stores are gone: nothing is taken over again
    stop(*third);

    const std::string home = home_address();
    auto opened = vault::Vault::open(folder());
    ASSERT_TRUE(opened) << opened.error().message;
    auto& vault = *opened->first;
    EXPECT_FALSE(vault.get("knocks"));
    EXPECT_FALSE(vault.get("book"));
    const auto cap = vault.get("me_cap/" + home);
    // The size is checked first because a span of fixed extent 32 over any other length is
    // undefined behaviour.
    ASSERT_TRUE(cap && cap->size() == 32) << home;
    const hail::CapabilityKey key(std::span<const std::uint8_t, 32>(cap->data(), 32));

    // The texts are compared exactly, member order included. A knock's id moves from the vault's
    // object key into "from": {"did:dht:knocker":{"note":...}} becomes
    // {"from":"did:dht:knocker","note":...}. A book entry keeps its shape and only leaves its
    // array.
    const struct {
        const char* prefix;
        const char* id;
        std::string text;
    } rows[] = {
        {"me/knock/", "did:dht:knocker", R"({"from":"did:dht:knocker","note":")" + std::string(k_note) + R"("})"},
        {"me/contact/", "did:dht:friend", R"({"did":"did:dht:friend","name":")" + std::string(k_name) + R"("})"},
    };
    for (const auto& row : rows) {
        const auto ops = ops_under(row.prefix);
        ASSERT_EQ(ops.size(), 1u) << row.prefix;  // written once, over three starts
        // Can be computed here because the same prefix, key and id give the same row key each
        // time.
        EXPECT_EQ(ops[0].key, me::sealed_row(row.prefix, key, row.id));
        ASSERT_TRUE(ops[0].value);
        const auto sealed = base64url_decode(*ops[0].value);
        ASSERT_TRUE(sealed);
        // Opening takes the row's key as well as the sealed bytes, so a value is checked together
        // with the key it was logged under.
        const auto plain = key.open(*sealed, as_bytes(ops[0].key));
        ASSERT_TRUE(plain);
        EXPECT_EQ(as_text(*plain), row.text);
    }
    // Compared with an empty list, not tested with empty(), so that a failure prints the files
    // found.
    EXPECT_EQ(files_holding(k_note), std::vector<fs::path>{});
    EXPECT_EQ(files_holding(k_name), std::vector<fs::path>{});
}

}  // namespace
}  // namespace tarnwick::testing::old_lists_program_test

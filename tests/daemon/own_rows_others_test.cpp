// Own rows kept for other areas, the seed sealed to a device, and the lists
// gathered for the recovery seal, on a live home with its own-rows key.

#include <gtest/gtest.h>

#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "opening_fixture.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::own_rows_others_test {
namespace {

// Reads rows in two ways: stands gives the stored value as it lies in the log, and opened unseals
// it with the own-rows key.
class OwnRowsForOthers : public testing::HomeTest {
protected:
    std::string home;

    void SetUp() override {
        HomeTest::SetUp();
        home = live_home();
    }
    // The outer optional is empty when the log has no such row; the inner one is empty when the
    // row's latest state is a deletion.
    std::optional<std::optional<std::string>> stands(const std::string& row_key) {
        std::optional<std::optional<std::string>> out;
        with_row_log(*d, home, [&](const store::Store& log) {
            // Both arms of the choice are an optional string, so a deletion fills the outer
            // optional with an empty inner one. Assigning a bare nullopt would clear the outer one
            // and look like a row that was never written.
            for (const store::OpRef& op : log.latest(row_key))
                if (op.key == row_key) out = op.value ? std::optional<std::string>(*op.value) : std::nullopt;
        });
        return out;
    }
    std::string opened(const std::string& row_key) {
        const auto row = stands(row_key);
        if (!row || !*row) return "<none>";
        const auto plain = me_key(*d, home)->open(*base64url_decode(**row), as_bytes(row_key));
        return plain ? std::string(as_text(*plain)) : "<does not open>";
    }
};

TEST_F(OwnRowsForOthers, AnInviteIsSealedInFieldOrderAndNoneDeletesIt) {
    Invite invite{true, "s", "", "Bo", roles::Role::collaborator, 5, 9};
    // Drains what opening the home told, so that the check below sees the invite's own telling.
    told();
    ASSERT_TRUE(put_invite(*d, "abc", invite));
    // Home, space, for, role, minted, expires is the order of the fields, not of the alphabet. The
    // recovery list further down gives an invite with its keys sorted, so the two texts are not
    // interchangeable.
    EXPECT_EQ(opened("me/invite/abc"), R"({"home":true,"space":"s","for":"Bo","role":"collaborator","minted":5,"expires":9})");
    EXPECT_EQ(told(), std::vector<std::string>{"invites"});
    ASSERT_TRUE(put_invite(*d, "never", std::nullopt));
    // The in_place form builds a present outer value with nothing inside, which stands for a
    // deletion.
    EXPECT_EQ(stands("me/invite/never"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt))
        << "a deletion is written where nothing stood";
}

TEST_F(OwnRowsForOthers, AnInvitationIsPutBackOnceAndTheErrorComesBack) {
    const json invitation{{"address", "spaceaddr"}, {"from", "x"}};
    told();
    // The error handed in is handed back, so a caller can put the invitation back and return its
    // failure in one step.
    const Error back = put_back_invitation(*d, "spaceaddr", invitation, Error{ErrorKind::unavailable, "gone"});
    EXPECT_EQ(back.message, "gone");
    EXPECT_EQ(me_entries(*d, "me/asked/"), std::vector<json>{invitation});
    EXPECT_EQ(told(), std::vector<std::string>{"invitations"});
    // Same address but other content: the first invitation stays, the second is dropped without a
    // telling, and the caller still gets its own error.
    const Error again = put_back_invitation(*d, "spaceaddr", json{{"address", "spaceaddr"}}, Error{ErrorKind::io, "twice"});
    EXPECT_EQ(again.message, "twice");
    EXPECT_EQ(me_entries(*d, "me/asked/"), std::vector<json>{invitation}) << "one to that address is there";
    EXPECT_TRUE(told().empty());
}

TEST_F(OwnRowsForOthers, ARestartNoteIsPlainSecondsUnderTheBareAddress) {
    // Milliseconds, cut to whole seconds in the row: 1700000123456 becomes 1700000123 and the last
    // 456 are dropped.
    clock.set_wall(1'700'000'123'456);
    // A doubled prefix and no prefix at all must lead to the same key, so the prefix is taken off
    // more than once.
    for (const std::string device : {"did:dht:did:dht:devaddr", "devaddr"}) {
        ASSERT_TRUE(note_restarting_for(*d, device));
        EXPECT_EQ(stands("me/restarting/devaddr"), std::optional<std::optional<std::string>>("1700000123")) << device;
    }
}

TEST_F(OwnRowsForOthers, TheSeedIsSealedOnlyToADeviceOfThePersonsOwn) {
    const auto mine = hail::SigningKey::generate();
    const auto shared = hail::SigningKey::generate();
    // Both devices are on the keeper's list but one alone is noted as mine, which shows that being
    // listed is not enough to get the seed.
    ASSERT_TRUE(edit_keeper_quietly(*d, [&](keeper::Keeper& k) {
        k.devices.push_back("did:dht:" + mine.address());
        k.notes["did:dht:" + mine.address()].mine = true;
        k.devices.push_back("did:dht:" + shared.address());
    }));
    const auto first = sealed_seed_for(*d, "did:dht:" + mine.address());
    // The bare address names the same device as the full DID.
    const auto second = sealed_seed_for(*d, mine.address());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second) << "each seal is fresh";
    for (const auto& sealed : {*first, *second}) {
        // The label must match the one used for sealing, or the seed does not open.
        const auto opened = hail::delegation::open_with(mine, *base64url_decode(sealed), as_bytes("tarnwick/seed/v1"));
        ASSERT_TRUE(opened);
        EXPECT_TRUE(std::ranges::equal(*opened, d->vault().seed()->bytes().view()));
    }
    EXPECT_FALSE(sealed_seed_for(*d, "did:dht:" + shared.address())) << "a device not noted as mine";
    EXPECT_FALSE(sealed_seed_for(*d, "did:dht:" + hail::SigningKey::generate().address())) << "a stranger";
}

TEST_F(OwnRowsForOthers, RecoveryListsNameAllElevenInOrderFromTheRows) {
    using Lists = std::vector<std::pair<std::string, std::string>>;
    // With no rows yet each list is still there in its empty form, an array for the book and an
    // object for the others. The order matters, as the checks below pick lists by position.
    EXPECT_EQ(lists_to_recover(*d), (Lists{{"book", "[]"},
                                           {"following", "{}"},
                                           {"knocks", "{}"},
                                           {"invitations", "{}"},
                                           {"mail", "{}"},
                                           {"outbox", "{}"},
                                           {"blocked", "{}"},
                                           {"bookmarks", "{}"},
                                           {"invites", "{}"},
                                           {"invites_spent", "{}"},
                                           {"invites_taken", "{}"}}));
    ASSERT_TRUE(me_put(*d, "me/contact/", "a", json{{"did", "a"}, {"name", "Al"}}));
    // Of the four times only 7 is kept: a negative number, a fraction and a number written as text
    // each drop their row from the list.
    for (const auto& [id, since] : std::vector<std::pair<std::string, json>>{
             {"good", 7}, {"negative", -1}, {"fraction", 1.5}, {"text", "7"}})
        ASSERT_TRUE(me_put(*d, "me/follow/", id, json{{"did", id}, {"since", since}}));
    ASSERT_TRUE(me_put(*d, "me/knock/", "k1", json{{"from", "same"}, {"n", 1}}));
    ASSERT_TRUE(me_put(*d, "me/knock/", "k2", json{{"from", "same"}, {"n", 2}}));
    // Knocks are listed by sender, so one without a "from" has no place in the list and is left
    // out.
    ASSERT_TRUE(me_put(*d, "me/knock/", "k3", json{{"n", 3}}));
    ASSERT_TRUE(put_invite(*d, "code", Invite{true, "s", "", "", roles::Role::viewer, 1, 2}));
    const auto lists = lists_to_recover(*d);
    ASSERT_EQ(lists.size(), 11u);
    EXPECT_EQ(lists[0].second, R"([{"did":"a","name":"Al"}])");
    EXPECT_EQ(lists[1].second, R"({"good":7})");
    EXPECT_EQ(lists[2].second, R"({"same":{"from":"same","n":2}})") << "the later of one sender stands";
    EXPECT_EQ(lists[8].second, R"({"code":{"expires":2,"home":true,"minted":1,"role":"viewer","space":"s"}})");
}

}  // namespace
}  // namespace tarnwick::daemon::own_rows_others_test

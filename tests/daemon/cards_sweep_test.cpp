// The card sweep of every start over a real profile: cards lose the spaces
// whose roster no longer names their person, and what cannot be read or
// told removes no card.

#include <gtest/gtest.h>

#include <set>

#include "daemon/daemon_fixture.hpp"
#include "daemon/sweeps.hpp"
#include "model/cards.hpp"
#include "model/space.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::cards_sweep_test {
namespace {

namespace fs = std::filesystem;

class CardsAtStart : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }

    // A copy of someone else's space kept here, with a row store naming
    // `members`.
    fs::path copy(const std::string& name, const std::string& address, const std::vector<std::string>& members) {
        auto record = space::Space::make(0, name);
        space::Replica replica;
        replica.address = address;
        record.replica = replica;
        const fs::path folder = profile() / "spaces" / name;
        EXPECT_TRUE(record.save(folder));
        const auto paths = *door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
        auto rows = store::Store::open_at(paths.log, paths.meta, "test");
        EXPECT_TRUE(rows);
        for (const auto& did : members)
            EXPECT_TRUE(rows->put("member:" + did, "member/" + did, "collaborator"));
        return folder;
    }

    struct Person {
        hail::SigningKey key = hail::SigningKey::generate();
        std::string did() const { return "did:dht:" + key.address(); }
    };
    void show(const Person& who, const std::string& space) {
        auto card = hail::Card{who.did(), "Someone", hail::Face{}, {}, 10}.sign(who.key);
        ASSERT_TRUE(card);
        ASSERT_TRUE(d->cards().put(*card, std::nullopt, space, cards::Photo::optional, 1'000));
    }
    std::set<std::string> shown(const Person& who) const {
        std::set<std::string> in;
        for (const auto& space : d->cards().addresses())
            if (d->cards().shown(space, who.did())) in.insert(space);
        return in;
    }

    std::shared_ptr<Daemon> d;
    Person ann, bob, carol;
};

TEST_F(CardsAtStart, CardsKeepOnlyTheSpacesWhereTheirPersonIsAMember) {
    copy("club", "clubaddress", {ann.did()});
    show(ann, "clubaddress");
    show(ann, "goneaddress");
    show(bob, "clubaddress");    // no longer on the club's roster
    show(carol, "goneaddress");  // a space this device no longer holds

    ASSERT_TRUE(sweep_cards(*d));
    EXPECT_EQ(shown(ann), (std::set<std::string>{"clubaddress"}));
    EXPECT_FALSE(d->cards().any(bob.did()));
    EXPECT_FALSE(d->cards().any(carol.did()));
    EXPECT_FALSE(fs::exists(d->cards().json(bob.key.address())));
    EXPECT_TRUE(fs::exists(d->cards().json(ann.key.address())));

    // What the sweep wrote is what the next start reads.
    const auto again = cards::Cards::at(profile() / "cards");
    EXPECT_TRUE(again->shown("clubaddress", ann.did()));
    EXPECT_FALSE(again->shown("goneaddress", ann.did()));
}

TEST_F(CardsAtStart, WhatCannotBeReadOrToldSweepsNoCard) {
    // A row log that cannot be opened: a folder stands where the file goes.
    const fs::path broken = copy("broken", "brokenaddress", {});
    const fs::path log = door::shelf_paths(broken, door::Shelf{door::Shelf::Rows{}})->log;
    fs::remove(log);
    fs::create_directories(log / "x");
    show(bob, "brokenaddress");
    ASSERT_TRUE(sweep_cards(*d));
    EXPECT_EQ(shown(bob), (std::set<std::string>{"brokenaddress"}));

    // One of the person's own spaces whose address this device cannot tell
    // (its key is kept only in the home's sealed copy) may be the space a
    // card was shown in.
    auto home = space::Space::make(1, "Home");
    home.home = true;
    ASSERT_TRUE(home.save(profile() / "spaces" / "home"));
    {
        const auto paths = door::shelf_paths(profile() / "spaces" / "home", door::Shelf{door::Shelf::Rows{}});
        auto rows = store::Store::open_at(paths->log, paths->meta, "elsewhere");
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->put("owner:" + d->user_did(), "me/secret/space_key/1", "sealed"));
    }
    show(carol, "goneaddress");
    ASSERT_TRUE(sweep_cards(*d));
    EXPECT_EQ(shown(carol), (std::set<std::string>{"goneaddress"}));
}

}  // namespace
}  // namespace tarnwick::daemon::cards_sweep_test

// People's cards at the daemon: the own card signed lazily with its
// `card_at`, cards offered at a door (the checks in their order and nothing
// kept on refusal), cards taken from another door's view with their photos
// fetched afterwards, and the lookups only members of a space get answers
// from.

#include <gtest/gtest.h>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces_fixture.hpp"
#include "model/cards.hpp"
#include "model/keeper.hpp"
#include "substrate/card.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::cards_test {
namespace {

constexpr std::uint64_t k_now = 1'700'000'000;

// A JPEG's first bytes and then filler, `size` bytes in all.
std::string jpeg(std::size_t size) {
    std::string out(size, 'j');
    out.replace(0, 3, "\xFF\xD8\xFF");
    return out;
}

struct Person {
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did() const { return "did:dht:" + key.address(); }
    hail::SignedCard card(std::uint64_t at, std::string photo = {}, const std::string& name = "Ann") const {
        auto made = hail::Card{did(), name, hail::Face{}, std::move(photo), at}.sign(key);
        EXPECT_TRUE(made);
        return *made;
    }
};

std::string offer(const hail::SignedCard& card, std::optional<std::string> photo = std::nullopt) {
    json body = {{"card", json::parse(card.to_json_text())}, {"photo", nullptr}};
    if (photo) body["photo"] = base64url_encode(as_bytes(*photo));
    return to_compact(body);
}

class Cards : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        clock.set_wall(k_now * 1000);
        space = own("Club", 3);
        live = raise(space);
        other = own("Other", 5);
        other_live = raise(other);
        for (const auto& [at, who] : {std::pair{space, ann.did()}, {other, bob.did()}, {space, d->user_did()}}) {
            ASSERT_TRUE(write_row(*d, at, "member/" + who, "collaborator"));
        }
        apply_roster(*d, *live);
        apply_roster(*d, *other_live);
    }
    void name(const std::string& name) {
        ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) { k.display.name = name; }));
        d->clear_own_card();
    }

    std::string space, other;
    std::shared_ptr<door::LiveSpace> live, other_live;
    Person ann, bob, carol;
};

TEST_F(Cards, TheOwnCardExistsOnceTheDisplayHasSomethingAndKeepsItsAt) {
    EXPECT_FALSE(own_card(*d));
    EXPECT_EQ(d->keeper().card_at, 0u);
    EXPECT_FALSE(card_of(*d, d->user_did()));

    name("Me");
    const auto first = own_card(*d);
    ASSERT_TRUE(first);
    EXPECT_EQ(d->keeper().card_at, k_now);
    EXPECT_EQ(first->first.at, k_now);
    EXPECT_EQ(first->first.name, "Me");
    EXPECT_EQ(first->first.did, d->user_did());
    EXPECT_TRUE(first->first.verify());
    EXPECT_FALSE(first->second);

    // Signed again later with an unchanged display, the card keeps its at.
    clock.set_wall((k_now + 50) * 1000);
    d->clear_own_card();
    const auto again = own_card(*d);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, first->first);
    // The card exists for good once made, even with the display cleared.
    name("");
    ASSERT_TRUE(own_card(*d));
    EXPECT_EQ(own_card(*d)->first.at, k_now);
}

TEST_F(Cards, TheOwnCardCarriesTheAvatarAsItsPhoto) {
    const std::string photo = jpeg(2000);
    ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) { k.display.avatar = base64url_encode(as_bytes(photo)); }));
    const auto own = own_card(*d);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->second);
    EXPECT_EQ(as_text(*own->second), photo);
    EXPECT_EQ(own->first.photo, hail::person::photo_hash(as_bytes(photo)));
    EXPECT_EQ(photo_here(*d, space, d->user_did()), photo);
    // Its JSON form carries the photo as unpadded base64url.
    const ordered_json form = card_json(*own);
    EXPECT_EQ(form["photo"], base64url_encode(as_bytes(photo)));
    EXPECT_EQ(form["card"]["did"], d->user_did());
    EXPECT_EQ(form.begin().key(), "card");
}

TEST_F(Cards, AnOfferIsCheckedInOrderAndARefusalKeepsNothing) {
    const hail::SignedCard plain = ann.card(k_now - 10);
    const std::string photo = jpeg(500);
    const hail::SignedCard pictured = ann.card(k_now - 10, hail::person::photo_hash(as_bytes(photo)));
    // Exactly 80 KiB is read; one byte more is not.
    auto padded = [&](std::size_t size) {
        std::string body = offer(plain);
        body.insert(1, "\"pad\":\"\",");
        body.insert(8, std::string(size - body.size(), 'x'));
        EXPECT_EQ(body.size(), size);
        return body;
    };
    struct Case {
        const char* what;
        std::string body;
        std::uint16_t status;
        std::string message;
    };
    const Case cases[] = {
        {"past the bound", padded(81'921), 413, "a card is at most 80 KiB with its photo"},
        {"not JSON", "{", 400, "bad card: "},
        {"no card", R"({"photo":null})", 400, "bad card: "},
        {"another person's, validly signed", offer(bob.card(k_now)), 403, "a card is its own person's"},
        {"a photo not base64url", offer(plain).replace(offer(plain).size() - 5, 4, "\"#!\""), 400, "bad photo"},
        {"the named photo missing", offer(pictured), 400, "the photo the card names is missing"},
        {"another photo", offer(pictured, jpeg(501)), 400, "not the photo the card names"},
        {"forged", offer(ann.card(k_now)).replace(offer(ann.card(k_now)).find("\"Ann\""), 5, "\"Eve\""), 400, ""},
        {"from the future", offer(ann.card(k_now + 86'401)), 400, "a card from the future"},
    };
    for (const auto& c : cases) {
        const CardPut put = put_card(*d, space, ann.did(), c.body);
        EXPECT_EQ(put.status, c.status) << c.what << ": " << put.message;
        EXPECT_TRUE(put.message.starts_with(c.message)) << c.what << ": " << put.message;
        EXPECT_FALSE(d->cards().any(ann.did())) << c.what;
    }

    const CardPut at_bound = put_card(*d, space, ann.did(), padded(81'920));
    EXPECT_EQ(at_bound.status, 200) << at_bound.message;
    EXPECT_EQ(at_bound.at, k_now - 10);
    // The same card again: the same at; an older one: 409 with the held at.
    EXPECT_EQ(put_card(*d, space, ann.did(), offer(plain)).status, 200);
    const CardPut older = put_card(*d, space, ann.did(), offer(ann.card(k_now - 20)));
    EXPECT_EQ(older.status, 409);
    EXPECT_EQ(older.at, k_now - 10);
    // With its photo it is kept and shown to the space's members.
    const CardPut with_photo = put_card(*d, space, ann.did(), offer(ann.card(k_now, pictured.photo), photo));
    EXPECT_EQ(with_photo.status, 200) << with_photo.message;
    EXPECT_EQ(photo_here(*d, space, ann.did()), photo);
    EXPECT_EQ(card_here(*d, space, ann.did())->at, k_now);
}

TEST_F(Cards, LookupsAnswerOnlyForMembersOfTheSpace) {
    const std::string photo = jpeg(300);
    const auto card = ann.card(k_now, hail::person::photo_hash(as_bytes(photo)));
    ASSERT_TRUE(d->cards().put(card, as_bytes(photo), space, cards::Photo::required, k_now));
    // Carol's card is held for the club although she is no member of it.
    ASSERT_TRUE(d->cards().put(carol.card(k_now), std::nullopt, space, cards::Photo::optional, k_now));
    EXPECT_TRUE(card_here(*d, space, ann.did()));
    EXPECT_FALSE(card_here(*d, other, ann.did()));  // held for another space only
    EXPECT_FALSE(photo_here(*d, other, ann.did()));
    EXPECT_FALSE(card_here(*d, space, carol.did()));
    EXPECT_FALSE(photo_here(*d, "not-here", ann.did()));
    ASSERT_TRUE(card_of(*d, ann.did()));
    EXPECT_EQ(as_text(*card_of(*d, ann.did())->second), photo);
    // The person's own card is answered from the own card, with no photo here.
    EXPECT_FALSE(card_here(*d, space, d->user_did()));
    name("Me");
    EXPECT_EQ(card_here(*d, space, d->user_did())->name, "Me");
    EXPECT_FALSE(photo_here(*d, space, d->user_did()));
}

TEST_F(Cards, AViewsCardsAreTakenLaxlyThenTheirPhotosFetched) {
    name("Me");
    const std::string photo = jpeg(400);
    const std::string hash = hail::person::photo_hash(as_bytes(photo));
    Person dan;
    ASSERT_TRUE(write_row(*d, space, "member/" + dan.did(), "viewer"));
    const json people = json::array({
        json{{"did", d->user_did()}, {"card", json::parse(own_card(*d)->first.to_json_text())}},  // the own entry
        json{{"did", carol.did()}, {"card", json::parse(carol.card(k_now).to_json_text())}},      // no member
        json{{"did", ann.did()}, {"card", json::parse(bob.card(k_now).to_json_text())}},          // someone else's
        json{{"did", ann.did()}, {"card", json::parse(ann.card(k_now, hash).to_json_text())}},
        json{{"did", dan.did()}, {"card", json::parse(dan.card(k_now, hash, "Dan").to_json_text())}},
        json{{"did", 7}},
        json{{"did", dan.did()}, {"card", "not a card"}},
    });
    std::vector<std::string> fetched;
    take_cards(*d, space, people, [&](std::string_view did) -> Result<std::optional<std::string>> {
        fetched.emplace_back(did);
        if (did == dan.did()) return fail(ErrorKind::unavailable, "unreachable");
        return std::optional<std::string>(photo);
    });
    EXPECT_EQ(fetched, (std::vector<std::string>{ann.did(), dan.did()}));
    EXPECT_FALSE(d->cards().any(carol.did()));
    EXPECT_EQ(d->cards().any(ann.did())->card.name, "Ann");
    EXPECT_EQ(d->cards().photo(space, ann.did()), photo);
    // A photo that did not come leaves the card without one.
    EXPECT_EQ(d->cards().any(dan.did())->card.name, "Dan");
    EXPECT_FALSE(d->cards().photo(space, dan.did()));

    // Taken again, the held photo is not fetched twice; an older card is not
    // fetched for; a view that is not a list changes nothing.
    fetched.clear();
    take_cards(*d, space, json::array({json{{"did", ann.did()}, {"card", json::parse(ann.card(k_now, hash).to_json_text())}},
                                       json{{"did", ann.did()}, {"card", json::parse(ann.card(k_now - 5, hail::person::photo_hash(as_bytes(jpeg(401)))).to_json_text())}}}),
               [&](std::string_view did) -> Result<std::optional<std::string>> {
                   fetched.emplace_back(did);
                   return std::optional<std::string>();
               });
    EXPECT_TRUE(fetched.empty());
    take_cards(*d, space, json::object(), [](std::string_view) -> Result<std::optional<std::string>> {
        ADD_FAILURE() << "nothing to fetch";
        return std::optional<std::string>();
    });
}

}  // namespace
}  // namespace tarnwick::daemon::cards_test

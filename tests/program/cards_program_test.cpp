// People's cards between two persons' real programs in a space both keep:
// the collaborator's exchange with the owner's door offers its card with
// CARD.PUT and takes the owner's from the door's view, fetching the photo
// with CARD.PHOTO; each door then answers the other person's card at
// sign-in and serves its photo to the space's members. Offers that forge,
// name another person, carry a bad photo or are too large change nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/keeper.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::cards_program_test {
namespace {

using namespace std::chrono_literals;
using Answer = std::pair<std::uint16_t, std::string>;

// A JPEG's first bytes and then filler, `size` bytes in all.
std::string jpeg(std::size_t size, char fill) {
    std::string out(size, fill);
    out.replace(0, 3, "\xFF\xD8\xFF");
    return out;
}

class CardsProgram : public TwoDaemons {
protected:
    // The side's display set on its stopped profile with the daemon's own
    // writer, and the card its program will offer, signed there.
    daemon::CardPair show(Side& side, const std::string& name, const std::string& photo) {
        std::optional<daemon::CardPair> card;
        const auto work = [&](daemon::Daemon& d) {
            ASSERT_TRUE(daemon::edit_keeper(d, [&](keeper::Keeper& k) {
                k.display.name = name;
                k.display.avatar = base64url_encode(as_bytes(photo));
            }));
            d.clear_own_card();
            card = daemon::own_card(d);
        };
        if (&side == &a) on_owner(work);
        else on_device(work);
        EXPECT_TRUE(card && card->second) << side.name;
        return card ? *card : daemon::CardPair{};
    }
    // The sign-in at the side's door as `as`'s person: the token and the
    // `at` of the card the door holds for that person.
    std::optional<peer::Hello> hello(const Side& at, const Side& as) {
        auto got = peer::hello(way(at), address, *cap, peer::Signer{as.person, std::nullopt, *as.person_key});
        EXPECT_TRUE(got) << (got ? "" : got.error().message());
        return got ? std::optional(*got) : std::nullopt;
    }
    // Asks the side's door for the person's photo in one session until it
    // answers 200: a card and its photo are taken after the exchange's
    // other steps.
    Answer wait_photo(const Side& at, const std::string& token, const Side& of) {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        Answer got = ask(at, "CARD.PHOTO " + of.person + " s:" + token);
        while (got.first != 200 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            got = ask(at, "CARD.PHOTO " + of.person + " s:" + token);
        }
        return got;
    }
    static std::string form(const daemon::CardPair& pair) { return to_compact(json(daemon::card_json(pair))); }
};

TEST_F(CardsProgram, AnExchangeOffersOneCardAndTakesTheOther) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const std::string a_photo = jpeg(3000, 'a'), b_photo = jpeg(2000, 'b');
    const daemon::CardPair a_card = show(a, "Ann", a_photo);
    const daemon::CardPair b_card = show(b, "Bo", b_photo);
    ASSERT_TRUE(a_card.second && b_card.second);
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    peer::run_on(client.io);

    // A's door holds B's card, offered with its photo: CARD.PHOTO serves
    // the photo to a member, and HELLO answers the card's at.
    const std::string b_at_a = sign_in(a, b);
    ASSERT_FALSE(b_at_a.empty());
    EXPECT_EQ(wait_photo(a, b_at_a, b), Answer(200, b_photo)) << a.running->err() << b.running->err();
    const auto b_in = hello(a, b);
    ASSERT_TRUE(b_in);
    EXPECT_EQ(b_in->card_at, b_card.first.at);

    // B took A's card from the view and fetched its photo afterwards; B's
    // door serves both to A.
    const std::string a_at_b = sign_in(b, a);
    ASSERT_FALSE(a_at_b.empty());
    EXPECT_EQ(wait_photo(b, a_at_b, a), Answer(200, a_photo)) << a.running->err() << b.running->err();
    const auto a_in = hello(b, a);
    ASSERT_TRUE(a_in);
    EXPECT_EQ(a_in->card_at, a_card.first.at);

    // Hostile offers at A's door, each with its answer and nothing kept.
    json forged = json(daemon::card_json(b_card));
    forged["card"]["name"] = "Eve";
    json bad_photo = json(daemon::card_json(b_card));
    bad_photo["photo"] = "#not base64url!";
    std::string too_large = form(b_card);
    too_large.insert(1, "\"pad\":\"" + std::string(81'921 - too_large.size() - 9, 'x') + "\",");
    ASSERT_EQ(too_large.size(), 81'921u);
    const struct {
        const char* what;
        std::string body;
        std::uint16_t status;
        std::string starts;
    } offers[] = {
        {"too large", too_large, 413, "a card is at most 80 KiB with its photo"},
        {"not the card form", "[1]", 400, "bad card: "},
        {"forged", to_compact(forged), 400, ""},
        {"another person's", form(a_card), 403, "a card is its own person's"},
        {"a photo that does not decode", to_compact(bad_photo), 400, "bad photo"},
    };
    for (const auto& o : offers) {
        const auto [status, text] = ask(a, "CARD.PUT s:" + b_at_a, o.body);
        EXPECT_EQ(status, o.status) << o.what << ": " << text;
        EXPECT_TRUE(text.starts_with(o.starts)) << o.what << ": " << text;
    }
    // The same card again is taken with its own at.
    EXPECT_EQ(ask(a, "CARD.PUT s:" + b_at_a, form(b_card)),
              Answer(200, to_compact(json{{"at", b_card.first.at}})));
    EXPECT_EQ(ask(a, "CARD.PHOTO " + b.person + " s:" + b_at_a), Answer(200, b_photo));
    EXPECT_EQ(ask(a, "CARD.PHOTO " + a.person + " s:" + b_at_a), Answer(200, a_photo));
    stop(b);
    stop(a);

    // Kept on both profiles: the other person's signed card with its photo.
    on_owner([&](daemon::Daemon& d) {
        const auto held = daemon::card_of(d, b.person);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->first, b_card.first);
        ASSERT_TRUE(held->second);
        EXPECT_EQ(as_text(*held->second), b_photo);
    });
    on_device([&](daemon::Daemon& d) {
        const auto held = daemon::card_of(d, a.person);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->first, a_card.first);
        ASSERT_TRUE(held->second);
        EXPECT_EQ(as_text(*held->second), a_photo);
    });
}

}  // namespace
}  // namespace tarnwick::testing::cards_program_test

// Sign-ins kept between exchanges: a scripted door that counts its HELLOs
// and can forget the sessions it gave, on a clock the test moves.

#include "daemon/sync/kept_sign_ins.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../common/fault_env.hpp"
#include "../common/sealing.hpp"
#include "daemon/sync/full_exchange.hpp"

namespace tarnwick::daemon::kept_sign_ins_test {
namespace {

using namespace std::chrono_literals;

using testing::key_of;

// The opening as a door would answer it: a HELLO gives a new token the door
// then knows; a token it does not know is refused ("members only"), or, for
// an open space, answered with a stranger's view.
class Door : public ExchangeSteps {
public:
    int hellos = 0;
    int openings = 0;
    std::set<std::string> known;
    std::vector<std::string> used;           // the token of each opening
    std::vector<std::optional<std::uint64_t>> kept_card_at;  // what each kept opening carried
    bool open_space = false;
    bool refuse_hellos = false;
    std::size_t key_taken = 0;               // the position of the key the door takes
    std::optional<std::uint64_t> card_put;   // the card an opening hands the door

    Result<Opened> sign_in(const OpeningAsk& ask) override {
        ++openings;
        std::string token;
        std::size_t index = key_taken;
        if (ask.kept) {
            token = ask.kept->token;
            index = 0;
            kept_card_at.push_back(ask.kept->card_at);
        } else {
            if (refuse_hellos) return fail(ErrorKind::forbidden, "401: no");
            token = "t" + std::to_string(++hellos);
            known.insert(token);
        }
        used.push_back(token);
        json view{{"role", "collaborator"}};
        if (!known.contains(token)) {
            if (!open_space) return fail(ErrorKind::forbidden, "403: members only");
            view = json{{"role", ""}};
        }
        Opened out{token, ask.keys.at(index), view, std::nullopt, std::nullopt, std::nullopt, index, card_put};
        return out;
    }
    Result<OpsDone> operations(const std::vector<ShelfStore>&, const DoorAt&, DoorMarks&) override {
        return fail(ErrorKind::internal, "not asked here");
    }
    Result<void> shelves(const std::vector<ShelfStore>&, const DoorAt&, const ShelvesAsk&, Tally&,
                         store::sync::TableMarks&) override {
        return fail(ErrorKind::internal, "not asked here");
    }
    std::unique_ptr<files::FileDoor> file_door(const DoorAt&) override { return nullptr; }
};

const std::string k_space = std::string(52, 'a');
const std::string k_other_space = std::string(52, 'b');
const std::string k_me = "did:dht:me#laptop";

OpeningAsk ask(const std::string& address = k_space, const std::string& way = "wt://door#x",
               const std::string& did = k_me, std::vector<hail::CapabilityKey> keys = {key_of(1)}) {
    return OpeningAsk{.way = way,
                      .address = address,
                      .keys = std::move(keys),
                      .signer = peer::Signer{did, std::nullopt, hail::SigningKey::generate()},
                      .card = {},
                      .seat_ids = {},
                      .key_settled = false,
                      .record_key_held = false,
                      .owner_row_removed = false,
                      .person = "did:dht:me",
                      .device = {},
                      .kept = {},
                          .card_photo = {}};
}

TEST(KeptSignIns, WhenTheSecondOpeningSignsInAfresh) {
    struct Case {
        const char* what;
        std::chrono::seconds between;
        bool door_forgets = false;
        bool open_space = false;
        OpeningAsk second = ask();
        int hellos;  // after both openings
    };
    const Case cases[] = {
        {"within its life", 599s, false, false, ask(), 1},
        {"at the end of its life", 600s, false, false, ask(), 2},
        {"the door forgot the session", 1s, true, false, ask(), 2},
        {"the door forgot it and answers a stranger", 1s, true, true, ask(), 2},
        {"another space", 1s, false, false, ask(k_other_space), 2},
        {"another way to the door", 1s, false, false, ask(k_space, "wt://door#y"), 2},
        {"another signer", 1s, false, false, ask(k_space, "wt://door#x", "did:dht:me#phone"), 2},
        {"the space's key rotated", 1s, false, false, ask(k_space, "wt://door#x", k_me, {key_of(2), key_of(1)}), 2},
    };
    for (const auto& c : cases) {
        testing::TickEnv env;
        SignIns book(env);
        Door door;
        door.open_space = c.open_space;
        auto first = open_keeping(book, door, ask());
        ASSERT_TRUE(first) << c.what << ": " << first.error().message;
        env.advance(c.between);
        if (c.door_forgets) door.known.clear();
        auto second = open_keeping(book, door, c.second);
        ASSERT_TRUE(second) << c.what << ": " << second.error().message;
        EXPECT_EQ(door.hellos, c.hellos) << c.what;
        EXPECT_EQ(second->token, "t" + std::to_string(c.hellos)) << c.what;
        EXPECT_EQ(second->view["role"], "collaborator") << c.what;
        // What the second opening got is kept in turn.
        auto third = open_keeping(book, door, c.second);
        ASSERT_TRUE(third) << c.what;
        EXPECT_EQ(door.hellos, c.hellos) << c.what << ": the third opening signed in";
        EXPECT_EQ(third->token, second->token) << c.what;
    }
}

TEST(KeptSignIns, ARefusedKeptSessionEarnsOneFreshSignInNeverALoop) {
    testing::TickEnv env;
    SignIns book(env);
    Door door;
    ASSERT_TRUE(open_keeping(book, door, ask()));
    door.known.clear();
    door.refuse_hellos = true;
    auto refused = open_keeping(book, door, ask());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "401: no");
    EXPECT_EQ(door.openings, 3);  // the first, the kept token, one fresh sign-in
    // Nothing is kept after the refusal: the next opening signs in.
    door.refuse_hellos = false;
    ASSERT_TRUE(open_keeping(book, door, ask()));
    EXPECT_EQ(door.openings, 4);
    EXPECT_EQ(door.hellos, 2);
}

TEST(KeptSignIns, ASignInWithAnOlderKeyServesOneOpeningOnly) {
    testing::TickEnv env;
    SignIns book(env);
    Door door;
    door.key_taken = 1;  // the door still takes only the previous key
    const auto keys = std::vector<hail::CapabilityKey>{key_of(2), key_of(1)};
    for (int i = 0; i < 2; ++i) {
        auto opened = open_keeping(book, door, ask(k_space, "wt://door#x", k_me, keys));
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->key_index, 1u);
    }
    EXPECT_EQ(door.hellos, 2);
}

TEST(KeptSignIns, TheCardTheDoorTookIsNotSentAgain) {
    testing::TickEnv env;
    SignIns book(env);
    Door door;
    ASSERT_TRUE(open_keeping(book, door, ask()));  // the door held no card
    door.card_put = 7;                              // this opening hands it one
    ASSERT_TRUE(open_keeping(book, door, ask()));
    door.card_put.reset();
    ASSERT_TRUE(open_keeping(book, door, ask()));
    ASSERT_EQ(door.kept_card_at.size(), 2u);
    EXPECT_EQ(door.kept_card_at[0], std::nullopt);
    EXPECT_EQ(door.kept_card_at[1], std::optional<std::uint64_t>(7));
    EXPECT_EQ(door.hellos, 1);
    // The card's mark does not stretch the sign-in's life.
    env.advance(600s);
    ASSERT_TRUE(open_keeping(book, door, ask()));
    EXPECT_EQ(door.hellos, 2);
}

}  // namespace
}  // namespace tarnwick::daemon

#include "model/cards.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fault_env.hpp"
#include "common/temp_folder.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::cards::cards_test {
namespace {

constexpr std::uint64_t k_now = 1'700'000'000;
const std::string k_space_a = "space-a";
const std::string k_space_b = "space-b";

// A JPEG's first bytes and then filler, `size` bytes in all.
std::string jpeg(std::size_t size, char fill = 'j') {
    std::string out(size, fill);
    const char start[] = {'\xFF', '\xD8', '\xFF'};
    for (std::size_t i = 0; i < std::min<std::size_t>(3, size); ++i) out[i] = start[i];
    return out;
}

std::string digest(std::string_view photo) { return hail::person::photo_hash(as_bytes(photo)); }

std::uint64_t inode_of(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CardsTest : public testing::TempFolderTest {
protected:
    std::filesystem::path dir() const { return temp() / "profile" / "cards"; }
    std::string did() const { return "did:dht:" + alice_.address(); }
    std::string address() const { return alice_.address(); }

    hail::SignedCard card(std::uint64_t at, std::string photo = {}, std::string name = "Alice") const {
        auto signed_card = hail::Card{did(), std::move(name), hail::Face{}, std::move(photo), at}.sign(alice_);
        EXPECT_TRUE(signed_card);
        return *signed_card;
    }
    Result<PutAnswer> put(Cards& cards, const hail::SignedCard& c, std::optional<std::string> photo,
                          const std::string& space, Photo need = Photo::optional, std::uint64_t now = k_now) {
        return cards.put(c, photo ? std::optional(as_bytes(*photo)) : std::nullopt, space, need, now);
    }
    static std::string refusal(const Result<PutAnswer>& answer) { return answer ? "" : answer.error().message; }

    const hail::SigningKey alice_ = hail::SigningKey::generate();
};

TEST_F(CardsTest, PutKeepsTheCardItsSpacesAndItsPhotoAcrossARestart) {
    auto cards = Cards::at(dir());
    const std::string photo = jpeg(1000);
    const auto c = card(k_now, digest(photo));
    EXPECT_EQ(put(*cards, c, photo, k_space_a), PutAnswer(Kept{k_now}));

    EXPECT_EQ(slurp(cards->json(address())), R"({"card":)" + c.to_json_text() + R"(,"shown":["space-a"]})");
    EXPECT_EQ(slurp(cards->jpg(address())), photo);
    const auto reopened = Cards::at(dir());
    for (const Cards* held : {cards.get(), reopened.get()}) {
        const auto any = held->any(did());
        ASSERT_TRUE(any);
        EXPECT_EQ(any->card, c);
        EXPECT_EQ(any->photo, photo);
        EXPECT_EQ(held->shown(k_space_a, did()), c);
        EXPECT_FALSE(held->shown(k_space_b, did()));
        EXPECT_EQ(held->photo(k_space_a, did()), photo);
        EXPECT_FALSE(held->photo(k_space_b, did()));
        EXPECT_TRUE(held->has_photo(did(), c.photo));
        EXPECT_FALSE(held->has_photo(did(), digest("other")));
        EXPECT_EQ(held->addresses(), (std::set<std::string>{k_space_a}));
    }
    // A person is named by a bare DID only.
    const std::string device_did = did() + "#" + hail::SigningKey::generate().address();
    EXPECT_FALSE(cards->any(device_did));
    EXPECT_FALSE(cards->shown(k_space_a, device_did));
    EXPECT_FALSE(cards->photo(k_space_a, device_did));
    EXPECT_FALSE(cards->has_photo(device_did, c.photo));
}

TEST_F(CardsTest, TheSameCardAgainWritesNothingAndANewSpaceIsAdded) {
    auto cards = Cards::at(dir());
    const auto c = card(k_now);
    ASSERT_TRUE(put(*cards, c, std::nullopt, k_space_a));
    const std::uint64_t first = inode_of(cards->json(address()));
    EXPECT_EQ(put(*cards, c, std::nullopt, k_space_a), PutAnswer(Kept{k_now}));
    EXPECT_EQ(inode_of(cards->json(address())), first);

    EXPECT_EQ(put(*cards, c, std::nullopt, k_space_b), PutAnswer(Kept{k_now}));
    EXPECT_NE(inode_of(cards->json(address())), first);
    EXPECT_EQ(slurp(cards->json(address())), R"({"card":)" + c.to_json_text() + R"(,"shown":["space-a","space-b"]})");
}

TEST_F(CardsTest, Refusals) {
    auto cards = Cards::at(dir());
    const std::string photo = jpeg(100);
    const std::string capped = jpeg(k_photo_cap + 1);
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(100, 'p');
    auto device = card(k_now);
    device.did += "#" + hail::SigningKey::generate().address();
    auto forged = card(k_now);
    forged.name = "Mallory";
    const std::string forged_sentence = Error(forged.verify().error()).message;
    ASSERT_FALSE(forged_sentence.empty());

    struct Case {
        const char* what;
        hail::SignedCard card;
        std::optional<std::string> photo;
        Photo need;
        std::string sentence;
    };
    const Case cases[] = {
        {"device DID", device, std::nullopt, Photo::optional, "a card names a person"},
        {"forged", forged, std::nullopt, Photo::optional, forged_sentence},
        {"a day and a second ahead", card(k_now + k_ahead_s + 1), std::nullopt, Photo::optional,
         "a card from the future"},
        {"photo missing", card(k_now, digest(photo)), std::nullopt, Photo::required,
         "the photo the card names is missing"},
        {"PNG", card(k_now, digest(png)), png, Photo::optional, "the photo is not a JPEG"},
        {"big PNG", card(k_now, digest(png + capped)), png + capped, Photo::optional, "the photo is not a JPEG"},
        {"two bytes", card(k_now, digest("\xFF\xD8")), "\xFF\xD8", Photo::optional, "the photo is not a JPEG"},
        {"one byte past the cap", card(k_now, digest(capped)), capped, Photo::optional, "the photo is past its cap"},
        {"other photo", card(k_now, digest(jpeg(100, 'x'))), photo, Photo::optional, "not the photo the card names"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(put(*cards, c.card, c.photo, k_space_a, c.need)), c.sentence) << c.what;
        EXPECT_FALSE(cards->any(did())) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(cards->json(address())));
}

TEST_F(CardsTest, LimitsHoldAtTheirBoundaries) {
    auto cards = Cards::at(dir());
    // Exactly a day ahead of the clock, and a photo of exactly the cap.
    const std::string photo = jpeg(k_photo_cap);
    const auto ahead = card(k_now + k_ahead_s, digest(photo));
    EXPECT_EQ(put(*cards, ahead, photo, k_space_a), PutAnswer(Kept{k_now + k_ahead_s}));
    EXPECT_EQ(cards->photo(k_space_a, did()), photo);
    // A clock near its end does not wrap the day ahead.
    const auto late = card(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(put(*cards, late, std::nullopt, k_space_a, Photo::optional, std::numeric_limits<std::uint64_t>::max() - 5),
              PutAnswer(Kept{std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_EQ(refusal(put(*cards, card(k_now + 2 * k_ahead_s + 1), std::nullopt, k_space_a, Photo::optional,
                          k_now + k_ahead_s)),
              "a card from the future");
}

TEST_F(CardsTest, WhichCardIsKept) {
    auto cards = Cards::at(dir());
    const std::string photo = jpeg(100);
    ASSERT_TRUE(put(*cards, card(10, digest(photo)), photo, k_space_a));

    // Older: the newer held card answers and the space is not added.
    EXPECT_EQ(put(*cards, card(5), std::nullopt, k_space_b), PutAnswer(NewerHeld{10}));
    EXPECT_FALSE(cards->shown(k_space_b, did()));

    // The same time: the held card stays, with its photo, and gains the space.
    EXPECT_EQ(put(*cards, card(10, {}, "Other"), std::nullopt, k_space_b), PutAnswer(Kept{10}));
    EXPECT_EQ(cards->shown(k_space_b, did())->name, "Alice");
    EXPECT_TRUE(cards->has_photo(did(), digest(photo)));

    // Newer with the same photo: still held, no bytes needed.
    EXPECT_EQ(put(*cards, card(20, digest(photo)), std::nullopt, k_space_a, Photo::required), PutAnswer(Kept{20}));
    EXPECT_TRUE(cards->has_photo(did(), digest(photo)));

    // Newer with another photo and no bytes: refused when the photo is required.
    const auto other = card(30, digest(jpeg(100, 'o')));
    EXPECT_EQ(refusal(put(*cards, other, std::nullopt, k_space_a, Photo::required)),
              "the photo the card names is missing");
    EXPECT_TRUE(cards->has_photo(did(), digest(photo)));
    // Else stored, the old photo file removed, and the new one not held.
    EXPECT_EQ(put(*cards, other, std::nullopt, k_space_a), PutAnswer(Kept{30}));
    EXPECT_FALSE(std::filesystem::exists(cards->jpg(address())));
    EXPECT_FALSE(cards->has_photo(did(), other.photo));
    EXPECT_EQ(cards->shown(k_space_b, did()), other);
    // The photo can then be brought.
    EXPECT_EQ(put(*cards, other, jpeg(100, 'o'), k_space_a), PutAnswer(Kept{30}));
    EXPECT_TRUE(cards->has_photo(did(), other.photo));
}

TEST_F(CardsTest, AFailedPutLeavesWhatIsHeldTrueToTheDisk) {
    testing::FlakyEnv env;
    auto cards = Cards::at(dir(), env);
    const std::string first_photo = jpeg(100, 'a');
    const auto first = card(10, digest(first_photo));
    ASSERT_TRUE(put(*cards, first, first_photo, k_space_a));
    ASSERT_TRUE(cards->has_photo(did(), first.photo));

    env.plan.ending = ".json";
    env.plan.rename_fails = true;
    // The new photo replaces the file before the card file fails to be written.
    const std::string second_photo = jpeg(100, 'b');
    EXPECT_FALSE(put(*cards, card(20, digest(second_photo)), second_photo, k_space_a));
    EXPECT_EQ(cards->shown(k_space_a, did()), first);
    EXPECT_FALSE(cards->has_photo(did(), first.photo)) << "the held photo was replaced on disk";
    EXPECT_FALSE(cards->any(did())->photo);

    // Once the disk takes writes again, the held card's photo is fetched anew.
    env.plan = {};
    EXPECT_EQ(put(*cards, first, first_photo, k_space_a), PutAnswer(Kept{10}));
    EXPECT_TRUE(cards->has_photo(did(), first.photo));

    // A newer card without a photo removes the file before the write fails.
    env.plan.ending = ".json";
    env.plan.rename_fails = true;
    EXPECT_FALSE(put(*cards, card(30), std::nullopt, k_space_a));
    EXPECT_FALSE(std::filesystem::exists(cards->jpg(address())));
    EXPECT_FALSE(cards->has_photo(did(), first.photo));
}

TEST_F(CardsTest, FilesThatAreNotLoaded) {
    {
        auto cards = Cards::at(dir());
        ASSERT_TRUE(put(*cards, card(10), std::nullopt, k_space_a));
    }
    const std::string good = slurp(dir() / (address() + ".json"));
    // Filed under another address, no longer verifying, or not a record.
    const std::string other = hail::SigningKey::generate().address();
    spill(dir() / (other + ".json"), good);
    std::string renamed = good;
    renamed.replace(renamed.find("Alice"), 5, "Alicf");
    const hail::SigningKey bob = hail::SigningKey::generate();
    spill(dir() / (bob.address() + ".json"), renamed);
    spill(dir() / "junk.json", "{");
    spill(dir() / (address() + ".json"), renamed);

    auto cards = Cards::at(dir());
    EXPECT_TRUE(cards->addresses().empty());
    EXPECT_FALSE(cards->any(did()));
    for (const std::string& name : {other + ".json", address() + ".json", std::string("junk.json")})
        EXPECT_TRUE(std::filesystem::exists(dir() / name)) << name;
    // A folder that cannot be listed gives an empty store.
    EXPECT_TRUE(Cards::at(temp() / "missing")->addresses().empty());
}

TEST_F(CardsTest, HeldRecordsReadStrictly) {
    const auto c = card(10);
    const std::string card_text = c.to_json_text();
    const std::pair<std::string, bool> cases[] = {
        {R"({"card":)" + card_text + R"(,"shown":["a","b"]})", true},
        {R"({"shown":["b","a"],"other":1,"card":)" + card_text + "}", true},
        {"[" + card_text + R"(,["a","b"]])", true},
        {R"({"card":)" + card_text + "}", false},
        {R"({"shown":[]})", false},
        {R"({"card":)" + card_text + R"(,"shown":["a"],"shown":["b"]})", false},
        {R"({"card":null,"shown":[]})", false},
        {R"({"card":)" + card_text + R"(,"shown":"a"})", false},
    };
    for (const auto& [text, reads] : cases) {
        const auto held = Held::from_json_text(text);
        ASSERT_EQ(held.has_value(), reads) << text;
        if (!held) continue;
        EXPECT_EQ(held->card, c);
        EXPECT_EQ(held->shown, (std::set<std::string, std::less<>>{"a", "b"}));
        EXPECT_FALSE(held->photo_held);
    }
}

TEST_F(CardsTest, SweepForgetsWhatNoSpaceShows) {
    auto cards = Cards::at(dir());
    const std::string photo = jpeg(100);
    ASSERT_TRUE(put(*cards, card(10, digest(photo)), photo, k_space_a));
    ASSERT_TRUE(put(*cards, card(10, digest(photo)), std::nullopt, k_space_b));
    const hail::SigningKey bob = hail::SigningKey::generate();
    const auto bobs = hail::Card{"did:dht:" + bob.address(), "Bob", {}, {}, 10}.sign(bob);
    ASSERT_TRUE(cards->put(*bobs, std::nullopt, k_space_a, Photo::optional, k_now));

    // Alice stays on B's roster, Bob on none; a space not held keeps nobody.
    const std::string alice = did();
    KeepTest keep = on_roster([&](std::string_view space) -> std::optional<roles::MemberList> {
        if (space == k_space_b) return roles::MemberList{{roles::Member::make(alice, roles::Role::viewer)}};
        if (space == k_space_a) return roles::MemberList{};
        return std::nullopt;
    });
    EXPECT_TRUE(keep(alice, k_space_b));
    EXPECT_FALSE(keep(alice, "space-c"));

    const std::uint64_t unchanged = inode_of(cards->json(address()));
    cards->sweep([](std::string_view, std::string_view) { return true; });
    EXPECT_EQ(inode_of(cards->json(address())), unchanged) << "a sweep that changes nothing writes nothing";

    cards->sweep(keep);
    EXPECT_FALSE(cards->shown(k_space_a, alice));
    EXPECT_TRUE(cards->shown(k_space_b, alice));
    EXPECT_EQ(Held::from_json_text(slurp(cards->json(address())))->shown,
              (std::set<std::string, std::less<>>{k_space_b}));
    EXPECT_FALSE(cards->any("did:dht:" + bob.address()));
    EXPECT_FALSE(std::filesystem::exists(cards->json(bob.address())));
    EXPECT_EQ(cards->addresses(), (std::set<std::string>{k_space_b}));

    cards->sweep([](std::string_view, std::string_view) { return false; });
    EXPECT_FALSE(std::filesystem::exists(cards->json(address())));
    EXPECT_FALSE(std::filesystem::exists(cards->jpg(address())));
    EXPECT_TRUE(cards->addresses().empty());
}

}  // namespace
}  // namespace tarnwick::cards::cards_test

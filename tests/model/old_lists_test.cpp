/*
 * Feeds JSON texts to the readers of contacts, follows, followers and keyed maps, and checks that
 * a well-formed text becomes a typed value while a wrong shape refuses the whole text. The later
 * tests cover the step after reading: putting an item's key into the item, building the value for
 * one person, and finding a value by one of its members. The functions are called with plain
 * arguments and share no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/old_lists.hpp"
#include "util/json.hpp"

namespace tarnwick::me::old_lists_test {
namespace {

TEST(OldLists, AMissingStoreReadsEmpty) {
    // No text at all is a success with nothing in it. That differs from a text of zero length,
    // which the followers reader refuses as bad JSON further down.
    EXPECT_TRUE(old_book(std::nullopt).value().empty());
    EXPECT_TRUE(old_following(std::nullopt).value().empty());
    EXPECT_TRUE(old_map(std::nullopt).value().empty());
}

TEST(OldLists, WellFormedListsRead) {
    const auto book = old_book(R"([{"did":"did:a","name":"Ann","x":1},{"did":"did:b","name":"Bo"}])");
    ASSERT_TRUE(book) << book.error().message;
    ASSERT_EQ(book->size(), 2u);
    EXPECT_EQ((*book)[1], (roles::Contact{"did:b", "Bo"}));

    // UINT64_MAX is the largest number that fits; one more, ending in 616, is refused in the table
    // of wrong shapes.
    const auto following = old_following(R"({"did:b":7,"did:a":18446744073709551615})");
    ASSERT_TRUE(following) << following.error().message;
    EXPECT_EQ(*following, (std::map<std::string, std::uint64_t>{{"did:a", UINT64_MAX}, {"did:b", 7}}));

    const auto followers = old_followers(R"({"did:a":[1,2]})");
    ASSERT_TRUE(followers) << followers.error().message;
    EXPECT_EQ(followers->at("did:a"), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));

    // Each item is kept as text with its members in the order they arrived, so z stays before a
    // and y before b. Only the outer keys are sorted, by std::map. A null item is kept too, as the
    // text null.
    const auto exact = old_exact_map(R"({"i2":{"z":1,"a":{"y":2,"b":3}},"i1":null})");
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(*exact, (std::map<std::string, std::string>{{"i1", "null"}, {"i2", R"({"z":1,"a":{"y":2,"b":3}})"}}));
    EXPECT_TRUE(old_exact_map(std::nullopt).value().empty());

    const auto list = old_map(R"({"k2":[1],"k1":"text"})");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->begin()->first, "k1");
    EXPECT_EQ(list->at("k2"), json::array({1}));
}

TEST(OldLists, EveryWrongShapeIsRefused) {
    struct Case {
        const char* what;
        std::function<bool(std::string_view)> reads;
        std::string_view text;
    };
    // These wrappers reduce readers with different result types to one yes or no, so that a single
    // table can hold them all.
    const auto book = [](std::string_view t) { return old_book(t).has_value(); };
    const auto following = [](std::string_view t) { return old_following(t).has_value(); };
    const auto list = [](std::string_view t) { return old_map(t).has_value(); };
    const auto followers = [](std::string_view t) { return old_followers(t).has_value(); };
    const auto exact = [](std::string_view t) { return old_exact_map(t).has_value(); };
    // The NUL case passes its length, 9, because a string_view made from the pointer alone would
    // end at the NUL byte and test a cut-off text instead. A repeated key is refused at the top
    // level and, for the exact-key reader, inside an item as well.
    const Case cases[] = {
        {"book not JSON", book, "[{"},
        {"book an object", book, R"({"did":"did:a","name":"A"})"},
        {"book entry without a name", book, R"([{"did":"did:a"}])"},
        {"book entry a text", book, R"(["did:a"])"},
        {"book name a number", book, R"([{"did":"did:a","name":3}])"},
        {"following an array", following, "[]"},
        {"following a negative number", following, R"({"did:a":-1})"},
        {"following a fraction", following, R"({"did:a":1.5})"},
        {"following a text number", following, R"({"did:a":"5"})"},
        {"following too large", following, R"({"did:a":18446744073709551616})"},
        {"following a key twice", following, R"({"did:a":1,"did:a":2})"},
        {"list an array", list, R"([{"from":"x"}])"},
        {"list a text", list, R"("knocks")"},
        {"list null", list, "null"},
        {"list with a NUL byte", list, std::string_view("{\"a\":\"\0\"}", 9)},
        {"list a key twice", list, R"({"k":1,"k":2})"},
        {"exact-key list an array", exact, R"([{"a":1}])"},
        {"exact-key list a number", exact, "3"},
        {"exact-key item with a key twice", exact, R"({"k":{"a":1,"a":2}})"},
        {"followers one number", followers, R"({"did:a":[1]})"},
        {"followers three numbers", followers, R"({"did:a":[1,2,3]})"},
        {"followers a negative", followers, R"({"did:a":[-1,2]})"},
        {"followers an object", followers, R"({"did:a":{"first":1,"last":2}})"},
        {"followers an array", followers, "[[1,2]]"},
        {"followers empty text", followers, ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.reads(c.text)) << c.what;
}

TEST(OldLists, AnItemTakesItsIdMember) {
    struct Case {
        const char* item;
        const char* want;  // null: skipped
    };
    // The key K replaces whatever the item held under from, be it another text or a number. Null
    // counts as an item without members and becomes an object; arrays, texts, numbers and booleans
    // give nothing.
    const Case cases[] = {
        {R"({"note":"hi"})", R"({"from":"K","note":"hi"})"},
        {R"({"from":"other","note":"hi"})", R"({"from":"K","note":"hi"})"},
        {R"({"from":5})", R"({"from":"K"})"},
        {"null", R"({"from":"K"})"},
        {"[1,2]", nullptr},
        {R"("text")", nullptr},
        {"7", nullptr},
        {"true", nullptr},
    };
    for (const auto& c : cases) {
        const auto item = listed_item(json::parse(c.item), "from", "K");
        if (!c.want) {
            EXPECT_FALSE(item) << c.item;
            continue;
        }
        ASSERT_TRUE(item) << c.item;
        EXPECT_EQ(to_compact(*item), c.want) << c.item;
    }
}

TEST(OldLists, PeopleValuesAreCompactAndSorted) {
    EXPECT_EQ(to_compact(contact_value({"did:a", "Ann"})), R"({"did":"did:a","name":"Ann"})");
    EXPECT_EQ(to_compact(follow_value("did:a", UINT64_MAX)), R"({"did":"did:a","since":18446744073709551615})");
    EXPECT_EQ(to_compact(follower_value("did:a", 3, 4)), R"({"did":"did:a","first":3,"last":4})");
}

TEST(OldLists, AStandingValueIsFoundByItsMemberText) {
    // The values include an array and a number under did, which must be passed over. The number 5
    // does not match the text "5", and did:a is not found because it stands under from.
    const std::vector<json> values = {json::array(), {{"did", 5}}, {{"did", "did:b"}}, {{"from", "did:a"}}};
    EXPECT_TRUE(has_member(values, "did", "did:b"));
    EXPECT_FALSE(has_member(values, "did", "did:a"));
    EXPECT_FALSE(has_member(values, "did", "5"));
    EXPECT_FALSE(has_member({}, "did", "did:b"));
}

}  // namespace
}  // namespace tarnwick::me::old_lists_test

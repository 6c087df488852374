// Reading what a door answers to each verb: the sign-in, the space's view,
// its current key, a seat and an op exchange, good and bad; and the door's
// name a way gives for a sign-in.

#include <gtest/gtest.h>

#include "peer/answers.hpp"
#include "peer/hello.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::peer::answers_test {
namespace {

const std::string k_key32 = base64url_encode(Bytes(32, 3));
const std::string k_key31 = base64url_encode(Bytes(31, 3));

TEST(Answers, ASignIn) {
    auto full = read_hello(R"({"token":"t1","delegation":{"sig":"s","delegation":{"z":1,"a":2}},"card_at":7,"door":"d"})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->token, "t1");
    // Re-written compact, keys in byte order at every level.
    EXPECT_EQ(full->delegation, base64url_encode(as_bytes(R"({"delegation":{"a":2,"z":1},"sig":"s"})")));
    EXPECT_EQ(full->card_at, 7u);
    EXPECT_EQ(full->door, "d");

    struct Case {
        const char* body;
        const char* token;
        bool delegation, card_at, door;
    };
    const Case cases[] = {
        {"{}", "", false, false, false},
        {"[]", "", false, false, false},
        {R"({"token":5,"delegation":"text","card_at":-1,"door":3})", "", false, false, false},
        {R"({"token":"x","card_at":1.5})", "x", false, false, false},
        {R"({"card_at":"5"})", "", false, false, false},
        {R"({"card_at":18446744073709551615})", "", false, true, false},
        {R"({"card_at":0,"delegation":{}})", "", true, true, false},
    };
    for (const auto& c : cases) {
        auto got = read_hello(c.body);
        ASSERT_TRUE(got) << c.body;
        EXPECT_EQ(got->token, c.token) << c.body;
        EXPECT_EQ(got->delegation.has_value(), c.delegation) << c.body;
        EXPECT_EQ(got->card_at.has_value(), c.card_at) << c.body;
        EXPECT_EQ(got->door.has_value(), c.door) << c.body;
    }
    for (const char* bad : {"", "not json", "{\"token\":"}) EXPECT_FALSE(read_hello(bad)) << bad;
}

TEST(Answers, TheCurrentKey) {
    auto got = read_key_current(R"({"key":")" + k_key32 + R"(","seats":{"b":")" + k_key32 + R"(","a":")" + k_key32 +
                                R"(","short":")" + k_key31 + R"(","num":5}})");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->key.data()[0], 3);
    ASSERT_EQ((*got)->seats.size(), 2u);  // in ascending order, the unreadable skipped
    EXPECT_EQ((*got)->seats[0].first, "a");
    EXPECT_EQ((*got)->seats[1].first, "b");

    const std::string none[] = {
        "{}",
        R"({"key":")" + k_key31 + "\"}",
        R"({"key":")" + k_key32 + "=\"}",  // padded
        R"({"key":5})",
        "[1]",
    };
    for (const auto& body : none) {
        auto read = read_key_current(body);
        ASSERT_TRUE(read) << body;
        EXPECT_FALSE(*read) << body;
    }
    auto no_seats = read_key_current(R"({"key":")" + k_key32 + R"(","seats":[1]})");
    ASSERT_TRUE(no_seats && *no_seats);
    EXPECT_TRUE((*no_seats)->seats.empty());
    EXPECT_FALSE(read_key_current("key"));
}

TEST(Answers, ASeat) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"address":"abc"})", "abc"},
        {R"({"address":""})", std::nullopt},
        {R"({"address":7})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("abc")", std::nullopt},
    };
    for (const auto& [body, address] : cases) {
        auto got = read_seat(body);
        ASSERT_TRUE(got) << body;
        EXPECT_EQ(*got, address) << body;
    }
    EXPECT_FALSE(read_seat("<html>"));
}

TEST(Answers, ASpaceViewIsItsJson) {
    auto got = read_space(R"({"name":"n"})");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["name"], "n");
    EXPECT_FALSE(read_space("members only"));
}

TEST(Answers, AnOpExchange) {
    const std::string op = R"({"seq":4,"hlc":9,"writer":"member:did:dht:x","key":"k","value":"v","by":"r","oseq":2})";
    auto got = read_sync(R"({"merged":2,"ops":[)" + op + R"(],"high":4,"want":["a","b"],"marks":{"t":"m"},"mark":"x"})");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->merged, 2u);
    ASSERT_EQ(got->ops.size(), 1u);
    EXPECT_EQ(got->ops[0].key, "k");
    EXPECT_EQ(got->high, 4u);
    EXPECT_EQ(got->want, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(got->marks, (std::map<std::string, std::string>{{"t", "m"}}));
    EXPECT_EQ(got->mark, "x");

    // What is absent or of another type reads as its empty value...
    auto plain = read_sync(R"({"high":0,"want":["a",1],"marks":{"t":1},"mark":null,"merged":-3})");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_TRUE(plain->ops.empty());
    EXPECT_TRUE(plain->want.empty());
    EXPECT_FALSE(plain->marks);
    EXPECT_FALSE(plain->mark);
    EXPECT_EQ(plain->merged, 0u);

    // ...but an answer whose marks would move past what it carries is refused whole.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"ops":[]})", "the door's answer to a sync names no high mark"},
        {R"({"ops":[],"high":-1})", "the door's answer to a sync names no high mark"},
        {R"({"ops":[],"high":"4"})", "the door's answer to a sync names no high mark"},
        {R"({"ops":{},"high":4})", "the door's answer to a sync carries no list of operations"},
        {R"({"ops":[{"seq":1}],"high":4})", ""},
        {R"([1])", "the door's answer to a sync is not an object"},
        {"nothing", ""},
    };
    for (const auto& [body, text] : bad) {
        auto read = read_sync(body);
        ASSERT_FALSE(read) << body;
        if (!text.empty()) {
            EXPECT_EQ(read.error().message, text) << body;
        }
    }
}

// The operations are made as the answer is read, not from a tree of it:
// what is taken and what refused stays as a tree's reading gives it.
TEST(Answers, AnOpExchangeReadsAsItsTreeDoes) {
    const std::string op = R"({"seq":4,"hlc":9,"writer":"member:did:dht:x","key":"k","value":"v","by":"r","oseq":2})";
    const std::string other = R"({"seq":5,"hlc":9,"writer":"member:did:dht:x","key":"j","by":"r","oseq":3})";
    const std::string refused = "the door's answer to a sync carries an operation that does not read: ";
    struct Case {
        std::string body;
        std::vector<std::string> keys;  // of the operations read, in order
        std::string error;              // its start, when the answer is refused
    };
    const Case cases[] = {
        {R"({"high":4,"ops":[)" + op + "," + other + "]}", {"k", "j"}, ""},
        {R"({"ops":[)" + op + R"(],"high":4,"ops":[)" + other + "]}", {"j"}, ""},  // the last "ops" is read
        {R"({"ops":[{"seq":1}],"high":4,"ops":[)" + op + "]}", {"k"}, ""},
        {R"({"ops":[)" + op + R"(],"high":4,"ops":{}})", {}, "the door's answer to a sync carries no list"},
        {R"({"ops":[)" + op + R"(],"high":4,"ops":null})", {}, "the door's answer to a sync carries no list"},
        {R"({"high":4,"x":{"ops":[1]},"y":[{"ops":[2]}],"ops":[[)" + op + "]]}", {}, refused},
        {R"({"high":4,"ops":[)" + op + R"(,7,"k",{"seq":1}]})", {}, refused},
        {R"({"high":4,"ops":[],"more":[)" + op + "]}", {}, ""},
        {R"({"high":4,"ops":[{"seq":1}],"trailing")", {}, "invalid JSON"},
        {R"({"ops":[{"seq":1}]})", {}, "the door's answer to a sync names no high mark"},
        {R"([{"ops":[)" + op + "]}]", {}, "the door's answer to a sync is not an object"},
        {R"({"high":4,"ops":[)" + op + "]} x", {}, "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto read = read_sync(c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.body;
            EXPECT_TRUE(read.error().message.starts_with(c.error)) << c.body << ": " << read.error().message;
            continue;
        }
        ASSERT_TRUE(read) << c.body << ": " << read.error().message;
        std::vector<std::string> keys;
        for (const auto& o : read->ops) keys.push_back(o.key);
        EXPECT_EQ(keys, c.keys) << c.body;
        EXPECT_EQ(read->high, 4u) << c.body;
    }
}

TEST(Answers, TheDoorsNameInAWay) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"wt://10.0.0.5:4433/addr#hash", "hash"},
        {"wt://h:1/a#b#last", "last"},
        {"wt://#x", "x"},
        {"wt://h:1/addr", std::nullopt},    // no "#" after the first five characters
        {"wt:/#x", std::nullopt},           // not a wt:// way, and no "://"
        {"https://door.example/t/a", "door.example"},
        {"door.example/t/a", std::nullopt},  // no "://"
        {"https:///t/a", std::nullopt},     // an empty host
    };
    for (const auto& [way, name] : cases) EXPECT_EQ(door_name_in(way), name) << way;

    Signer signer{"did:dht:x", std::nullopt, hail::SigningKey::generate()};
    const auto key = hail::CapabilityKey::generate();
    for (const std::string way : {"wt://h:1/addr", "door.example/t/a"}) {
        auto got = hello(way, "addr", key, signer);
        ASSERT_FALSE(got) << way;
        EXPECT_EQ(got.error().message(), way + " names no door");
    }
    auto none = hello_with("wt://h:1/addr#x", "addr", signer, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no key to hail addr with");
}

}  // namespace
}  // namespace tarnwick::peer::answers_test

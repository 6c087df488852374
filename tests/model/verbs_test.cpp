/*
 * Pins the table of protocol verbs from both sides: names must parse to their codes and codes must
 * give back their names. Walking the whole table shows that it agrees with itself, fixed numbers
 * show that it has not shifted, and near misses show that parsing is exact.
 */
#include "model/verbs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarnwick::policy::verbs_test {
namespace {

TEST(Verbs, EveryNameParsesToItsOwnCodeAndBack) {
    std::set<std::string_view> seen;
    for (std::size_t code = 0; code < Verb::k_count; ++code) {
        const std::string_view name = k_verb_names[code];
        const auto verb = Verb::parse(name);
        ASSERT_TRUE(verb) << name;
        EXPECT_EQ(verb->code(), code) << name;
        // Together with the parse above this closes the circle: a code's name leads back to that
        // code.
        EXPECT_EQ(verb->as_str(), name);
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        // The bounds are met by `ME` with 2 characters and `SNAPSHOT.VERSIONS` with 17. A longer
        // or shorter verb needs them changed.
        EXPECT_GE(name.size(), 2u);
        EXPECT_LE(name.size(), 17u);
        // A name copied elsewhere parses too: nothing hangs on the table's own storage.
        EXPECT_EQ(Verb::parse(std::string(name)), verb);
    }
}

TEST(Verbs, CodesStandWhereTheProtocolPutsThem) {
    const std::pair<const char*, Verb::Code> cases[] = {
        {"HELLO", Verb::HELLO},   {"ME", Verb::ME},         {"SNAPSHOT.VERSIONS", Verb::SNAPSHOT_VERSIONS},
        {"POST", Verb::POST},     {"DELETE", Verb::DELETE}, {"GET", Verb::GET},
        {"PUT", Verb::PUT},       {"PATCH", Verb::PATCH},   {"KV.PUT", Verb::KV_PUT},
        {"KV.WATCH", Verb::KV_WATCH}, {"SRC", Verb::SRC},   {"SYNC.LEVEL", Verb::SYNC_LEVEL},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(Verb::parse(name), Verb(code)) << name;
    // Written as plain numbers on purpose. If the codes and the names were reordered together, the
    // checks by name would still pass, and only these would fail.
    EXPECT_EQ(Verb(Verb::ME).code(), 57);
    EXPECT_EQ(Verb(Verb::SNAPSHOT_VERSIONS).code(), 44);
    EXPECT_EQ(Verb(Verb::POST).code(), 36);
    EXPECT_EQ(Verb(Verb::DELETE).code(), 37);
    EXPECT_EQ(Verb(Verb::GET).code(), 48);
    EXPECT_EQ(Verb(Verb::PUT).code(), 82);
    EXPECT_EQ(Verb(Verb::PATCH).code(), 83);
}

TEST(Verbs, WordsThatAreNoVerb) {
    // Matching is exact: case, blanks and line ends count, and a prefix such as `KV.` or
    // `SNAPSHOT` is no verb by itself.
    for (const char* text : {"KV.ROW", "KV.CHAT", "KV.", "KV", "SNAPSHOT", "get", "Get", "GET ", " GET", "GET\n", "",
                             "M", "SNAPSHOT.VERSIONSX", "snapshot.versions"})
        EXPECT_FALSE(Verb::parse(text)) << '"' << text << '"';
    // The length 3 makes the zero byte part of the word; without it the view would end after `ME`,
    // which is a verb.
    EXPECT_FALSE(Verb::parse(std::string_view("ME\0", 3)));
    EXPECT_FALSE(Verb::parse(std::string(1000, 'A')));
}

TEST(Verbs, RowVerbsAreTheSevenKvNames) {
    std::set<std::string_view> kv;
    for (std::size_t code = 0; code < Verb::k_count; ++code) {
        // The cast is sound because the loop stays below the number of verbs.
        const Verb verb(static_cast<Verb::Code>(code));
        if (verb.is_kv()) kv.insert(verb.as_str());
    }
    EXPECT_EQ(kv, (std::set<std::string_view>{"KV.PUT", "KV.DEL", "KV.ADD", "KV.GET", "KV.LIST", "KV.QUERY",
                                              "KV.WATCH"}));
    // `GET` and `PUT` also occur after `KV.`, but alone they are not row verbs.
    for (Verb::Code code : {Verb::GET, Verb::PUT, Verb::SYNC, Verb::PUT_PART}) EXPECT_FALSE(Verb(code).is_kv());
}

}  // namespace
}  // namespace tarnwick::policy::verbs_test

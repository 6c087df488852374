// Reading an open store: winners, prefixes, what follows a mark, queries.

#include "store_test_util.hpp"

namespace tarnwick::store::testing::store_read_test {
namespace {

using StoreRead = StoreDir;

// Copies the keys out of the op views into owned strings, in the order given, so one comparison
// checks both which rows came back and how they were sorted.
std::vector<std::string> keys_of(const std::vector<OpRef>& ops) {
    std::vector<std::string> out;
    for (const OpRef& op : ops) out.push_back(std::string(op.key));
    return out;
}

TEST_F(StoreRead, WinnersAndPrefixes) {
    Store s = open();
    // The keys are put unsorted, but the lists below expect byte order. "t/a/" equals the prefix
    // itself and must be found; "t/ab/1" shares only "t/a" with it and must not be.
    for (const char* k : {"t/a/", "t/a/1", "t/ab/1", "t/a/2", "u/1", "t/"}) ASSERT_TRUE(s.put("w", k, "v"));
    // A delete is an op without a value: `get` and `list` leave the key out, while `latest` still
    // gives it as the last row under "t/a/".
    ASSERT_TRUE(s.put("w", "t/a/2", std::nullopt));

    EXPECT_EQ(s.get("t/a/2"), std::nullopt) << "a deleted key has no winner to give";
    EXPECT_EQ(s.get("missing"), std::nullopt);
    ASSERT_NE(s.get("t/a/1"), std::nullopt);
    EXPECT_EQ(keys_of(s.list("t/a/")), (std::vector<std::string>{"t/a/", "t/a/1"}));
    EXPECT_EQ(keys_of(s.latest("t/a/")), (std::vector<std::string>{"t/a/", "t/a/1", "t/a/2"}));
    EXPECT_FALSE(s.latest("t/a/").back().value);
    EXPECT_EQ(keys_of(s.list("")), (std::vector<std::string>{"t/", "t/a/", "t/a/1", "t/ab/1", "u/1"}));
    EXPECT_TRUE(s.list("v").empty());

    // Gone through one at a time: the rows `list` gives, in its order, up
    // to and with the one that said stop.
    for (const char* prefix : {"", "t/a/", "t/", "v"}) {
        const std::vector<std::string> all = keys_of(s.list(prefix));
        // The last round, one past the row count, never says stop and so must visit every row.
        // With five rows and a stop of 3 the callback returns true, true, false and three rows are
        // seen. For "v" there are no rows, and the callback must not run.
        for (std::size_t stop = 1; stop <= all.size() + 1; ++stop) {
            std::vector<std::string> visited;
            s.each_listed(prefix, [&](const OpRef& op) {
                visited.push_back(std::string(op.key));
                return visited.size() < stop;
            });
            // Capped at the row count, since in the last round `stop` is one more than that and
            // would put the iterator past the end.
            const auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min(stop, all.size()));
            EXPECT_EQ(visited, std::vector<std::string>(all.begin(), end)) << prefix << " stopped at " << stop;
        }
    }
}

TEST_F(StoreRead, Since) {
    Store s = open();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.put("w", "k" + std::to_string(i), "v"));
    struct Case {
        std::uint64_t mark;
        std::vector<std::uint64_t> seqs;
    };
    // The mark itself is left out: after 2 come 3, 4 and 5. A mark at the last op or far beyond it
    // gives an empty range, not an error.
    for (const auto& c : std::vector<Case>{{0, {1, 2, 3, 4, 5}}, {2, {3, 4, 5}}, {5, {}}, {99, {}}}) {
        std::vector<std::uint64_t> got;
        for (const OpRef op : s.since(c.mark)) got.push_back(op.seq);
        EXPECT_EQ(got, c.seqs) << c.mark;
    }
    // Seqs start at 1, so the first op after mark 3 has seq 4 and sits at index 3. Comparing
    // addresses, not texts, proves that no key was copied.
    EXPECT_EQ((*s.since(3).begin()).key.data(), s.ops()[3].key.data()) << "a view of the store's own operations";
}

class StoreQuery : public StoreDir {
protected:
    void SetUp() override {
        // The base creates the space folder and sets the log path that `open` uses, so it has to
        // run first.
        StoreDir::SetUp();
        store.emplace(open());
        const std::vector<std::pair<std::string, std::string>> rows = {
            {"t/1", R"({"n":3,"name":"Alice","tag":null})"},
            {"t/2", R"({"n":3.0,"name":"a"})"},
            {"t/3", R"({"n":"3","name":"Bob"})"},
            {"t/4", R"({"n":2,"id":"other","name":"%x"})"},
            {"t/5", "5"},
            {"t/6", "not json"},
            {"t/7", R"({"name":123})"},
            {"t/8", R"({"name":""})"},
            {"t/9", R"({"n":2,"name":"ÄBC"})"},
            {"u/1", R"({"n":3})"},
        };
        for (const auto& [k, v] : rows) ASSERT_TRUE(store->put("w", k, v));
        // Written and then deleted, "t/0" would match {"n":3} and sort before "t/1", so a query
        // that looked at deleted rows would show it at once. "u/1" does the same for rows outside
        // the prefix.
        ASSERT_TRUE(store->put("w", "t/0", R"({"n":3})"));
        ASSERT_TRUE(store->put("w", "t/0", std::nullopt));
    }
    std::optional<Store> store;
};

TEST_F(StoreQuery, Conditions) {
    struct Case {
        const char* where;
        std::vector<std::string> keys;
    };
    // Only JSON objects can match, so "t/5" and "t/6" never appear. Equality tells 3 from 3.0 and
    // "3", while gte compares the numbers and takes both 3 and 3.0. A missing field counts as
    // unequal under ne and as empty text under like. Like ignores case, also for "Ä", counts
    // characters and not bytes, and reads the number 123 as its digits. The id compared is the
    // last part of the key, "4", and not the stored "other". An unknown operator matches nothing.
    const std::vector<Case> cases = {
        {"{}", {"t/1", "t/2", "t/3", "t/4", "t/7", "t/8", "t/9"}},
        {R"({"n":3})", {"t/1"}},
        {R"({"n":{"eq":3}})", {"t/1"}},
        {R"({"n":3.0})", {"t/2"}},
        {R"({"n":"3"})", {"t/3"}},
        {R"({"n":{"gte":3}})", {"t/1", "t/2"}},
        {R"({"n":{"lt":3}})", {"t/4", "t/9"}},
        {R"({"n":{"lte":2.5,"gt":1}})", {"t/4", "t/9"}},
        {R"({"n":{"ne":3}})", {"t/2", "t/3", "t/4", "t/7", "t/8", "t/9"}},
        {R"({"tag":{"eq":null}})", {"t/1"}},
        {R"({"tag":null})", {"t/1"}},
        {R"({"n":{"in":[]}})", {}},
        {R"({"n":{"in":[1,2]}})", {"t/4", "t/9"}},
        {R"({"n":{"in":2}})", {}},
        {R"({"name":{"like":"a%"}})", {"t/1", "t/2"}},
        // A "%" facing a "%" of the text is taken as a plain character
        // first, and then nothing is left of the pattern for the "x".
        {R"({"name":{"like":"%"}})", {"t/1", "t/2", "t/3", "t/7", "t/8", "t/9"}},
        {R"({"tag":{"like":"%"}})", {"t/1", "t/2", "t/3", "t/4", "t/7", "t/8", "t/9"}},
        {R"({"name":{"like":"_"}})", {"t/2"}},
        {R"({"name":{"like":"___"}})", {"t/3", "t/7", "t/9"}},
        {R"({"name":{"like":""}})", {"t/8"}},
        {R"({"tag":{"like":""}})", {"t/1", "t/2", "t/3", "t/4", "t/7", "t/8", "t/9"}},
        {R"({"name":{"like":"12%"}})", {"t/7"}},
        {R"({"name":{"like":"äb%"}})", {"t/9"}},
        {R"({"name":{"like":"%%"}})", {"t/1", "t/2", "t/3", "t/4", "t/7", "t/8", "t/9"}},
        {R"({"name":{"like":"%X"}})", {"t/4"}},
        {R"({"name":{"like":"%l%e"}})", {"t/1"}},
        {R"({"n":{"between":[1,3]}})", {}},
        {R"({"n":{}})", {"t/1", "t/2", "t/3", "t/4", "t/7", "t/8", "t/9"}},
        {R"({"n":{"eq":3,"lt":10}})", {"t/1"}},
        {R"({"id":"4"})", {"t/4"}},
        {R"({"id":"other"})", {}},
        {R"({"name":{"a":1}})", {}},
        {R"({"n":3,"name":"Alice"})", {"t/1"}},
        {R"({"n":3,"name":"Bob"})", {}},
    };
    for (const auto& c : cases) {
        const json where = json::parse(c.where);
        const auto r = store->query("t/", where, std::nullopt, 0);
        EXPECT_EQ(keys_of(r.rows), c.keys) << c.where;
        EXPECT_EQ(r.total, c.keys.size()) << c.where;
    }
}

TEST_F(StoreQuery, WindowCountsMatches) {
    const json all = json::object();
    struct Case {
        std::optional<std::size_t> limit;
        std::size_t offset;
        std::vector<std::string> keys;
    };
    // Seven rows match, so an offset of 5 leaves "t/8" and "t/9". A limit of 0 and an offset of 7
    // both give no rows, yet the total stays 7 because it is counted before the window is cut.
    const std::vector<Case> cases = {
        {1, 2, {"t/3"}},
        {std::nullopt, 5, {"t/8", "t/9"}},
        {0, 0, {}},
        {10, 7, {}},
        {2, 0, {"t/1", "t/2"}},
    };
    for (const auto& c : cases) {
        const auto r = store->query("t/", all, c.limit, c.offset);
        EXPECT_EQ(keys_of(r.rows), c.keys) << c.offset;
        EXPECT_EQ(r.total, 7u);
    }
    const auto five = store->query("t/", json::parse(R"({"name":{"like":"%"},"n":{"ne":"zzz"}})"), 1, 2);
    EXPECT_EQ(keys_of(five.rows), std::vector<std::string>{"t/3"});
    EXPECT_EQ(store->query("t/", all, 1, 0).rows[0].value, R"({"n":3,"name":"Alice","tag":null})")
        << "the stored text, without the added id";
}

TEST(AsText, Forms) {
    const json s = "x\"y", n = 12, f = 1.5, b = true, null = nullptr, arr = json::array({1, "a"}),
               obj = json{{"k", 1}};
    // A null pointer and a JSON null both give empty text. Strings come without quotes or escapes;
    // arrays and objects come as compact JSON.
    EXPECT_EQ(as_text(nullptr), "");
    EXPECT_EQ(as_text(&null), "");
    EXPECT_EQ(as_text(&s), "x\"y");
    EXPECT_EQ(as_text(&n), "12");
    EXPECT_EQ(as_text(&f), "1.5");
    EXPECT_EQ(as_text(&b), "true");
    EXPECT_EQ(as_text(&arr), R"([1,"a"])");
    EXPECT_EQ(as_text(&obj), R"({"k":1})");
}

}  // namespace
}  // namespace tarnwick::store::testing::store_read_test

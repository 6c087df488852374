// Frame catalogs: the URL rule and the source list, the index's read rules,
// the cache file, reading a source through the cache against a loopback
// server on an injected clock (fresh, stale, failing, cut at the cap),
// folder sources, and the daemon's operations over the vault's list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/loopback_http.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "fault_env.hpp"
#include "frames/catalogs.hpp"
#include "temp_folder.hpp"
#include "../substrate/test_relay.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "vault/vault.hpp"

namespace tarnwick::library::catalogs_test {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttp;
using testing::TempFolderTest;

// The test clock counts milliseconds while a cache file's time is in seconds, so this day of
// 86,400,000 ms is 86,400 in fetched_at terms.
constexpr std::uint64_t k_day_ms = 86'400'000;

// Keeps the catalog's order and its repeats, so one comparison of the result shows a dropped item,
// a wrong order and a doubled id alike.
std::vector<std::string> ids_of(const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& item : c.items) out.push_back(item.id);
    return out;
}

TEST(CatalogUrlRule, WhichTextsAreUrls) {
    const struct {
        const char* text;
        bool url;
    } cases[] = {
        {"https://example.org/index.json", true},
        {"https://", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1/", true},
        {"http://127.0.0.1:8080/path/index.json", true},
        {"http://127.0.0.1?x", true},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:80x/", false},
        {"http://127.0.0.1.evil.org/", false},
        {"http://127.0.0.1@evil.org/", false},
        {"http://127.0.0.1:80@evil.org/", false},
        {"http://localhost/", false},
        {"http://127.0.0.2/", false},
        {"HTTPS://example.org/", false},
        {"/home/me/frames", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_catalog_url(c.text), c.url) << c.text;
}

class CatalogsTest : public TempFolderTest {};

TEST_F(CatalogsTest, AddAndRemoveKeepOrderWithoutRepeats) {
    fs::create_directories(temp() / "shelf");
    const std::string folder = (temp() / "shelf").string();
    const std::string missing = (temp() / "gone").string();
    // The rows run in order against one list, so the fourth, a repeat of the first, must succeed
    // and yet leave the list at three sources. A folder has to exist when it is added, hence the
    // one made above and the refusal for the one that was not.
    const struct {
        std::string text;
        std::string refusal;  // empty: taken
    } cases[] = {
        {"https://a.example/i.json", ""},
        {"http://127.0.0.1:9/x", ""},
        {folder, ""},
        {"https://a.example/i.json", ""},
        {"http://example.org/i.json", "a catalog is an https URL or the full path of a folder on this machine"},
        {"relative/folder", "a catalog is an https URL or the full path of a folder on this machine"},
        {missing, "there is no folder at " + missing},
    };
    // Starts empty rather than from defaults(), so the comparison below holds just what the rows
    // added.
    Catalogs list{};
    for (const auto& c : cases) {
        auto added = list.add(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(added) << c.text;
        } else {
            ASSERT_FALSE(added) << c.text;
            EXPECT_EQ(added.error().message, c.refusal);
        }
    }
    EXPECT_EQ(list.sources, (std::vector<std::string>{"https://a.example/i.json", "http://127.0.0.1:9/x", folder}));
    // Removing a source that is not listed is no error and changes nothing; the removal after it
    // takes out the middle entry and leaves its neighbours in order.
    list.remove("not listed");
    list.remove("http://127.0.0.1:9/x");
    EXPECT_EQ(list.sources, (std::vector<std::string>{"https://a.example/i.json", folder}));
    EXPECT_EQ(Catalogs::defaults().sources, std::vector<std::string>{builtin_catalog()});
}

TEST(CatalogList, TheBuiltInSourceSetting) {
    const std::string builtin(k_builtin_catalog);
    // A value that cannot be used is not reported: the built-in address quietly stands in for it.
    // The setting is held to URLs, so a folder path, which a user may add to the list, is not
    // accepted here. An empty value counts the same as an unset one.
    const struct {
        const char* value;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {"http://127.0.0.1:9/catalog.json", "http://127.0.0.1:9/catalog.json"},
        {"https://mirror.example/c.json", "https://mirror.example/c.json"},
        {"", builtin},
        {"http://mirror.example/c.json", builtin},  // plain http off loopback
        {"/srv/frames", builtin},                   // a folder is no URL
        {"ftp://127.0.0.1/c.json", builtin},
        {nullptr, builtin},
    };
    for (const auto& c : cases) {
        // The setting has to be read at each call. If the first answer were kept for the life of
        // the process, the later rows would all see the first row's address.
        testing::ScopedEnv env(k_builtin_catalog_setting, c.value);
        // A std::string cannot be made from a null pointer, so the unset row gets a word of its
        // own for the failure messages.
        const std::string shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(builtin_catalog(), c.expected) << shown;
        EXPECT_EQ(Catalogs::defaults().sources, std::vector<std::string>{c.expected}) << shown;
    }
}

TEST(CatalogIndex, ReadRules) {
    // The two icons sit on either side of the limit: the limit itself is allowed, and one byte
    // more costs the item its icon but not its place in the list.
    const std::string icon_max(k_icon_data_max, 'A');
    const std::string icon_over(k_icon_data_max + 1, 'A');
    // Item a has no kind and b has it in mixed case, and both stay; c is of another kind and is
    // left out. The positions checked below therefore shift: items[1] is b, items[2] is d and
    // items[3] is e. Unknown fields, in an item or at the top, are passed over.
    const std::string index = R"({"name":"N","items":[
        {"id":"a"},
        {"id":"b","kind":"FrAmEs","icon_data":")" + icon_max + R"("},
        {"id":"c","kind":"tools"},
        {"id":"d","kind":"frames","icon_data":")" + icon_over + R"(","package_url":null,"frame_preview":null},
        {"id":"e","package_url":"https://p/e.tgz","package_sha256":"AB","frame_preview":{"frame_type":"Tandem"},
         "tags":["x"],"opens":["*.md"],"unknown":[1,2]}
    ],"extra":true})";
    auto read = parse_index("https://src/i.json", index);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->catalog_id, "https://src/i.json") << "an absent id is the source";
    EXPECT_EQ(read->name, "N");
    EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"a", "b", "d", "e"}));
    EXPECT_EQ(read->items[1].icon_data.size(), k_icon_data_max) << "16,384 bytes stay";
    EXPECT_TRUE(read->items[2].icon_data.empty()) << "16,385 bytes are dropped";
    EXPECT_FALSE(read->items[2].package_url) << "null is absent";
    EXPECT_FALSE(read->items[2].frame_preview);
    EXPECT_EQ(read->items[3].package_url, "https://p/e.tgz");
    EXPECT_EQ(read->items[3].package_sha256, "AB");
    ASSERT_TRUE(read->items[3].frame_preview);
    EXPECT_EQ(read->items[3].frame_preview->frame_type, "Tandem");
    EXPECT_EQ(read->items[3].tags, std::vector<std::string>{"x"});
    EXPECT_FALSE(read->items[3].folder) << "fetched items have no folder";

    // The document's own id wins over the source text, and a missing item list reads as an empty
    // one rather than a refusal.
    auto own_id = parse_index("src", R"({"catalog_id":"mine"})");
    ASSERT_TRUE(own_id);
    EXPECT_EQ(own_id->catalog_id, "mine");
    EXPECT_TRUE(own_id->items.empty());
}

TEST(CatalogIndex, RefusalsOfTheWholeDocument) {
    // One bad item refuses the whole index, so no caller gets a partial list. In the second row
    // the item without an id is of a kind that would be left out anyway, and it still refuses:
    // fields are checked before kinds are filtered. A repeated key is refused instead of one of
    // its values winning. Null stands for absent in package_url and frame_preview, but not in
    // name.
    const struct {
        const char* index;
        const char* refusal;
    } cases[] = {
        {R"({"items":[{"name":"no id"}]})", "missing field `id`"},
        {R"({"items":[{"id":"a"},{"id":"b","kind":"tools","name":"x"}, {"kind":"tools"}]})", "missing field `id`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"items":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
        {R"({"name":null})", "invalid type for `name`: expected a string"},
        {R"({"items":[{"id":7}]})", "invalid type for `id`: expected a string"},
        {R"({"items":{}})", "invalid type for `items`: expected a list of objects"},
        {R"({"items":[1]})", "invalid type for `items`: expected a list of objects"},
        {R"({"items":[{"id":"a","tags":[1]}]})", "invalid type for `tags`: expected a list of strings"},
        {R"({"items":[{"id":"a","package_url":3}]})", "invalid type for `package_url`: expected a string or null"},
        {R"({"items":[{"id":"a","frame_preview":"Static"}]})",
         "invalid type for `frame_preview`: expected an object or null"},
        {R"([])", "invalid type: expected an object"},
    };
    for (const auto& c : cases) {
        auto read = parse_index("s", c.index);
        ASSERT_FALSE(read) << c.index;
        EXPECT_EQ(read.error().message, c.refusal) << c.index;
    }
    EXPECT_FALSE(parse_index("s", R"({} {})")) << "nothing but white space may follow";
    EXPECT_TRUE(parse_index("s", "{}\n  "));
}

TEST_F(CatalogsTest, CacheFileNameKeyOrderAndReadRules) {
    const std::string source = "https://src.example/i.json";
    // Hashing the source gives each one a file name of fixed length, and the slashes and colons of
    // a URL stay out of the path.
    EXPECT_EQ(cache_path(temp(), source), temp() / "catalogs" / (blake3_hex(as_bytes(source)) + ".json"));
    Cached c{source, 1700000000, "boom", json{{"name", "N"}}};
    // The folder p does not exist yet; the write makes it and the catalogs folder inside it.
    ASSERT_TRUE(cache_write(temp() / "p", c));
    // Compares the raw bytes, which pins the key order and the lack of white space as well as the
    // values.
    EXPECT_EQ(slurp(cache_path(temp() / "p", source)),
              R"({"url":"https://src.example/i.json","fetched_at":1700000000,"error":"boom","index":{"name":"N"}})");
    auto back = cache_read(temp() / "p", source);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fetched_at, 1700000000u);
    EXPECT_EQ(back->error, "boom");
    EXPECT_EQ(back->index, (json{{"name", "N"}}));

    // The url and the time are required, and the time must be a whole number of zero or more. Zero
    // has to read, because a failed first fetch writes it. The error may be left out but may not
    // be null, while the index may be either. Extra keys are ignored, but a repeated one refuses
    // the file.
    const struct {
        const char* text;
        bool reads;
    } cases[] = {
        {R"({"url":"u","fetched_at":0})", true},
        {R"({"url":"u","fetched_at":5,"error":"","index":null,"more":1})", true},
        {R"({"fetched_at":5})", false},
        {R"({"url":"u"})", false},
        {R"({"url":"u","fetched_at":-1})", false},
        {R"({"url":"u","fetched_at":1.5})", false},
        {R"({"url":"u","fetched_at":1,"error":null})", false},
        {R"({"url":"u","fetched_at":1,"url":"v"})", false},
        {R"([])", false},
        {"{", false},
    };
    for (const auto& k : cases) EXPECT_EQ(cache_parse(k.text).has_value(), k.reads) << k.text;
    EXPECT_FALSE(cache_read(temp(), "https://never.example/")) << "a missing file is no cache";

    cache_forget(temp() / "p", source);
    EXPECT_FALSE(fs::exists(cache_path(temp() / "p", source)));
    cache_forget(temp() / "p", source);  // a second forget is quiet
}

TEST_F(CatalogsTest, CacheWriteFailuresSayWhere) {
    // A plain file holding the folder's name makes creating the folder fail, whatever rights the
    // test runs with.
    spill(temp() / "p" / "catalogs", "a file where the folder goes");
    auto written = cache_write(temp() / "p", Cached{"https://x/", 1, "", nullptr});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("making " + (temp() / "p" / "catalogs").string()))
        << written.error().message;
}

// A loopback catalog server and a profile folder on a clock the test moves.
class CachedCatalogTest : public TempFolderTest {
protected:
    const fs::path profile() const { return temp() / "profile"; }
    // Passes the hand-moved clock, so a cache's age depends on what the test did and not on how
    // long it ran.
    Result<Catalog> read(bool refresh = false) { return cached_catalog(profile(), source, refresh, clock); }

    LoopbackHttp server;
    // Must stay below server: members are built in the order they are declared, and this one asks
    // the server for its address.
    std::string source = server.url("/index.json");
    testing::ClockEnv clock{1'700'000'000'000};
};

TEST_F(CachedCatalogTest, FetchesOnceADayAndOnRefresh) {
    server.put("/index.json", {200, R"({"items":[{"id":"one"}]})"});
    auto first = read();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(ids_of(*first), std::vector<std::string>{"one"});
    EXPECT_EQ(server.served("/index.json"), 1u);
    auto cached = cache_read(profile(), source);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->fetched_at, 1'700'000'000u);
    // The file keeps the served document, not the parsed items, so an answer from the cache is
    // parsed from it again.
    EXPECT_EQ(cached->index, json::parse(R"({"items":[{"id":"one"}]})"));

    // The server's answer changes before each further read, so the id that comes back tells
    // whether the cache or the network gave it.
    server.put("/index.json", {200, R"({"items":[{"id":"two"}]})"});
    clock.advance(k_day_ms - 1000);  // 86,399 seconds later
    auto still = read();
    ASSERT_TRUE(still);
    EXPECT_EQ(ids_of(*still), std::vector<std::string>{"one"}) << "a fresh cache answers without the network";
    EXPECT_EQ(server.served("/index.json"), 1u);

    clock.advance(1000);  // 86,400 seconds
    // The copy is now exactly 86,400 seconds old, and that already counts as stale: fresh means
    // less than a day. This fetch stamps a new time, so the refresh below meets a copy of age zero
    // and has to fetch regardless.
    auto again = read();
    ASSERT_TRUE(again);
    EXPECT_EQ(ids_of(*again), std::vector<std::string>{"two"});
    EXPECT_EQ(server.served("/index.json"), 2u);

    server.put("/index.json", {200, R"({"items":[{"id":"three"}]})"});
    auto refreshed = read(true);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(ids_of(*refreshed), std::vector<std::string>{"three"}) << "a refresh fetches at once";
    EXPECT_EQ(server.served("/index.json"), 3u);
}

TEST_F(CachedCatalogTest, StaleCachesAreFetchedAgain) {
    server.put("/index.json", {200, R"({"items":[{"id":"new"}]})"});
    const std::uint64_t now = 1'700'000'000;
    // Each row is stale for one reason. A time 10 seconds ahead of the clock must not count as
    // fresh until the clock catches up. A null index is only 10 seconds old but holds nothing to
    // answer with. The last is exactly a day old, the first age that is too old.
    const struct {
        const char* why;
        std::uint64_t fetched_at;
        json index;
    } cases[] = {
        {"fetched in the future", now + 10, json::parse(R"({"items":[{"id":"old"}]})")},
        {"a null index", now - 10, nullptr},
        {"fetched a day ago", now - 86'400, json::parse(R"({"items":[{"id":"old"}]})")},
    };
    std::size_t fetches = 0;
    for (const auto& c : cases) {
        // Overwrites what the round before fetched; without this the second and third rounds would
        // find a fresh copy and not fetch.
        ASSERT_TRUE(cache_write(profile(), Cached{source, c.fetched_at, "", c.index}));
        auto got = read();
        ASSERT_TRUE(got) << c.why;
        EXPECT_EQ(ids_of(*got), std::vector<std::string>{"new"}) << c.why;
        EXPECT_EQ(server.served("/index.json"), ++fetches) << c.why;
    }
    // The counterpart to the rows above: a good index 10 seconds old answers with no fetch, so it
    // was each row's own flaw that caused its fetch.
    ASSERT_TRUE(cache_write(profile(), Cached{source, now - 10, "", json::parse(R"({"items":[{"id":"old"}]})")}));
    auto fresh = read();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ids_of(*fresh), std::vector<std::string>{"old"});
    EXPECT_EQ(server.served("/index.json"), fetches);
}

TEST_F(CachedCatalogTest, AFailedFetchKeepsTheLastGoodCopy) {
    server.put("/index.json", {500, "down"});
    auto none = read();
    ASSERT_FALSE(none) << "no cache: the fetch's failure is the answer";
    EXPECT_EQ(none.error().message, "the server answered with status 500");
    auto recorded = cache_read(profile(), source);
    ASSERT_TRUE(recorded) << "a failed first fetch still writes the file";
    // Time zero puts the record far more than a day in the past, so the next read tries the server
    // again at once. The good read below relies on that, as the clock has not moved.
    EXPECT_EQ(recorded->fetched_at, 0u);
    EXPECT_EQ(recorded->error, "the server answered with status 500");
    EXPECT_TRUE(recorded->index.is_null());

    server.put("/index.json", {200, R"({"items":[{"id":"good"}]})"});
    ASSERT_TRUE(read());
    const std::uint64_t good_at = cache_read(profile(), source)->fetched_at;
    EXPECT_EQ(cache_read(profile(), source)->error, "") << "a good fetch clears the error";

    server.put("/index.json", {404, "gone"});
    clock.advance(2 * k_day_ms);
    // The second round matters: if a failure stamped the current time, the copy would look fresh
    // and round two would not fetch. The total of four below is the 500, the good answer and one
    // 404 for each round.
    for (int round = 0; round < 2; ++round) {
        auto kept = read();
        ASSERT_TRUE(kept) << "the last good copy answers";
        EXPECT_EQ(ids_of(*kept), std::vector<std::string>{"good"});
        auto after = cache_read(profile(), source);
        EXPECT_EQ(after->fetched_at, good_at) << "the failure keeps the old time, so the copy stays stale";
        EXPECT_EQ(after->error, "the server answered with status 404");
    }
    EXPECT_EQ(server.served("/index.json"), 4u) << "every read after a failure fetches again";

    server.put("/index.json", {200, R"({"items":[{"name":"no id"}]})"});
    // The reply has status 200, so the fetch succeeds and the parse fails. The index must be
    // parsed before the cache is written, or the bad document would replace the good copy.
    const std::string before = slurp(cache_path(profile(), source));
    auto bad = read();
    ASSERT_FALSE(bad) << "a bad index is the answer, not the older copy";
    EXPECT_EQ(bad.error().message, "missing field `id`");
    EXPECT_EQ(slurp(cache_path(profile(), source)), before) << "the cache file stays as it was";
}

TEST_F(CachedCatalogTest, AnIndexPastTheCapIsCutAndFailsToParse) {
    // A valid index of exactly the cap, and one a byte longer.
    const std::string head = R"({"name":")";
    const std::string tail = R"("})";
    // The head is 9 bytes and the tail 2, so the name is filled with the cap less 11 letters to
    // land on the cap exactly.
    const std::string at_cap = head + std::string(k_index_cap - head.size() - tail.size(), 'n') + tail;
    ASSERT_EQ(at_cap.size(), k_index_cap);
    server.put("/index.json", {200, at_cap});
    auto fits = read(true);
    ASSERT_TRUE(fits) << fits.error().message;

    const std::string over = head + std::string(k_index_cap + 1 - head.size() - tail.size(), 'n') + tail;
    server.put("/index.json", {200, over});
    auto got = get(source, k_index_cap, 10);
    ASSERT_TRUE(got) << got.error().message;
    // Cutting is not an error in get itself. The one byte lost is the closing brace, so it is the
    // parse that turns an oversized index into a failure.
    EXPECT_EQ(got->size(), k_index_cap) << "the first cap bytes, the rest unread";
    EXPECT_FALSE(parse_index(source, *got));
    // Replaces the copy that the read at the cap stored, so no earlier good index is left that
    // could answer.
    ASSERT_TRUE(cache_write(profile(), Cached{source, 0, "", nullptr}));
    EXPECT_FALSE(read(true));
}

TEST(CatalogGet, RefusesWhatTheUrlRuleRefuses) {
    // The rule is applied inside get, so an address that did not come through the source list
    // meets it too.
    auto got = get("http://example.org/p.tgz", 10, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "refusing to fetch http://example.org/p.tgz — catalogs are https (or loopback, for testing)");
}

TEST_F(CatalogsTest, FolderSourcesListTheFolderThenItsFramesSubfolder) {
    const fs::path shelf = temp() / "shelf";
    // This layout gives items 0 to 4: a, b and broken from the folder itself, then a and c from
    // its frames subfolder. A folder counts when it holds a frame.json, even an unreadable one, so
    // no_manifest, plain.txt and frames itself are not listed.
    spill(shelf / "b" / "frame.json", R"({"name":"Bee","frame_type":"Tandem","tags":["t"],"app_version_min":"9.0"})");
    spill(shelf / "a" / "frame.json", R"({"description":"first"})");
    spill(shelf / "plain.txt", "not a frame");
    fs::create_directories(shelf / "no_manifest");
    spill(shelf / "broken" / "frame.json", "{not json");
    spill(shelf / "frames" / "c" / "frame.json", R"({"frame_type":"Web"})");
    spill(shelf / "frames" / "a" / "frame.json", "{}");
    auto read = cached_catalog(temp() / "profile", shelf.string(), false);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"a", "b", "broken", "a", "c"}))
        << "both folders, each sorted, ids found twice listed twice";
    EXPECT_EQ(read->catalog_id, shelf.string());
    EXPECT_EQ(read->name, "shelf");
    const auto& a = read->items[0];
    EXPECT_EQ(a.kind, "Frames");
    EXPECT_EQ(a.name, "a") << "no name: the id";
    EXPECT_EQ(a.description, "first");
    EXPECT_EQ(a.folder, shelf / "a");
    EXPECT_EQ(a.frame_preview->frame_type, "Static");
    // The manifest says Bee, Tandem and one tag, but asks for version 9.0 and is refused, so the
    // id, Static and no tags appear instead. The minimum is read apart from that refusal, or it
    // would be lost with the rest.
    const auto& b = read->items[1];
    EXPECT_EQ(b.name, "b") << "a manifest refused for its version reads as the defaults";
    EXPECT_TRUE(b.tags.empty());
    EXPECT_EQ(b.app_version_min, "9.0") << "but shows its minimum as written";
    EXPECT_EQ(b.frame_preview->frame_type, "Static");
    EXPECT_EQ(read->items[2].name, "broken");
    EXPECT_EQ(read->items[4].frame_preview->frame_type, "Web");
    EXPECT_FALSE(fs::exists(temp() / "profile" / "catalogs")) << "folder sources keep no cache";

    const std::string gone = (temp() / "gone").string();
    auto missing = cached_catalog(temp() / "profile", gone, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "there is no folder at " + gone);
}

}  // namespace
}  // namespace tarnwick::library::catalogs_test

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

class DaemonCatalogsTest : public testing::DaemonTest {
protected:
    // Drains the receiver, so each call returns just the topics sent since the one before, and the
    // checks must follow the steps in order. Any answer that is not a string ends the loop. It
    // does not wait: a change must have been announced by the time its operation returns.
    std::vector<std::string> topics(Broadcast<std::string>::Receiver& rx) {
        std::vector<std::string> out;
        while (true) {
            auto got = rx.try_receive();
            if (!std::holds_alternative<std::string>(got)) break;
            out.push_back(std::get<std::string>(got));
        }
        return out;
    }
    testing::LoopbackHttp server;
};

TEST_F(DaemonCatalogsTest, TheListLivesInTheVault) {
    const auto d = make();
    ASSERT_TRUE(d);
    auto first = catalogs(*d);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sources, std::vector<std::string>{library::builtin_catalog()})
        << "no entry: the built-in source";
    EXPECT_FALSE(d->vault().get("catalogs")) << "reading writes nothing";

    // Subscribed before the first change, so that the change's topic is there to be read.
    auto rx = d->feed().changes.subscribe();
    auto removed = set_catalog(*d, library::builtin_catalog(), false);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(removed->sources.empty());
    // An empty list is stored as such and differs from no entry at all; otherwise the defaults
    // would bring the removed source back.
    EXPECT_EQ(catalogs(*d)->sources, std::vector<std::string>{}) << "an empty list stays empty";
    EXPECT_EQ(topics(rx), std::vector<std::string>{"catalogs"});

    server.put("/i.json", {200, R"({"name":"Loop","items":[{"id":"x"}]})"});
    const std::string url = server.url("/i.json");
    auto added = set_catalog(*d, "  " + url + "\n", true);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->sources, std::vector<std::string>{url}) << "stored without the blanks";
    EXPECT_EQ(server.served("/i.json"), 1u) << "adding fetches the source";
    ASSERT_TRUE(library::cache_read(d->dir(), url));
    auto again = set_catalog(*d, url, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sources, std::vector<std::string>{url}) << "no repeat";
    EXPECT_EQ(server.served("/i.json"), 2u) << "but fetched again";
    // One topic is for the add and one for the repeat, which is announced although the list stayed
    // the same.
    EXPECT_EQ(topics(rx), (std::vector<std::string>{"catalogs", "catalogs"}));

    auto refused = set_catalog(*d, "relative", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a catalog is an https URL or the full path of a folder on this machine");
    EXPECT_EQ(catalogs(*d)->sources, std::vector<std::string>{url});
    EXPECT_TRUE(topics(rx).empty()) << "a refusal tells nothing";

    // Unlike a refused add, removing a source that was not listed succeeds, and it is announced as
    // well.
    auto not_listed = set_catalog(*d, "https://not.listed/", false);
    ASSERT_TRUE(not_listed);
    EXPECT_EQ(not_listed->sources, std::vector<std::string>{url});
    EXPECT_EQ(topics(rx), std::vector<std::string>{"catalogs"});

    auto dropped = set_catalog(*d, url, false);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(fs::exists(library::cache_path(d->dir(), url))) << "removing a URL forgets its cache";
}

TEST_F(DaemonCatalogsTest, TheListingMarksTheBuiltInSourceItsSettingNames) {
    server.put("/builtin.json", {200, R"({"name":"Moved","items":[{"id":"b"}]})"});
    server.put("/other.json", {200, R"({"items":[]})"});
    const std::string moved = server.url("/builtin.json");
    const std::string other = server.url("/other.json");
    // Set before the rows are read: the vault has no list yet, so the listing falls back to the
    // defaults, which take their address from this setting.
    testing::ScopedEnv env(library::k_builtin_catalog_setting, moved.c_str());
    const auto d = make();
    ASSERT_TRUE(d);
    auto rows = catalog_rows(*d);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].url, moved);
    EXPECT_TRUE(rows[0].included);
    EXPECT_EQ(rows[0].name, "Moved") << "the moved source is the one read";

    // The first add to a vault without a list keeps the default source and puts the new one after
    // it.
    ASSERT_TRUE(set_catalog(*d, other, true));
    rows = catalog_rows(*d);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].included);
    EXPECT_EQ(rows[1].url, other);
    EXPECT_FALSE(rows[1].included);

    ASSERT_TRUE(set_catalog(*d, moved, false)) << "the built-in source can be removed";
    rows = catalog_rows(*d);
    ASSERT_EQ(rows.size(), 1u);
    // The row left over now stands first, yet it is not marked: the mark follows the address, not
    // the position.
    EXPECT_FALSE(rows[0].included);
}

TEST_F(DaemonCatalogsTest, ReadAndRefreshEverySourceInOrder) {
    const auto d = make();
    ASSERT_TRUE(d);
    spill(temp() / "shelf" / "f" / "frame.json", "{}");
    server.put("/good.json", {200, R"({"items":[{"id":"g"}]})"});
    server.put("/bad.json", {500, ""});
    const std::string good = server.url("/good.json");
    const std::string bad = server.url("/bad.json");
    const std::string shelf = (temp() / "shelf").string();
    ASSERT_TRUE(set_catalog(*d, library::builtin_catalog(), false)) << "never the built-in source";
    // Adding succeeds although the server answers 500: a failed fetch does not keep a source off
    // the list.
    ASSERT_TRUE(set_catalog(*d, bad, true));
    ASSERT_TRUE(set_catalog(*d, shelf, true));
    ASSERT_TRUE(set_catalog(*d, good, true));
    // Adding has already fetched this source, so the later checks count from here.
    const std::size_t fetched = server.served("/good.json");

    auto read = read_catalogs(*d);
    ASSERT_EQ(read.size(), 2u) << "the failing source is left out";
    EXPECT_EQ(read[0].first, shelf);
    EXPECT_EQ(read[0].second.items.front().id, "f");
    EXPECT_EQ(read[1].first, good);
    EXPECT_EQ(server.served("/good.json"), fetched) << "reads use the fresh cache";

    auto rx = d->feed().changes.subscribe();
    refresh_catalogs(*d);
    EXPECT_EQ(server.served("/good.json"), fetched + 1) << "a refresh fetches every URL source";
    // Three sources were refreshed but two topics came, so the announcement is made once for the
    // whole pass and not for each source.
    EXPECT_EQ(topics(rx), (std::vector<std::string>{"catalogs", "updates"}));

    // Puts an object where the list should be. A change has to fail here: starting again from the
    // defaults would overwrite whatever the entry held. Reading is more lenient and gives no
    // sources.
    ASSERT_TRUE(d->vault().put("catalogs", as_bytes(R"({"not":"a list"})")));
    EXPECT_FALSE(catalogs(*d));
    EXPECT_FALSE(set_catalog(*d, good, true)) << "an unreadable list fails the change";
    EXPECT_TRUE(read_catalogs(*d).empty()) << "and reads as no sources";
}

}  // namespace
}  // namespace tarnwick::daemon

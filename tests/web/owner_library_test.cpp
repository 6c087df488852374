// The frames library through the owner API: the listing with and without
// the catalogs' offers by the query key alone, offers from two catalogs and
// one that fails, copying and adopting with their answers, the catalog
// sources added and removed with their refusals and their rows, and the
// agent grant kept from the catalogs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/frames/frames.hpp"
#include "frames/catalogs.hpp"
#include "loopback_http.hpp"
#include "web/owner_library.hpp"
#include "web/web_fixture.hpp"

namespace tarnwick::web::owner_library_test {
namespace {

namespace fs = std::filesystem;
using testing::as;

// Used both for the clock and for the cached catalog's `fetched_at`, so the copy has an age of
// zero when a test reads it.
constexpr std::uint64_t k_now = 1'800'000'000;

// A site with one shipped frame, `journal`, a cached built-in catalog, and two catalog folders
// that are not sources until a test adds them. `journal` also stands in the first folder, and
// `sketch` in both, which gives the listing repeated ids to settle.
class OwnerLibrary : public testing::WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        clock.set_wall(k_now * 1000);
        local = token_for(as(daemon::Grant::local));
        // The built-in source read from a fresh cached copy: no test reaches
        // outside this machine.
        library::Cached builtin;
        // The same URL stands in the daemon's source list from the start, which is how this copy
        // comes to be used for it.
        builtin.url = library::builtin_catalog();
        builtin.fetched_at = k_now;
        builtin.index = json::parse(R"({"catalog_id":"builtin","name":"Built in","items":[{"id":"from_builtin"}]})");
        ASSERT_TRUE(library::cache_write(d->dir(), builtin));
        spill(d->dir() / "frames" / "journal" / "frame.json", R"({"name":"Journal"})");
        spill(temp() / "first" / "journal" / "frame.json", R"({"name":"Catalog journal"})");
        spill(temp() / "first" / "sketch" / "frame.json", R"({"name":"Sketch"})");
        spill(temp() / "second" / "sketch" / "frame.json", R"({"name":"Sketch"})");
    }
    // With no token given, the request goes out under the local grant. A Content-Type header is
    // added here only together with a body.
    Response call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                  const std::string* token = nullptr) {
        Request r = owner(std::move(method), std::move(target), token ? *token : local);
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        return answer_of(serve(std::move(r)));
    }
    static std::string said(const Response& r) { return std::to_string(r.status) + " " + r.body; }
    std::string add(const std::string& url, bool on = true) {
        return said(call("POST", "/owner/api/catalogs", json{{"url", url}, {"add", on}}.dump()));
    }
    // Each listed frame as "<id>@<source>".
    std::string listing(const std::string& query) {
        const Response got = call("GET", "/owner/api/frames" + query);
        // A refusal comes back as its status and text, so a table can hold refusals and listings
        // in the same column.
        if (got.status != 200) return said(got);
        std::string out;
        for (const json& offer : json::parse(got.body)) {
            const std::string source = offer["source"];
            // A folder catalog's source is its full path, which depends on where temp() lies; such
            // a path is cut to its last part, so `<temp>/first` becomes `first`. Words like
            // `shipped` stay as they are.
            out += std::string(out.empty() ? "" : " ") + offer["id"].get<std::string>() + "@" +
                   (source.starts_with(temp().string()) ? fs::path(source).filename().string() : source);
        }
        return out;
    }
    std::string local;
};

TEST_F(OwnerLibrary, OnlyTheCatalogsKeyAddsTheOffersInCatalogOrder) {
    ASSERT_EQ(add((temp() / "first").string()).substr(0, 3), "200");
    ASSERT_EQ(add((temp() / "second").string()).substr(0, 3), "200");
    // The shipped frame comes first, then the catalogs in source order. The first folder's
    // `journal` is missing because that id is already here, but `sketch` appears twice, since
    // neither copy is.
    const std::string with = "journal@shipped from_builtin@builtin sketch@first sketch@second";
    // The key's presence decides, not its value: `catalogs=0` and `catalogs=false` bring the
    // offers in too. Given twice it is refused, even with equal values.
    const struct {
        std::string query;
        std::string listed;
    } cases[] = {
        {"", "journal@shipped"},
        {"?other=1", "journal@shipped"},
        {"?catalogs", with},
        {"?catalogs=", with},
        {"?catalogs=0", with},
        {"?x=1&catalogs=false", with},
        {"?catalogs=1&catalogs=1", "400 the query gives `catalogs` more than once"},
    };
    for (const auto& c : cases) EXPECT_EQ(listing(c.query), c.listed) << c.query;

    const json offers = json::parse(call("GET", "/owner/api/frames?catalogs").body);
    // Third in the order above, so this is `sketch` from the first folder, whose manifest holds
    // nothing but a name.
    const json& offer = offers[2];
    EXPECT_EQ(offer["instances"], json::array());
    EXPECT_EQ(offer["trying"], false);
    EXPECT_EQ(offer["usage"], json::parse(R"({"opens30":0,"total":0})"));
    EXPECT_TRUE(offer["ready"].is_null());
    for (const char* left_out : {"presents", "folder", "follows", "description", "icon", "color", "icon_data", "version"})
        EXPECT_FALSE(offer.contains(left_out)) << left_out;
}

TEST_F(OwnerLibrary, ACatalogThatCannotBeFetchedIsLeftOutOfTheListingAndShowsItsError) {
    testing::LoopbackHttp server;
    server.put("/broken.json", {500, "no"});
    const std::string broken = server.url("/broken.json");
    // Adding succeeds although the fetch fails: the answer is the new list of sources, and the
    // failure shows later in the catalog's own row.
    EXPECT_EQ(add(broken), R"(200 [")" + library::builtin_catalog() + R"(",")" + broken + R"("])");
    EXPECT_EQ(listing("?catalogs"), "journal@shipped from_builtin@builtin");

    const Response rows = call("GET", "/owner/api/catalogs");
    ASSERT_EQ(rows.status, 200) << rows.body;
    // Compared as text, so the order of the fields counts as well. A source that was never read
    // has `fetched_at` 0, `items` 0 and an empty `catalog_id`.
    EXPECT_EQ(rows.body, R"([{"about_url":"","catalog_id":"builtin","error":"","fetched_at":)" + std::to_string(k_now) +
                             R"(,"included":true,"items":1,"kind":"url","name":"Built in","url":")" +
                             library::builtin_catalog() +
                             R"("},{"about_url":"","catalog_id":"","error":"the server answered with status 500",)"
                             R"("fetched_at":0,"included":false,"items":0,"kind":"url","name":"","url":")" +
                             broken + R"("}])");
    // The broken source is still in the list, yet the refresh as a whole answers 204.
    EXPECT_EQ(said(call("POST", "/owner/api/catalogs/refresh")), "204 ");
}

TEST_F(OwnerLibrary, HostileIndexesOfferOnlyWhatTheReaderKeeps) {
    testing::LoopbackHttp server;
    json index = {{"catalog_id", "loud"}, {"items", json::array()}};
    // One character over 16 KiB. The offer itself is kept and loses just the icon.
    index["items"].push_back({{"id", "big_icon"}, {"name", "Big"}, {"icon_data", std::string(16385, 'i')}});
    index["items"].push_back({{"id", "theme"}, {"kind", "themes"}});
    // The kind is matched without regard to case, and an item with no kind, like `big_icon`, is
    // also taken as a frame; `themes` is not.
    index["items"].push_back({{"id", "shouting"}, {"kind", "FRAMES"}, {"icon_data", "small"}});
    server.put("/loud.json", {200, index.dump()});
    // Past the 4 MiB a read takes: cut short, so no index.
    server.put("/huge.json", {200, R"({"items":[)", 5 * 1024 * 1024});
    ASSERT_EQ(add(server.url("/loud.json")).substr(0, 3), "200");
    ASSERT_EQ(add(server.url("/huge.json")).substr(0, 3), "200");
    ASSERT_EQ(add(library::builtin_catalog(), false).substr(0, 3), "200");
    const json offers = json::parse(call("GET", "/owner/api/frames?catalogs").body);
    // The shipped `journal` plus two from the loud index; the built-in source was removed above,
    // so it adds nothing.
    ASSERT_EQ(offers.size(), 3u) << offers.dump().substr(0, 400);
    EXPECT_EQ(offers[1]["id"], "big_icon");
    EXPECT_FALSE(offers[1].contains("icon_data")) << "an oversized icon is dropped";
    EXPECT_EQ(offers[2]["id"], "shouting");
    EXPECT_EQ(offers[2]["icon_data"], "small");
    const json rows = json::parse(call("GET", "/owner/api/catalogs").body);
    ASSERT_EQ(rows.size(), 2u);
    // A source whose index was cut short keeps its row, with no items and an error.
    EXPECT_EQ(rows[1]["items"], 0);
    EXPECT_NE(rows[1]["error"], "") << rows[1];
}

TEST_F(OwnerLibrary, SourcesAreAddedAndRemovedOnceAndTheBuiltInStaysOutOnceRemoved) {
    const std::string builtin(library::builtin_catalog());
    const std::string first = (temp() / "first").string();
    const std::string wrong = "400 a catalog is an https URL or the full path of a folder on this machine";
    // The cases run in order and share one source list, so an answer depends on the cases before
    // it. Adding or removing a second time gives the same list again, not an error.
    const struct {
        std::string url;
        bool add;
        std::string answer;
    } cases[] = {
        {"relative/folder", true, wrong},
        {"http://example.net/x", true, wrong},
        {"http://127.0.0.1.example.net/", true, wrong},
        {(temp() / "absent").string(), true, "400 there is no folder at " + (temp() / "absent").string()},
        {" " + first + "\n", true, R"(200 [")" + builtin + R"(",")" + first + R"("])"},
        {first, true, R"(200 [")" + builtin + R"(",")" + first + R"("])"},
        {builtin, false, R"(200 [")" + first + R"("])"},
        {builtin, false, R"(200 [")" + first + R"("])"},
        {first, false, "200 []"},
        {first, false, "200 []"},
    };
    for (const auto& c : cases) EXPECT_EQ(add(c.url, c.add), c.answer) << c.url << " " << c.add;
    EXPECT_EQ(said(call("GET", "/owner/api/catalogs")), "200 []") << "the built-in source stays out";
    EXPECT_EQ(listing("?catalogs"), "journal@shipped");
    EXPECT_EQ(said(call("POST", "/owner/api/catalogs", R"({"url":")" + first + R"("})")),
              R"(200 [")" + first + R"("])")
        << "a body with only the url adds it";
}

TEST_F(OwnerLibrary, CopiesAndAdoptionsAnswerTheirLibraryEntry) {
    // The blanks around the id are taken off after the body is read: `frame_id_req`, as the last
    // test shows, hands them on untouched.
    const Response copy = call("POST", "/owner/api/frames/copy", R"({"id":" journal "})");
    ASSERT_EQ(copy.status, 200) << copy.body;
    const json entry = json::parse(copy.body);
    // The id `journal` is taken by the shipped frame, so the copy gets a number after it.
    EXPECT_EQ(entry["id"], "journal_2");
    EXPECT_EQ(entry["source"], "installed");
    EXPECT_EQ(said(call("POST", "/owner/api/frames/copy", R"({"id":"journal_2"})")),
              "400 journal_2 is already yours to edit at " + (d->dir() / "frames" / "journal_2").string());
    EXPECT_EQ(call("POST", "/owner/api/frames/copy", R"({})").status, 422);

    // The `net` permission in this manifest is what adoption must have consent for; the 409 hands
    // back exactly that part.
    spill(temp() / "own" / "wide" / "frame.json", R"({"name":"Wide","permissions_backend":{"net":["*"]}})");
    const std::string agent = token_for(testing::agent_named("helper"));
    const std::string body = json{{"path", (temp() / "own" / "wide").string()}}.dump();
    const Response refused = call("POST", "/owner/api/frames/adopt", body, &agent);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["needs_consent"], json::parse(R"({"net":["*"]})"));
    const Response asked = call("POST", "/owner/api/frames/adopt", body);
    EXPECT_EQ(asked.status, 409) << "the person too must allow it";
    // The inner braces build `{"net":["*"]}`, the same object the 409 returned as `needs_consent`.
    const Response allowed = call("POST", "/owner/api/frames/adopt",
                                  json{{"path", (temp() / "own" / "wide").string()}, {"consent", {{"net", {"*"}}}}}.dump());
    ASSERT_EQ(allowed.status, 200) << allowed.body;
    EXPECT_EQ(json::parse(allowed.body)["source"], "linked");
}

TEST_F(OwnerLibrary, AnAgentMayNotChangeTheCatalogs) {
    const std::string agent = token_for(testing::agent_named("helper"));
    // The folder exists and the body is valid, so the grant is what stands in the way.
    const Response got = call("POST", "/owner/api/catalogs", json{{"url", (temp() / "first").string()}}.dump(), &agent);
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_EQ(call("GET", "/owner/api/frames", std::nullopt, &agent).status, 200) << "but may list the frames";
    EXPECT_EQ(daemon::catalogs(*d)->sources, std::vector<std::string>{library::builtin_catalog()});
}

// No fixture: the readers are called directly on parsed JSON, with no site or daemon behind them.
TEST(OwnerLibraryBodies, EachBodyIsReadOrRefused) {
    const auto adopt_read = [](std::string_view text) {
        const auto got = adopt_req(json::parse(text));
        if (!got) return std::to_string(got.error().status);
        // Folds a result into one string. The brackets make blanks around the path visible, which
        // shows that the reader does not trim it.
        return "[" + got->path + "]" + (got->space ? " in " + *got->space : "") + (got->consent ? " consent" : "");
    };
    // A null `space` or `consent` counts as not given, but an empty consent object counts as
    // given.
    const std::pair<std::string_view, std::string> adopts[] = {
        {R"({"path":" /a "})", "[ /a ]"},
        {R"({"path":"x","space":null,"consent":null})", "[x]"},
        {R"({"path":"x","space":"s","consent":{}})", "[x] in s consent"},
        {R"({"space":"s"})", "422"},
        {R"({"path":"x","space":3})", "422"},
        {R"({"path":"x","consent":{"net":"*"}})", "422"},
    };
    for (const auto& [text, expected] : adopts) EXPECT_EQ(adopt_read(text), expected) << text;

    const auto catalog_read = [](std::string_view text) {
        const auto got = catalog_req(json::parse(text));
        if (!got) return std::to_string(got.error().status);
        return got->url + (got->add ? " add" : " remove");
    };
    // `add` is true unless the body says otherwise, and text in its place is refused.
    const std::pair<std::string_view, std::string> catalogs[] = {
        {R"({"url":"u"})", "u add"},
        {R"({"url":"u","add":false})", "u remove"},
        {R"({"add":true})", "422"},
        {R"({"url":"u","add":"no"})", "422"},
    };
    for (const auto& [text, expected] : catalogs) EXPECT_EQ(catalog_read(text), expected) << text;

    EXPECT_EQ(frame_id_req(json::parse(R"({"id":" a "})"))->id, " a ") << "taken as sent";
    EXPECT_FALSE(frame_id_req(json::parse(R"({"id":"a","consent":[]})")));
}

}  // namespace
}  // namespace tarnwick::web::owner_library_test

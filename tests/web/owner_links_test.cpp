// What the person hands out and keeps, through the site: the open list
// with the live badge in front, the badge kept alive and lapsing, cancels
// of the badge and of invitation rows, the answers to those waiting on the
// badge, the waiting list's seen mark, and bookmarks with their checks in
// order; hostile path words and bodies, with the rows read back after
// every refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/caps.hpp"
#include "substrate/capability.hpp"
#include "substrate/card.hpp"
#include "web/path_rules.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_links_test {
namespace {

using namespace std::chrono_literals;

// In seconds. Rows and cards carry it as it is, the clock takes it times 1000, and the seen mark
// is kept in milliseconds.
constexpr std::uint64_t k_t0 = 1'700'000'000;
// Three 404s in different words, so a test can tell which lookup failed: the live badge, the
// stored rows, or the people waiting on the badge.
const std::string k_no_live = "404 no live invite stands by that id";
const std::string k_no_link = "404 no invitation link stands by that id";
const std::string k_nobody = "404 nobody is waiting on that badge by that id";
const std::string k_not_a_link = "400 a bookmark is a link to a space or a frame";
const std::string k_paragraph = "400 that name is a paragraph";
const std::string k_full = "400 that is as many bookmarks as are kept";

// Someone who scans the badge, with a signed card naming them.
struct Visitor {
    // A new key for each visitor, so no two share an identity.
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did() const { return "did:dht:" + key.address(); }
    // Signed with the key the identity is made from, so card and did belong together. After a
    // failed signing it returns "", since EXPECT records the failure without stopping.
    std::string card(const std::string& name) const {
        auto signed_card = hail::Card{did(), name, {}, "", k_t0}.sign(key);
        EXPECT_TRUE(signed_card);
        return signed_card ? signed_card->to_json_text() : std::string();
    }
};

// A link to a space that is neither here nor anywhere else.
std::string foreign_link(const std::string& tail = "") {
    // Both parts are generated anew on each call, so two calls do not give the same link. A test
    // that needs one link twice keeps it in a variable.
    return "#" + hail::SigningKey::generate().address() + ":" + hail::CapabilityKey::generate().to_fragment() + tail;
}

// Requests go through the site, while most state is set up and read back straight from the daemon,
// on its runtime, so a wrong answer and a wrong write can be told apart.
class OwnerLinks : public RosterSite {
protected:
    void SetUp() override {
        RosterSite::SetUp();
        clock.set_wall(k_t0 * 1000);
        home = live_home();
        (void)told();
    }

    Response get(const std::string& route) { return ask("GET", "/owner/api/" + route); }
    Response del(const std::string& route) { return ask("DELETE", "/owner/api/" + route); }
    Response post(const std::string& route, std::optional<std::string> body = std::nullopt) {
        return ask("POST", "/owner/api/" + route, std::move(body));
    }
    // Gives a null JSON value when the status is not 200, rather than parsing an error text; the
    // failure is already recorded.
    json listed(const std::string& route) {
        const Response got = get(route);
        EXPECT_EQ(got.status, 200) << route << " " << got.body;
        return got.status == 200 ? json::parse(got.body) : json();
    }
    // Takes what was told since the last look and sorts it, so the handler's own topics and the
    // announce layer's compare equal in whichever order they came.
    std::vector<std::string> topics() {
        auto out = told();
        std::ranges::sort(out);
        return out;
    }

    // A badge minted now: its id and code.
    std::pair<std::string, std::string> badge() {
        // Minted through the daemon, not through a route. The id serves the person's side, in the
        // owner routes; the code, taken out of the link, serves the visitor's side.
        auto minted = on_runtime([&] { return daemon::mint_live(*d); });
        EXPECT_TRUE(minted) << minted.error().message;
        const std::string link = (*minted)["link"];
        return {(*minted)["id"], *daemon::invite_code(link)};
    }
    // Puts the visitor on the badge's waiting list, as undecided, under the name on the card.
    void waits(const std::string& code, const Visitor& who, const std::string& name) {
        auto asked = on_runtime([&] { return daemon::live_redeem(*d, code, who.did(), who.card(name)); });
        ASSERT_TRUE(asked) << asked.error().message;
    }
    // Writes the row directly, so a test can pick its id and its times, even a row that has
    // already expired.
    void put_row(const std::string& id, const daemon::Invite& invite) {
        ASSERT_TRUE(on_runtime([&] { return daemon::put_invite(*d, id, invite); }));
    }
    // The rows as stored, expired ones included, unlike the list the route gives.
    std::map<std::string, daemon::Invite> rows() {
        return on_runtime([&] { return daemon::invites(*d); });
    }
    std::string link_of(const std::string& address) {
        auto link = on_runtime([&] { return daemon::link_fragment(*d, address); });
        EXPECT_TRUE(link) << link.error().message;
        return link ? *link : std::string();
    }
    std::vector<json> bookmark_rows() {
        return on_runtime([&] { return daemon::me_entries(*d, daemon::k_bookmark_prefix); });
    }
    // The name is sent even when it is empty; the route then uses the space's own name if it knows
    // one.
    Response keep(const std::string& link, const std::string& name) {
        return post("bookmarks", json{{"link", link}, {"name", name}}.dump());
    }

    // The three empty fields are space, to and for. With no space the row invites a contact, and
    // the list shows its role as null although viewer is stored.
    static daemon::Invite contact_row(std::uint64_t minted, std::uint64_t expires) {
        return daemon::Invite{true, "", "", "", roles::Role::viewer, minted, expires};
    }

    // Set in SetUp and handed to `rows_of`, which counts the stored rows behind the seen mark and
    // the bookmarks.
    std::string home;
};

// ---- the list of open invitations ----

TEST_F(OwnerLinks, TheListPutsTheBadgeFirstThenTheRowsStillOpenNewestFirst) {
    EXPECT_EQ(said(get("invites")), "200 []") << "no badge and no rows";

    const std::string garden = created("Garden");
    const std::string gone = hail::SigningKey::generate().address();
    const std::string bo = fresh_did();
    // The letters matter: the rows `a` and `b` share one `minted` time, so their order in the list
    // is settled by id.
    const std::string contact(64, 'c'), space(64, 'a'), away(64, 'b'), ending(64, 'e');
    // {home, space, to, for, role, minted, expires}
    put_row(contact, daemon::Invite{true, "", "", bo, roles::Role::viewer, k_t0 - 9, k_t0 + 600});
    put_row(space, daemon::Invite{true, garden, "", "", roles::Role::collaborator, k_t0 - 3, k_t0 + 600});
    put_row(away, daemon::Invite{true, gone, bo, "", roles::Role::admin, k_t0 - 3, k_t0 + 1});
    put_row(ending, contact_row(k_t0 - 1, k_t0));  // expires this very second

    const auto [id, code] = badge();
    Visitor ann, cy;
    waits(code, ann, "Ann");
    clock.advance(2s);
    waits(code, cy, "Cy");
    // `id = id` gives the lambda a plain variable of its own, since `id` is a name from a
    // structured binding.
    ASSERT_TRUE(on_runtime([&, id = id] { return daemon::live_decide(*d, id, cy.did(), false); }));

    const std::string s = std::to_string(k_t0);
    // Written out in full, so the order of the fields counts too. Null and empty differ: a contact
    // row has `space_name` null, while a space not held here has "".
    const std::string want =
        R"([{"asks":[{"at":)" + s + R"(,"decided":null,"did":")" + ann.did() + R"(","name":"Ann"},{"at":)" +
        std::to_string(k_t0 + 2) + R"(,"decided":false,"did":")" + cy.did() + R"(","name":"Cy"}],"id":")" + id +
        R"(","live":true,"minted":)" + s + "},"
        // equal `minted`: by id
        R"({"expires":)" + std::to_string(k_t0 + 600) + R"(,"for":null,"id":")" + space + R"(","minted":)" +
        std::to_string(k_t0 - 3) + R"(,"role":"collaborator","space":")" + garden +
        R"(","space_name":"Garden","to":null},)"
        R"({"expires":)" + std::to_string(k_t0 + 1) + R"(,"for":null,"id":")" + away + R"(","minted":)" +
        std::to_string(k_t0 - 3) + R"(,"role":"admin","space":")" + gone + R"(","space_name":"","to":")" + bo +
        R"("},)"
        R"({"expires":)" + std::to_string(k_t0 + 600) + R"(,"for":")" + bo + R"(","id":")" + contact +
        R"(","minted":)" + std::to_string(k_t0 - 9) + R"(,"role":null,"space":"","space_name":null,"to":null}])";
    // The wall clock stands at k_t0 + 2 now; the row ending at k_t0 + 1 is
    // gone from the list a second later but stays stored.
    clock.set_wall(k_t0 * 1000);
    // At k_t0 the row ending at k_t0 + 1 is still open and the one ending at k_t0 is not: an
    // invitation is open while its end lies after now.
    const Response list = get("invites");
    EXPECT_EQ(said(list), "200 " + want);
    EXPECT_EQ(web::header(list.headers, "content-type"), std::string(k_json));
    clock.set_wall((k_t0 + 1) * 1000);
    const json later = listed("invites");
    // The badge, then the rows `a` and `c`.
    ASSERT_EQ(later.size(), 3u) << later.dump();
    EXPECT_EQ(later[2]["id"], contact);
    EXPECT_EQ(rows().size(), 4u) << "expired rows are left out, not deleted";
}

TEST_F(OwnerLinks, TheBadgeLapsesWhenNotMarkedShownForMoreThanAMinute) {
    // The limit itself is still held: 60,000 ms since minting or the last showing keeps the badge,
    // 60,001 ms loses it.
    const struct {
        const char* name;
        std::chrono::milliseconds shown_after;  // 0: never marked shown
        std::chrono::milliseconds asked_after;
        bool held;
    } cases[] = {
        {"a minute unshown", 0ms, 60'000ms, true},
        {"a minute and a millisecond unshown", 0ms, 60'001ms, false},
        {"sixty-one seconds unshown", 0ms, 61'000ms, false},
        {"shown at fifty, a minute after", 50'000ms, 110'000ms, true},
        {"shown at fifty, past a minute after", 50'000ms, 110'001ms, false},
    };
    for (const auto& c : cases) {
        const auto [id, code] = badge();
        const auto start = clock.steady_now();
        if (c.shown_after > 0ms) {
            clock.advance(c.shown_after);
            EXPECT_EQ(said(post("invites/" + id)), "204 ") << c.name;
        }
        // `asked_after` counts from minting, so the time already spent is taken off: shown at
        // 50,000 and asked at 110,000 leaves 60,000 to go.
        clock.advance(c.asked_after - (clock.steady_now() - start));
        const json list = listed("invites");
        EXPECT_EQ(!list.empty() && list[0]["id"] == id, c.held) << c.name << " " << list.dump();
        if (c.held) {
            EXPECT_EQ(said(post("invites/" + id)), "204 ") << c.name;
            // Closing the badge leaves the list empty for the next case; a lapsed badge has
            // already left it.
            EXPECT_EQ(said(del("invites/" + id)), "204 ") << c.name;
        } else {
            EXPECT_EQ(said(post("invites/" + id)), k_no_live) << c.name;
            EXPECT_EQ(said(del("invites/" + id)), k_no_link) << c.name << ": falls through to the rows";
            EXPECT_EQ(said(post("invites/" + id + "/asks/" + fresh_did(), R"({"accept":true})")), k_nobody)
                << c.name;
        }
        EXPECT_EQ(listed("invites"), json::array()) << c.name;
    }
}

TEST_F(OwnerLinks, CancelClosesTheBadgeOrRemovesTheRowAndNothingElse) {
    const std::string row(64, '7');
    put_row(row, contact_row(k_t0, k_t0 + 600));
    const auto [id, code] = badge();
    (void)told();

    // A badge's id is no row's, a row's id is no badge's: each route keeps
    // to its own, and a path word of 4 KiB or with a NUL reaches neither.
    const std::string long_word(4096, 'f');
    // A NUL must not cut the word short: if it did, `id%00` would name the badge and be answered
    // 204.
    for (const std::string& word : std::vector<std::string>{row, long_word, id + "%00", "%00", std::string(64, '0')}) {
        EXPECT_EQ(said(post("invites/" + word)), k_no_live) << word.substr(0, 80);
        EXPECT_EQ(said(post("invites/" + word + "/asks/" + fresh_did(), R"({"accept":true})")), k_nobody)
            << word.substr(0, 80);
    }
    // `row` itself is left out here, because this route would really remove it.
    for (const std::string& word :
         std::vector<std::string>{long_word, id + "%00", row + "%00", "%00", std::string(64, '0')})
        EXPECT_EQ(said(del("invites/" + word)), k_no_link) << word.substr(0, 80);
    // A broken escape is refused as a bad path, not looked up as an id, hence 400 and not 404.
    EXPECT_EQ(said(del("invites/%zz")), "400 " + std::string(k_bad_escape));
    EXPECT_TRUE(told().empty()) << "nothing is told on a refusal";
    ASSERT_EQ(rows().size(), 1u);
    ASSERT_EQ(listed("invites").size(), 2u) << "the badge and the row still stand";

    // The row's cancel leaves the badge; the badge's leaves the row gone.
    EXPECT_EQ(said(del("invites/" + row)), "204 ");
    EXPECT_EQ(topics(), (std::vector<std::string>{"invites", "invites"})) << "the row's removal and the announce layer";
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(said(del("invites/" + row)), k_no_link) << "a second cancel";
    const json left = listed("invites");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], id);
    EXPECT_EQ(said(del("invites/" + id)), "204 ");
    EXPECT_EQ(said(get("invites")), "200 []");
    EXPECT_EQ(said(post("invites/" + id)), k_no_live) << "a closed badge is not shown again";
    // Asks with the code, as a visitor's link would, not with the id.
    auto peeked = on_runtime([&, code = code] { return daemon::live_peek(*d, code); });
    ASSERT_FALSE(peeked);
    EXPECT_EQ(peeked.error().message, "this live invite is closed") << "its link stops answering";
}

// ---- answers to those waiting on the badge ----

TEST_F(OwnerLinks, EachAskIsDecidedOnceAndAnAcceptKeepsTheContact) {
    const auto [id, code] = badge();
    Visitor ann, bo, cy;
    waits(code, ann, "Ann");
    waits(code, bo, "Bo");
    (void)told();
    const auto decide = [&, id = id](const Visitor& who, const std::string& body) {
        return said(post("invites/" + id + "/asks/" + who.did(), body));
    };

    // Bodies the reader refuses come before any work: nobody is answered.
    const struct {
        std::string body;
        std::string answer;
    } refused[] = {
        {"{}", "422 the body lacks the field `accept`"},
        {R"({"accept":"true"})", "422 the field `accept` must be true or false"},
        {R"({"accept":null})", "422 the field `accept` must be true or false"},
        {R"({"accept":1})", "422 the field `accept` must be true or false"},
        {"[true]", "422 the body must be a JSON object"},
    };
    for (const auto& c : refused) EXPECT_EQ(decide(ann, c.body), c.answer) << c.body;
    EXPECT_EQ(post("invites/" + id + "/asks/" + ann.did(), "{").status, 400);
    EXPECT_EQ(post("invites/" + id + "/asks/" + ann.did(), R"({"accept":true,"accept":false})").status, 400);
    // This request has no Content-Type header, so it gets 415 although the body itself would
    // accept Ann.
    Request bare;
    bare.method = "POST";
    bare.target = "/owner/api/invites/" + id + "/asks/" + ann.did();
    bare.body = R"({"accept":true})";
    bare.peer = "127.0.0.1";
    bare.principal = testing::as(daemon::Grant::local);
    // The future blocks until the callback has run, so this works whether the answer comes on this
    // thread or another.
    std::promise<Response> answered;
    site->serve(std::move(bare), [&](Response a) { answered.set_value(std::move(a)); });
    EXPECT_EQ(answered.get_future().get().status, 415);
    EXPECT_TRUE(told().empty());
    const json undecided = listed("invites")[0]["asks"];
    ASSERT_EQ(undecided.size(), 2u);
    for (const auto& ask : undecided) EXPECT_TRUE(ask["decided"].is_null()) << ask.dump();

    // Accepted once: the contact is kept under the name on the card; a
    // second answer finds nobody waiting.
    EXPECT_EQ(decide(ann, R"({"accept":true,"role":"ignored"})"), "204 ");
    // `book` is for the new contact; `invites` comes once from the handler and once from the
    // announce layer. The decline below gives the same without `book`.
    EXPECT_EQ(topics(), (std::vector<std::string>{"book", "invites", "invites"}));
    EXPECT_EQ(decide(ann, R"({"accept":true})"), k_nobody);
    EXPECT_EQ(decide(ann, R"({"accept":false})"), k_nobody);
    // Declined: nobody kept, `invites` told all the same.
    EXPECT_EQ(decide(bo, R"({"accept":false})"), "204 ");
    EXPECT_EQ(topics(), (std::vector<std::string>{"invites", "invites"}));
    EXPECT_EQ(decide(cy, R"({"accept":true})"), k_nobody) << "never asked";
    // `%20` decodes to a blank at the end, and identities are compared without trimming.
    EXPECT_EQ(said(post("invites/" + id + "/asks/" + ann.did() + "%20", R"({"accept":true})")), k_nobody)
        << "exactly that identity";

    const auto book = on_runtime([&] { return daemon::book(*d); });
    ASSERT_EQ(book.size(), 1u);
    EXPECT_EQ(book[0].did, ann.did());
    EXPECT_EQ(book[0].name, "Ann");
    const json asks = listed("invites")[0]["asks"];
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0]["decided"], true);
    EXPECT_EQ(asks[1]["decided"], false);
    // The visitor's side of the same decisions: asked with the code and the visitor's own
    // identity, the daemon tells the outcome.
    EXPECT_EQ(on_runtime([&, code = code] { return daemon::live_wait(*d, code, ann.did()); })["state"], "accepted");
    EXPECT_EQ(on_runtime([&, code = code] { return daemon::live_wait(*d, code, bo.did()); })["state"], "declined");
}

// ---- the waiting list's seen mark ----

TEST_F(OwnerLinks, TheSeenMarkOnlyMovesForward) {
    // Counts the stored rows behind the mark. A write adds one, so an unchanged count shows that
    // none was made.
    const auto seen_ops = [&] { return rows_of(home, people::k_seen_row).size(); };
    // The steps build on one another. A write needs a clock strictly past the mark: once it stands
    // at k_t0 * 1000 + 5, the times + 5 and + 4 leave it alone and + 6 moves it. No mark reads as
    // 0, so a clock at 0 is not past it.
    const struct {
        const char* name;
        std::uint64_t wall_ms;
        bool written;
    } steps[] = {
        {"a clock at 1970 exactly writes nothing over no mark", 0, false},
        {"the first look", k_t0 * 1000 + 5, true},
        {"again in the same millisecond", k_t0 * 1000 + 5, false},
        {"a clock set back", k_t0 * 1000 + 4, false},
        {"a millisecond on", k_t0 * 1000 + 6, true},
    };
    std::size_t ops = seen_ops();
    std::uint64_t mark = 0;
    for (const auto& step : steps) {
        clock.set_wall(step.wall_ms);
        EXPECT_EQ(said(ask("PUT", "/owner/api/waiting/seen")), "204 ") << step.name;
        // Keeps the last time written, so a step without a write expects the older mark.
        if (step.written) mark = step.wall_ms;
        EXPECT_EQ(seen_ops(), ops + (step.written ? 1 : 0)) << step.name;
        ops = seen_ops();
        // The handler's own topic only with a write; the announce layer's
        // after every success.
        const std::vector<std::string> want =
            step.written ? std::vector<std::string>{"waiting", "waiting"} : std::vector<std::string>{"waiting"};
        EXPECT_EQ(topics(), want) << step.name;
        EXPECT_EQ(on_runtime([&] { return daemon::seen_at(*d); }), mark) << step.name;
    }
}

// ---- the grants ----

TEST_F(OwnerLinks, AnAgentMayReadTheListsButChangeNone) {
    const auto agent = testing::agent_named("helper");
    const auto [id, code] = badge();
    ASSERT_EQ(said(keep(foreign_link(), "kept")).substr(0, 3), "200");
    (void)told();
    // The badge and the bookmark named here exist and the bodies are well formed, so it is the
    // grant that stops these requests.
    const struct {
        std::string method;
        std::string route;
        std::optional<std::string> body;
    } closed[] = {
        {"POST", "invites/" + id, std::nullopt},
        {"DELETE", "invites/" + id, std::nullopt},
        {"POST", "invites/" + id + "/asks/" + fresh_did(), R"({"accept":true})"},
        {"PUT", "waiting/seen", std::nullopt},
        {"POST", "bookmarks", json{{"link", foreign_link()}}.dump()},
        {"DELETE", "bookmarks/" + bookmark_rows()[0]["id"].get<std::string>(), std::nullopt},
    };
    for (const auto& c : closed)
        EXPECT_EQ(ask(c.method, "/owner/api/" + c.route, c.body, agent).status, 403) << c.method << " " << c.route;
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(bookmark_rows().size(), 1u);
    EXPECT_EQ(ask("GET", "/owner/api/bookmarks", std::nullopt, agent).status, 200);
    const Response list = ask("GET", "/owner/api/invites", std::nullopt, agent);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(json::parse(list.body)[0]["id"], id) << "the badge still stands";
}

// ---- bookmarks ----

TEST_F(OwnerLinks, ABookmarkKeepsThePlainLinkItsKindAndAName) {
    const std::string garden = created("Garden");
    const std::string fragment = link_of(garden);  // "#<address>:<keys>"
    const std::string keys = fragment.substr(fragment.find(':') + 1);
    // The same link in its web form: the address is the first label of the host, and the keys
    // stand alone after `#`.
    const std::string web = "https://" + garden + ".tarnwick.example/#" + keys;
    const std::string elsewhere = foreign_link();
    const std::string port = std::to_string(d->addr().port);
    (void)told();
    struct Case {
        std::string link;
        std::string name;
        std::string plain;  // the link kept
        std::string kind;
        std::string named;  // the name kept
    };
    // An empty name is filled with the space's own, which is known for Garden but not for the
    // foreign space, so that one stays "". The query is dropped, while the path is kept down to
    // its last slash. A path under `/files/` still counts as a space.
    const Case cases[] = {
        {" " + web + "\n", "", fragment, "space", "Garden"},
        {fragment + "/frames/notes", "  Notes \t", fragment + "/frames/notes", "frame", "Notes"},
        {"https://" + garden + ".tarnwick.example/frames/board?x=1#" + keys, "", fragment + "/frames/board", "frame",
         "Garden"},
        {elsewhere, " ", elsewhere, "space", ""},  // a space not held here
        {elsewhere + "/notes/frames/", "Deep", elsewhere + "/notes/frames/", "frame", "Deep"},
        {fragment + "/files/a.txt", "", fragment + "/files/a.txt", "space", "Garden"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        // One second between bookmarks gives newest first a single possible order when the list is
        // read below.
        clock.advance(1s);
        const Response kept = keep(c.link, c.name);
        ASSERT_EQ(kept.status, 200) << c.link << " " << kept.body;
        const json row = json::parse(kept.body);
        // The id is derived from the plain link, which is why the web form and the fragment form
        // meet in one row.
        const std::string id = people::bookmark_id(c.plain);
        ids.push_back(id);
        // The address is the part between `#` and the colon: for `#abc:k` the colon is at 4, and
        // three characters from position 1 give `abc`.
        EXPECT_EQ(kept.body, R"({"address":")" + c.plain.substr(1, c.plain.find(':') - 1) + R"(","at":)" +
                                 std::to_string(clock.now_ms() / 1000) + R"(,"id":")" + id + R"(","kind":")" + c.kind +
                                 R"(","link":")" + c.plain + R"(","name":")" + c.named + R"("})")
            << c.link;
        EXPECT_EQ(topics(), (std::vector<std::string>{"bookmarks", "bookmarks"})) << c.link;
    }

    // The same link in its other form, or under another name, is the one
    // kept: unchanged, nothing written, nothing of its own told.
    const std::size_t ops = rows_of(home, daemon::k_bookmark_prefix).size();
    // The fragment was the first case, so this returns the row kept then, named `Garden`.
    const json first = json::parse(keep(fragment, "").body);
    (void)told();
    for (const std::string& again : {web, fragment, "  " + fragment + " "}) {
        clock.advance(1s);
        // The whole old row comes back: neither the new name nor the clock's later second gets
        // into it.
        EXPECT_EQ(said(keep(again, "Another name")), "200 " + to_compact(first)) << again;
        EXPECT_EQ(topics(), std::vector<std::string>{"bookmarks"}) << "only the announce layer's";
    }
    EXPECT_EQ(rows_of(home, daemon::k_bookmark_prefix).size(), ops);

    // Listed newest first, each with its way in at this device's server.
    const json list = listed("bookmarks");
    ASSERT_EQ(list.size(), std::size(cases));
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Walks the cases backwards: with six of them, list[0] is cases[5] and list[5] is
        // cases[0].
        const Case& c = cases[std::size(cases) - 1 - i];
        EXPECT_EQ(list[i]["id"], ids[std::size(cases) - 1 - i]);
        EXPECT_EQ(list[i]["open"], "http://127.0.0.1:" + port + "/v/" + c.plain) << c.link;
        EXPECT_TRUE(to_compact(list[i]).find(R"(","open":")") != std::string::npos) << "after name";
    }

    // Removal answers 204 whether a row stood; the list loses only it.
    for (const std::string& id : {ids[0], ids[0], std::string("no-such-id"), std::string(4096, 'x')})
        EXPECT_EQ(said(del("bookmarks/" + id)), "204 ") << id.substr(0, 40);
    // `%00` is a good escape for an id that no row has, so 204; `%g0` is no escape at all, so 400.
    EXPECT_EQ(said(del("bookmarks/%00")), "204 ");
    EXPECT_EQ(said(del("bookmarks/%g0")), "400 " + std::string(k_bad_escape));
    EXPECT_EQ(listed("bookmarks").size(), std::size(cases) - 1);
}

TEST_F(OwnerLinks, ABookmarkIsCheckedInOrderBeforeAnythingIsWritten) {
    const std::string kept_link = foreign_link();
    ASSERT_EQ(keep(kept_link, "Kept").status, 200);
    (void)told();
    // The limit counts characters, not bytes: the last character takes two bytes, so a name of 121
    // bytes still passes.
    const std::string n120 = std::string(119, 'n') + "\xC3\xA9";  // 120 characters, 121 bytes
    const std::string n121 = std::string(120, 'n') + "\xC3\xA9";
    // Kept in a variable because two cases alter it: one swaps a character in the middle for a
    // control character, the other puts one at the end.
    const std::string space_part = foreign_link();
    // The link is checked first, then the name, then whether the link is kept already: a long name
    // is refused even for `kept_link`, which would otherwise be answered with its row.
    const struct {
        std::string body;
        std::string answer;
    } refused[] = {
        {json{{"link", "plain words"}, {"name", n121}}.dump(), k_not_a_link},  // the link is looked at first
        {json{{"link", ""}}.dump(), k_not_a_link},
        {json{{"link", "#" + hail::SigningKey::generate().address()}}.dump(), k_not_a_link},
        {json{{"link", "#nope:" + hail::CapabilityKey::generate().to_fragment()}}.dump(), k_not_a_link},
        {json{{"link", "https://example.org/#x"}}.dump(), k_not_a_link},
        {json{{"link", space_part.substr(0, 20) + "\x01" + space_part.substr(21)}}.dump(), k_not_a_link},
        {json{{"link", space_part + "\x7f"}}.dump(), k_not_a_link},
        {json{{"link", foreign_link()}, {"name", n121}}.dump(), k_paragraph},
        {json{{"link", foreign_link()}, {"name", "  " + n121 + " "}}.dump(), k_paragraph},
        {json{{"link", kept_link}, {"name", n121}}.dump(), k_paragraph},  // also for a link kept already
        {R"({"name":"x"})", "422 the body lacks the field `link`"},
        {R"({"link":7})", "422 the field `link` must be text"},
        {json{{"link", foreign_link()}, {"name", nullptr}}.dump(), "422 the field `name` must be text"},
        {"[]", "422 the body must be a JSON object"},
    };
    for (const auto& c : refused) EXPECT_EQ(said(post("bookmarks", c.body)), c.answer) << c.body.substr(0, 200);
    EXPECT_EQ(post("bookmarks", R"({"link":"a","link":"b"})").status, 400);
    EXPECT_EQ(post("bookmarks", "{").status, 400);
    // 2 MiB of text passes the owner router's bound only with nothing else.
    EXPECT_EQ(post("bookmarks", json{{"link", kept_link + "/" + std::string(2 * 1024 * 1024, 'a')}}.dump()).status,
              413);
    EXPECT_TRUE(told().empty());
    ASSERT_EQ(bookmark_rows().size(), 1u);

    // The three blanks around the name are taken off before it is counted, so it passes at exactly
    // 120.
    const json at120 = json::parse(keep(foreign_link(), "  " + n120 + " ").body);
    EXPECT_EQ(at120["name"], n120);
    EXPECT_EQ(bookmark_rows().size(), 2u);
}

TEST_F(OwnerLinks, FiveHundredBookmarksAreAsManyAsAreKept) {
    const std::string first = foreign_link();
    ASSERT_EQ(keep(first, "First").status, 200);
    // Fills up through the daemon, past the routes, and stops with false at the first bookmark
    // that is not kept.
    ASSERT_TRUE(on_runtime([&] {
        // Starts at 1 because `first` is already kept: with a cap of 500 the loop makes 498, which
        // gives 499 in all.
        for (std::size_t i = 1; i < people::k_bookmarks_kept - 1; ++i)
            if (!daemon::bookmark(*d, foreign_link(), "")) return false;
        return true;
    }));
    ASSERT_EQ(bookmark_rows().size(), 499u);
    EXPECT_EQ(keep(foreign_link(), "the 500th").status, 200);
    ASSERT_EQ(bookmark_rows().size(), 500u);
    (void)told();
    EXPECT_EQ(said(keep(foreign_link(), "the 501st")), k_full);
    EXPECT_EQ(said(keep(foreign_link(), std::string(121, 'n'))), k_paragraph) << "the name before the cap";
    EXPECT_TRUE(told().empty());
    // An empty name does not wipe the one kept, and a link that is already there is found before
    // the cap is applied.
    const Response again = keep(first, "");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["name"], "First") << "a link kept already still answers at the cap";
    // Still 500: neither the refusals nor the repeated link added a row.
    EXPECT_EQ(bookmark_rows().size(), 500u);
}

}  // namespace
}  // namespace tarnwick::web::owner_links_test

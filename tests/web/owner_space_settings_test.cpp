// A space's settings, its tier, leaving and the link reset through the
// site, principals attached: each step's rows, its refusals in order, what
// a refused body leaves, and the exact answers of the action words.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "daemon/caches.hpp"
#include "daemon/opening_fixture.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"
#include "web/site.hpp"
#include "web/web_fixture.hpp"

namespace tarnwick::web::owner_space_settings_test {
namespace {

using testing::as;

class OwnerSpaceSettings : public testing::OpeningTest {
protected:
    void SetUp() override {
        OpeningTest::SetUp();
        // The third argument hands blocking work to the fixture's runtime. A route may therefore
        // answer from another thread after serve has returned, which decides how ask has to wait.
        site = full_router(d, timers.after(),
                           [this](std::function<void()> work) { runtime.blocking(std::move(work)); });
    }
    void TearDown() override {
        // The router goes before the base fixture is taken down, since it holds the daemon and a
        // callback that uses this fixture's runtime.
        site.reset();
        OpeningTest::TearDown();
    }

    Response ask(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                 daemon::Principal who = as(daemon::Grant::local)) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        // No body and an empty body are different requests here: without one, neither text nor
        // Content-Type is sent.
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.peer = "127.0.0.1";
        r.principal = std::move(who);
        // The future blocks until the route answers, on whatever thread that happens, and the
        // promise stays alive on this stack until then. A route has to answer exactly once: a
        // missing answer would hang the test, and a second set_value throws.
        std::promise<Response> answered;
        auto answer = answered.get_future();
        site->serve(std::move(r), [&answered](Response a) { answered.set_value(std::move(a)); });
        return answer.get();
    }
    std::string created(const std::string& name) {
        const Response made = ask("POST", "/owner/api/spaces", json{{"name", name}}.dump());
        EXPECT_EQ(made.status, 200) << made.body;
        // After a failed creation an empty address is returned, because the body then need not be
        // JSON with an address to read. The failure is already reported by the expectation above.
        return made.status == 200 ? json::parse(made.body)["address"].get<std::string>() : "";
    }
    Response put(const std::string& address, const std::string& body, daemon::Principal who = as(daemon::Grant::local)) {
        return ask("PUT", "/owner/api/spaces/" + address, body, std::move(who));
    }
    // The settings rows written since the space's last seq `after`, as
    // "key=value" with the value's JSON text; a deletion shows as "-".
    std::vector<std::string> settings(const std::string& address, std::uint64_t after = 0) {
        // The rows are read through the kv route, so the tests see what a client would see.
        const Response rows = ask("GET", "/owner/api/spaces/" + address + "/kv?prefix=settings/");
        EXPECT_EQ(rows.status, 200) << rows.body;
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& op : json::parse(rows.body)) {
            // A row without a seq counts as 0 and is skipped, since the smallest after is 0 as
            // well.
            const std::uint64_t seq = op.value("seq", std::uint64_t{0});
            if (seq <= after) continue;
            // The value is dumped as JSON text, so a stored text keeps its quotes: red shows as
            // settings/color="red". The media list shows as "[]" in quotes because it is stored as
            // a text and not as a list.
            out.emplace_back(seq, op.value("key", "?") + "=" + (op.contains("value") ? op["value"].dump() : "-"));
        }
        // Sorting by seq puts the rows in the order of writing, whatever order the route lists
        // them in. The cases rely on this to tell which step came first.
        std::sort(out.begin(), out.end());
        std::vector<std::string> rows_only;
        for (auto& [seq, row] : out) rows_only.push_back(std::move(row));
        return rows_only;
    }
    // The highest seq among the space's settings rows.
    std::uint64_t last_seq(const std::string& address) {
        // Stays 0 for a space without settings rows, which as a baseline lets every row with a seq
        // through.
        std::uint64_t last = 0;
        for (const auto& op : json::parse(ask("GET", "/owner/api/spaces/" + address + "/kv?prefix=settings/").body))
            last = std::max(last, op.value("seq", std::uint64_t{0}));
        return last;
    }
    static std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerSpaceSettings, EachFieldBecomesItsRowAndARefusalWritesNothingOfItsStep) {
    // The letter é takes two bytes in UTF-8, so 700 of them are 1400 bytes. The expected 600
    // letters show that a description is cut by characters: a cut at 600 bytes would leave 300.
    std::string e700;
    for (int i = 0; i < 700; ++i) e700 += "é";
    std::string e600;
    for (int i = 0; i < 600; ++i) e600 += "é";
    // 64 KB is 65536, so this text is one character over the limit. It is refused for its length,
    // before the question whether it is a picture.
    const std::string jpeg_over = std::string(65'537, 'A');
    struct Case {
        std::string body;
        int status;
        std::string answer;  // the refusal; empty for a 200
        std::vector<std::string> rows;
    };
    // Fields are applied in steps of a fixed order, not that of the body: with tier before hours
    // in the body, the hours row is still written first. Color and image belong to one step and
    // are both checked before either is written, so a bad image leaves no color row. Renderer and
    // name are separate steps, and there the first one's row stays after the second is refused.
    const Case cases[] = {
        {"{}", 200, "", {}},
        {json{{"description", "  " + e700}}.dump(), 200, "", {"settings/description=\"" + e600 + "\""}},
        {json{{"hours", std::string(250, 'h')}}.dump(), 200, "", {"settings/hours=\"" + std::string(200, 'h') + "\""}},
        {R"({"renderer":" \t\u00a0 "})", 200, "", {R"(settings/renderer="")"}},
        {R"({"renderer":"deck"})", 400, "no frame called deck on this device", {}},
        {R"({"renderer":"Not/An/Id"})", 400, "no frame called Not/An/Id on this device", {}},
        {R"({"media":[]})", 200, "", {R"(settings/media="[]")"}},
        {R"({"media":["microphone","camera"]})", 200, "", {R"(settings/media="[\"microphone\",\"camera\"]")"}},
        {R"({"media":["camera","camera"]})", 400, "a list of camera, microphone", {}},
        {R"({"media":[" camera"]})", 400, "a list of camera, microphone", {}},
        {R"({"color":"  red "})", 200, "", {R"(settings/color="red")"}},
        {R"({"image":""})", 200, "", {R"(settings/image="")"}},
        {json{{"image", jpeg_over}}.dump(), 400, "the picture is over 64 KB", {}},
        {R"({"color":"red","image":"!!"})", 400, "the picture is not base64url", {}},
        {R"({"image":"AAAA"})", 400, "the picture is not a JPEG", {}},
        {R"({"name":"a/b"})", 400, "a name is one plain segment: no slashes, and it does not start with a dot", {}},
        {R"({"name":"   "})", 400, "a name is 1..128 characters", {}},
        {R"({"tier":"own"})", 200, "", {R"(settings/tier="own")"}},
        {R"({"tier":"open","hours":"9-5"})", 200, "", {R"(settings/hours="9-5")", R"(settings/tier="open")"}},
        // Not one transaction: the renderer's step stands when the name's
        // is refused.
        {R"({"renderer":"","name":".x"})", 400,
         "a name is one plain segment: no slashes, and it does not start with a dot", {R"(settings/renderer="")"}},
        {R"({"color":"blue","tier":"members"})", 200, "", {R"(settings/color="blue")", R"(settings/tier="members")"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a space of its own, s0, s1 and so on, so that no row or name left by one
        // case can show up in the next.
        const std::string address = created("s" + std::to_string(n++));
        // The baseline is taken after creation, which keeps any settings written by creating the
        // space out of the comparison.
        const std::uint64_t before = last_seq(address);
        (void)told();
        const Response answer = put(address, c.body);
        ASSERT_EQ(answer.status, c.status) << c.body.substr(0, 80) << ": " << answer.body;
        if (c.status == 200) {
            EXPECT_EQ(json::parse(answer.body)["address"], address);
            const auto notices = told();
            // The notice is expected for every accepted body, the empty object included, although
            // that one writes no row.
            EXPECT_NE(std::find(notices.begin(), notices.end(), "spaces"), notices.end()) << c.body.substr(0, 80);
        } else {
            EXPECT_EQ(answer.body, c.answer) << c.body.substr(0, 80);
        }
        // Rows are compared after refusals too, which is the only way to see the renderer row that
        // outlives a refused name.
        EXPECT_EQ(settings(address, before), c.rows) << c.body.substr(0, 80);
    }
    // A good name is trimmed and shown in the view.
    const std::string renamed = created("plain");
    const Response answer = put(renamed, R"({"name":"  Plans  ","description":"d"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json view = json::parse(answer.body);
    EXPECT_EQ(view["name"], "Plans");
    EXPECT_EQ(view["description"], "d");
}

TEST_F(OwnerSpaceSettings, HostileBodiesAreRefusedByTheReaderWithNoRowWritten) {
    const std::string address = created("hostile");
    // One baseline serves all the bodies below, since none of them may write: a row left by any
    // one would show in the single check after them.
    const std::uint64_t before = last_seq(address);
    // These refusals are 422 and come from reading the body, before any step runs. The body with a
    // wrong color and a valid image shows it: the image would be accepted by itself, yet it leaves
    // no row. The tier words are exact, so "Open" is refused.
    const struct {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"name":5})", 422, "the field `name` must be text or null"},
        {R"({"description":["a"]})", 422, "the field `description` must be text or null"},
        {R"({"tier":"Open"})", 422, "the field `tier` must be one of open, members, own"},
        {R"({"tier":3})", 422, "the field `tier` must be one of open, members, own"},
        {R"({"media":[1,2]})", 422, "the field `media` must be a list of texts"},
        {R"({"media":"camera"})", 422, "the field `media` must be a list of texts"},
        {R"({"color":true,"image":""})", 422, "the field `color` must be text or null"},
        {"[]", 422, "the body must be a JSON object"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(put(address, c.body)), std::to_string(c.status) + " " + c.answer);
    const Response twice = put(address, R"({"color":"red","color":"blue"})");
    EXPECT_EQ(twice.status, 400);
    // Only the prefix is compared, since what follows is the parser's own wording.
    EXPECT_TRUE(twice.body.starts_with("the body is not valid JSON: ")) << twice.body;
    EXPECT_TRUE(settings(address, before).empty());
    // null is taken as absent.
    EXPECT_EQ(put(address, R"({"name":null,"tier":null,"media":null,"unknown":1})").status, 200);
    EXPECT_TRUE(settings(address, before).empty());
}

TEST_F(OwnerSpaceSettings, TierIsTheKeepersAloneAndTheHomeKeepsItsNameAndTier) {
    const std::string address = created("tiers");
    const std::uint64_t before = last_seq(address);
    const std::string agent_refused = "403 that changes who can reach what — the keeper does that";
    const std::string read_only = "403 this surface may read that, but not change it — the control room can";
    const struct {
        daemon::Principal who;
        std::string body;
        std::string answer;
    } refused[] = {
        {testing::agent_named("helper"), R"({"tier":"members","description":"x"})", agent_refused},
        {as(daemon::Grant::agent), R"({"tier":"open"})", agent_refused},
        {as(daemon::Grant::home), R"({"tier":"own","color":"red"})", read_only},
    };
    for (const auto& c : refused) EXPECT_EQ(said(put(address, c.body, c.who)), c.answer) << c.body;
    // The first body also carried a description, which the agent could set by itself as the next
    // request shows. The tier is thus checked before any field is applied.
    EXPECT_TRUE(settings(address, before).empty()) << "nothing else of a refused body is applied";
    EXPECT_EQ(put(address, R"({"description":"by an agent"})", testing::agent_named("helper")).status, 200);
    EXPECT_EQ(settings(address, before), std::vector<std::string>{R"(settings/description="by an agent")"});

    // The record is marked as home by the callback; that mark, not the name "home", is what sets
    // these refusals off.
    const std::string home = own("home", 0, [](space::Space& record) { record.home = true; });
    EXPECT_EQ(said(put(home, R"({"name":"Other"})")), "400 your home keeps its name");
    EXPECT_EQ(said(put(home, R"({"tier":"open"})")), "400 your home is yours alone");
    EXPECT_EQ(said(ask("PUT", "/owner/api/spaces/" + home + "/access", R"({"tier":"members"})")),
              "400 your home is yours alone");
    // Setting the home to own is accepted, because it asks for what already must hold.
    EXPECT_EQ(ask("PUT", "/owner/api/spaces/" + home + "/access", R"({"tier":"own"})").status, 200);
    // With no baseline given, this covers all of the home's settings rows, so it also proves that
    // the three refusals before it wrote nothing.
    EXPECT_EQ(settings(home), std::vector<std::string>{R"(settings/tier="own")"});
}

TEST_F(OwnerSpaceSettings, AccessSetsTheTierAtOnceUnlessASessionRunsOneOfThePersonsTools) {
    const std::string address = created("access");
    const Response opened = ask("PUT", "/owner/api/spaces/" + address + "/access", R"({"tier":"open"})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body)["tier"], "open");
    // Unlike the settings route, where an absent tier means no change, this route requires the
    // field, as it has nothing else to do.
    EXPECT_EQ(said(ask("PUT", "/owner/api/spaces/" + address + "/access", "{}")),
              "422 the body lacks the field `tier`");
    EXPECT_EQ(said(ask("PUT", "/owner/api/spaces/nowhere/access", R"({"tier":"own"})")),
              "400 this device did not join nowhere");

    // What a session's frame presents as, by its manifest in this device's
    // library; a frame the library lacks is none of the person's tools.
    struct Case {
        const char* frame;
        const char* manifest;  // none: not in the library
        bool refused;
    };
    // The kind in the manifest decides. Home, admin, conjure and chat are refused; space, a
    // manifest without a kind and a frame missing from the library are let through.
    const Case cases[] = {
        {"drawer", R"({"kind":"space","name":"Drawer"})", false},
        {"plain", R"({"name":"Plain"})", false},
        {"absent", nullptr, false},
        {"homecards", R"({"kind":"home","name":"Cards"})", true},
        {"room", R"({"kind":"admin","name":"Room"})", true},
        {"maker", R"({"kind":"conjure","name":"Maker"})", true},
        {"talk", R"({"kind":"chat","name":"Talk"})", true},
    };
    // The spaces are made with indexes counting up from 7, so each case has its own.
    std::uint64_t index = 7;
    for (const auto& c : cases) {
        // For the case without a manifest nothing is written, and the session then names a frame
        // the library does not have.
        if (c.manifest) spill(profile() / "frames" / c.frame / "frame.json", c.manifest);
        const std::string at = own(c.frame, index++, [&](space::Space& record) {
            space::Session session;
            session.id = c.frame;
            session.frame = c.frame;
            record.sessions.push_back(session);
        });
        const std::string members = said(ask("PUT", "/owner/api/spaces/" + at + "/access", R"({"tier":"members"})"));
        if (c.refused)
            EXPECT_EQ(members, "400 this space holds one of your own tools; take it out first") << c.frame;
        else
            EXPECT_TRUE(members.starts_with("200 ")) << c.frame << ": " << members;
        // Own is accepted in every case, even with a personal tool inside, because it opens the
        // space to nobody new.
        EXPECT_EQ(ask("PUT", "/owner/api/spaces/" + at + "/access", R"({"tier":"own"})").status, 200) << c.frame;
        // In the cases where members was accepted first, one row is still all that is listed: the
        // route shows a key's latest value. In the refused ones it shows that members left no row.
        EXPECT_EQ(settings(at), std::vector<std::string>{R"(settings/tier="own")"}) << c.frame;
    }
}

TEST_F(OwnerSpaceSettings, AnAgentsAskIsTheOnePendingClaimOnTheDaemonsClock) {
    const std::string address = created("asked");
    const std::string other = created("other");
    const auto ask_for = [&](const std::string& at, const std::string& tier, daemon::Principal who) {
        return said(ask("POST", "/owner/api/spaces/" + at + "/access/ask", json{{"tier", tier}}.dump(), std::move(who)));
    };
    const auto helper = testing::agent_named("helper");
    const auto claim = [&]() -> std::optional<daemon::PendingClaim> {
        // The claim lives in the daemon's shared caches, which request threads also use, so it is
        // copied out under the lock. The test can then compare the copy after the lock is
        // released.
        std::lock_guard lock(d->caches().pending_claim.mutex);
        return d->caches().pending_claim.claim;
    };
    const std::string not_agent = "400 only an agent asks; set it with PUT access";
    EXPECT_EQ(ask_for(address, "open", as(daemon::Grant::local)), not_agent);
    EXPECT_EQ(ask_for(address, "open", as(daemon::Grant::agent)), not_agent) << "the conjure frame has no name";
    // The tier itself is turned down here, before any claim is made: an agent may ask to open a
    // space but not to close it to others.
    EXPECT_EQ(ask_for(address, "own", helper), "400 a space is kept to its owner by the owner alone");
    EXPECT_EQ(ask_for(address, "members", helper), R"(200 {"pending":false,"tier":"members"})")
        << "the tier already set asks nothing";
    // Neither the refusals nor the ask for a tier already in place took up the one claim slot.
    EXPECT_FALSE(claim());

    (void)told();
    EXPECT_EQ(ask_for(address, "open", helper), R"(200 {"pending":true,"tier":"open"})");
    const auto made = claim();
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->agent);
    // For an agent's claim the did field carries the agent's name, and the agent flag tells how to
    // read it.
    EXPECT_EQ(made->did, "helper");
    // The ask is compared as a whole, with the space's address, its name and the wanted tier.
    EXPECT_EQ(made->ask, (daemon::AccessAsk{address, "asked", space::Tier::open}));
    const auto notices = told();
    EXPECT_NE(std::find(notices.begin(), notices.end(), "agents"), notices.end());

    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(ask_for(address, "open", helper), R"(200 {"pending":true,"tier":"open"})");
    // The repeat comes 60 seconds later and leaves the claim's time alone, so asking over and over
    // cannot keep a claim young.
    EXPECT_EQ(claim()->at, made->at) << "the same ask twice makes one claim";
    const std::string busy = "400 the keeper is being asked about something else right now";
    // There is one slot for the whole daemon. Another space by the same agent and the same space
    // by another agent are both turned away while it is taken.
    EXPECT_EQ(ask_for(other, "open", helper), busy);
    EXPECT_EQ(ask_for(address, "open", testing::agent_named("another")), busy);

    {
        // The test plays the keeper and sets the decision in place, under the same lock as the
        // routes. The claim's time is not touched.
        std::lock_guard lock(d->caches().pending_claim.mutex);
        d->caches().pending_claim.claim->decision = daemon::Decision::no;
    }
    // Since the claim was made 60 + 119 = 179 seconds have passed, and the no still holds. One
    // more second makes 180, and the same ask is taken as a new one.
    clock.advance(std::chrono::seconds(119));
    EXPECT_EQ(ask_for(address, "open", helper), "400 the keeper said not now — ask again in a few minutes");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(ask_for(address, "open", helper), R"(200 {"pending":true,"tier":"open"})") << "the no has lapsed";
    // A lapsed no is replaced and not reopened: the claim has a later time and its decision is
    // undecided again.
    EXPECT_GT(claim()->at, made->at);
    EXPECT_EQ(claim()->decision, daemon::Decision::undecided);

    // A sharing agent changes the tier at once; the home stays its owner's.
    ASSERT_TRUE(d->vault().put("agents", as_bytes(std::string(R"({"sharer":{"shares":true}})"))));
    EXPECT_EQ(ask_for(other, "members", testing::agent_named("sharer")), R"(200 {"pending":false,"tier":"members"})");
    EXPECT_EQ(ask_for(other, "open", testing::agent_named("sharer")), R"(200 {"pending":false,"tier":"open"})");
    // The tier is read back from the space's view, which shows that the change took effect and was
    // not just echoed in the answer.
    EXPECT_EQ(json::parse(ask("GET", "/owner/api/spaces/" + other).body)["tier"], "open");
    const std::string home = own("home", 0, [](space::Space& record) { record.home = true; });
    EXPECT_EQ(ask_for(home, "open", testing::agent_named("sharer")), "400 home is its owner's alone");
}

TEST_F(OwnerSpaceSettings, SwitchesPauseWithASealedActRequestsTakeAManagerAndOnDemandACopy) {
    const std::string home = own("home", 0, [](space::Space& record) { record.home = true; });
    const std::string address = created("paused");
    // A deleted row is still listed, without a value. The helper drops those, so an empty result
    // means that no pause stands, whether or not there was one before.
    const auto paused_rows = [&] {
        std::vector<store::Op> out;
        auto rows = daemon::cells(*d, home, "me/paused/");
        EXPECT_TRUE(rows) << rows.error().message;
        if (rows)
            for (auto& op : *rows)
                if (op.value) out.push_back(op);
        return out;
    };
    const auto online = [&](const std::string& at, bool on) {
        return ask("POST", "/owner/api/spaces/" + at + "/online", json{{"on", on}}.dump());
    };
    EXPECT_EQ(said(online(home, false)), "400 your home stays open: it is where your other devices come in");
    EXPECT_EQ(said(online("nowhere", false)), "400 this device did not join nowhere");
    EXPECT_EQ(ask("POST", "/owner/api/spaces/" + address + "/online", R"({"on":"no"})").status, 422);
    // One check covers all three refusals above: neither the home, an unknown space nor a wrong
    // type left a pause.
    EXPECT_TRUE(paused_rows().empty());

    EXPECT_EQ(online(address, true).status, 200);
    EXPECT_TRUE(paused_rows().empty()) << "a resume without a pause writes nothing";
    const Response down = online(address, false);
    ASSERT_EQ(down.status, 200) << down.body;
    EXPECT_EQ(json::parse(down.body)["online"], false);
    const auto rows = paused_rows();
    // Fatal, because the row is taken apart below. The pause is kept in the home and not in the
    // paused space itself.
    ASSERT_EQ(rows.size(), 1u);
    // Keyed and sealed with the own-rows key, which the home's record key is not.
    auto key = daemon::me_key(*d, home);
    ASSERT_TRUE(key);
    // The row key can be computed again from the prefix, the key and the address, which is how
    // switching on finds the one row to delete without opening the others.
    EXPECT_EQ(rows[0].key, me::sealed_row("me/paused/", *key, address));
    const auto act = me::open_value(*key, rows[0].key, *rows[0].value);
    ASSERT_TRUE(act);
    // The time is in whole seconds while the clock gives milliseconds, hence the division; 1999 ms
    // would be written as 1.
    EXPECT_EQ(to_compact(*act), R"({"address":")" + address + R"(","at":)" + std::to_string(clock.now_ms() / 1000) + "}");
    const auto record_key = daemon::record_cap_for(*d, home);
    // The record key may be missing, and then there is nothing to compare. Where it exists, it
    // must neither lead to the row's name nor open its value.
    if (record_key) {
        EXPECT_NE(rows[0].key, me::sealed_row("me/paused/", *record_key, address));
        EXPECT_FALSE(me::open_value(*record_key, rows[0].key, *rows[0].value));
    }
    EXPECT_EQ(online(address, true).status, 200);
    EXPECT_TRUE(paused_rows().empty()) << "switching on deletes the act";

    const auto requests = [&](const std::string& at, bool on) {
        return said(ask("PUT", "/owner/api/spaces/" + at + "/requests", json{{"on", on}}.dump()));
    };
    // A missing row and a deleted one both read as "-". Requests are on while the row holds "on",
    // and switching off deletes the row instead of writing another word.
    const auto requests_row = [&] {
        auto ops = daemon::cells(*d, address, "settings/requests");
        return ops && !ops->empty() && ops->back().value ? *ops->back().value : std::string("-");
    };
    EXPECT_EQ(requests(address, true), "204 ");
    EXPECT_EQ(requests_row(), "on");
    EXPECT_EQ(requests(address, false), "204 ");
    EXPECT_EQ(requests_row(), "-");
    const std::string theirs = d->vault().seed()->frame_key(41).address();
    copy("theirs", theirs);  // held as a collaborator
    // The request is to switch off, and still the manager role is demanded: the role is checked
    // whichever way the switch goes.
    EXPECT_EQ(requests(theirs, false), "400 turning requests on takes the manager role");

    const auto on_demand = [&](const std::string& at, bool on) {
        return said(ask("POST", "/owner/api/spaces/" + at + "/on_demand", json{{"on", on}}.dump()));
    };
    // Both values are refused on the person's own space, so false is no harmless repeat of the
    // present state there: the switch does not exist for a space kept here.
    EXPECT_EQ(on_demand(address, true), "400 the device where a space is kept keeps it whole");
    EXPECT_EQ(on_demand(address, false), "400 the device where a space is kept keeps it whole");
    (void)told();
    EXPECT_EQ(on_demand(theirs, true), "204 ");
    // Read straight from the daemon, since the 204 carries no body that could show the new state.
    EXPECT_TRUE(daemon::on_demand(*d, theirs));
    EXPECT_EQ(on_demand(theirs, true), "204 ") << "the same value again still answers";
    const auto notices = told();
    EXPECT_NE(std::find(notices.begin(), notices.end(), "spaces"), notices.end());
}

TEST_F(OwnerSpaceSettings, ACopyReadAsViewerTakesNoneOfThePersonsSettings) {
    const std::string address = d->vault().seed()->frame_key(40).address();
    copy("theirs", address, [](space::Space& record) { record.replica->role = roles::Role::viewer; });
    // Each of these bodies is accepted on an own space, as the first test shows for the same
    // values. The refusal is therefore about the viewer role and not about a field.
    for (const std::string body : {R"({"media":[]})", R"({"color":"red"})", R"({"image":""})", R"({"tier":"own"})"})
        EXPECT_EQ(said(put(address, body)), "400 you only read theirs, nothing of yours goes there") << body;
}

TEST_F(OwnerSpaceSettings, LeavingAndTheActionWords) {
    const std::string address = created("plans");
    const std::string home = own("home", 0, [](space::Space& record) { record.home = true; });
    // This route is for spaces joined from elsewhere. An own space and the home get a 404, as if
    // unknown, and are left untouched.
    EXPECT_EQ(said(ask("POST", "/owner/api/joined/" + address + "/leave")), "404 not a space joined here");
    EXPECT_EQ(said(ask("POST", "/owner/api/joined/" + home + "/leave")), "404 not a space joined here");
    EXPECT_TRUE(daemon::space(*d, address)) << "an own space is not left this way";

    // This address belongs to no space held here, and leaving it is still answered with 200. A
    // client that repeats a leave after a lost answer thus sees no error.
    const std::string nobody = d->vault().seed()->frame_key(77).address();
    const Response gone = ask("POST", "/owner/api/joined/" + nobody + "/leave");
    EXPECT_EQ(said(gone), "200 {\"left\":\"" + nobody + "\"}");
    EXPECT_EQ(ask("POST", "/owner/api/joined/" + nobody + "/leave").status, 200) << "a second leave is harmless";

    // The words must match to the letter: a capital, all capitals or a trailing blank make an
    // unknown action with an empty 404. The check after the loop matters because a loose match on
    // "forget " would have removed the space.
    for (const std::string word : {"Rotate", "delete", "LEAVE", "forget "}) {
        const Response answer = ask("POST", "/owner/api/spaces/" + address + "/" + word);
        EXPECT_EQ(answer.status, 404) << word;
        EXPECT_TRUE(answer.body.empty()) << word;
    }
    EXPECT_TRUE(daemon::space(*d, address));

    // The fragment is kept from the view before the rotation, as its value is not predictable and
    // can only be compared with the new one.
    const std::string before = json::parse(ask("GET", "/owner/api/spaces/" + address).body)["link_fragment"];
    const Response rotated = ask("POST", "/owner/api/spaces/" + address + "/rotate");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    EXPECT_NE(json::parse(rotated.body)["link_fragment"], before);
    EXPECT_EQ(said(ask("POST", "/owner/api/spaces/nowhere/rotate")), "400 this device did not join nowhere");

    EXPECT_EQ(said(ask("POST", "/owner/api/spaces/" + home + "/forget")), "400 your home is not something to forget");
    // The home was refused just before with the same word, so it is the home mark that protects a
    // space, and any other own space can be forgotten.
    EXPECT_EQ(said(ask("POST", "/owner/api/spaces/" + address + "/forget")), "204 ");
    EXPECT_FALSE(daemon::space(*d, address));
    // The action leave on a space already gone succeeds, while rotate on an unknown space is a
    // 400: the end state asked for by leave already holds, and a rotation has nothing to work on.
    EXPECT_EQ(said(ask("POST", "/owner/api/spaces/" + address + "/leave")), "204 ") << "nothing left to leave";
}

}  // namespace
}  // namespace tarnwick::web::owner_space_settings_test

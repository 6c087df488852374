/*
 * Checks the JSON that the SPACE verb answers, as seen by strangers, viewers, editors and owners.
 * A test first shapes the state: it writes rows with put(), raises a record, sets the running
 * frames or fills fields of the fixture's daemon. It then asks through view(), which sends a
 * request line and parses the body, and session_in and ids_of pick sessions out of the answer.
 * Tests that change state between two requests rely on the later answer showing the change. The
 * door_on cases need no fixture, and the last test reads the view out of a HELLO answer instead.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "door/session_view.hpp"
#include "door/space_view.hpp"
#include "store/sync_state.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::space_view_test {
namespace {

using testing::Answer;
using tarnwick::testing::spill;
namespace fs = std::filesystem;

// Top-level keys that depend on having a role: the first test expects a stranger's view to hold
// none of them and a viewer's to hold them all. Keys with narrower conditions, such as asking,
// waits and lapsed, are checked on their own.
constexpr std::string_view k_members_keys[] = {"people",  "you",    "allow",        "this_device",
                                                "on_demand", "on_demand_device", "hosting", "wanted",
                                                "layout", "held_layouts", "layout_changed", "published_links"};

// Only the id is filled in. It is the value that comes back both as a session's id and, for a run
// placed in a drawer, as the view's renderer.
std::shared_ptr<FrameRun> run_of(std::string id) {
    return std::make_shared<FrameRun>(FrameRun{std::move(id), "", ""});
}

// Path, runtime, open file and addressee keep their defaults; a test that needs one sets it on the
// record afterwards.
space::Session session_of(std::string id, std::string frame) {
    space::Session s;
    s.id = std::move(id);
    s.frame = std::move(frame);
    return s;
}

// Gives JSON null when no session has the id. Indexing the returned temporary with an absent key
// also gives null, so a comparison with nullptr holds for an unlisted session or a missing key as
// well; the ids_of checks are what prove that a session is listed.
json session_in(const json& view, std::string_view id) {
    for (const auto& s : view["sessions"])
        if (s["id"] == id) return s;
    return nullptr;
}

// Keeps the order of the answer, so comparing with a vector checks the order as well as which
// sessions are there.
std::vector<std::string> ids_of(const json& view) {
    std::vector<std::string> ids;
    for (const auto& s : view["sessions"]) ids.push_back(s["id"].get<std::string>());
    return ids;
}

struct SpaceView : testing::VerbsFixture {
    // Whole seconds from the fixture's millisecond clock, the unit in which door rows carry their
    // `at`.
    std::uint64_t now_s() { return env.now_ms() / 1000; }

    void SetUp() override {
        VerbsFixture::SetUp();
        // The view reports this person as `by` for the sessions running here and, joined to the
        // device name, as this_device: did:dht:person#door.
        daemon->user = "did:dht:person";
    }
    // The lock lasts for this one write and is gone on return, before a view is asked for. A
    // failed assertion here leaves only this helper: the test is marked as failed but runs on.
    void put(const std::string& key, const std::string& value, const std::string& writer = "owner:did:dht:person") {
        auto rows = live->rows->lock();
        ASSERT_TRUE(rows->put(writer, key, value)) << key;
    }
    // An empty session gives a bare "s:", which is how the tests ask as a stranger. `extra`
    // follows the verb directly, so it must bring its own leading space. Parsing does not throw: a
    // body that is not JSON becomes a discarded value and shows up in the checks that follow.
    json view(const std::string& session, const std::string& extra = {}) {
        const auto [status, body] = bytes("SPACE" + extra + " s:" + session);
        EXPECT_EQ(status, 200) << body;
        return json::parse(body, nullptr, false);
    }
    // `since` is compared with the time at which a dropped setting was written: 1 lies before it,
    // a far future value after it, and 0 stands for the row's own write time.
    std::string session_row(std::uint64_t since, std::string frame = "notes") {
        return json{{"since", since}, {"frame", frame}, {"name", "Notes"}, {"seat", "st"}, {"icon", "i"},
                    {"color", "c"}, {"type", "Static"}, {"description", "d"}, {"updated", "u"}}
            .dump();
    }
};

TEST_F(SpaceView, AReaderWithoutARoleSeesWhatIsPublished) {
    space::Space record;
    record.name = "Garden";
    for (const char* id : {"pub", "hid", "opened"}) record.sessions.push_back(session_of(id, "notes"));
    record.sessions[0].open = "notes/a.md";
    raise(record);
    live->runs.set({run_of("pub"), run_of("hid"), run_of("opened")});
    // Of the sessions only pub gets a publish row, and of the files only b.md. The file that pub
    // has open and private.md stay unpublished, so a stranger must get null for the one and not
    // see the other among the pinned files.
    put("publish/frames/pub", "open");
    put("publish/files/notes/b.md", "open");
    put("settings/pinfile/notes/b.md", "1");
    put("settings/pinfile/private.md", "1");
    put("settings/pin/pub", "1");

    const json stranger = view("");
    EXPECT_EQ(stranger["name"], "Garden");
    EXPECT_EQ(stranger["role"], "");
    EXPECT_EQ(ids_of(stranger), std::vector<std::string>{"pub"});
    EXPECT_EQ(session_in(stranger, "pub")["open"], nullptr);  // its path is not published open
    EXPECT_EQ(session_in(stranger, "pub")["pinned"], true);
    EXPECT_EQ(session_in(stranger, "pub")["reach"], "open");
    EXPECT_EQ(stranger["pinned_files"], json({"notes/b.md"}));
    for (auto key : k_members_keys) EXPECT_FALSE(stranger.contains(key)) << key;
    EXPECT_EQ(stranger["holder"], false);
    EXPECT_FALSE(stranger.contains("waits"));
    // Keys leave in byte order.
    EXPECT_TRUE(stranger.dump().starts_with(R"({"address":"space","asks":false,"color":"")")) << stranger.dump();

    // Publishing a folder covers what lies beneath it: a.md has no row of its own, yet its path
    // now shows.
    put("publish/files/notes", "open");
    EXPECT_EQ(session_in(view(""), "pub")["open"], "notes/a.md");

    // A visitor whose link opened one session sees it too.
    Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none());
    // Scope and reach belong to the context and not to the request line, so this calls dispatch
    // directly instead of going through view().
    ctx.scope = "frames/opened";
    ctx.reach = space::Reach::link(1);
    Reply reply = dispatch(*live, "SPACE", {}, ctx);
    const auto* b = std::get_if<Reply::Bytes>(&reply.form);
    ASSERT_TRUE(b);
    EXPECT_EQ(ids_of(json::parse(b->body)), (std::vector<std::string>{"pub", "opened"}));

    // With a role, publishing no longer filters the answer: hid and private.md, which have no
    // publish rows, both appear.
    const json member = view(viewer);
    EXPECT_EQ(member["role"], "viewer");
    EXPECT_EQ(ids_of(member), (std::vector<std::string>{"pub", "hid", "opened"}));
    EXPECT_EQ(member["pinned_files"], json({"notes/b.md", "private.md"}));
    for (auto key : k_members_keys) EXPECT_TRUE(member.contains(key)) << key;
}

TEST_F(SpaceView, SessionsOfOtherDevices) {
    const std::string me = "did:dht:person";
    const std::uint64_t now = now_s();
    const std::string far_future = "9000000000000000";
    // This device's own row is never listed; another device of the same person is.
    put("session/" + me + "#door/mine", session_row(1), "member:" + me);
    put("session/" + me + "#laptop/onlaptop", session_row(1), "member:" + me);
    // This `since` lies far beyond the moment at which the dropped setting for edit is written
    // below, so the session counts as placed again after it was dropped.
    put("session/" + ed.did + "#edbox/edit", session_row(std::stoull(far_future)), "member:" + ed.did);
    put("session/" + ed.did + "#old/stale", session_row(0), "member:" + ed.did);
    put("session/" + ed.did + "#gone/nodoor", session_row(0), "member:" + ed.did);
    // The `at` values probe the limit: 4200 s old is still on, 4201 s is not, and 10 s ahead of
    // now is on. The device named gone has no door row, so its session answers null for `on`, not
    // false.
    put("door/" + me + "#laptop", json{{"url", "https://l.example/t/space"}, {"at", now - 4200}}.dump());
    put("door/" + ed.did + "#edbox", json{{"url", "https://e.example/door"}, {"at", now - 4201}}.dump());
    put("door/" + ed.did + "#old", json{{"url", "https://o.example/t/space"}, {"at", now + 10}}.dump());
    // This row is what lets a viewer remove stale. The session nodoor is placed by the same person
    // from a device without such a row, and stays not removable for the viewer.
    put("allow/" + ed.did + "#old", R"({"remove":true})");
    put("settings/dropped/onlaptop", "x", "member:" + me);
    put("settings/dropped/edit", "x", "member:" + me);
    put("settings/dropped/stale", "x", "member:" + me);
    daemon->device_names["laptop"] = "Laptop";

    const json v = view(viewer);
    // In the rows' key order (by person and device); this device's own row
    // is left out.
    const std::vector<std::string> want = std::string("did:dht:person") < ed.did
                                              ? std::vector<std::string>{"onlaptop", "edit", "nodoor", "stale"}
                                              : std::vector<std::string>{"edit", "nodoor", "stale", "onlaptop"};
    // Where onlaptop falls depends on how ed.did sorts against did:dht:person. Within ed's rows
    // the devices sort as edbox, gone, old, which gives edit, nodoor, stale.
    EXPECT_EQ(ids_of(v), want);
    const json laptop = session_in(v, "onlaptop");
    EXPECT_EQ(laptop["on"], true);  // seen exactly 4200 s ago
    EXPECT_EQ(laptop["door"], "https://l.example");
    EXPECT_EQ(laptop["device_name"], "Laptop");
    EXPECT_EQ(laptop["served"], false);
    EXPECT_EQ(laptop["removable"], false);
    EXPECT_EQ(laptop["dropped"], true);
    const json edit = session_in(v, "edit");
    EXPECT_EQ(edit["on"], false);     // one second older
    EXPECT_EQ(edit["door"], nullptr);  // its url names no door of this space
    EXPECT_EQ(edit["device_name"], nullptr);
    EXPECT_EQ(edit["dropped"], false);  // dropped before it was placed again
    const json stale = session_in(v, "stale");
    EXPECT_EQ(stale["on"], true);
    EXPECT_EQ(stale["removable"], true);  // the device allows it
    EXPECT_EQ(stale["dropped"], true);    // since 0: the row's own instant
    EXPECT_EQ(session_in(v, "nodoor")["on"], nullptr);
    EXPECT_EQ(session_in(v, "nodoor")["executor"], nullptr);
    EXPECT_EQ(session_in(v, "nodoor")["removable"], false);
    // The person who placed it may always remove it.
    EXPECT_EQ(session_in(view(editor), "nodoor")["removable"], true);
}

TEST(DoorOn, FortyTwoHundredSecondsAndNoOverflow) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // 5200 - 1000 = 4200 is on and 4201 is off. The other cases catch unsigned wrapping: 10 - 5000
    // would become a huge age and turn the door off, and max + 4200 wraps to 4199, so a test of
    // now <= at + 4200 would fail for {max, max}.
    const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
        {1000, 5200, true}, {1000, 5201, false}, {5000, 10, true}, {max, max, true}, {max - 100, 0, true},
        {0, 4200, true},    {0, 4201, false},
    };
    for (const auto& [at, now, on] : cases) EXPECT_EQ(door_on(at, now), on) << at << " " << now;
}

TEST_F(SpaceView, MissingCodeWantedAndTheRenderer) {
    space::Space record;
    // Each session stands for one case: running has a run and must be listed once although its
    // code is gone too, fine keeps its code and has no run, so it is not listed, and the rest lose
    // their code.
    record.sessions = {session_of("running", "notes"), session_of("gone", "old"), session_of("pathy", ""),
                       session_of("nameless", ""), session_of("forsomeone", "old"), session_of("fine", "x")};
    record.sessions[2].path = "site";
    // Apart from its id, this is all that sets forsomeone apart from gone: a session meant for
    // another person is not reported to the owner as missing.
    record.sessions[4].for_ = ed.did;
    record.seats["space_fileview"] = "defaultseat";
    raise(record);
    live->runs.set({run_of("running")});
    // Not built: no session is listed as missing.
    EXPECT_EQ(ids_of(view(owner)), std::vector<std::string>{"running"});
    daemon->code_gone_ids = std::set<std::string, std::less<>>{"running", "gone", "pathy", "nameless", "forsomeone"};
    const json v = view(owner);
    EXPECT_EQ(ids_of(v), (std::vector<std::string>{"running", "gone", "pathy", "nameless"}));
    EXPECT_EQ(session_in(v, "gone")["missing"], true);
    // A missing session is named by its frame, then by its path, and otherwise by an empty string:
    // "old", "site" and "" in these three checks.
    EXPECT_EQ(session_in(v, "gone")["name"], "old");
    EXPECT_EQ(session_in(v, "pathy")["name"], "site");
    EXPECT_EQ(session_in(v, "nameless")["name"], "");
    EXPECT_EQ(session_in(v, "nameless")["path"], nullptr);
    EXPECT_EQ(session_in(v, "running")["by"], "did:dht:person");
    EXPECT_EQ(session_in(v, "running")["device"], "door");
    EXPECT_EQ(session_in(v, "running")["served"], true);
    // Sessions listed from other devices' rows carry this key; one served here has none at all,
    // which contains() can tell apart from null.
    EXPECT_FALSE(session_in(v, "running").contains("dropped"));
    EXPECT_EQ(v["wanted"], "space_fileview");
    EXPECT_EQ(v["renderer"], nullptr);
    // The seat is looked up in the record under the wanted frame's id, so it is known even while
    // no drawer runs and renderer is null.
    EXPECT_EQ(v["renderer_seat"], "defaultseat");
    EXPECT_EQ(v["shipped"], nullptr);

    // The drawer holds a frame that is neither wanted nor the default.
    live->drawer.set(run_of("odd"));
    live->kept_drawer.set(run_of("space_fileview"));
    // While the drawer holds a frame that is not the wanted one, the answer depends on who asks:
    // the owner is told of odd itself, while an editor and a stranger are given the kept drawer's
    // frame.
    EXPECT_EQ(view(owner)["renderer"], "odd");
    EXPECT_EQ(view(editor)["renderer"], "space_fileview");
    EXPECT_EQ(view("")["renderer"], "space_fileview");
    EXPECT_EQ(view(editor)["shipped"], "space_fileview");
    live->drawer.set(run_of("space_fileview"));
    EXPECT_EQ(view(editor)["renderer"], "space_fileview");
}

TEST_F(SpaceView, WantedFollowsTheRecord) {
    struct Case {
        bool home;
        std::string layout_id, renderer, wanted;
    };
    // A layout id wins over a renderer, as the last row shows with both set at home. With neither
    // set, `home` chooses between home_cards and space_fileview.
    const Case cases[] = {
        {true, "", "", "home_cards"},
        {false, "", "", "space_fileview"},
        {false, "", "board", "board"},
        {true, "mylayout", "board", "mylayout"},
    };
    for (const auto& c : cases) {
        space::Space record;
        record.home = c.home;
        record.layout_id = c.layout_id;
        record.renderer = c.renderer;
        raise(record);
        EXPECT_EQ(view(viewer)["wanted"], c.wanted) << c.wanted;
    }
}

TEST_F(SpaceView, MembersSeeTheRosterCardsAndThisDevice) {
    // The spaces around the name must go from the person's `name` but stay in the card, which is
    // passed on as it was given.
    daemon->shown_cards[ed.did] = ordered_json{{"did", ed.did}, {"name", "  Edda  "}};
    daemon->shown_cards[vi.did] = ordered_json{{"did", vi.did}, {"name", " "}};
    // The switch for the whole device shows as on_demand_device; it leaves the space's own
    // on_demand false.
    daemon->every_space_on_demand = true;
    put("allow/did:dht:person#door", R"({"remove":true})");
    const json v = view(editor);
    ASSERT_EQ(v["people"].size(), 3u);
    // The whole object is compared, so this also shows that a person without a card gets neither a
    // name nor a card key.
    EXPECT_EQ(v["people"][0], json({{"did", "did:dht:person"}, {"role", "owner"}}));
    EXPECT_EQ(v["people"][1]["name"], "Edda");
    EXPECT_EQ(v["people"][1]["card"]["name"], "  Edda  ");
    EXPECT_FALSE(v["people"][2].contains("name"));  // a blank card name names nobody
    EXPECT_EQ(v["you"], ed.did);
    EXPECT_EQ(v["this_device"], "did:dht:person#door");
    EXPECT_EQ(v["allow"], json({{"remove", true}}));
    EXPECT_EQ(v["on_demand"], false);
    EXPECT_EQ(v["on_demand_device"], true);
    // Areas not built answer as a view without the daemon.
    EXPECT_EQ(v["hosting"], json::object());
    EXPECT_EQ(v["published_links"], json::object());
    EXPECT_EQ(v["held_layouts"], json::array());
    EXPECT_EQ(v["asks"], false);
    EXPECT_EQ(v["layout_changed"], nullptr);
    EXPECT_FALSE(v.contains("asking"));

    daemon->hosting = json{{"s1", {{{"device", "did:dht:person#door"}, {"listed", true}, {"on", true}},
                                   {{"device", ed.did + "#box"}, {"listed", true}, {"on", false}}}}};
    // Names are keyed by the part after the #: did:dht:person#door is answered as Desk, and a
    // device ending in #box, which has no entry, as null.
    daemon->device_names["door"] = "Desk";
    daemon->requests = true;
    daemon->asking = json::array({json{{"did", "did:dht:someone"}}});
    daemon->links_view = json{{"files", "https://link"}};
    const json filled = view(owner);
    EXPECT_EQ(filled["hosting"]["s1"][0]["name"], "Desk");
    EXPECT_EQ(filled["hosting"]["s1"][1]["name"], nullptr);
    EXPECT_EQ(filled["asks"], true);
    EXPECT_EQ(filled["asking"].size(), 1u);
    EXPECT_EQ(filled["published_links"]["files"], "https://link");
    EXPECT_FALSE(view(editor).contains("asking"));  // admins and owners only
}

TEST_F(SpaceView, TheLayoutsLastChange) {
    space::Space record;
    record.layout = "layouts/mine";
    raise(record);
    EXPECT_EQ(view(viewer)["layout_changed"], nullptr);  // no live space to ask
    // The fixture owns the space, so the empty deleter keeps this second pointer from destroying
    // it when the daemon's map lets go.
    daemon->spaces["space"] = std::shared_ptr<const LiveSpace>(live.get(), [](const LiveSpace*) {});
    EXPECT_EQ(view(viewer)["layout_changed"], nullptr);  // no file log yet
    {
        // The braces release the file rows' lock before view() needs to read them.
        auto shelf = live->shelf(Shelf{Shelf::Table{"_files"}});
        ASSERT_TRUE(shelf);
        auto rows = (*shelf)->lock();
        // The order of writing decides the result: index.html is newer than app.js, so its writer
        // is the answer. The row under layouts/mineother is newer still and would win if the
        // folder were matched as a bare prefix without its slash.
        ASSERT_TRUE(rows->put("owner:did:dht:person", "layouts/mine/app.js", R"({"n":2})"));
        ASSERT_TRUE(rows->put("member:" + ed.did, "layouts/mine/index.html", R"({"n":1})"));
        ASSERT_TRUE(rows->put("member:" + vi.did, "layouts/mineother/x", R"({"n":3})"));
    }
    const json changed = view(viewer)["layout_changed"];
    ASSERT_TRUE(changed.is_object());
    EXPECT_EQ(changed["by"], ed.did);  // the newest under the layout's folder, not beside it
    EXPECT_TRUE(changed["at"].is_number());
    // Removes the non-owning pointer before the fixture's space can go away.
    daemon->spaces.clear();
}

// The layouts the space's own files hold: every folder under `_frames`, the
// folders its frame sessions run and its layout, each once, when their
// manifest draws a space; one that draws the home, or has no manifest, is not.
TEST_F(SpaceView, HeldLayoutsAreTheSpacesOwnFramesThatDrawASpace) {
    const fs::path folder = temp.path();
    spill(folder / "_frames" / "board" / "frame.json", R"({"name":"Board","kind":"space"})");
    spill(folder / "_frames" / "hall" / "frame.json", R"({"name":"Hall","kind":"home"})");
    spill(folder / "_frames" / "loose" / "notes.txt", "no manifest");
    spill(folder / "apps" / "plan" / "frame.json", R"({"name":"Plan","kind":"space"})");
    spill(folder / "apps" / "site" / "frame.json", R"({"name":"Site","kind":"space"})");
    space::Space record;
    // Board is reachable three ways, through its folder under _frames, through s1 and as the
    // layout, and must appear once. The manifest of s3 draws a space as well, but its static
    // runtime keeps apps/site out.
    for (const auto& [id, path, runtime] : {std::tuple{"s1", "_frames/board", space::Runtime::frame},
                                           std::tuple{"s2", "apps/plan", space::Runtime::frame},
                                           std::tuple{"s3", "apps/site", space::Runtime::static_}}) {
        space::Session session = session_of(id, "x");
        session.path = path;
        session.runtime = runtime;
        record.sessions.push_back(session);
    }
    record.layout = "_frames/board";
    raise(record);
    EXPECT_EQ(view(editor)["held_layouts"], json::parse(R"([{"name":"Board","path":"_frames/board"},
                                                           {"name":"Plan","path":"apps/plan"}])"));
}

TEST_F(SpaceView, WithoutTheDaemon) {
    live->runs.set({run_of("r")});
    // From here the view has only its fallbacks: person and device become empty strings and not
    // null, which is why this_device is a lone #.
    daemon.reset();
    const json v = view(editor);
    EXPECT_EQ(v["this_device"], "#");
    EXPECT_EQ(v["asks"], false);
    EXPECT_EQ(v["on_demand"], false);
    EXPECT_EQ(v["published_links"], json::object());
    EXPECT_EQ(session_in(v, "r")["by"], "");
    EXPECT_EQ(session_in(v, "r")["device"], "");
    EXPECT_EQ(v["holder"], false);
}

TEST_F(SpaceView, TheHolderOfACopy) {
    space::Space record;
    record.replica = space::Replica{};
    record.replica->address = "space";
    raise(record);
    // Being the holder rests on this list and not on the role in the space: ed is in it, and the
    // viewer is not.
    daemon->owners = {"did:dht:person", ed.did};
    daemon->waits = std::vector<std::string>{"the owner's device to publish"};
    // The lapse is read from the sync state file in the space's folder, and its number is answered
    // as a plain true.
    spill(store::sync::State::file(temp.path()), R"({"lapsed":5})");
    const json holder = view(editor);
    EXPECT_EQ(holder["holder"], true);
    EXPECT_EQ(holder["lapsed"], true);
    EXPECT_EQ(holder["waits"], json({"the owner's device to publish"}));
    const json other = view(viewer);
    EXPECT_EQ(other["holder"], false);
    EXPECT_FALSE(other.contains("waits"));
    EXPECT_FALSE(other.contains("lapsed"));
}

TEST_F(SpaceView, HelloCarriesTheView) {
    const auto [status, body] = bytes("HELLO s:" + viewer);
    ASSERT_EQ(status, 200) << body;
    const json hello = json::parse(body);
    // The nested view is made for whoever the session word names, so role and `you` are the
    // viewer's.
    EXPECT_EQ(hello["space"]["address"], "space");
    EXPECT_EQ(hello["space"]["role"], "viewer");
    EXPECT_EQ(hello["space"]["you"], vi.did);
}

}  // namespace
}  // namespace tarnwick::door

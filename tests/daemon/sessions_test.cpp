// Frame sessions: where a session's code comes from and each refusal's
// sentence, the questions asked of one session, its view, the two gates,
// starting sessions and drawers, and waking them, with the real Deno.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "door/session_view.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "rows/published.hpp"
#include "spaces_fixture.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::sessions_test {
namespace {

namespace fs = std::filesystem;

// Exercises the path of a frame session from its record entry to a running instance, over real
// files in a temporary profile. session_source finds the folder and manifest, the gates decide
// whether a server half may run here, and start_session or start_drawer turns the result into a
// run. start_session hands the run back without listing it, so a test that needs it in the live
// space adds it itself. Tests that need Deno call real_arbiter before the first start; several
// others check that compute stays empty, which proves that a refusal or a static site came before
// any arbiter. Records are saved before the space is raised.
void put_file(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// A server half that counts how often it was told an instance is on.
constexpr std::string_view k_counting_ts = R"(let ons = 0;
export default {
  start(ctx) { ons += 1; },
  async fetch(request, ctx) { return new Response("ons " + ons); },
};
)";

// Without a path, the session's code is looked up among the library's frames by the frame name.
space::Session library_session(std::string id, std::string frame) {
    space::Session s;
    s.id = std::move(id);
    s.frame = std::move(frame);
    return s;
}
space::Session folder_session(std::string id, std::string path, space::Runtime runtime) {
    space::Session s;
    s.id = std::move(id);
    // Copied from s.id, because the parameter was moved from on the line above.
    s.frame = s.id;
    s.path = std::move(path);
    s.runtime = runtime;
    return s;
}

// Gives every test two spaces of this person's own, one ordinary and one marked as the home.
// Several rules differ between the two, such as where a conjure frame may be kept.
struct Sessions : testing::SpacesTest {
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("plain", 3);
        home = own("home", 4, [](space::Space& r) { r.home = true; });
        folder = folder_of("plain");
    }
    // A frame of the library: frames/<id>/frame.json.
    void library_frame(const std::string& id, std::string_view manifest, bool code = false) {
        put_file(profile() / "frames" / id / "frame.json", manifest);
        // Without code only the manifest exists, which is enough for resolving and viewing.
        // Starting a tandem frame also uses frame.ts and the public folder.
        if (!code) return;
        put_file(profile() / "frames" / id / "frame.ts", k_counting_ts);
        put_file(profile() / "frames" / id / "public" / "index.html", "<p>");
    }
    // Returns the path as it was joined, with no links resolved, while a run's source is
    // canonical. Comparisons with a source therefore need fs::canonical.
    fs::path tandem_folder(const std::string& path) {
        put_file(folder / path / "frame.json", R"({"name":"Counter","frame_type":"tandem"})");
        put_file(folder / path / "frame.ts", k_counting_ts);
        put_file(folder / path / "public" / "index.html", "<p>");
        return folder / path;
    }
    // Runs of the real arbiter through the daemon's own settings.
    void real_arbiter() {
        // The overrides are kept in members, so they last for the whole test and not just for this
        // call. Deno's cache is pointed into the temporary folder as well.
        deno.emplace("TARNWICK1_DENO", TARNWICK_DENO);
        script.emplace("TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT);
        deno_dir.emplace("DENO_DIR", (temp() / "deno-dir").c_str());
    }
    // Asks the instance over the arbiter how many start calls its module has counted; "ons 1"
    // means one. The counter belongs to the module, so instances that share the loaded code also
    // share the number.
    std::string ons(const std::shared_ptr<door::LiveSpace>& live, const std::string& id) {
        auto arbiter = compute(*d);
        EXPECT_TRUE(arbiter);
        if (!arbiter) return "";
        auto answer = arbiter->request(live->instance_id(id), "GET", "/", json::object(), "");
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? answer->body : "";
    }

    std::string address;
    std::string home;
    fs::path folder;
    // Empty until real_arbiter fills them, so the other tests run with the environment as the
    // fixture left it.
    std::optional<testing::ScopedEnv> deno, script, deno_dir;
};

TEST_F(Sessions, SourcesOfEachKindAndEachRefusal) {
    library_frame("notes", R"({"name":"Notes","kind":"space"})");
    // An empty object is a valid manifest: the frame resolves, with an empty name.
    library_frame("blank", "{}");
    library_frame("broken", "this is no json");
    put_file(folder / "site" / "deep" / "index.html", "<p>");
    put_file(folder / "plainfolder" / "index.html", "<p>");
    put_file(folder / "afile", "x");
    put_file(folder / "badjson" / "frame.json", "{nope");
    put_file(folder / "conj" / "frame.json", R"({"kind":"conjure"})");
    put_file(folder / "webby" / "frame.json", R"({"frame_type":"web"})");
    put_file(folder / "tool" / "frame.json", R"({"name":"Tool","frame_type":"tandem"})");
    // A link inside the space that leads into another space of the same profile. It is answered
    // like a folder that does not exist, so the sentence does not say what lies behind it.
    fs::create_directory_symlink(profile() / "spaces" / "home", folder / "intohome");
    fs::create_directory_symlink(temp(), folder / "outside");  // around the profile: not inside it

    // An error of just "frame.json" is a marker: only the start of the message is compared,
    // because the rest depends on what the JSON reader says.
    struct Case {
        space::Session session;
        std::string error;  // empty: resolves
        std::string name;   // the manifest's name when it resolves
        fs::path code;
    };
    // Sources come back with links resolved, so the expected folders must be too. For outside that
    // means the temporary folder itself and not the link.
    const auto canonical = [](const fs::path& p) { return fs::canonical(p); };
    // A static folder takes its name from the last part of its path, so site/deep is called deep.
    // The same plainfolder resolves as a site and is refused as a frame, since only the frame
    // runtime needs a frame.json. A path that climbs out with .. gets a sentence of its own, while
    // an absolute one is simply not found.
    const std::vector<Case> cases = {
        {library_session("a", "notes"), "", "Notes", canonical(profile() / "frames" / "notes")},
        {library_session("b", "blank"), "", "", canonical(profile() / "frames" / "blank")},
        {library_session("c", "gone"), "no frame called gone on this device", "", {}},
        // The library lists no frame whose frame.json does not read.
        {library_session("d", "broken"), "no frame called broken on this device", "", {}},
        {folder_session("e", "site/deep", space::Runtime::static_), "", "deep", canonical(folder / "site" / "deep")},
        {folder_session("f", "plainfolder", space::Runtime::static_), "", "plainfolder", canonical(folder / "plainfolder")},
        {folder_session("g", "plainfolder", space::Runtime::frame), "plainfolder has no frame.json: it runs as a site", "", {}},
        {folder_session("h", "../home", space::Runtime::static_), "../home is not a path of this space", "", {}},
        {folder_session("i", "/etc", space::Runtime::static_), "no folder called /etc in this space", "", {}},
        {folder_session("j", "nothere", space::Runtime::static_), "no folder called nothere in this space", "", {}},
        {folder_session("k", "afile", space::Runtime::static_), "no folder called afile in this space", "", {}},
        {folder_session("l", "badjson", space::Runtime::frame), "frame.json", "", {}},
        {folder_session("m", "conj", space::Runtime::frame),
         "a conjure frame is kept in your own frames or in your home, not in a space", "", {}},
        {folder_session("n", "webby", space::Runtime::frame),
         "a web frame runs in the browser tab that hosts it, not on a daemon", "", {}},
        {folder_session("o", "tool", space::Runtime::frame), "", "Tool", canonical(folder / "tool")},
        {folder_session("p", "intohome", space::Runtime::static_), "no folder called intohome in this space", "", {}},
        {folder_session("q", "outside", space::Runtime::static_), "", "outside", canonical(temp())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session.id);
        // Takes the space's folder and not its address, so a path in the session is read relative
        // to that folder.
        const auto source = session_source(*d, folder, c.session);
        if (!c.error.empty()) {
            ASSERT_FALSE(source);
            if (c.error == "frame.json") EXPECT_TRUE(source.error().message.starts_with("frame.json")) << source.error().message;
            else EXPECT_EQ(source.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(source) << source.error().message;
        EXPECT_EQ(source->folder, c.code);
        EXPECT_EQ(source->manifest.name, c.name);
    }

    // The conjure frame that a space may not hold, the home may.
    put_file(folder_of("home") / "conj" / "frame.json", R"({"kind":"conjure"})");
    // The same manifest text as the one refused above; only the space around it differs.
    EXPECT_TRUE(session_source(*d, folder_of("home"), folder_session("m", "conj", space::Runtime::frame)));
}

TEST_F(Sessions, WhatDrawsAndWhoseCodeIsGone) {
    library_frame("view", R"({"kind":"space"})");
    library_frame("ctl", R"({"kind":"admin"})");
    library_frame("tool", R"({"frame_type":"tandem"})");
    put_file(folder / "layout" / "frame.json", R"({"kind":"space"})");
    put_file(folder / "site" / "index.html", "<p>");
    struct Case {
        space::Session session;
        bool draws, gone;
    };
    // Drawing needs both a drawing kind in the manifest and code that runs as a frame: e and f
    // share one folder, and f does not draw because it runs as a static site. Being gone is a
    // question about the code's place alone. So g is not gone although session_source would refuse
    // it, while h is gone because its path leaves the space.
    const std::vector<Case> cases = {
        {library_session("a", "view"), true, false},
        {library_session("b", "ctl"), true, false},
        {library_session("c", "tool"), false, false},
        {library_session("d", "missing"), false, true},
        {folder_session("e", "layout", space::Runtime::frame), true, false},
        {folder_session("f", "layout", space::Runtime::static_), false, false},
        {folder_session("g", "site", space::Runtime::frame), false, false},  // no frame.json, but its folder stands
        {folder_session("h", "../x", space::Runtime::frame), false, true},
        {folder_session("i", "nothere", space::Runtime::frame), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session.id);
        // Both questions are asked of every session, so a change that mixes up "does not draw"
        // with "is gone" shows in c, f and g, where both answers are false.
        EXPECT_EQ(draws(*d, folder, c.session), c.draws);
        EXPECT_EQ(code_gone(*d, folder, c.session), c.gone);
    }
}

TEST(ConjureStays, OnlyTheHomesOnlyConjureSession) {
    const auto record = [](bool home, std::vector<std::string> frames) {
        space::Space r;
        r.home = home;
        // Ids follow the position in the list: the first frame becomes s0, the second s1.
        for (std::size_t i = 0; i < frames.size(); ++i) r.sessions.push_back(library_session("s" + std::to_string(i), frames[i]));
        return r;
    };
    struct Case {
        space::Space record;
        std::string id;
        bool stays;
    };
    // All conditions must hold together: the space is the home, the id belongs to a
    // conjure_cauldron session, and there is no second one. With two of them neither stays, so
    // either can be removed. The frame name must match exactly, as the last case shows with plain
    // conjure.
    const std::vector<Case> cases = {
        {record(true, {"conjure_cauldron", "notes"}), "s0", true},
        {record(true, {"conjure_cauldron", "notes"}), "s1", false},
        {record(true, {"conjure_cauldron", "conjure_cauldron"}), "s0", false},
        {record(true, {"conjure_cauldron", "conjure_cauldron"}), "s1", false},
        {record(false, {"conjure_cauldron"}), "s0", false},
        {record(true, {"conjure_cauldron"}), "nobody", false},
        {record(true, {"conjure"}), "s0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(conjure_stays(c.record, c.id), c.stays) << c.id;
}

TEST_F(Sessions, OwnSessionIdsAreThisPersonsOnlySortedAndOnce) {
    const std::string me = d->user_did();
    const std::string other = "did:dht:someoneelse";
    // The key names the person, the device and the session, as in session/<person>#dev1/zeta. One
    // session open on two devices is therefore two rows, and the id must still come out once.
    const auto row = [&](const std::string& by, const std::string& device, const std::string& id) {
        ASSERT_TRUE(write_row(*d, address, "session/" + by + "#" + device + "/" + id, R"({"since":1,"frame":"f"})"));
    };
    row(me, "dev1", "zeta");
    row(me, "dev2", "alpha");
    row(me, "dev2", "zeta");
    row(other, "dev3", "beta");
    row(me, "dev1", "broken");
    // Overwrites the readable row written just before under the same key. A value that is not JSON
    // drops that one id and leaves the rest of the list intact.
    ASSERT_TRUE(write_row(*d, address, "session/" + me + "#dev1/broken", "not json"));
    EXPECT_EQ(own_session_ids(*d, address), (std::vector<std::string>{"alpha", "zeta"}));
    // An unknown space gives an empty list and no failure.
    EXPECT_TRUE(own_session_ids(*d, "nosuchspace").empty());
}

TEST_F(Sessions, TheViewWritesEachKeyAsItsRuleSays) {
    library_frame("bare", "{}");
    library_frame("dressed", R"({"name":"Dressed","frame_type":"tandem","icon":"ph:star","color":"#123456"})");
    put_file(folder / "apps" / "tool" / "frame.json", R"({"frame_type":"tandem"})");
    // Taken while the folder holds only frame.json, so any file added later makes the approval
    // stale.
    const std::string print = updates::fingerprint(folder / "apps" / "tool");
    // A copy in memory: the seats set below are seen by the view at once, but reach the disk only
    // with the save further down.
    auto record = *space::Space::load(folder);
    space::Session bare = library_session("bare1", "bare");
    space::Session dressed = library_session("dressed1", "dressed");
    dressed.title = "T";
    dressed.open = "notes.md";
    dressed.for_ = "did:dht:x";
    space::Session tool = folder_session("tool1", "apps/tool", space::Runtime::frame);
    tool.approved = print;
    space::Session gone = folder_session("gone1", "apps/gone", space::Runtime::static_);
    // An approval that no folder can meet any more. gone2 below has none, and the pair shows that
    // changed depends on having an approval, while missing does not.
    gone.approved = "b3:old";
    space::Session gone_plain = library_session("gone2", "nolib");
    // Three situations for the later origin checks: dressed1 has a seat, tool1 has an empty one,
    // and bare1 has no entry at all.
    record.seats["dressed1"] = "seataddr";
    record.seats["tool1"] = "";
    const space::Published published;

    // A null live space stands for a space that is not raised here, so running is false and no
    // origin is given.
    const auto view = [&](const space::Session& s, const std::shared_ptr<const door::LiveSpace>& live,
                          const std::set<std::string>& pinned = {}) {
        return session_info(*d, address, folder, record, s, live, pinned, published);
    };
    // Comparing the dumped text fixes the order of the keys and also which ones are left out.
    // Title and seat are written even when empty, whereas open, for, icon and color are absent.
    // With no name in the manifest, the name falls back to the frame's id.
    EXPECT_EQ(view(bare, nullptr).dump(),
              R"({"id":"bare1","frame":"bare","title":"","name":"bare","type":"Static","folder":")" +
                  fs::canonical(profile() / "frames" / "bare").string() +
                  R"(","running":false,"seat":"","pinned":false,"published":false,"opens30":0})");
    // The optional keys appear once they have a value, each at its fixed place between the others.
    EXPECT_EQ(view(dressed, nullptr, {"dressed1"}).dump(),
              R"({"id":"dressed1","frame":"dressed","title":"T","name":"Dressed","type":"Tandem","folder":")" +
                  fs::canonical(profile() / "frames" / "dressed").string() +
                  R"(","running":false,"seat":"seataddr","open":"notes.md","pinned":true,"published":false,)"
                  R"("for":"did:dht:x","opens30":0,"icon":"ph:star","color":"#123456"})");

    const auto tool_view = view(tool, nullptr);
    // A matching approval leaves the key out altogether; it is never written as false here.
    EXPECT_FALSE(tool_view.contains("changed"));
    EXPECT_EQ(tool_view["path"], "apps/tool");
    EXPECT_EQ(tool_view["runtime"], "frame");
    // The manifest has no name, so the view shows the whole path. session_source, by contrast,
    // names a static folder after its last part only.
    EXPECT_EQ(tool_view["name"], "apps/tool");
    put_file(folder / "apps" / "tool" / "frame.js", "1");
    EXPECT_EQ(view(tool, nullptr)["changed"], true) << "a file added since the approval";
    // What counts is the folder's present content and not its history: with the extra file
    // removed, the old approval fits again.
    fs::remove(folder / "apps" / "tool" / "frame.js");
    EXPECT_FALSE(view(tool, nullptr).contains("changed")) << "put back";

    const auto gone_view = view(gone, nullptr);
    // The key stays, with null as its value, so a reader can tell a lost folder from a view that
    // lacks the key.
    EXPECT_TRUE(gone_view["folder"].is_null());
    EXPECT_EQ(gone_view["type"], "Static");
    EXPECT_EQ(gone_view["name"], "apps/gone");
    EXPECT_EQ(gone_view["changed"], true);
    EXPECT_EQ(gone_view["missing"], true);
    EXPECT_EQ(gone_view["runtime"], "static");
    const auto plain_gone = view(gone_plain, nullptr);
    EXPECT_FALSE(plain_gone.contains("changed"));
    EXPECT_EQ(plain_gone["missing"], true);

    // Running here: an origin only with a seat.
    ASSERT_TRUE(record.save(folder, clock));
    auto live = raise(address);
    // Bare runs are enough, because running is decided by whether the live space lists the
    // session's id.
    for (const auto& id : {"dressed1", "tool1", "bare1"}) {
        auto run = std::make_shared<door::FrameRun>();
        run->id = id;
        live->runs.write([&](auto& runs) { runs.push_back(run); });
    }
    const auto running = view(dressed, live);
    EXPECT_EQ(running["running"], true);
    // The host name is the letter v followed by the seat, so the seat seataddr gives vseataddr.
    // With no seat there is nothing to build it from, and the key is left out in the two checks
    // below.
    EXPECT_EQ(running["origin"], "http://vseataddr.localhost:41000");
    EXPECT_FALSE(view(tool, live).contains("origin")) << "an empty seat";
    EXPECT_FALSE(view(bare, live).contains("origin")) << "no seat";
    // Never put among the runs, so it is not running even though the space is live.
    EXPECT_FALSE(view(gone, live)["running"]);
}

TEST(SessionGates, TheBackendRuleAndTheConsent) {
    // site keeps the default frame type, and so stands for a frame without a server half.
    library::Manifest tandem, site, web;
    tandem.frame_type = library::FrameType::tandem;
    web.frame_type = library::FrameType::web;
    const std::string refusal =
        "this frame has a backend, which runs only on the device of an editor or above in this space: open it where "
        "one of them runs it";
    // No role means no replica, which makes the record a space of one's own and not a copy of
    // somebody else's.
    const auto space_of = [](std::optional<roles::Role> role) {
        space::Space r;
        if (role) {
            r.replica = space::Replica{};
            r.replica->role = *role;
        }
        return r;
    };
    using roles::Role;
    for (const auto& role : std::vector<std::optional<Role>>{std::nullopt, Role::viewer, Role::collaborator,
                                                             Role::admin, Role::owner}) {
        SCOPED_TRACE(role ? std::string(roles::to_string(*role)) : "own");
        const auto r = space_of(role);
        const auto ran = backend_runs_here(r, tandem);
        // Of the roles tried, viewer is the only one turned away, and only for the tandem
        // manifest. The site and web checks below pass for every role, because neither type brings
        // a backend to run on the daemon.
        if (role == Role::viewer) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().message, refusal);
        } else {
            EXPECT_TRUE(ran);
        }
        EXPECT_TRUE(backend_runs_here(r, site));
        EXPECT_TRUE(backend_runs_here(r, web));
    }

    testing::TempFolder temp;
    // The file says nothing of a type. Whether consent is needed follows from the manifest passed
    // in, while the folder serves only for the fingerprint.
    put_file(temp.path() / "frame.json", "{}");
    const auto no_site = consent_to(temp.path(), site, false);
    ASSERT_TRUE(no_site);
    // The result has two layers: the outer one says whether the session may go on, the inner one
    // holds a fingerprint if there was something to approve. For a site the inner one is empty
    // whatever the person answered.
    EXPECT_FALSE(*no_site);
    const auto yes_site = consent_to(temp.path(), site, true);
    ASSERT_TRUE(yes_site);
    EXPECT_FALSE(*yes_site);
    const auto no = consent_to(temp.path(), tandem, false);
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().message,
              "this frame has a server half: Tarnwick asks whoever keeps this device before it runs here");
    const auto yes = consent_to(temp.path(), tandem, true);
    ASSERT_TRUE(yes);
    // Consent is bound to the exact content seen at that moment. start_session later compares a
    // session's approved value with a fingerprint of this same form.
    EXPECT_EQ(*yes, updates::fingerprint(temp.path()));
}

TEST_F(Sessions, AStaticSiteRunsNoCodeWhateverItsFolderHolds) {
    tandem_folder("apps/counter");
    auto live = raise(address);
    // The folder carries a tandem manifest and a frame.ts, yet the session asks for the static
    // runtime, and the session decides. No approval is set either, and none is asked for.
    const auto run = start_session(*d, live, folder, folder_session("site", "apps/counter", space::Runtime::static_));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ((*run)->id, "site");
    EXPECT_EQ((*run)->source, fs::canonical(folder / "apps" / "counter").string());
    EXPECT_FALSE((*run)->arbiter);
    ASSERT_TRUE((*run)->manifest);
    // The folder's own name in lower case, not "Counter" from its frame.json: for a static site
    // the manifest found there is not used.
    EXPECT_EQ((*run)->manifest->name, "counter");
    EXPECT_FALSE(compute(*d)) << "no arbiter was started";
}

TEST_F(Sessions, ATandemFolderStartsOnlyAsApproved) {
    real_arbiter();
    const fs::path code = tandem_folder("apps/counter");
    auto live = raise(address);
    space::Session session = folder_session("count", "apps/counter", space::Runtime::frame);
    const std::string refusal = "count changed since it was approved to run here";

    // A session never approved gets the same sentence as one whose code has changed since. There
    // is no separate wording for a missing approval.
    auto unapproved = start_session(*d, live, folder, session);
    ASSERT_FALSE(unapproved);
    EXPECT_EQ(unapproved.error().message, refusal);
    EXPECT_FALSE(compute(*d)) << "refused before any arbiter";

    // The approval covers the code as it stands now; the line after it appends a single space to
    // frame.ts, which is already enough to be refused.
    session.approved = updates::fingerprint(code);
    put_file(code / "frame.ts", std::string(k_counting_ts) + " ");
    auto changed = start_session(*d, live, folder, session);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, refusal);

    // Putting the old text back makes the old approval valid again, with no new consent.
    put_file(code / "frame.ts", k_counting_ts);
    auto started = start_session(*d, live, folder, session);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE((*started)->arbiter);
    // Listed by hand, since start_session only returns the run.
    live->runs.write([&](auto& runs) { runs.push_back(*started); });
    EXPECT_TRUE((*started)->arbiter->is_running(live->instance_id("count")));
    // The start hook has run once by now: starting the session also told the instance that it is
    // on.
    EXPECT_EQ(ons(live, "count"), "ons 1");

    // A byte changed under the same size and time, as sync may place a
    // file: the view may keep its fingerprint, the start never does.
    auto record = *space::Space::load(folder);
    const auto view = [&] {
        return session_info(*d, address, folder, record, session, nullptr, {}, space::Published{});
    };
    // Asked before the swap, so any fingerprint the view may keep is the old one by the time the
    // start is tried.
    EXPECT_FALSE(view().contains("changed"));
    const auto time = fs::last_write_time(code / "frame.ts");
    std::string same_size(k_counting_ts);
    // Turns "ons = 0" into "Ons = 0", one letter for another, so the length stays the same. With
    // the time put back as well, only the content gives the change away.
    same_size[same_size.find("ons = 0")] = 'O';
    put_file(code / "frame.ts", same_size);
    fs::last_write_time(code / "frame.ts", time);
    auto swapped = start_session(*d, live, folder, session);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, refusal);
}

TEST_F(Sessions, TheBackendRuleComesFirstInAViewersCopy) {
    const std::string theirs = hail::SigningKey::generate().address();
    // A copy of another person's space in which this person is only a viewer, the role that may
    // not run backends.
    copy("theirs", theirs, [](space::Space& r) { r.replica->role = roles::Role::viewer; });
    const fs::path there = folder_of("theirs");
    // No session here has an approval, so without the role rule the folder session would be
    // refused as changed. Getting the backend sentence instead shows that the role is checked
    // first.
    put_file(there / "apps" / "counter" / "frame.json", R"({"frame_type":"tandem"})");
    put_file(there / "site" / "index.html", "<p>");
    library_frame("tool", R"({"frame_type":"tandem"})", true);
    auto live = raise(theirs);
    const std::string refusal =
        "this frame has a backend, which runs only on the device of an editor or above in this space: open it where "
        "one of them runs it";
    for (const auto& session : {folder_session("a", "apps/counter", space::Runtime::frame), library_session("b", "tool")}) {
        const auto run = start_session(*d, live, there, session);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message, refusal);
    }
    // The viewer's copy still serves static sites; the rule is about server halves and not about
    // sessions as such.
    EXPECT_TRUE(start_session(*d, live, there, folder_session("c", "site", space::Runtime::static_)));
    EXPECT_FALSE(compute(*d));
}

TEST_F(Sessions, ALibraryTandemFrameStartsWithoutAComparisonAndWakesOnce) {
    real_arbiter();
    library_frame("counter", R"({"frame_type":"tandem"})", true);
    put_file(folder / "site" / "index.html", "<p>");
    auto live = raise(address);

    wake_sessions(*d, live);  // no arbiter: nothing to do, and none started
    EXPECT_FALSE(compute(*d));

    // The session has no approved value and starts all the same. The comparison with an approval
    // applies to code in a space's folder, not to frames in this device's own library.
    auto run = start_session(*d, live, folder, library_session("count", "counter"));
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE((*run)->arbiter);
    // For a frame with a server half, detail points at the public folder below the code, with
    // links resolved.
    EXPECT_EQ((*run)->detail, (fs::canonical(profile() / "frames" / "counter") / "public").string());
    auto site = start_session(*d, live, folder, folder_session("site", "site", space::Runtime::static_));
    ASSERT_TRUE(site);
    // The static site goes in first, so waking has to step over a run without an arbiter before it
    // reaches the real one.
    live->runs.write([&](auto& runs) {
        runs.push_back(*site);
        runs.push_back(*run);
    });
    EXPECT_EQ(ons(live, "count"), "ons 1");
    wake_sessions(*d, live);
    wake_sessions(*d, live);
    EXPECT_EQ(ons(live, "count"), "ons 1") << "an instance told already is not told again";

    // An instance the arbiter runs but was not told of yet is told once.
    auto arbiter = compute(*d);
    // Brings an instance of the same code into the arbiter without the notice that start_session
    // gives, leaving wake_sessions with exactly one instance to tell.
    arbiter->enter(live->instance_id("again"), fs::canonical(profile() / "frames" / "counter"));
    // A copy of the first run with another id, so it shares the arbiter and the source but counts
    // as its own instance.
    auto again = std::make_shared<door::FrameRun>(**run);
    again->id = "again";
    // Placed in the drawer and not among the runs, which shows that waking covers the frame that
    // draws as well.
    live->drawer.set(again);
    wake_sessions(*d, live);
    wake_sessions(*d, live);
    // Both instances share the module's counter: count brought it to 1 and again adds one, giving
    // 2. If the second wake had told it once more, the answer would be "ons 3".
    EXPECT_EQ(ons(live, "again"), "ons 2");
    // Asked without naming a space, it lists the two instances told so far, count and again.
    const auto told = arbiter->told_of(std::nullopt);
    EXPECT_EQ(told.size(), 2u) << "the static site is never handed over";
}

// The frame that draws a space is told its instance is on once the space is
// served: its start hook reads the space's rows, which a space still being
// raised would refuse.
TEST_F(Sessions, AStartHookFindsItsSpaceServed) {
    real_arbiter();
    put_file(profile() / "frames" / "board" / "frame.json", R"({"kind":"space","frame_type":"tandem"})");
    put_file(profile() / "frames" / "board" / "public" / "index.html", "<p>");
    // The hook writes its outcome into said: "served" if the read of the rows worked, the error's
    // message if it was refused, and "not started" as long as it has not finished.
    put_file(profile() / "frames" / "board" / "frame.ts", R"(let said = "not started";
export default {
  async start(ctx) {
    try { await ctx.kv.get("anything"); said = "served"; } catch (e) { said = String(e.message); }
  },
  async fetch() { return new Response(said); },
};
)");
    const std::string drawn = own("drawn", 5, [](space::Space& r) { r.renderer = "board"; });
    const auto kept = space_any(*d, drawn);
    ASSERT_TRUE(kept) << kept.error().message;
    // Goes through the daemon's own raise, because the order under test lies inside it: the space
    // must be served before the drawer's start hook is told.
    ASSERT_TRUE(daemon::raise(*d, drawn, kept->folder, kept->record, hail::CapabilityKey::generate(), kept->record.tier,
                              Mine::yes));
    const auto live = live_space(*d, drawn);
    ASSERT_TRUE(live);
    const auto drawer = live->drawer.get();
    ASSERT_TRUE(drawer);
    ASSERT_TRUE(drawer->arbiter) << drawer->id << " " << drawer->source << " " << drawer->detail;
    const auto arbiter = compute(*d);
    ASSERT_TRUE(arbiter);
    std::string said;
    // The hook runs on its own time, so the answer is polled: at most 600 tries with 50
    // milliseconds between them, about 30 seconds of waiting. A refusal also ends the loop at
    // once, since its text is neither empty nor "not started", and then fails the comparison
    // below.
    for (int i = 0; i < 600 && (said.empty() || said == "not started"); ++i) {
        auto answer = arbiter->request(live->instance_id(drawer->id), "GET", "/", json::object(), "");
        ASSERT_TRUE(answer) << answer.error();
        said = answer->body;
        if (said == "not started") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(said, "served");
}

TEST_F(Sessions, DrawersSayWhyTheyDoNotStart) {
    library_frame("view", R"({"kind":"space"})");
    put_file(folder / "layout" / "frame.json", R"({"kind":"space"})");
    // A readable manifest of the wrong kind. The folder exists, so this case differs from nothere,
    // yet both get the same sentence.
    put_file(folder / "ctl" / "frame.json", R"({"kind":"home"})");
    put_file(folder_of("home") / "layout" / "frame.json", R"({"kind":"home"})");
    // Changes the stored record, so it has to run before the space is raised. The id kept is what
    // the cases use to ask for this layout.
    const auto set_layout = [&](const fs::path& at, const std::string& layout) {
        auto record = *space::Space::load(at);
        record.layout = layout;
        record.layout_id = "kept";
        ASSERT_TRUE(record.save(at, clock));
    };
    struct Case {
        std::string space, layout, frame;
        bool starts;
        // {a} is a placeholder for the space's address, which is known only once the fixture has
        // made the space.
        std::string line;
    };
    // The frame asked for decides where to look: kept equals the record's layout_id and leads to
    // the layout folder, while any other name is looked up in the library. That is why view starts
    // and missing fails although the layout itself is good. The home's layout is refused because
    // its kind is home.
    const std::vector<Case> cases = {
        {"plain", "layout", "kept", true, ""},
        {"plain", "layout", "view", true, ""},
        {"plain", "ctl", "kept", false, "open: {a}: ctl holds no layout\n"},
        {"plain", "nothere", "kept", false, "open: {a}: nothere holds no layout\n"},
        {"plain", "layout", "missing", false, "open: {a}: drawer missing: no frame called missing on this device\n"},
        {"home", "layout", "kept", false, "open: {a}: layout holds no layout\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space + " " + c.layout + " " + c.frame);
        const std::string at = c.space == "home" ? home : address;
        set_layout(folder_of(c.space), c.layout);
        auto live = raise(at);
        ::testing::internal::CaptureStderr();
        // A drawer that cannot start gives a null run and one line on stderr; a drawer that starts
        // prints nothing.
        const auto run = start_drawer(*d, live, folder_of(c.space), c.frame);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(run != nullptr, c.starts);
        std::string line = c.line;
        if (const auto hole = line.find("{a}"); hole != std::string::npos) line.replace(hole, 3, at);
        EXPECT_EQ(said, line);
        // Several cases share one address, so the live space is taken down before the next one
        // raises it with another layout.
        daemon::unserve_live(*d, at);
    }
}

}  // namespace
}  // namespace tarnwick::daemon::sessions_test

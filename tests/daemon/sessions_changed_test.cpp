// Frame sessions kept in step with their code: what a sync changed is
// stopped (running sessions by their approval, the kept layout while it
// draws), and one session reloaded on the person's ask.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "model/keeper.hpp"
#include "rows/multihost.hpp"
#include "session_edits_fixture.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::sessions_changed_test {
namespace {

using namespace testing_sessions;

// Checks that a live space's frame sessions follow the code on disk: stop_changed ends what no
// longer matches its approval or has lost its folder, and reload_session restarts one session on
// request. The stop tests write real folders and a record, raise the space, put runs into it by
// hand, and then compare the stderr text, the runs left and the count from spaces_told. Approvals
// are fingerprints of folder content, so each must be taken before the test changes a file.
// Reading spaces_told starts the count anew, which is why some tests read it once and drop the
// result just before the call they measure.
struct StopChanged : SessionEdits {
    void SetUp() override {
        SessionEdits::SetUp();
        spill(folder / "apps" / "site" / "index.html", "<p>1");
        spill(folder / "apps" / "loose" / "index.html", "<p>1");
        spill(folder / "apps" / "going" / "index.html", "<p>1");
        spill(folder / "apps" / "idle" / "index.html", "<p>1");
        library_frame("notes", R"({"kind":"space"})");
        // One fingerprint serves site, going and idle, because the three folders hold the same
        // single file with the same text. Giving one of them other content here would make it
        // count as changed from the start.
        approved = updates::fingerprint(folder / "apps" / "site");
        put_record("plain", [&](space::Space& r) {
            const auto add = [&](std::string id, std::optional<std::string> path, bool approve) {
                space::Session s;
                s.id = id;
                // Must come before the next line, which moves path away. A session without a path
                // takes its code from the library frame notes.
                s.frame = path ? id : "notes";
                s.path = std::move(path);
                if (approve) s.approved = approved;
                r.sessions.push_back(s);
            };
            add("site", "apps/site", true);
            add("loose", "apps/loose", false);
            add("going", "apps/going", true);
            add("lib", std::nullopt, false);
            add("idle", "apps/idle", true);
        });
    }
    // The runs carry an id and nothing else, so no server code starts. The record has to be
    // written before this call, since raise works on the stored space.
    std::shared_ptr<door::LiveSpace> running(const std::vector<std::string>& ids) {
        auto live = raise(address);
        for (const auto& id : ids) {
            auto run = std::make_shared<door::FrameRun>();
            run->id = id;
            live->runs.write([&](auto& runs) { runs.push_back(run); });
        }
        return live;
    }
    std::vector<std::string> run_ids(const std::shared_ptr<door::LiveSpace>& live) {
        std::vector<std::string> out;
        for (const auto& run : live->runs.get()) out.push_back(run->id);
        return out;
    }
    // Only what act itself prints is returned; output from raising the space or writing files
    // stays out of the comparison. An empty string therefore means that the call said nothing.
    std::string said_by(const std::function<void()>& act) {
        ::testing::internal::CaptureStderr();
        act();
        return ::testing::internal::GetCapturedStderr();
    }
    std::string approved;
};

TEST_F(StopChanged, EachRunningSessionByItsApproval) {
    auto live = running({"site", "loose", "going", "lib"});  // "idle" does not run here
    // Stopping reconciles the space, which settles the seats of what runs:
    // the sessions themselves are what must stay.
    const auto sessions = [&] { return space::Space::parse(meta())->sessions; };
    // Taken before the first pass, so the comparison further down covers both passes.
    const auto before = sessions();
    // Nothing changed: nothing stops.
    EXPECT_EQ(said_by([&] { stop_changed(*d, address); }), "");
    EXPECT_EQ(run_ids(live), (std::vector<std::string>{"site", "loose", "going", "lib"}));

    // One byte more under the approved folder, one in the folder nobody
    // approved, the third approved folder and the library frame gone, and
    // the session that does not run here changed too.
    spill(folder / "apps" / "site" / "index.html", "<p>2");
    // loose has no approval to compare with, so new content alone does not stop it; only the loss
    // of its folder does, as the end of this test shows.
    spill(folder / "apps" / "loose" / "index.html", "<p>2");
    // idle is approved and now differs, but it has no run in this space, so no line and no extra
    // notice may come from it.
    spill(folder / "apps" / "idle" / "index.html", "<p>2");
    fs::remove_all(folder / "apps" / "going");
    // lib has no approval either. It stops because the library frame it names is gone, the same
    // rule as for a folder.
    fs::remove_all(profile() / "frames" / "notes");
    (void)spaces_told();
    // The text is compared whole, so the order counts too: site, going, lib, with loose passed
    // over between the first two.
    EXPECT_EQ(said_by([&] { stop_changed(*d, address); }),
              address + ": site changed since it was approved: stopped\n" + address +
                  ": going's code is gone: stopped\n" + address + ": lib's code is gone: stopped\n");
    EXPECT_EQ(run_ids(live), (std::vector<std::string>{"loose"}));
    EXPECT_EQ(spaces_told(), 3) << "once per stopped session";
    EXPECT_EQ(sessions(), before) << "the record keeps every session and its approval";

    // Once stopped, a second pass has nothing more to say.
    EXPECT_EQ(said_by([&] { stop_changed(*d, address); }), "");
    fs::remove_all(folder / "apps" / "loose");
    EXPECT_EQ(said_by([&] { stop_changed(*d, address); }), address + ": loose's code is gone: stopped\n");
}

TEST_F(StopChanged, ASameSizeAndTimeChangeStillStops) {
    auto live = running({"site"});
    const fs::path file = folder / "apps" / "site" / "index.html";
    // Read before the rewrite and put back after it. The old and the new text are both four bytes
    // long, so size and time match and only reading the content can reveal the change.
    const auto time = fs::last_write_time(file);
    spill(file, "<p>9");
    fs::last_write_time(file, time);
    EXPECT_EQ(said_by([&] { stop_changed(*d, address); }), address + ": site changed since it was approved: stopped\n");
    EXPECT_TRUE(run_ids(live).empty());
}

TEST_F(StopChanged, NothingForASpaceNotLiveHere) {
    // With all the code gone, a pass that looked at this space would have something to report. The
    // silence shows that a space which is not raised is left alone, and so is an address that
    // belongs to no space.
    fs::remove_all(folder / "apps");
    EXPECT_EQ(said_by([&] { stop_changed(*d, address); }), "");
    EXPECT_EQ(said_by([&] { stop_changed(*d, hail::SigningKey::generate().address()); }), "");
    EXPECT_EQ(spaces_told(), 0);
}

TEST_F(StopChanged, AKeptLayoutThatChangedWhileItDraws) {
    library_frame("view", R"({"kind":"space"})");
    spill(folder / "layout" / "frame.json", R"({"kind":"space"})");
    // Clears the sessions, so that every line printed below comes from the layout. The id kept is
    // what ties a drawing run to this layout.
    const auto keep_layout = [&](const std::string& renderer, std::optional<std::string> layout_approved) {
        put_record("plain", [&](space::Space& r) {
            r.sessions.clear();
            r.layout = "layout";
            r.layout_id = "kept";
            r.layout_approved = std::move(layout_approved);
            r.renderer = renderer;
        });
    };
    const auto drawn_by = [](const std::shared_ptr<door::LiveSpace>& live) {
        const auto run = live->drawer.get();
        return run ? run->id : std::string("(none)");
    };
    const auto run_of = [](std::string id) {
        auto run = std::make_shared<door::FrameRun>();
        run->id = std::move(id);
        return run;
    };
    // The first "layout" is part of the sentence, the second is the path stored in the record.
    const std::string line = address + ": the layout layout changed since it was approved: stopped\n";
    // own_default is the keeper's default frame for the kind space, with empty meaning none.
    // kept_slot_after says whether kept_drawer still holds its run after the pass.
    struct Case {
        std::string what, renderer, own_default, layout_json;
        bool drawn;
        std::string said, drawer_after;
        bool kept_slot_after;
    };
    // The cases walk the order in which a replacement is chosen: the record's renderer, then the
    // keeper's default, then the run waiting in kept_drawer. In the second case both view and
    // other are on offer and view wins. In the fourth neither is set, so builtin moves into the
    // drawer and its slot is left empty. Without an approval, a manifest whose kind is no longer
    // space counts as the change.
    const std::vector<Case> cases = {
        {"unchanged and drawn", "", "", R"({"kind":"space"})", true, "", "kept", true},
        {"changed, the renderer draws", "view", "other", R"({"kind":"home"})", true, line, "view", true},
        {"changed, the keeper's default draws", "", "other", R"({"kind":"home"})", true, line, "other", true},
        {"changed, the kept slot draws", "", "", R"({"name":"no kind"})", true, line, "builtin", false},
        {"changed while not drawn", "view", "", R"({"kind":"home"})", false, "", "builtin", true},
    };
    library_frame("other", R"({"kind":"space"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& p) {
            // Defaults outlive a case, so they are cleared first; otherwise other would also draw
            // in the cases that set none.
            p.defaults.clear();
            if (!c.own_default.empty()) p.defaults["space"] = c.own_default;
        }));
        keep_layout(c.renderer, std::nullopt);
        spill(folder / "layout" / "frame.json", c.layout_json);
        auto live = raise(address);
        // Set by hand, so that each case decides for itself whether the layout is the one drawing
        // when the pass runs.
        live->drawer.set(run_of(c.drawn ? "kept" : "builtin"));
        live->kept_drawer.set(run_of("builtin"));
        EXPECT_EQ(said_by([&] { stop_changed(*d, address); }), c.said);
        EXPECT_EQ(drawn_by(live), c.drawer_after);
        EXPECT_EQ(live->kept_drawer.get() != nullptr, c.kept_slot_after);
        // The same address is raised again in the next round, which should begin with fresh slots.
        daemon::unserve_live(*d, address);
    }

    // A tandem layout counts as unchanged only under its approval.
    spill(folder / "layout" / "frame.json", R"({"kind":"space","frame_type":"tandem"})");
    spill(folder / "layout" / "frame.ts", k_echo_ts);
    spill(folder / "layout" / "public" / "index.html", "<p>");
    for (const bool approve : {true, false}) {
        SCOPED_TRACE(approve ? "approved" : "not approved");
        // The fingerprint is taken after the three files above are written, so it covers them all.
        // The other round stores an approval that cannot match, and the same folder is then
        // reported as changed.
        keep_layout("", approve ? std::optional(updates::fingerprint(folder / "layout")) : std::optional(std::string("b3:old")));
        auto live = raise(address);
        live->drawer.set(run_of("kept"));
        EXPECT_EQ(said_by([&] { stop_changed(*d, address); }), approve ? "" : line);
        daemon::unserve_live(*d, address);
    }
}

TEST_F(StopChanged, AnUnchangedLayoutNotDrawnIsDrawnAgain) {
    spill(folder / "layout" / "frame.json", R"({"kind":"space"})");
    put_record("plain", [&](space::Space& r) {
        r.sessions.clear();
        r.layout = "layout";
        r.layout_id = "kept";
    });
    auto live = raise(address);
    // Raising through the fixture leaves the drawer empty, so the run found after the pass was
    // started by stop_changed.
    EXPECT_FALSE(live->drawer.get());
    (void)said_by([&] { stop_changed(*d, address); });
    const auto drawer = live->drawer.get();
    ASSERT_TRUE(drawer);
    EXPECT_EQ(drawer->id, "kept");
}


TEST_F(SessionEdits, AReloadRestartsTheWorkerAndRereadsTheRun) {
    // Has to come before the first session with a server half starts, because the settings are
    // read from the environment.
    real_arbiter();
    library_frame("server", R"({"name":"One","frame_type":"tandem"})", true);
    spill(folder / "site" / "index.html", "<p>");
    put_record("plain", [](space::Space& r) {
        space::Session site;
        site.id = "site";
        site.frame = "site";
        site.path = "site";
        r.sessions.push_back(site);
    });
    auto live = raise(address);
    ASSERT_TRUE(add_session(*d, address, "server", ""));
    // site was already in the record, so the session just added is the last one.
    const std::string id = record().sessions.back().id;
    // A failed request gives its error text in place of the body, so a mismatch shows the reason.
    const auto ask = [&] {
        const auto answer = compute(*d)->request(live->instance_id(id), "GET", "/", json::object(), "");
        return answer ? answer->body : answer.error();
    };
    ASSERT_EQ(ask(), "here");
    const auto before = live->session(id);

    // The two files prove two different things: the new answer shows that the worker restarted,
    // the new name that the manifest was read again.
    spill(profile() / "frames" / "server" / "frame.ts", R"(export default {
  async fetch(request, ctx) { return new Response("again"); },
};
)");
    spill(profile() / "frames" / "server" / "frame.json", R"({"name":"Two","frame_type":"tandem"})");
    (void)spaces_told();
    ASSERT_TRUE(reload_session(*d, address, id));
    EXPECT_EQ(ask(), "again");
    const auto after = live->session(id);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before) << "the run is read again";
    EXPECT_EQ(after->parsed->name, "Two");
    // The arbiter is the same object before and after; only the worker inside it was restarted.
    EXPECT_EQ(after->arbiter, before->arbiter) << "with the same running code";
    EXPECT_EQ(spaces_told(), 1);

    // A static site keeps its run; "spaces" is told all the same.
    const auto site = live->session("site");
    ASSERT_TRUE(reload_session(*d, address, "site"));
    // The same pointer, not merely an equal run: there is no worker to restart here and the run is
    // not replaced.
    EXPECT_EQ(live->session("site"), site);
    EXPECT_EQ(spaces_told(), 1);

    // Its frame gone from the library: the worker restarts first, then the
    // source's sentence is the answer and nothing is told.
    fs::remove(profile() / "frames" / "server" / "frame.json");
    const auto gone = reload_session(*d, address, id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "no frame called server on this device");
    EXPECT_EQ(spaces_told(), 0);

    // Not live here: nothing is touched and nothing told.
    daemon::unserve_live(*d, address);
    // Reloading a session of a space that is not live counts as success, not as an error.
    EXPECT_TRUE(reload_session(*d, address, "site"));
    EXPECT_EQ(spaces_told(), 0);
}

}  // namespace
}  // namespace tarnwick::daemon::sessions_changed_test

// Frame sessions changed by the person: adding library frames, the
// keeper's default drawer, pointing and dropping sessions, stopping a
// space's frames and what a sync changed, with the real Deno where code
// runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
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

namespace tarnwick::daemon::session_edits_test {
namespace {

using namespace testing_sessions;

TEST_F(SessionEdits, RefusalsLeaveTheRecordAsItWas) {
    // Each frame is there for one refusal: a web frame, a personal tool, and one with server code
    // for the viewer's copy to turn down.
    library_frame("webby", R"({"frame_type":"web"})");
    library_frame("chatty", R"({"kind":"chat"})");
    library_frame("server", R"({"frame_type":"tandem"})", true);
    const std::string theirs = hail::SigningKey::generate().address();
    copy("theirs", theirs, [](space::Space& r) { r.replica->role = roles::Role::viewer; });
    const std::string nowhere = hail::SigningKey::generate().address();
    const std::string id_rule = "a frame id is 1–64 of a-z, 0-9 and _";
    // space names the folder whose record is watched, at is the address the call receives. They
    // differ in the case of the unknown address, where "plain" is the record that must not change.
    struct Case {
        std::string space, at, frame, error;
    };
    const std::vector<Case> cases = {
        {"plain", address, "", id_rule},
        {"plain", address, "Notes", id_rule},
        {"plain", address, "a-b", id_rule},
        {"plain", address, std::string(65, 'a'), id_rule},
        {"plain", nowhere, "webby", "this device did not join " + nowhere},
        {"plain", address, "missing", "no frame called missing on this device — install it first"},
        {"plain", address, "webby", "a web frame runs in the browser tab that hosts it, not on a daemon"},
        {"plain", address, "chatty",
         "chatty is one of your own tools: it runs in your home, never in a space other people reach"},
        {"theirs", theirs, "server",
         "this frame has a backend, which runs only on the device of an editor or above in this space: open it "
         "where one of them runs it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame + " in " + c.space);
        // The raw text of space.json is compared, so a change in fields this test does not know
        // about would show as well.
        const std::string before = meta(c.space);
        const auto added = add_session(*d, c.at, c.frame, "x");
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().message, c.error);
        EXPECT_EQ(meta(c.space), before);
    }
    // The feed is drained once after the loop, so a notice from any of the refused adds would be
    // counted here.
    EXPECT_EQ(spaces_told(), 0);
    EXPECT_FALSE(compute(*d)) << "nothing was started";
}

TEST_F(SessionEdits, IdsTitlesAndSeatsAsStored) {
    library_frame("control_room", R"({"kind":"admin"})");
    library_frame("notes", R"({"kind":"space"})");
    // This is the longest id the rule allows. A session id made from it has no room for a suffix,
    // so the frame part is cut: 57 letters, an underscore and 6 characters make 64 again.
    const std::string long_id(64, 'n');
    library_frame(long_id, "{}");
    library_frame("chatty", R"({"kind":"chat"})");

    // The four adds cover the title rules: blanks are trimmed at both ends, 100 characters are cut
    // to 96, and blanks alone become an empty title. The repeated admin frame also shows when an
    // id gets a suffix.
    ASSERT_TRUE(add_session(*d, mine, "control_room", "  Control room \t"));
    ASSERT_TRUE(add_session(*d, mine, "control_room", std::string(100, 'x')));
    ASSERT_TRUE(add_session(*d, mine, long_id, "   "));
    ASSERT_TRUE(add_session(*d, mine, "chatty", "")) << "an own tool in an own space";
    EXPECT_EQ(spaces_told(), 4);

    const auto r = record("mine");
    ASSERT_EQ(r.sessions.size(), 4u);
    EXPECT_EQ(r.sessions[0].id, "control_room");
    EXPECT_EQ(r.sessions[0].title, "Control room");
    // The bare id was taken by the first add, so the second gets an underscore and six characters
    // from the z-base-32 alphabet.
    EXPECT_TRUE(std::regex_match(r.sessions[1].id, std::regex("control_room_[ybndrfg8ejkmcpqxot1uwisza345h769]{6}")))
        << r.sessions[1].id;
    EXPECT_EQ(r.sessions[1].title, std::string(96, 'x'));
    // This frame gets a suffix although it is added for the first time, unlike the admin frame
    // above.
    EXPECT_TRUE(std::regex_match(r.sessions[2].id, std::regex(std::string(57, 'n') + "_[a-z0-9]{6}")))
        << r.sessions[2].id;
    EXPECT_EQ(r.sessions[2].title, "");
    for (const auto& s : r.sessions) {
        SCOPED_TRACE(s.id);
        EXPECT_FALSE(s.path);
        EXPECT_FALSE(s.approved);
        EXPECT_FALSE(s.for_);
        // The equality holds because the test clock stands still between the adds and this check;
        // the JSON comparison below relies on the same.
        EXPECT_EQ(s.since, clock.now_ms());
        ASSERT_TRUE(r.seat(s.id));
        EXPECT_EQ(r.seat(s.id)->size(), 52u) << "a seat of its own";
    }
    // The empty title and the static runtime are left out of the JSON.
    const ordered_json stored = ordered_json::parse(meta("mine"));
    EXPECT_FALSE(stored["sessions"][2].contains("title"));
    EXPECT_FALSE(stored["sessions"][2].contains("runtime"));
    // The ordered JSON type keeps the keys as stored, so the comparison fixes their order as well
    // as the absence of further fields.
    EXPECT_EQ(stored["sessions"][0].dump(), R"({"id":"control_room","frame":"control_room","title":"Control room","since":)" +
                                                 std::to_string(clock.now_ms()) + "}");
    EXPECT_FALSE(compute(*d)) << "not live here: nothing started";
}

// Adds at once each read the record before any had stored: the stored
// record decides, so one session alone takes "control_room".
TEST_F(SessionEdits, AddsAtOnceTakeTheControlRoomIdOnce) {
    library_frame("control_room", R"({"kind":"admin"})");
    constexpr int k_adds = 8;
    std::vector<std::thread> adds;
    // The counter is atomic because eight threads may raise it at once. They only count; the
    // assertions wait until all are joined.
    std::atomic<int> failed{0};
    for (int i = 0; i < k_adds; ++i)
        adds.emplace_back([&] {
            if (!add_session(*d, mine, "control_room", "Control room")) ++failed;
        });
    for (auto& add : adds) add.join();
    // Losing the race is no failure: one add takes the bare id and the other seven are expected to
    // be stored under ids of their own.
    EXPECT_EQ(failed.load(), 0);

    const auto r = record("mine");
    ASSERT_EQ(r.sessions.size(), static_cast<std::size_t>(k_adds));
    // A set drops duplicates, so a size equal to the number of sessions means that no value came
    // twice.
    std::set<std::string> ids, seats;
    for (const auto& s : r.sessions) {
        ids.insert(s.id);
        ASSERT_TRUE(r.seat(s.id)) << s.id;
        seats.insert(*r.seat(s.id));
    }
    EXPECT_EQ(ids.size(), r.sessions.size()) << "no id twice";
    EXPECT_EQ(seats.size(), r.sessions.size()) << "no seat shared";
    EXPECT_TRUE(ids.contains("control_room"));
}

TEST_F(SessionEdits, TheHomeHoldsOneConjureFrameButAsManyToolsAsAsked) {
    library_frame("conjure_cauldron", R"({"kind":"conjure"})");
    ASSERT_TRUE(add_session(*d, home, "conjure_cauldron", "Conjure"));
    EXPECT_EQ(spaces_told(), 1);
    const std::string before = meta("home");
    // The repeated add reports success and returns the home's view, though the record stays byte
    // for byte the same. Callers therefore cannot take success as proof that a session was added.
    const auto again = add_session(*d, home, "conjure_cauldron", "Again");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["address"], home);
    EXPECT_EQ(meta("home"), before) << "nothing added";
    EXPECT_EQ(spaces_told(), 0) << "no notice";
    // A frame added on behalf of another space is not held to the limit of one. The address it
    // serves is kept in for_, which sets it apart from the home's own conjure session.
    ASSERT_TRUE(add_session_for(*d, home, "conjure_cauldron", "For", address));
    const auto r = record("home");
    ASSERT_EQ(r.sessions.size(), 2u);
    EXPECT_EQ(r.sessions[1].for_, address);
    // In any other own space a second one is added like any frame.
    ASSERT_TRUE(add_session(*d, mine, "conjure_cauldron", ""));
    ASSERT_TRUE(add_session(*d, mine, "conjure_cauldron", ""));
    EXPECT_EQ(record("mine").sessions.size(), 2u);
}

TEST_F(SessionEdits, AddedToALiveSpaceItsServerHalfRuns) {
    // The environment has to name the real Deno and arbiter script before the add, since that is
    // the step that starts the server half.
    real_arbiter();
    library_frame("server", R"({"frame_type":"tandem"})", true);
    // The space must be live before the add; in a space that is not live the session is stored and
    // nothing is started.
    auto live = raise(address);
    const auto added = add_session(*d, address, "server", "S");
    ASSERT_TRUE(added) << added.error().message;
    const std::string id = record().sessions.at(0).id;
    const auto run = live->session(id);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->arbiter);
    // Running code is reached by the instance id the live space gives for a session, not by the
    // session id alone. The body "here" comes from the echo script the fixture wrote for this
    // frame.
    const auto answer = compute(*d)->request(live->instance_id(id), "GET", "/", json::object(), "");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "here");

    // The view answered shows it running.
    bool shown = false;
    // The view was made when the add returned, before the request above, so the session must
    // already have been running then. As shown starts out false, a view that lacks the session
    // fails too.
    for (const auto& s : (*added)["sessions"])
        if (s["id"] == id) shown = s["running"] == true;
    EXPECT_TRUE(shown) << added->dump();
    // Taking the space down stops its frames.
    stop_frames(*d, address, record());
    EXPECT_FALSE(compute(*d)->is_running(live->instance_id(id)));
}

TEST_F(SessionEdits, DefaultsAndLayoutsOnlyOfWhatTheLibraryHolds) {
    library_frame("view", R"({"kind":"space"})");
    library_frame("homeview", R"({"kind":"home"})");
    library_frame("plainframe", "{}");
    // Three defaults are stored, but storing one does not make it usable. default_of still checks
    // that the library has the frame and that its kind fits the drawer asked for.
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& p) {
        p.defaults["space"] = "view";
        p.defaults["conjure"] = "view";
        p.defaults["chat"] = "gone";
    }));
    ASSERT_TRUE(default_of(*d, "space"));
    EXPECT_EQ(*default_of(*d, "space"), "view");
    EXPECT_FALSE(default_of(*d, "conjure")) << "not a conjure frame";
    EXPECT_FALSE(default_of(*d, "chat")) << "not in the library";
    EXPECT_FALSE(default_of(*d, "home")) << "no such kind of default";

    struct Case {
        std::string space, frame, error;
    };
    // An empty error marks a layout that is accepted. The kind has to match what is drawn: a space
    // frame cannot draw the home, nor a home frame a space, and a manifest without a kind draws
    // neither.
    const std::vector<Case> cases = {
        {"plain", "view", ""},
        {"home", "homeview", ""},
        {"plain", "homeview", "homeview does not draw a space"},
        {"home", "view", "view does not draw a home"},
        {"plain", "plainframe", "plainframe does not draw a space"},
        {"plain", "nothing", "no frame called nothing on this device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space + " " + c.frame);
        const auto manifest = layout_of(*d, record(c.space), c.frame);
        if (c.error.empty()) EXPECT_TRUE(manifest) << manifest.error().message;
        else {
            ASSERT_FALSE(manifest);
            EXPECT_EQ(manifest.error().message, c.error);
        }
    }
}

TEST_F(SessionEdits, TheOwnDefaultDrawsOnlyWhereSomethingElseWould) {
    library_frame("view", R"({"kind":"space"})");
    library_frame("other", R"({"kind":"space"})");
    // The assertion macro returns from the enclosing function, so it can only stand in a lambda
    // without a result, and a failure ends the lambda, not the test.
    const auto choose = [&](const std::string& frame) {
        ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& p) { p.defaults["space"] = frame; }));
    };
    // No default chosen: nothing.
    auto live = raise(address);
    EXPECT_FALSE(start_own_default(*d, live, folder, record()));

    choose("view");
    // renderer and layout_id are written into the record, home picks the space, and starts says
    // whether a run is expected.
    struct Case {
        std::string what, renderer, layout_id;
        bool home, starts;
    };
    const std::vector<Case> cases = {
        {"drawn by the built-in view", "", "", false, true},
        {"drawn by another renderer", "other", "", false, true},
        {"drawn by the default already", "view", "", false, false},
        {"a kept layout of that id", "", "view", false, false},
        {"the home", "", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.home ? "home" : "plain";
        const std::string at = c.home ? home : address;
        // The record is put into a known state for each case. Erasing the "view" seat matters
        // because the first case makes one, and the second could otherwise pass its seat check
        // with what was left behind.
        put_record(name, [&](space::Space& r) {
            r.renderer = c.renderer;
            r.layout_id = c.layout_id;
            r.seats.erase("view");
        });
        // The space may still be live from before, with a record read earlier. It is taken down
        // first so that raise loads the one just written.
        daemon::unserve_live(*d, address);
        auto here = raise(at);
        // The text is read after the preparations, so the comparison covers what start_own_default
        // itself writes.
        const std::string before = meta(name);
        const auto run = start_own_default(*d, here, folder_of(name), record(name));
        EXPECT_EQ(run != nullptr, c.starts);
        if (c.starts) {
            // The run takes the frame's id as its own. Its new seat has to reach both the stored
            // record and the live copy, or the two would disagree until the space is raised again.
            EXPECT_EQ(run->id, "view");
            ASSERT_TRUE(record(name).seat("view"));
            EXPECT_EQ(here->space.get().seats, record(name).seats) << "the live copy has the seat";
        } else {
            EXPECT_EQ(meta(name), before) << "nothing written";
        }
        daemon::unserve_live(*d, at);
    }
    // The built-in view as the default is no default.
    choose("space_fileview");
    live = raise(address);
    EXPECT_FALSE(start_own_default(*d, live, folder, record()));
}

TEST_F(SessionEdits, PointingASessionAndEachRefusal) {
    library_frame("viewer", R"({"kind":"space","opens":["md"]})");
    // This manifest has no opens entry, so its session can be neither pointed nor cleared.
    library_frame("blind", R"({"kind":"space"})");
    spill(folder / "a" / "b" / "note.md", "#");
    spill(folder / ".hidden" / "x.md", "#");
    put_record("plain", [](space::Space& r) {
        // One object is reused, and push_back copies it, so fields carry over from one session to
        // the next. That is why for_ is reset before "site" is added: "tool" is to be refused for
        // its for_ and "site" for its path alone.
        space::Session s;
        s.id = "v";
        s.frame = "viewer";
        r.sessions.push_back(s);
        s.id = "blind";
        s.frame = "blind";
        r.sessions.push_back(s);
        s.id = "tool";
        s.frame = "viewer";
        s.for_ = "someone";
        r.sessions.push_back(s);
        s.id = "site";
        s.for_.reset();
        s.path = "a";
        r.sessions.push_back(s);
    });
    const std::string nowhere = hail::SigningKey::generate().address();
    struct Case {
        std::string at, id;
        // No value asks to clear what the session has open. An empty string is a different request
        // and is refused as a path.
        std::optional<std::string> path;
        std::string error;
    };
    // Neither "_library/x" nor "../x" is created here, yet they get the error about the name and
    // not the one about a missing file: the form of the path is judged before the disk is asked.
    // "a/nothing" passes that test and fails on the second.
    const std::vector<Case> cases = {
        {nowhere, "v", std::nullopt, "this device did not join " + nowhere},
        {address, "nobody", std::nullopt, "no frame nobody in this space"},
        {address, "tool", std::nullopt, "no frame tool in this space"},
        {address, "site", std::nullopt, "no frame site in this space"},
        {address, "blind", std::nullopt, "blind opens nothing"},
        {address, "blind", "a/b", "blind opens nothing"},
        {address, "v", ".hidden/x.md", ".hidden/x.md is not a file or folder of the space"},
        {address, "v", "_library/x", "_library/x is not a file or folder of the space"},
        {address, "v", "../x", "../x is not a file or folder of the space"},
        {address, "v", "", " is not a file or folder of the space"},
        {address, "v", "a/nothing", "nothing called a/nothing in this space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.path.value_or("(none)"));
        const std::string before = meta();
        const auto pointed = set_session_open(*d, c.at, c.id, c.path);
        ASSERT_FALSE(pointed);
        EXPECT_EQ(pointed.error().message, c.error);
        EXPECT_EQ(meta(), before);
    }
    // The refused calls must have told nobody; this also leaves the feed empty for the count at
    // the end.
    EXPECT_EQ(spaces_told(), 0);

    // A folder can be opened as well as a file.
    ASSERT_TRUE(set_session_open(*d, address, "v", "a/b"));
    EXPECT_EQ(record().session("v")->open, "a/b");
    // The leading slash is dropped, so "/a/b/note.md" is stored as "a/b/note.md".
    ASSERT_TRUE(set_session_open(*d, address, "v", "/a/b/note.md"));
    EXPECT_EQ(record().session("v")->open, "a/b/note.md") << "kept in wire form";
    ASSERT_TRUE(set_session_open(*d, address, "v", std::nullopt));
    EXPECT_FALSE(record().session("v")->open);
    // Each of the three accepted calls gives one notice, the clearing one included.
    EXPECT_EQ(spaces_told(), 3);
}

TEST_F(SessionEdits, DroppingRemovesTheRowsThatStandAndNoOthers) {
    library_frame("notes", R"({"kind":"space"})");
    const std::string me = d->user_did();
    const std::string seat = R"({"address":"seataddr","by":")" + me + R"(","multi":false})";
    // The four sessions differ in what surrounds them: "full" gets every kind of row, "bare" none
    // that stands, "folder" has a path, and "named" is also announced by another device.
    put_record("plain", [](space::Space& r) {
        for (const std::string id : {"full", "bare", "folder", "named"}) {
            space::Session s;
            s.id = id;
            s.frame = "notes";
            if (id == "folder") s.path = "site";
            r.sessions.push_back(s);
            r.seats[id] = "seataddr";
        }
    });
    const std::string device = device_name(*d);
    // The offer row is keyed by session and device name, so it has to be written under the name
    // this device goes by for the drop to find it.
    ASSERT_TRUE(write_row(*d, address, multihost::offer_key("full", device), "{}"));
    for (const std::string id : {"full", "folder", "named"}) {
        ASSERT_TRUE(write_row(*d, address, "settings/place/frame/" + id, R"({"x":1})"));
        ASSERT_TRUE(write_row(*d, address, "settings/pin/" + id, "1"));
        ASSERT_TRUE(write_row(*d, address, "seat/" + id, seat));
    }
    ASSERT_TRUE(write_row(*d, address, "publish/frames/full", "open"));
    // Another device of the person still announces "named": its seat stays.
    ASSERT_TRUE(write_row(*d, address, "session/" + me + "#otherdevice/named", R"({"since":1,"frame":"notes"})"));
    // A row already deleted gets no second deletion.
    ASSERT_TRUE(write_row(*d, address, "settings/pin/bare", "1"));
    // The second write, without a value, deletes the pin. The drop must look at the row's latest
    // state, not at whether the key was ever written.
    ASSERT_TRUE(write_row(*d, address, "settings/pin/bare", std::nullopt));
    (void)spaces_told();
    // Each was opened; a session of the same id in another space stays counted.
    for (const std::string id : {"full", "bare", "folder", "named"}) note_open(*d, address, id);
    // Usage is counted per address and session id, so this "full" in another space must survive
    // the drop of its namesake.
    note_open(*d, mine, "full");

    struct Case {
        std::string id;
        std::vector<std::string> written;
    };
    // The lists give the deletions in the order they are written. "folder" has a seat row too, but
    // it is missing from its list because the seat row of a session with a path is left standing.
    const std::vector<Case> cases = {
        {"full",
         {"-" + multihost::offer_key("full", device), "-settings/place/frame/full", "-settings/pin/full", "-seat/full",
          "-publish/frames/full"}},
        {"bare", {}},
        {"folder", {"-settings/place/frame/folder", "-settings/pin/folder"}},
        {"named", {"-settings/place/frame/named", "-settings/pin/named"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The log length is taken just before the drop, so only the ops of this one call are
        // compared.
        const std::size_t from = rows_of("plain").size();
        const auto view = drop_session(*d, address, c.id);
        ASSERT_TRUE(view) << view.error().message;
        EXPECT_EQ(written_since("plain", from), c.written);
        EXPECT_FALSE(record().session(c.id));
        EXPECT_TRUE(record().seat(c.id)) << "the seats map is left as it is";
        EXPECT_EQ(usage_of(*d, address, c.id), usage::Summary{}) << "its counts are forgotten";
        // The stored file is searched as well, since the summary in memory could be empty while
        // the counts stayed on disk. Its keys have the form address/session in quotes.
        EXPECT_FALSE(slurp(profile() / "usage.json").contains("\"" + address + "/" + c.id + "\""));
        EXPECT_GE(spaces_told(), 1);
        for (const auto& s : (*view)["sessions"]) EXPECT_NE(s["id"], c.id);
    }
    EXPECT_TRUE(record().sessions.empty());
    EXPECT_EQ(usage_of(*d, mine, "full").total, 1u);

    const std::string before = meta();
    // A second drop is an error and not a quiet success, and it leaves the record alone.
    const auto again = drop_session(*d, address, "full");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "full is not in this space");
    EXPECT_EQ(meta(), before);
}

TEST_F(SessionEdits, TheHomesOnlyConjureFrameStays) {
    library_frame("conjure_cauldron", R"({"kind":"conjure"})");
    ASSERT_TRUE(add_session(*d, home, "conjure_cauldron", ""));
    ASSERT_TRUE(add_session_for(*d, home, "conjure_cauldron", "", address));
    // The ids are read from the stored record at each call, in the order the sessions were added.
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& s : record("home").sessions) out.push_back(s.id);
        return out;
    };
    // Both ids are noted before anything is dropped, because the later positions shift once the
    // first session is gone.
    const auto first = ids();
    ASSERT_TRUE(drop_session(*d, home, first[0])) << "two of them: one may go";
    const std::string before = meta("home");
    // The session left is the one added for another space. It still counts as the home's last
    // conjure frame, so the rule looks at the frame's kind and not at whom it was added for.
    const auto last = drop_session(*d, home, first[1]);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message, "the conjure frame that came with Tarnwick stays in your home");
    EXPECT_EQ(meta("home"), before);
    // In another space it goes like any session.
    ASSERT_TRUE(add_session(*d, mine, "conjure_cauldron", ""));
    ASSERT_TRUE(drop_session(*d, mine, record("mine").sessions.at(0).id));
}

TEST_F(SessionEdits, DroppingARunningSessionStopsItsServerHalf) {
    real_arbiter();
    library_frame("server", R"({"frame_type":"tandem"})", true);
    auto live = raise(address);
    ASSERT_TRUE(add_session(*d, address, "server", ""));
    // The id is kept because the record no longer has it after the drop, while the checks below
    // still need it.
    const std::string id = record().sessions.at(0).id;
    ASSERT_TRUE(compute(*d)->is_running(live->instance_id(id)));
    ASSERT_TRUE(drop_session(*d, address, id));
    EXPECT_FALSE(live->session(id));
    // The arbiter itself stays up after the drop, so it can be asked; only this session's instance
    // has ended.
    EXPECT_FALSE(compute(*d)->is_running(live->instance_id(id)));
}

}  // namespace
}  // namespace tarnwick::daemon::session_edits_test


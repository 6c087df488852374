// OWNER and DEVICE.CLAIM at the door: the viewer's route table in its
// order, the frame path by what the frame presents as, what is relayed
// and as whom, and the claim's door checks before the daemon is asked.

#include <gtest/gtest.h>

#include "door/keeper_verbs.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::testing::keeper_verbs_test {
namespace {

// Sends OWNER and DEVICE.CLAIM lines to a raised space and checks both the answer and what the
// fake daemon recorded, so a refusal is also checked for having relayed nothing. An OWNER line
// without an f: word is judged by the viewer's routes, one with f:run1 by the facts the daemon
// reports for that frame; what passes lands in owner_asks and is answered from owner_answer.
// ClaimVerb raises a home instead and watches the claims list. These lists grow with each request,
// so tests that loop over relayed lines either clear them per row or count once at the end.
struct KeeperVerbs : VerbsFixture {
    void SetUp() override {
        VerbsFixture::SetUp();
        // Returned for whatever is relayed, so a 200 with this body means the line got past the
        // door's own checks.
        daemon->owner_answer = OwnerAnswer{200, "application/json", R"({"ok":true})"};
        // run1 is the one running session: routes and f: words that name it can match, while run2
        // in the tables stands for a session that is not running.
        live->runs.set({std::make_shared<FrameRun>(FrameRun{"run1", (temp.path() / "frame").string(), ""})});
    }
    // Overwrites what the daemon reports for run1, so a later call replaces the earlier facts,
    // including a folder or keys left at their empty defaults.
    void facts(std::string presents, std::filesystem::path folder = {}, std::vector<std::string> keys = {}) {
        daemon->frames["run1"] = FrameFacts{std::move(presents), std::move(folder), std::move(keys)};
    }
    // Builds the context by hand because the frame table has to vary whether the line comes from
    // this machine.
    Reply ask_from(const std::string& line, bool this_machine, std::string_view body = {}) {
        return dispatch(*live, line, body,
                        Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, this_machine, VisitOf::none()));
    }
};

TEST_F(KeeperVerbs, ViewerRoutesInTheirOrder) {
    struct Case {
        std::string words;
        bool relayed;
    };
    // A route is matched by method, exact case and whole target, query included: catalogs=1
    // passes, catalogs=2 does not. The space named must be this one and a session id may not be
    // empty. host and unlist take an id that is not running, such as abc, while reload and key
    // uses need a running session, so run1 passes and run2 does not.
    const Case cases[] = {
        {"GET /frames", true},
        {"GET /frames?catalogs=1", true},
        {"GET /frames?catalogs=2", false},
        {"GET /keys", true},
        {"GET /keys/k", false},
        {"POST /spaces/space/online", true},
        {"POST /spaces/space/leave", true},
        {"POST /spaces/space/rotate", true},
        {"POST /spaces/space/sessions", true},
        {"POST /spaces/space/on_demand", true},
        {"POST /spaces/other/online", false},
        {"GET /spaces/space/online", false},
        {"POST /frames/install", true},
        {"POST /spaces/space/sessions/abc/host", true},
        {"POST /spaces/space/sessions/abc/unlist", true},
        {"POST /spaces/space/sessions//host", false},
        {"POST /spaces/space/sessions/abc/host/x", false},
        {"POST /spaces/space/sessions/abc/Host", false},
        {"POST /spaces/space/sessions/run1/reload", true},
        {"POST /spaces/space/sessions/run2/reload", false},
        {"POST /keys/k/uses/space/run1", true},
        {"POST /keys/k/uses/space/run2", false},
        {"POST /keys/k/uses/other/run1", false},
        {"POST /spaces/space/forget", true},
        {"GET /spaces/space", true},
        {"PUT /spaces/space", true},
        {"DELETE /spaces/space", false},
        {"GET /spaces/space/", false},
        {"GET /me", false},
        {"GET", false},
    };
    for (const auto& c : cases) {
        // Emptied per row, so the count of one below belongs to this row alone.
        daemon->owner_asks.clear();
        auto [status, body] = bytes("OWNER " + c.words + " s:" + owner);
        if (c.relayed) {
            EXPECT_EQ(status, 200) << c.words << ": " << body;
            // Ends the test when nothing was relayed, since front() on an empty list is undefined.
            ASSERT_EQ(daemon->owner_asks.size(), 1u) << c.words;
            const auto& sent = daemon->owner_asks.front();
            // The target is what follows the method, put behind /owner/api: "GET /keys" is
            // expected as /owner/api/keys.
            EXPECT_EQ(sent.target, "/owner/api" + c.words.substr(c.words.find(' ') + 1)) << c.words;
            EXPECT_EQ(sent.grant, "manage");
            EXPECT_EQ(sent.did, "did:dht:person");
            EXPECT_EQ(sent.content_type, "application/json");
            // The viewer's path leaves this unset; the frame path fills it with whether the line
            // is local.
            EXPECT_FALSE(sent.line_local.has_value());
        } else {
            EXPECT_EQ(status, 403) << c.words;
            // The refusal reads the same whichever condition failed.
            EXPECT_EQ(body, "the viewer manages only this space") << c.words;
            EXPECT_TRUE(daemon->owner_asks.empty()) << c.words;
        }
    }
}

// The text/html word is accepted but has no effect on what is sent. The frame path differs: there
// the content type given on the line is passed on.
TEST_F(KeeperVerbs, ViewerContentTypeIsAlwaysJson) {
    auto [status, body] = bytes("OWNER POST /frames/install text/html s:" + owner, "{}");
    EXPECT_EQ(status, 200);
    ASSERT_EQ(daemon->owner_asks.size(), 1u);
    EXPECT_EQ(daemon->owner_asks[0].content_type, "application/json");
    EXPECT_EQ(daemon->owner_asks[0].body, "{}");
}

TEST_F(KeeperVerbs, ForgetAndTheSpaceItselfOnlyInTheOwnSpace) {
    space::Space copy;
    // An empty Replica is enough to mark the record as a copy. The same three routes are relayed
    // in the route table above, so this mark is what turns them into refusals.
    copy.replica = space::Replica{};
    raise(copy);
    // Set after raise, so that it applies to the space just raised.
    live->access->owners.set({"did:dht:person"});
    for (const std::string words : {"POST /spaces/space/forget", "GET /spaces/space", "PUT /spaces/space"}) {
        auto [status, body] = bytes("OWNER " + words + " s:" + owner);
        EXPECT_EQ(status, 403) << words << ": " << body;
    }
    EXPECT_TRUE(daemon->owner_asks.empty());
}

// Three things must hold together: run1 lists the key among those it asks for, the key is granted
// to space/run1, and run1 is running. maps is first asked for but not granted (403), then granted
// (200); other is not asked for, and a name with a slash is refused too.
TEST_F(KeeperVerbs, AKeyIsPutOnlyWhileARunningSessionAsksForItAndHasIt) {
    facts("space", {}, {"maps"});
    EXPECT_EQ(bytes("OWNER PUT /keys/maps s:" + owner).first, 403);
    daemon->granted.insert({"maps", "space/run1"});
    EXPECT_EQ(bytes("OWNER PUT /keys/maps s:" + owner).first, 200);
    EXPECT_EQ(bytes("OWNER PUT /keys/other s:" + owner).first, 403);
    EXPECT_EQ(bytes("OWNER PUT /keys/ma/ps s:" + owner).first, 403);
    // Only the run goes away; the facts and the grant stay as they were, so the refusal comes from
    // the session no longer running.
    live->runs.set({});
    EXPECT_EQ(bytes("OWNER PUT /keys/maps s:" + owner).first, 403);
}

TEST_F(KeeperVerbs, ViewerWhoIsNotThePersonIsRefused) {
    // The owner role in the roster alone is not enough: the did must be
    // one of the person's identities.
    daemon->owners = {"did:dht:someone-else"};
    // GET /frames is relayed in the route table, so the changed owners list is what refuses it
    // here.
    auto [status, body] = bytes("OWNER GET /frames s:" + owner);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body, "the viewer manages only this space");
    EXPECT_TRUE(daemon->owner_asks.empty());
}

// What the frame presents decides the grant: home gets home, conjure gets agent, admin gets
// manage, and space and chat get nothing. An admin frame must also lie in the shipped folder, and
// on a line from another machine it needs remote control switched on.
TEST_F(KeeperVerbs, FramePathByWhatTheFramePresents) {
    const auto shipped = temp.path() / "shipped";
    std::filesystem::create_directories(shipped / "room");
    std::filesystem::create_directories(temp.path() / "elsewhere");
    daemon->shipped = std::optional<std::filesystem::path>(shipped);
    struct Case {
        std::string presents;
        std::filesystem::path folder;
        bool this_machine;
        // Unset is a third state beside on and off. For an admin frame on a line from another
        // machine it refuses just as false does; on a line from this machine it is not needed.
        std::optional<bool> remote;
        std::uint16_t status;
        std::string said;
        std::string grant;
    };
    // The row with two ".." steps begins with the shipped path as text but leads out of it:
    // room/.. is shipped, the next .. is the temp folder, and elsewhere lies beside shipped.
    // Comparing the unresolved path by its prefix would let it through.
    const Case cases[] = {
        {"home", {}, false, {}, 200, "", "home"},
        {"space", {}, true, {}, 403, "only the keeper's own frames reach the owner API", ""},
        {"chat", {}, true, {}, 403, "a chat frame manages nothing", ""},
        {"admin", temp.path() / "elsewhere", true, {}, 403,
         "only the room that ships with Tarnwick manages this device", ""},
        {"admin", shipped / "room", true, {}, 200, "", "manage"},
        {"admin", shipped / "room" / ".." / ".." / "elsewhere", true, {}, 403,
         "only the room that ships with Tarnwick manages this device", ""},
        {"admin", shipped / "room", false, false, 403, "remote control is off on this device", ""},
        {"admin", shipped / "room", false, std::nullopt, 403, "remote control is off on this device", ""},
        {"admin", shipped / "room", false, true, 200, "", "manage"},
        {"conjure", {}, false, {}, 200, "", "agent"},
    };
    for (const auto& c : cases) {
        facts(c.presents, c.folder);
        daemon->remote = c.remote;
        daemon->owner_asks.clear();
        // The session is the owner's in each row, so the outcome depends on the frame, its folder
        // and where the line comes from.
        Reply reply = ask_from("OWNER GET /me f:run1 s:" + owner, c.this_machine);
        const auto& b = std::get<Reply::Bytes>(reply.form);
        const std::string label = c.presents + " " + c.folder.string();
        EXPECT_EQ(b.status, c.status) << label << ": " << b.body;
        if (c.status != 200) {
            EXPECT_EQ(b.body, c.said) << label;
            EXPECT_TRUE(daemon->owner_asks.empty()) << label;
            // A refused row has no recorded request to look at, so the checks below would read an
            // empty list.
            continue;
        }
        ASSERT_EQ(daemon->owner_asks.size(), 1u) << label;
        const auto& sent = daemon->owner_asks.front();
        EXPECT_EQ(sent.grant, c.grant) << label;
        EXPECT_EQ(sent.target, "/owner/api/me");
        EXPECT_EQ(sent.line_local, std::optional<bool>(c.this_machine)) << label;
        // Only a conjure frame is named to the owner API; for the others the field stays empty.
        EXPECT_EQ(sent.frame, c.presents == "conjure" ? std::optional<std::string>("run1") : std::nullopt);
    }
}

TEST_F(KeeperVerbs, FramePathWords) {
    facts("home");
    struct Case {
        std::string words;
        std::uint16_t status;
        std::string said;
    };
    // Two different 400s: a missing target or one without a leading slash gets the usage line,
    // while G(T has the right number of words but holds a character that HTTP does not allow in a
    // method.
    const Case cases[] = {
        {"GET", 400, "OWNER <method> </path> [content-type]"},
        {"GET me", 400, "OWNER <method> </path> [content-type]"},
        {"G(T /me", 400, "bad request"},
        {"PUT /me text/markdown", 200, R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        auto [status, body] = bytes("OWNER " + c.words + " f:run1 s:" + owner);
        EXPECT_EQ(status, c.status) << c.words;
        EXPECT_EQ(body, c.said) << c.words;
    }
    // owner_asks is not cleared in the loop, so a count of one also proves that the three bad
    // lines were not relayed.
    ASSERT_EQ(daemon->owner_asks.size(), 1u);
    EXPECT_EQ(daemon->owner_asks[0].content_type, "text/markdown");
}

TEST_F(KeeperVerbs, FramePathInSomeoneElsesSpaceIsRefused) {
    // The roster gives the session the owner role, but this device's
    // owner API is the person's of this device alone.
    facts("home");
    daemon->owners = {"did:dht:someone-else"};
    auto [status, body] = bytes("OWNER GET /me f:run1 s:" + owner);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body, "only the keeper manages their own device");
    EXPECT_TRUE(daemon->owner_asks.empty());
}

// The daemon's refusal reaches the caller in its own words, and the error kind sets the status:
// invalid becomes 403 and io becomes 500.
TEST_F(KeeperVerbs, AFrameThatMayNotBeKeptHereGetsNoGrant) {
    daemon->frame_refusals["run1"] =
        Error{ErrorKind::invalid, "a home frame is kept in your own frames or in your home, not in a space"};
    EXPECT_EQ(bytes("OWNER GET /me f:run1 s:" + owner),
              Answer(403, "a home frame is kept in your own frames or in your home, not in a space"));
    // The door tells the daemon whether this space is the home when it asks about the frame, as
    // the place a frame is kept in can decide the refusal.
    EXPECT_EQ(daemon->facts_home, live->is_home());
    daemon->frame_refusals["run1"] = Error{ErrorKind::io, "frame.json: Permission denied"};
    EXPECT_EQ(bytes("OWNER GET /me f:run1 s:" + owner), Answer(500, "frame.json: Permission denied"));
    EXPECT_TRUE(daemon->owner_asks.empty());
}

TEST_F(KeeperVerbs, RouterAnswerPassesUnchangedAndAFailureIsNoSuccess) {
    // An unusual status and type, so that a door putting in its own values would be noticed.
    daemon->owner_answer = OwnerAnswer{418, "text/x-teapot", "short and stout"};
    auto reply = ask("OWNER GET /frames s:" + owner);
    const auto& b = std::get<Reply::Bytes>(reply.form);
    EXPECT_EQ(b.status, 418);
    EXPECT_EQ(b.content_type, "text/x-teapot");
    EXPECT_EQ(b.body, "short and stout");
    // An unset answer stands for a daemon that does not handle owner requests; the door must then
    // report 503 and not an empty success.
    daemon->owner_answer.reset();
    EXPECT_EQ(bytes("OWNER GET /frames s:" + owner), Answer(503, "owner requests are not answered by this door"));
}

TEST_F(KeeperVerbs, DaemonGone) {
    facts("home");
    // Passes only if the space does not keep the daemon alive by itself. From here on the test
    // must not touch daemon.
    daemon.reset();
    EXPECT_EQ(bytes("OWNER GET /frames s:" + owner), Answer(503, "this space is not managed here"));
    EXPECT_EQ(bytes("OWNER GET /me f:run1 s:" + owner), Answer(503, "this space is not managed here"));
}

// ---- DEVICE.CLAIM ----

struct ClaimVerb : VerbsFixture {
    // A claim goes through when three things hold: the record is marked home, the daemon names
    // this space as its home, and the device is not another's. OnlyTheKeepersHomeEnrols breaks
    // them one at a time.
    void SetUp() override {
        space::Space home;
        home.home = true;
        raise(home);
        daemon->home = "space";
        daemon->device_of_other = false;
        daemon->claim_answer = ordered_json{{"state", "waiting"}};
    }
};

TEST_F(ClaimVerb, DoorChecksBeforeTheDaemon) {
    // An editor's session is enough; the claim reaches the daemon under that session's did.
    auto [status, body] = bytes("DEVICE.CLAIM code1 s:" + editor, R"({"kind":"desktop","daemon":true})");
    EXPECT_EQ(status, 200) << body;
    ASSERT_EQ(daemon->claims.size(), 1u);
    EXPECT_EQ(daemon->claims[0].did, ed.did);
    EXPECT_EQ(daemon->claims[0].code, std::optional<std::string>("code1"));
    ASSERT_TRUE(daemon->claims[0].about);
    EXPECT_TRUE(daemon->claims[0].about->daemon);

    // A line without a code only waits, even with a description.
    EXPECT_EQ(bytes("DEVICE.CLAIM s:" + editor, R"({"kind":"desktop"})").first, 200);
    EXPECT_FALSE(daemon->claims.back().code);

    // The count is kept because the description is read before the daemon is asked: a body that
    // does not parse must add no claim.
    const auto before = daemon->claims.size();
    auto bad = bytes("DEVICE.CLAIM code1 s:" + editor, "{not json");
    EXPECT_EQ(bad.first, 400);
    // Only the beginning is compared, since the rest depends on what the parser reports.
    EXPECT_TRUE(bad.second.starts_with("bad device description: ")) << bad.second;
    EXPECT_EQ(daemon->claims.size(), before);

    daemon->claim_answer = Result<ordered_json>(std::unexpected(Error{ErrorKind::forbidden, "that is not a live pairing code"}));
    EXPECT_EQ(bytes("DEVICE.CLAIM nope s:" + editor), Answer(403, "that is not a live pairing code"));
}

TEST_F(ClaimVerb, OnlyTheKeepersHomeEnrols) {
    daemon->device_of_other = true;
    EXPECT_EQ(bytes("DEVICE.CLAIM c s:" + editor),
              Answer(404, "a device enrols no devices: pair at the person's own computer"));
    daemon->device_of_other = false;
    daemon->home = "elsewhere";
    EXPECT_EQ(bytes("DEVICE.CLAIM c s:" + editor), Answer(404, "this space does not enrol devices"));
    // Raises a space without the home mark and then restores daemon->home, so the record is the
    // one condition still unmet.
    raise(space::Space{});
    daemon->home = "space";
    EXPECT_EQ(bytes("DEVICE.CLAIM c s:" + editor), Answer(404, "this space does not enrol devices"));
    // Checked once after the three refusals, so none of them reached the daemon.
    EXPECT_TRUE(daemon->claims.empty());
}

// The line has no s: word, and the 401 must come before the daemon hears of the code.
TEST_F(ClaimVerb, SignedInOnly) {
    auto [status, body] = bytes("DEVICE.CLAIM c");
    EXPECT_EQ(status, 401);
    EXPECT_TRUE(daemon->claims.empty());
}

}  // namespace
}  // namespace tarnwick::door::testing::keeper_verbs_test

// The keeper's verbs through the daemon's real door over QUIC, with the
// daemon's own spaces behind it: the chooser driven as the keeper's pages
// drive it, then a link of only what it returned; device claims at the
// home with codes planted and pairing's calls recorded; owner requests on
// a frame's path with a run planted, refused in someone else's space.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/chooser.hpp"
#include "daemon/devices/claims.hpp"
#include "daemon/door_here.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/space_keys.hpp"
#include "door_client.hpp"
#include "model/keeper.hpp"
#include "spaces_fixture.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/json.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::daemon::keeper_door_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = std::pair<int, std::string>;

// The prefix is eight characters long and the rest is the address of a key made on the spot, so
// each call yields somebody the daemon has not met. The roster row checked further down relies on
// that length when it cuts the prefix off with substr(8).
std::string fresh_did() { return "did:dht:" + hail::SigningKey::generate().address(); }

// One reply as the door writes it: "<status> <length> <type>\n<body>".
Answer answer_of(const std::string& reply) {
    // Only the status and the body are kept: "403 5 text/plain\nhello" becomes {403, "hello"}. The
    // split is at the first newline, so a body with newlines of its own stays whole.
    const auto newline = reply.find('\n');
    // A reply without a header line comes back as status 0 with its raw text, which matches no
    // expected answer and shows in the failure message what really arrived.
    if (newline == std::string::npos || reply.size() < 3) return {0, reply};
    return {std::atoi(reply.substr(0, 3).c_str()), reply.substr(newline + 1)};
}

// Fixture with three spaces: the home and Notes belong to the keeper, Garden is a copy of a space
// at a key generated here. Tests take a session with at() and send lines with ask(), so each
// request crosses the real connection, while the assertions also look straight into the daemon's
// state.
class KeeperDoor : public testing::SpacesTest {
protected:
    // The base has to run first, since the daemon and the space helpers come from it. The spaces
    // exist before the door goes up, and the port is stored last because at() connects to it. A
    // failed ASSERT here makes gtest skip the test's body.
    void SetUp() override {
        SpacesTest::SetUp();
        // This flag is the only difference in kind between the home and Notes, and device claims
        // depend on it: the home enrols, Notes answers 404.
        home = own("Home", 0, [](space::Space& r) { r.home = true; });
        notes = own("Notes", 1);
        copy("Garden", garden);
        const auto up = bring_door_up(*d, runtime);
        ASSERT_TRUE(up) << up.error().message;
        port = *up;
    }
    // Runs before the fixture's members are destroyed, so the door is withdrawn while the runtime
    // and the client still exist.
    void TearDown() override { withdraw_door(*d); }

    // The space served at its address, the person its owner when it is
    // theirs, and a session of `who` on a connection to it.
    struct At {
        // Held as a shared pointer, so a test can read or change the space's owners, roster and
        // runs between requests and the door sees the same object.
        std::shared_ptr<door::LiveSpace> live;
        net::Session session;
        std::string token;
    };
    // Calling this twice for one address gives two sessions on the same served space: the lookup
    // returns the object already in the map, and only a miss raises a new one. The shared pointer
    // is copied out inside the callback, so nothing refers into the map afterwards.
    At at(const std::string& address, const std::string& who) {
        auto live = d->door_here().live.with([&](const DoorHere::LiveMap& map) -> std::shared_ptr<door::LiveSpace> {
            auto found = map.find(address);
            return found == map.end() ? nullptr : found->second;
        });
        if (!live) {
            live = raise(address);
            // Only the keeper's own spaces get the keeper as owner, and only when raised here;
            // owners set during an earlier call are left alone. For Garden no owner is set, so a
            // test that needs one must put it there itself.
            if (address != garden) live->access->owners.set({d->user_did()});
        }
        auto session = door.connect(*d, port, "/" + address);
        // EXPECT rather than ASSERT, since an ASSERT returns without a value and this method must
        // return an At. On failure the caller gets an empty session instead of a dereferenced
        // error.
        EXPECT_TRUE(session) << (session ? "" : session.error().message);
        // The session is made directly on the space's access object, so any did can be signed in,
        // the keeper or a stranger, without going through pairing or a login first.
        const std::string token = live->access->new_device_session(who, who, std::nullopt);
        return At{live, session ? *session : net::Session{}, token};
    }
    // The token goes at the end of the first line and the body after the newline, so callers write
    // only the verb and its words: "GET /pick" is sent as "GET /pick s:<token>" with an empty
    // body.
    Answer ask(const At& where, const std::string& line, const std::string& body = {}) {
        return answer_of(door.ask(where.session, line + " s:" + where.token + "\n" + body));
    }

    // Declared ahead of the runtime and the client, so it is constructed before them and destroyed
    // after them.
    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    Runtime runtime{2, 2};
    testing::DoorClient door;
    std::uint16_t port = 0;
    std::string home;
    std::string notes;
    const std::string garden = hail::SigningKey::generate().address();
};

// ---- the chooser ----

TEST_F(KeeperDoor, TheChooserAsThePagesDriveItAndALinkOfOnlyWhatItReturned) {
    const std::string refused = "only what the chooser picked comes in from this computer";
    // Both folders really exist, so a refusal of Secrets cannot be put down to a missing path; the
    // only difference is that the chooser never returned it.
    spill(temp() / "picked" / "Photos" / "a.jpg", "jpeg");
    spill(temp() / "elsewhere" / "Secrets" / "s.txt", "secret");
    const std::string photos = (temp() / "picked" / "Photos").string();
    const std::string secrets = (temp() / "elsewhere" / "Secrets").string();
    const auto page = at(notes, d->user_did());
    // Without this call GET /pick reports "chooser":false, as the next test expects.
    set_chooser(*d, true);

    // The page asks whether a chooser can be shown, then for one.
    EXPECT_EQ(ask(page, "GET /pick"), Answer(200, R"({"browser":"Files","chooser":true})"));
    const auto [asked, opened] = ask(page, "POST /pick", R"({"mode":"dirs"})");
    ASSERT_EQ(asked, 200) << opened;
    // A reply without an id gives an empty string here instead of throwing, and the ASSERT below
    // then stops the test with the reply's text.
    const std::string id = json::parse(opened).value("id", "");
    ASSERT_FALSE(id.empty()) << opened;
    EXPECT_EQ(ask(page, "GET /pick/" + id), Answer(200, R"({"state":"waiting"})"));

    // Before the person has answered nothing is theirs to bring in.
    EXPECT_EQ(ask(page, "POST /link", R"({"id":")" + id + R"(","paths":[")" + photos + R"("]})"),
              Answer(403, refused));

    // The tray takes the question, shows it, and answers with the folder
    // the person chose.
    const auto shown = take_pick(*d);
    // Taking the question is what moves it from "waiting" to "open", as the polls on either side
    // show. It does not yet release any path: the link tried while it is open is still refused.
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, id);
    EXPECT_EQ(shown->title, "Notes");
    EXPECT_EQ(shown->mode, pick::PickMode::dirs);
    EXPECT_EQ(ask(page, "GET /pick/" + id), Answer(200, R"({"state":"open"})"));
    // While the desktop shows it, no other page opens another.
    EXPECT_EQ(ask(page, "POST /pick", "{}"), Answer(409, "a chooser is already open"));
    EXPECT_EQ(ask(page, "POST /link", R"({"id":")" + id + R"(","paths":[")" + photos + R"("]})"),
              Answer(403, refused));
    // The answer must name the same id and carries the full list of chosen paths. From here on
    // that list decides what /link accepts under this id.
    ASSERT_TRUE(answer_pick(*d, id, {photos}));

    // Asked after the answer is in, so the wait has a settled state to return. The size is
    // asserted before entry 0 is read.
    const auto [waited, settled] = ask(page, "GET /pick/" + id + "/wait");
    ASSERT_EQ(waited, 200) << settled;
    const json state = json::parse(settled);
    EXPECT_EQ(state["state"], "done") << settled;
    ASSERT_EQ(state["entries"].size(), 1u) << settled;
    EXPECT_EQ(state["entries"][0]["path"], photos) << settled;

    // A path the chooser did not return is refused, under this id, under
    // no id, and with one it did return beside it; nothing comes in.
    struct Case {
        std::string body;
        Answer answer;
    };
    // One bad path refuses the whole request, so the good path beside it is not linked either. An
    // empty list and a body that is not JSON share the 400, which tells a malformed request from a
    // forbidden one.
    const Case refusals[] = {
        {R"({"id":")" + id + R"(","paths":[")" + secrets + R"("]})", {403, refused}},
        {R"({"id":")" + id + R"(","paths":[")" + photos + R"(",")" + secrets + R"("]})", {403, refused}},
        {R"({"paths":[")" + photos + R"("]})", {403, refused}},
        {R"({"id":"0000000000000000","paths":[")" + photos + R"("]})", {403, refused}},
        {R"({"id":")" + id + R"(","paths":[]})", {400, "paths: what to keep"}},
        {"not json", {400, "paths: what to keep"}},
    };
    // These run before the link that succeeds and reuse its id, so they also show that a refused
    // attempt does not use the pick up.
    for (const auto& c : refusals) EXPECT_EQ(ask(page, "POST /link", c.body), c.answer) << c.body;
    // Relinking takes a single path and a name, but the path is held to the same rule: an allowed
    // name does not carry a path the chooser never returned.
    EXPECT_EQ(ask(page, "POST /relink", R"({"id":")" + id + R"(","name":"Photos","path":")" + secrets + R"("})"),
              Answer(403, refused));
    // The folder and the space's rows are checked separately, since a refusal that left either one
    // behind would leave the two disagreeing.
    EXPECT_FALSE(fs::exists(folder_of("Notes") / "Secrets"));
    EXPECT_FALSE(last(rows_of("Notes"), "link/Secrets"));

    // What it returned is linked in under its own name, with its row.
    EXPECT_EQ(ask(page, "POST /link", R"({"id":")" + id + R"(","paths":[")" + photos + R"("]})"),
              Answer(200, R"({"added":["Photos"]})"));
    // The folder is linked, not copied. Both sides of the next comparison are made canonical, so
    // it also holds when the temporary folder is itself reached through a link.
    EXPECT_TRUE(fs::is_symlink(folder_of("Notes") / "Photos"));
    EXPECT_EQ(fs::canonical(folder_of("Notes") / "Photos" / "a.jpg"), fs::canonical(temp() / "picked/Photos/a.jpg"));
    EXPECT_TRUE(last(rows_of("Notes"), "link/Photos"));
    EXPECT_FALSE(fs::exists(folder_of("Notes") / "Secrets"));
}

// The chooser is not switched on and take_pick is never called, so the question stays untaken.
// POST /pick still hands out an id; it is the later wait that reports the question gone, and the
// dead id then links nothing.
TEST_F(KeeperDoor, AChooserNobodyTookIsGoneAndLinksNothing) {
    spill(temp() / "Photos" / "a.jpg", "jpeg");
    const auto page = at(notes, d->user_did());
    const auto [asked, opened] = ask(page, "POST /pick", "{}");
    ASSERT_EQ(asked, 200) << opened;
    const std::string id = json::parse(opened).value("id", "");
    EXPECT_EQ(ask(page, "GET /pick"), Answer(200, R"({"browser":"Files","chooser":false})"));
    // The fixture's clock is moved by hand, so no real time passes. It must move before the wait
    // is asked, since the age of the untaken question is what ends it.
    clock.advance(3s);
    EXPECT_EQ(ask(page, "GET /pick/" + id + "/wait"), Answer(200, R"({"state":"gone"})"));
    EXPECT_EQ(ask(page, "POST /link", R"({"id":")" + id + R"(","paths":[")" + (temp() / "Photos").string() + R"("]})"),
              Answer(403, "only what the chooser picked comes in from this computer"));
    EXPECT_FALSE(fs::exists(folder_of("Notes") / "Photos"));
}

// The answered claim's did, or the refusal's sentence in its place.
std::optional<std::string> answered(const Result<std::optional<std::string>>& decided) {
    // Folds three outcomes into one value to compare: an error becomes "refused: " and its
    // message, a decided claim its did, and a yes or no with no did stays empty. A test expecting
    // a did therefore prints the refusal's sentence when it fails.
    if (!decided) return "refused: " + decided.error().message;
    return *decided;
}

// ---- device claims ----

// Pairing's calls recorded and answered here; the roster, the owner lists
// and the data-key row are the daemon's own.
struct Recording : ClaimCalls {
    // Wraps the calls the daemon would have used itself. Each override forwards to them, answers
    // on the spot, or notes its name and then does one of the two.
    explicit Recording(Daemon& d) : own(daemon_claim_calls(d)) {}

    std::vector<std::string> owner_dids() override { return own->owner_dids(); }
    bool is_mine(std::string_view did) override { return own->is_mine(did); }
    // Succeeds with an empty result, meaning no contact was found, so the enrolment goes on to its
    // next step.
    Result<std::optional<std::string>> contact_named(std::string_view) override {
        calls.push_back("contact_named");
        return std::optional<std::string>();
    }
    Result<void> join_roster(std::string_view did) override { return own->join_roster(did); }
    Result<void> leave_roster(std::string_view did) override { return own->leave_roster(did); }
    void refresh_owner_lists() override { own->refresh_owner_lists(); }
    // The call is noted before the planted failure is looked at, so a failing step still appears
    // in the recorded order. Without a failure it reports no key yet, and the enrolment follows
    // with keep_data_key.
    Result<std::optional<std::array<std::uint8_t, 32>>> data_key_for(std::string_view) override {
        calls.push_back("data_key_for");
        if (key_fails) return std::unexpected(*key_fails);
        return std::optional<std::array<std::uint8_t, 32>>();
    }
    // Noted and then really carried out, which is why a test can look for the data-key row in the
    // home's rows.
    Result<void> keep_data_key(std::string_view device_key, const std::array<std::uint8_t, 32>& key) override {
        calls.push_back("keep_data_key");
        return own->keep_data_key(device_key, key);
    }
    // Only the kind goes into the record, as in "note_device_on desktop"; nothing is written to a
    // device list, so enrolment must be judged by the roster and owner lists.
    Result<void> note_device_on(std::string_view, const keeper::About& about, bool,
                                const std::optional<std::string>&) override {
        calls.push_back("note_device_on " + about.kind);
        if (note_fails) return std::unexpected(*note_fails);
        return {};
    }
    Result<void> beacon_sync() override {
        calls.push_back("beacon_sync");
        return {};
    }
    Result<bool> claim_mine(std::string_view) override { return false; }
    Result<std::optional<ordered_json>> device_delegation(std::string_view) override {
        return std::optional<ordered_json>(ordered_json{{"by", "the person"}});
    }
    Result<std::optional<std::string>> sealed_data_key(std::string_view) override {
        return std::optional<std::string>("sealed key");
    }
    // A seed is on offer here, so the null seed a test expects after a plain yes means that none
    // was handed over, not that none existed.
    Result<std::optional<std::string>> sealed_seed_for(std::string_view) override {
        return std::optional<std::string>("sealed seed");
    }
    // Forwarded as well as noted. The topics mark the stages of a claim: "waiting" when it is
    // parked and again when it is decided, "devices" once a device has been added.
    void tell(std::string_view topic) override {
        calls.push_back("tell " + std::string(topic));
        own->tell(topic);
    }

    // From here on the calls are passed through without a note, so they never appear in the
    // expected lists.
    std::string this_device_id() override { return own->this_device_id(); }
    Result<void> answer_access(std::string_view agent, const AccessAsk& ask, bool always) override {
        return own->answer_access(agent, ask, always);
    }
    Result<void> allow_agent(std::string_view agent) override { return own->allow_agent(agent); }
    std::optional<std::string> looks_like(std::string_view did) override { return own->looks_like(did); }
    std::optional<keeper::About> noted_about(std::string_view did) override { return own->noted_about(did); }
    bool auto_key(std::string_view did) override { return own->auto_key(did); }
    std::optional<std::uint64_t> door_seen_at(std::string_view address) override {
        return own->door_seen_at(address);
    }
    std::optional<std::string> restarting_row(std::string_view address) override {
        return own->restarting_row(address);
    }
    Result<void> drop_restarting(std::string_view address) override { return own->drop_restarting(address); }

    std::unique_ptr<ClaimCalls> own;
    // In order of arrival. Tests compare the whole list, so an extra, missing or misplaced call
    // fails them; a test running several claims must clear it in between.
    std::vector<std::string> calls;
    // While one of these is set, the matching call returns a copy of it as its error; empty means
    // the call succeeds.
    std::optional<Error> key_fails, note_fails;
};

// Puts a Recording in the daemon's claim slot, so claims come in through the real door and are
// decided by the daemon's own code while pairing's side is played by the test.
class DoorClaims : public KeeperDoor {
protected:
    void SetUp() override {
        KeeperDoor::SetUp();
        // The home's record key, which seals the keys kept for devices.
        const auto record_key = hail::CapabilityKey::generate();
        ASSERT_TRUE(d->vault().put(record_cap_slot(home), record_key.bytes().view()));
        recording = std::make_shared<Recording>(*d);
        // The door is already up at this point, so the slot is changed under its own mutex.
        std::lock_guard lock(claim_slot(*d).mutex);
        claim_slot(*d).calls = recording;
    }
    // The inner block releases the slot's mutex before the base withdraws the door, so the
    // withdrawal never runs with the slot locked by this thread.
    void TearDown() override {
        {
            std::lock_guard lock(claim_slot(*d).mutex);
            claim_slot(*d).calls.reset();
        }
        KeeperDoor::TearDown();
    }
    // Codes are planted here directly. The value is false for an ordinary code and true for one
    // approved beforehand. A code disappears once a claim opens with it, but reading it with get
    // leaves it in place.
    Expiring<std::string, bool>& codes() { return d->caches().claim_codes; }
    // Looks at the keeper's roster, copied first so that both ends of the search belong to one
    // list. owns_home() looks at the served space's owners instead; enrolling changes both, so
    // tests check both.
    bool enrolled(const std::string& who) {
        const auto devices = d->keeper().devices;
        return std::ranges::find(devices, who) != devices.end();
    }
    bool owns_home(const std::shared_ptr<door::LiveSpace>& live, const std::string& who) {
        return live->access->owners.read([&](const auto& list) { return std::ranges::find(list, who) != list.end(); });
    }
    // Compared as text, so the key order matters: ordered_json keeps the order written here.
    // Delegation, key and seed are present but null until the claim is accepted.
    std::string waiting_reply(const std::string& who) {
        return ordered_json{{"state", "waiting"},
                            {"mark", claim_mark(who)},
                            {"delegation", nullptr},
                            {"key", nullptr},
                            {"seed", nullptr}}
            .dump();
    }

    std::shared_ptr<Recording> recording;
    // gtest builds a new fixture for each test, so no claimant carries over from one test to
    // another.
    const std::string claimant = fresh_did();
};

TEST_F(DoorClaims, OnlyTheHomeEnrolsAndOnlyTheExactCodeOpensAClaim) {
    codes().put("424242", false);
    const std::string not_home = "this space does not enrol devices";
    // Refused where nothing is enrolled, before any code is looked at.
    for (const auto& address : {notes, garden}) {
        // Notes is the keeper's own space and Garden is not, yet both answer alike, with a code or
        // without one: being owned is not enough, the space must be the home.
        const auto there = at(address, claimant);
        EXPECT_EQ(ask(there, "DEVICE.CLAIM 424242", R"({"kind":"desktop"})"), Answer(404, not_home)) << address;
        EXPECT_EQ(ask(there, "DEVICE.CLAIM"), Answer(404, not_home)) << address;
    }
    EXPECT_TRUE(codes().get("424242")) << "a refused claim spent the code";

    const auto door_at_home = at(home, claimant);
    struct Case {
        std::string what;
        std::string line;
        std::string body;
        Answer answer;
    };
    // The rows run in order on one session and build on each other. Both bad descriptions carry
    // the right code and leave it unspent, so the sixth row can still open the claim; the seventh
    // repeats that row and finds the code gone. Too few rows fail to reach the limit of ten tested
    // below.
    const Case cases[] = {
        {"a wrong code", "DEVICE.CLAIM 111111", "", {403, "that is not a live pairing code"}},
        {"a code of the wrong form", "DEVICE.CLAIM 42424", "", {403, "that is not a live pairing code"}},
        {"no code: only waits, and no claim is there", "DEVICE.CLAIM", "",
         {200, ordered_json{{"state", "gone"},
                            {"mark", claim_mark(claimant)},
                            {"delegation", nullptr},
                            {"key", nullptr},
                            {"seed", nullptr}}
                   .dump()}},
        {"a description that does not read", "DEVICE.CLAIM 424242", "{not json", {400, ""}},
        {"a description that fails its check", "DEVICE.CLAIM 424242", R"({"kind":"toaster"})",
         {400, "unknown device kind: toaster"}},
        {"the right code", "DEVICE.CLAIM 424242", R"({"kind":"desktop"})", {200, waiting_reply(claimant)}},
        {"the right code, spent", "DEVICE.CLAIM 424242", R"({"kind":"desktop"})", {403, "that is not a live pairing code"}},
    };
    for (const auto& c : cases) {
        const auto got = ask(door_at_home, c.line, c.body);
        EXPECT_EQ(got.first, c.answer.first) << c.what << ": " << got.second;
        // An expected 400 with no text means that the JSON parser words the rest of the sentence,
        // so only the fixed beginning is compared.
        if (c.answer.first == 400 && c.answer.second.empty()) {
            EXPECT_TRUE(got.second.starts_with("bad device description: ")) << c.what << ": " << got.second;
        } else {
            EXPECT_EQ(got.second, c.answer.second) << c.what;
        }
    }
    // The right code parked the claim for the person to answer, and told
    // their pages; nothing of pairing was asked, and nobody was enrolled.
    EXPECT_EQ(recording->calls, std::vector<std::string>{"tell waiting"});
    {
        // The braces end the lock before the next requests, so this thread does not hold the slot
        // while it waits for the door to answer.
        std::lock_guard lock(claim_slot(*d).mutex);
        ASSERT_TRUE(claim_slot(*d).claim);
        EXPECT_EQ(claim_slot(*d).claim->did, claimant);
        ASSERT_TRUE(claim_slot(*d).claim->about);
        EXPECT_EQ(claim_slot(*d).claim->about->kind, "desktop");
    }
    EXPECT_FALSE(enrolled(claimant));

    // Another computer with a code of its own waits its turn.
    codes().put("565656", false);
    // The second code is live, so this 403 comes from the claim already parked and not from the
    // code. Only one claim is held at a time.
    const auto other = at(home, fresh_did());
    EXPECT_EQ(ask(other, "DEVICE.CLAIM 565656"), Answer(403, "another device is being confirmed right now"));

    // Once the person says yes, the line without a code reads it.
    EXPECT_EQ(answered(claim_decide(*d, {true, false, false})), std::optional<std::string>(claimant));
    // The same session asks again without a code, which spends nothing and reports how the parked
    // claim was decided.
    const auto [status, body] = ask(door_at_home, "DEVICE.CLAIM");
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(json::parse(body)["state"], "accepted") << body;
}

TEST_F(DoorClaims, PastTheAttemptLimitEvenTheRightCodeIsRefusedUntilAMinutePasses) {
    // True plants the approved code, so the refusals that follow are not about the code being
    // unknown or unapproved.
    codes().put("777777", true);
    const auto door_at_home = at(home, claimant);
    // Tries 000000 to 000009: all six digits long, none of them planted. The ten failures use up
    // the allowance, and the next try is refused before its code is judged.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ask(door_at_home, "DEVICE.CLAIM 00000" + std::to_string(i)),
                  Answer(403, "that is not a live pairing code"))
            << i;
    // From another session of the same machine too: failures are counted
    // by where the claims come from.
    const auto again = at(home, fresh_did());
    for (const auto* where : {&door_at_home, &again})
        EXPECT_EQ(ask(*where, "DEVICE.CLAIM 777777"), Answer(403, "too many codes tried; wait a minute"));
    EXPECT_TRUE(codes().get("777777")) << "the refused right code was spent";
    // Not even "tell waiting" was recorded, so a refused attempt never reaches the person's pages.
    EXPECT_TRUE(recording->calls.empty());
    EXPECT_FALSE(enrolled(claimant));

    // A minute on, the approved code takes the computer in, but as a
    // computer running the program it waits for the person's yes; then it
    // joins the roster and owns the person's own spaces; pairing is asked
    // for its delegation and the key sealed for it.
    clock.advance(60s);
    // With "daemon":true even an approved code only parks the claim: the reply is still "waiting"
    // and the roster is unchanged until claim_decide says yes.
    const auto opened = ask(door_at_home, "DEVICE.CLAIM 777777", R"({"kind":"desktop","laptop":true,"daemon":true})");
    EXPECT_EQ(opened, Answer(200, waiting_reply(claimant)));
    EXPECT_FALSE(enrolled(claimant));
    EXPECT_EQ(answered(claim_decide(*d, {true, false, false})), std::optional<std::string>(claimant));
    const auto [status, body] = ask(door_at_home, "DEVICE.CLAIM");
    ASSERT_EQ(status, 200) << body;
    // The delegation and the key are the fixed values Recording returns, so this shows they are
    // passed on to the claimant unchanged once the claim is accepted.
    EXPECT_EQ(body, ordered_json({{"state", "accepted"},
                                  {"mark", claim_mark(claimant)},
                                  {"delegation", {{"by", "the person"}}},
                                  {"key", "sealed key"},
                                  {"seed", nullptr}})
                        .dump());
    EXPECT_TRUE(enrolled(claimant));
    EXPECT_TRUE(owns_home(door_at_home.live, claimant));
    // substr(8) drops "did:dht:", since the row is named by the bare address.
    EXPECT_TRUE(last(rows_of("Home"), "me/datakey/" + claimant.substr(8)));
    // The first "tell waiting" is the claim being parked, the last its decision. Between them the
    // data key is kept before the device is noted, and pages hear of the new device only after
    // both have succeeded. join_roster is not recorded, so its place in the order is not fixed
    // here.
    const std::vector<std::string> order{"tell waiting",  "contact_named", "data_key_for", "keep_data_key",
                                         "note_device_on desktop", "tell devices", "beacon_sync", "tell waiting"};
    EXPECT_EQ(recording->calls, order);
}

// Each case breaks one step of the enrolment. The recorded calls must stop at that step, and the
// person's error must be the step's own message.
TEST_F(DoorClaims, AnEnrolmentThatFailsHalfWayLeavesTheComputerNoOwner) {
    struct Case {
        std::string what;
        std::optional<Error> key_fails, note_fails;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the data key", Error{ErrorKind::io, "the key store did not answer"}, std::nullopt,
         {"contact_named", "data_key_for"}},
        {"the device list", std::nullopt, Error{ErrorKind::io, "the device list was not saved"},
         {"contact_named", "data_key_for", "keep_data_key", "note_device_on desktop"}},
    };
    for (const auto& c : cases) {
        // Both cases share one fixture, so the record and both planted errors are reset, a new
        // code is planted because the last one was spent, and a new did is made so that nothing
        // from the earlier case can count.
        recording->calls.clear();
        recording->key_fails = c.key_fails;
        recording->note_fails = c.note_fails;
        codes().put("888888", false);
        const std::string who = fresh_did();
        const auto door_at_home = at(home, who);
        // Exactly one of the two errors is set in each case, so this picks the one that is there.
        const std::string sentence = (c.key_fails ? c.key_fails : c.note_fails)->message;
        EXPECT_EQ(ask(door_at_home, "DEVICE.CLAIM 888888", R"({"kind":"desktop","daemon":true})"),
                  Answer(200, waiting_reply(who)))
            << c.what;
        auto decided = claim_decide(*d, {true, false, false});
        ASSERT_FALSE(decided) << c.what;
        EXPECT_EQ(decided.error().message, sentence) << c.what;
        auto calls = c.calls;
        // The table lists only the steps of the enrolment itself; the claim is announced before
        // and after them. The first case thus becomes "tell waiting", "contact_named",
        // "data_key_for", "tell waiting", with no "tell devices" or "beacon_sync".
        calls.insert(calls.begin(), "tell waiting");
        calls.push_back("tell waiting");
        EXPECT_EQ(recording->calls, calls) << c.what;
        // The claimant reads the failed yes as a no.
        EXPECT_EQ(json::parse(ask(door_at_home, "DEVICE.CLAIM").second)["state"], "declined") << c.what;
        // Roster calls leave no trace in the record, so the lists themselves have to be read to
        // see that the claimant ended up in neither.
        EXPECT_FALSE(enrolled(who)) << c.what;
        EXPECT_FALSE(owns_home(door_at_home.live, who)) << c.what;
        EXPECT_FALSE(codes().get("888888")) << c.what << ": the code is spent even when the claim fails";
        // Nothing of this device's owner API opens to it.
        EXPECT_EQ(ask(door_at_home, "OWNER GET /spaces/" + home).first, 403) << c.what;
    }
}

// ---- OWNER on a frame's path ----

class FrameOwner : public KeeperDoor {
protected:
    // A run of a frame whose manifest says what it presents (its `kind`).
    static std::shared_ptr<door::FrameRun> run(const fs::path& folder, const std::string& id,
                                               const std::string& manifest) {
        // The stream is a temporary and closes at the end of its statement, so the manifest is
        // fully on disk before the run is handed out.
        fs::create_directories(folder);
        std::ofstream(folder / "frame.json") << manifest;
        return std::make_shared<door::FrameRun>(door::FrameRun{id, folder.string(), ""});
    }
    // Replaces the space's whole list of runs. Requests name a run by its id, as in "f:run-home",
    // while what it may do follows from the kind in its manifest. The folders are the same at
    // every call, so planting in a second space rewrites equal files.
    void plant(const std::shared_ptr<door::LiveSpace>& live) {
        live->runs.set({run(temp() / "code" / "homeframe", "run-home", R"({"kind":"home"})"),
                        run(temp() / "code" / "spaceframe", "run-space", R"({"kind":"space"})"),
                        run(temp() / "code" / "chatframe", "run-chat", R"({"kind":"chat"})"),
                        // No kind: a key of another name claims nothing.
                        run(temp() / "code" / "claimer", "run-claims", R"({"presents":"home"})")});
    }
    void SetUp() override {
        KeeperDoor::SetUp();
        // Stands in for the owner API. The refusals expected below are 400 or 403, so a 207 shows
        // that a request got through to this router, and its text shows the method and path it
        // arrived with.
        d->door_here().owner_router.set([this](const door::OwnerAsk& ask) -> Result<door::OwnerAnswer> {
            std::lock_guard lock(heard_mutex);
            heard.push_back(ask);
            return door::OwnerAnswer{207, "text/x-owner", "heard " + ask.method + " " + ask.target};
        });
    }
    void TearDown() override {
        // The router holds a pointer to this fixture, so it is cleared before the fixture goes
        // away; a request arriving later would otherwise reach a destroyed object.
        d->door_here().owner_router.set({});
        KeeperDoor::TearDown();
    }
    // Returns a copy made under the lock, so a test can go through it without holding up the
    // router.
    std::vector<door::OwnerAsk> heard_now() {
        std::lock_guard lock(heard_mutex);
        return heard;
    }

    std::mutex heard_mutex;
    std::vector<door::OwnerAsk> heard;
};

TEST_F(FrameOwner, TheKeepersOwnFrameReachesTheOwnerApiAndNoOtherDoes) {
    const auto keeper = at(home, d->user_did());
    plant(keeper.live);
    const std::string route = "/spaces/" + home;
    struct Case {
        std::string line;
        Answer answer;
    };
    // The door puts "/owner/api" in front of the path, so "/keys" arrives as "/owner/api/keys". A
    // path without its leading slash and a line with no path at all both get the usage sentence.
    const Case cases[] = {
        {"OWNER GET " + route + " f:run-home", {207, "heard GET /owner/api" + route}},
        {"OWNER POST /keys text/plain f:run-home", {207, "heard POST /owner/api/keys"}},
        {"OWNER GET " + route + " f:run-space", {403, "only the keeper's own frames reach the owner API"}},
        {"OWNER GET " + route + " f:run-chat", {403, "a chat frame manages nothing"}},
        {"OWNER GET " + route + " f:run-claims", {403, "only the keeper's own frames reach the owner API"}},
        {"OWNER GET spaces f:run-home", {400, "OWNER <method> </path> [content-type]"}},
        {"OWNER GET f:run-home", {400, "OWNER <method> </path> [content-type]"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(keeper, c.line, "{\"x\":1}"), c.answer) << c.line;
    const auto got = heard_now();
    // Seven lines were sent and two are heard, so the refused ones stopped at the door. The count
    // is asserted before the entries are read.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/owner/api" + route);
    EXPECT_EQ(got[0].grant, "home");
    EXPECT_EQ(got[0].did, d->user_did());
    // The first line named no content type and gets this default; the second named text/plain and
    // keeps it.
    EXPECT_EQ(got[0].content_type, "application/json");
    EXPECT_EQ(got[0].body, "{\"x\":1}");
    // Compared with a filled optional, so an unset value fails here just as false would.
    EXPECT_EQ(got[0].line_local, std::optional<bool>(true));
    EXPECT_EQ(got[1].content_type, "text/plain");
}

TEST_F(FrameOwner, AHomeFrameOutsideTheHomeReachesNothing) {
    // The keeper owns Notes and asks with their own session, so what is refused is the place the
    // frame runs in and not the person.
    const auto keeper = at(notes, d->user_did());
    plant(keeper.live);
    EXPECT_EQ(ask(keeper, "OWNER GET /spaces/" + home + " f:run-home"),
              Answer(403, "a home frame is kept in your own frames or in your home, not in a space"));
    EXPECT_EQ(ask(keeper, "OWNER GET /spaces/" + home + " f:run-chat"),
              Answer(403, "a chat frame is kept in your own frames or in your home, not in a space"));
    EXPECT_EQ(ask(keeper, "OWNER GET /spaces/" + home + " f:run-claims"),
              Answer(403, "only the keeper's own frames reach the owner API"));
    EXPECT_TRUE(heard_now().empty());
}

TEST_F(FrameOwner, InSomeoneElsesSpaceTheOwnerRoleIsTheirsAndReachesNothingHere) {
    const std::string theirs = fresh_did();
    const auto space_owner = at(garden, theirs);
    // Makes the claim to the owner role real in Garden's roster, so the refusals below cannot be
    // explained by a missing role. The third line also aims at the keeper's home from there.
    space_owner.live->access->roster.set(roles::MemberList{{roles::Member{theirs, roles::Role::owner, ""}}});
    plant(space_owner.live);
    const std::vector<std::string> lines{"OWNER GET /spaces/" + garden + " f:run-home", "OWNER POST /keys f:run-home",
                                         "OWNER GET /spaces/" + home + " f:run-home"};
    for (const auto& line : lines)
        EXPECT_EQ(ask(space_owner, line), Answer(403, "only the keeper manages their own device")) << line;
    // A stranger's session in the keeper's own home gets no further.
    const auto stranger = at(home, theirs);
    plant(stranger.live);
    // Only the status is fixed here, not the sentence. The empty record below covers this request
    // and the three before it.
    EXPECT_EQ(ask(stranger, "OWNER GET /spaces/" + home + " f:run-home").first, 403);
    EXPECT_TRUE(heard_now().empty());
}

}  // namespace
}  // namespace tarnwick::daemon::keeper_door_test

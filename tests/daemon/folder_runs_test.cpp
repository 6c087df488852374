// Running a folder as a session, taking a session of another device of the
// person over, and taking one off this device: each refusal's sentence with
// the record and rows left as they were, the records written, the rows in
// their order, and the live runs, with the real Deno where code runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/elsewhere.hpp"
#include "daemon/seats/hosts.hpp"
#include "daemon/sessions/folder_ids.hpp"
#include "daemon/sessions/folder_runs.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "model/row_values.hpp"
#include "model/settings.hpp"
#include "rows/multihost.hpp"
#include "spaces_fixture.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::folder_runs_test {
namespace {

namespace fs = std::filesystem;

const std::string k_tandem = R"({"name":"Counter","frame_type":"tandem"})";
const std::string k_static_frame = R"({"name":"Board","frame_type":"static"})";
// The refusals are compared as whole sentences, so a change of wording in the daemon has to be
// made here as well.
const std::string k_consent =
    "this frame has a server half: Tarnwick asks whoever keeps this device before it runs here";
const std::string k_backend =
    "this frame has a backend, which runs only on the device of an editor or above in this space: open it where one "
    "of them runs it";

constexpr std::string_view k_server_half = R"(export default {
  async fetch(request, ctx) { return new Response("up"); },
};
)";

// Creates missing parent folders and replaces earlier contents. The stream closes on return, so
// the daemon can read the whole file straight afterwards.
void write_file(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}
// Gives an empty string when the file cannot be opened, so comparing two reads proves something
// only where the file is known to exist.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FolderRuns : testing::SpacesTest {
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("plain", 3);
        folder = folder_of("plain");
        // Subscribes after the space is made, so the topics of making it are not received. Tests
        // still call told() before the step they check, to drop what their own set-up caused.
        feed.emplace(d->feed().changes.subscribe());
    }
    fs::path record_file(const std::string& name = "plain") const { return folder_of(name) / "_meta" / "space.json"; }
    // Writes a frame with a server half, the kind that needs consent, and returns its folder so
    // that a test can take the fingerprint of the same code.
    fs::path tandem(const fs::path& at, std::string_view manifest = k_tandem) {
        write_file(at / "frame.json", manifest);
        write_file(at / "frame.ts", k_server_half);
        write_file(at / "public" / "index.html", "<p>");  // code stays out of what visitors read
        return at;
    }
    // Must be called before a frame is started, since it sets where Deno and the arbiter script
    // are found. The settings last as long as the fixture, and Deno's cache goes into the test's
    // temporary folder.
    void real_arbiter() {
        deno.emplace("TARNWICK1_DENO", TARNWICK_DENO);
        script.emplace("TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT);
        deno_dir.emplace("DENO_DIR", (temp() / "deno-dir").c_str());
    }
    // Loads the record from disk on each call, so checks see what was stored and not the live
    // copy. The result is a temporary: a pointer to one of its sessions is good for that
    // expression alone, so keep the record in a variable to use one longer.
    space::Space record(const std::string& name = "plain") const { return *space::Space::load(folder_of(name)); }
    // Keeps the order of the rows and any repeated key, so comparing two results also shows a row
    // written again.
    std::vector<std::string> keys_of(const std::string& name = "plain") const {
        std::vector<std::string> out;
        for (const auto& op : rows_of(name)) out.push_back(op.key);
        return out;
    }
    // The topics told since the last look.
    std::vector<std::string> told() {
        // Reading empties the queue: a second call returns just the topics sent since. It ends at
        // the first result that is not a text, which is how an empty queue shows itself.
        std::vector<std::string> out;
        for (;;) {
            auto got = feed->try_receive();
            auto* text = std::get_if<std::string>(&got);
            if (!text) return out;
            out.push_back(*text);
        }
    }
    // The key of a copy kept here, as joining keeps it.
    void joined(const std::string& space) {
        // Maps the space's address to a random key in hex. The row is written whole, so a second
        // call would drop the space named by the first.
        json list = json::object();
        list[space] = hex_encode(hail::CapabilityKey::generate().bytes().view());
        std::lock_guard lock(d->vault_lock());
        ASSERT_TRUE(d->vault().put("joined", as_bytes(list.dump())));
    }
    // A session row that another device of the person wrote.
    void other_device_runs(const std::string& space, const std::string& id, const json& value,
                           const std::string& device = "laptopdevice") {
        // The key reads session/<person>#<device>/<id>. With this person's DID and another
        // device's name, the daemon takes the row as a session of the person's running elsewhere.
        const std::string key = "session/" + d->user_did() + "#" + device + "/" + id;
        auto written = write_row(*d, space, key, value.dump());
        ASSERT_TRUE(written) << written.error().message;
    }

    std::string address;
    fs::path folder;
    // Optional because the daemon to subscribe to exists only once SetUp has run.
    std::optional<Broadcast<std::string>::Receiver> feed;
    std::optional<testing::ScopedEnv> deno, script, deno_dir;
};

// Every case is refused before anything is stored, so one snapshot taken ahead of the loop serves
// them all. A case that did write something would show in the checks after it.
TEST_F(FolderRuns, RefusalsLeaveTheRecordRowsAndPagesAsTheyWere) {
    write_file(folder / "plainfolder" / "index.html", "<p>");
    tandem(folder / "tool");
    write_file(folder / "webby" / "frame.json", R"({"frame_type":"web"})");
    write_file(folder / "site" / "index.html", "<p>");
    const std::string theirs = hail::SigningKey::generate().address();
    // A viewer is below editor, so a frame with a backend is refused in this copy even though
    // consent is given.
    copy("theirs", theirs, [](space::Space& r) { r.replica->role = roles::Role::viewer; });
    tandem(folder_of("theirs") / "tool");
    // Another device of the person runs "site" under an id that breaks the rule.
    other_device_runs(address, "Site", {{"path", "site"}, {"runtime", "static"}});
    const std::string nobody = hail::SigningKey::generate().address();

    struct Case {
        std::string space;
        std::string path;
        bool frame;
        bool consent;
        std::string sentence;
    };
    // Answers paths that mean the space itself ("", "." and "./"), that climb with "..", even when
    // they would lead back in as "../plain" does, and the _meta folder, which holds the space's
    // record.
    const std::string unsafe = "path: a folder of this space";
    const std::vector<Case> cases = {
        {address, "", false, true, unsafe},
        {address, ".", false, true, unsafe},
        {address, "./", true, true, unsafe},
        {address, "../plain", false, true, unsafe},
        {address, "a/../../b", false, true, unsafe},
        {address, "/etc", false, true, "no folder called etc in this space"},  // a leading / is dropped
        {address, "_meta", false, true, unsafe},
        {nobody, "site", false, true, "this device did not join " + nobody},
        {address, "nothere", false, true, "no folder called nothere in this space"},
        {address, "plainfolder", true, true, "plainfolder has no frame.json: it runs as a site"},
        {address, "webby", true, true, "a web frame runs in the browser tab that hosts it, not on a daemon"},
        {address, "tool", true, false, k_consent},
        {theirs, "tool", true, true, k_backend},
        {address, "site", false, true, "a frame id is 1–64 of a-z, 0-9 and _"},
    };
    // Taken after the set-up, whose own edits and rows must not count as changes.
    const std::string before = read_file(record_file());
    const std::string before_theirs = read_file(record_file("theirs"));
    const auto rows_before = keys_of();
    told();
    for (const auto& c : cases) {
        const auto ran = run_folder(*d, c.space, c.path, c.frame, c.consent);
        ASSERT_FALSE(ran) << c.path;
        EXPECT_EQ(ran.error().message, c.sentence) << c.path;
    }
    EXPECT_EQ(read_file(record_file()), before);
    EXPECT_EQ(read_file(record_file("theirs")), before_theirs);
    EXPECT_EQ(keys_of(), rows_before);
    EXPECT_EQ(told(), std::vector<std::string>{});
    // Some refused cases carry consent to run a server half, so this shows that the refusal comes
    // before the worker would start.
    EXPECT_FALSE(compute(*d)) << "no worker was started";
}

TEST_F(FolderRuns, AFolderNotLiveHereIsStoredOnceUnderAnIdFromItsName) {
    // Capitals, a space, accents and a hyphen in one name: the id's stem comes out as
    // mon_ete_site_, lower case, without accents and with underscores between the words.
    write_file(folder / "docs" / "Mon Été-Site" / "index.html", "<p>");
    // No character of this name can stand in an id, so the stem falls back to "site".
    write_file(folder / "日本" / "index.html", "<p>");
    told();
    const auto ran = run_folder(*d, address, "docs/Mon Été-Site/", false, false);
    ASSERT_TRUE(ran) << ran.error().message;
    const space::Space saved = record();
    ASSERT_EQ(saved.sessions.size(), 1u);
    const space::Session& s = saved.sessions[0];
    EXPECT_TRUE(s.id.starts_with("mon_ete_site_")) << s.id;
    // The stem has 13 characters with its last underscore; the rest is the random-looking suffix,
    // of which only the length is checked.
    EXPECT_EQ(s.id.size(), std::string("mon_ete_site_").size() + space::k_session_suffix_chars);
    EXPECT_EQ(s.frame, "");
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.path, "docs/Mon Été-Site");
    EXPECT_EQ(s.runtime, space::Runtime::static_);
    // A static site has no code to approve, which is also why it is stored although consent was
    // not given.
    EXPECT_FALSE(s.approved);
    EXPECT_EQ(s.since, clock.now_ms());
    EXPECT_TRUE(saved.seat(s.id)) << "stored seated";
    ASSERT_TRUE(ran->contains("sessions"));
    ASSERT_EQ((*ran)["sessions"].size(), 1u);
    EXPECT_EQ((*ran)["sessions"][0]["id"], s.id);
    // The space was not raised, so the session is recorded but nothing runs.
    EXPECT_EQ((*ran)["sessions"][0]["running"], false);
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});

    const std::string bytes = read_file(record_file());
    // Asked without the trailing slash and with consent, the folder is still recognised as the one
    // stored, because the slash was dropped before storing.
    const auto again = run_folder(*d, address, "docs/Mon Été-Site", false, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "docs/Mon Été-Site is served already");
    EXPECT_EQ(read_file(record_file()), bytes);

    const auto nameless = run_folder(*d, address, "日本", false, false);
    ASSERT_TRUE(nameless) << nameless.error().message;
    EXPECT_TRUE(record().sessions.back().id.starts_with("site_")) << record().sessions.back().id;
}

TEST(FolderIds, NamesStemsAndRuntimeWords) {
    // Only the last part of the path counts. The later checks show underscores trimmed at both
    // ends and 80 characters cut to 64, the longest an id may be.
    EXPECT_EQ(folder_session_name("a/b/My Notes"), "my_notes");
    EXPECT_EQ(folder_session_name("_x_"), "x");
    EXPECT_EQ(folder_session_name(std::string(80, 'q')), std::string(64, 'q'));
    EXPECT_EQ(folder_id_stem("docs/日本"), "site");
    struct Case {
        std::optional<std::string> text;
        bool frame;
        bool site;
    };
    // Blanks around the word are ignored but capitals are not. A missing or empty word means
    // static, while "web", "FRAME" and "Static" match neither runtime.
    const std::vector<Case> cases = {
        {"frame", true, false},  {" frame\t", true, false}, {"FRAME", false, false}, {"static", false, true},
        {"", false, true},       {std::nullopt, false, true}, {"web", false, false},  {"Static", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_says(c.text, space::Runtime::frame), c.frame) << c.text.value_or("(none)");
        EXPECT_EQ(runtime_says(c.text, space::Runtime::static_), c.site) << c.text.value_or("(none)");
    }
}

TEST_F(FolderRuns, TheOtherDevicesIdIsReusedOnlyForTheSameFolderAndRuntime) {
    write_file(folder / "board" / "frame.json", k_static_frame);
    // Two rows name the same folder with different runtimes. Run as a frame, the folder takes the
    // id of this row, its blanks ignored, and not that of the static one.
    other_device_runs(address, "board_mine", {{"path", "board"}, {"runtime", " frame "}});
    other_device_runs(address, "board_site", {{"path", "board"}, {"runtime", "static"}});
    const auto as_frame = run_folder(*d, address, "board", true, false);
    ASSERT_TRUE(as_frame) << as_frame.error().message;
    EXPECT_EQ(record().sessions.back().id, "board_mine");
    EXPECT_EQ(record().sessions.back().runtime, space::Runtime::frame);

    write_file(folder / "other" / "frame.json", k_static_frame);
    other_device_runs(address, "other_caps", {{"path", "other"}, {"runtime", "FRAME"}});
    const auto capitals = run_folder(*d, address, "other", true, false);
    ASSERT_TRUE(capitals) << capitals.error().message;
    // Both checks are needed: "other_caps" itself begins with "other_", so the prefix alone would
    // not show that a new id was made.
    EXPECT_NE(record().sessions.back().id, "other_caps");
    EXPECT_TRUE(record().sessions.back().id.starts_with("other_"));
}

TEST_F(FolderRuns, ATandemFolderRunsWithConsentAndStopsHere) {
    real_arbiter();
    const fs::path code = tandem(folder / "apps" / "counter");
    // With the space live, run_folder has to start the frame as well as store it. Raising it
    // beforehand, and emptying the feed after, leaves one topic to expect.
    auto live = raise(address);
    told();
    const auto ran = run_folder(*d, address, "apps/counter", true, true);
    ASSERT_TRUE(ran) << ran.error().message;
    // A copy, because the record it comes from is gone at the end of the statement and the id is
    // used to the end of the test.
    const space::Session s = record().sessions.at(0);
    // Consent is stored as the fingerprint of the code as it stood, so it covers that code and not
    // later changes.
    EXPECT_EQ(s.approved, updates::fingerprint(code));
    EXPECT_EQ(s.runtime, space::Runtime::frame);
    // Held past the stop below: once the session has left the live space, this is the way left to
    // ask the arbiter whether the instance still runs.
    const auto run = live->session(s.id);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->arbiter);
    EXPECT_TRUE(run->arbiter->is_running(live->instance_id(s.id)));
    EXPECT_EQ((*ran)["sessions"][0]["running"], true);
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});
    EXPECT_EQ(live->space.get().sessions.size(), 1u) << "the live copy follows the record";

    const auto again = run_folder(*d, address, "apps/counter", true, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "apps/counter is served already");

    // Subscribed just before the stop, so the wake-up found afterwards comes from it and not from
    // the start.
    auto woken = live->changed.subscribe();
    ASSERT_TRUE(stop_here(*d, address, s.id));
    EXPECT_TRUE(record().sessions.empty());
    EXPECT_FALSE(live->session(s.id));
    EXPECT_FALSE(run->arbiter->is_running(live->instance_id(s.id)));
    EXPECT_TRUE(std::holds_alternative<std::uint8_t>(woken.try_receive())) << "the door's waiters are woken";
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});
}

TEST_F(FolderRuns, AnApprovedStoppedFolderIsApprovedAgainAndRestarted) {
    real_arbiter();
    const fs::path code = tandem(folder / "counter");
    // Taken before frame.ts changes, so the approval stored below is for code that is no longer
    // there.
    const std::string old_print = updates::fingerprint(code);
    write_file(code / "frame.ts", std::string(k_server_half) + "// changed\n");
    // Puts the stale session straight into the record before the space is raised, so that it is
    // known here without running.
    ASSERT_TRUE(edit_space(*d, address, [&](space::Space& r) {
        space::Session s;
        s.id = "counter_ab";
        s.path = "counter";
        s.runtime = space::Runtime::frame;
        s.approved = old_print;
        r.sessions.push_back(s);
        return true;
    }));
    auto live = raise(address);

    const auto refused = run_folder(*d, address, "counter", true, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_consent);
    // A refusal must not touch the old approval; the record still names the earlier code.
    EXPECT_EQ(record().session("counter_ab")->approved, old_print);

    // The folder is in the record already, yet this is not refused as served: the session is not
    // running, so consent renews its approval and starts it under the same id.
    const auto ran = run_folder(*d, address, "counter", true, true);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_EQ(record().sessions.size(), 1u) << "no second session";
    EXPECT_EQ(record().session("counter_ab")->approved, updates::fingerprint(code));
    ASSERT_TRUE(live->session("counter_ab"));
    EXPECT_TRUE(live->session("counter_ab")->arbiter->is_running(live->instance_id("counter_ab")));
}

TEST_F(FolderRuns, TheKeptLayoutIsApprovedAndAStaticRunOfItIsASession) {
    const fs::path code = tandem(folder / "look", R"({"frame_type":"tandem","kind":"space"})");
    // Makes the folder the space's layout, which decides where the approval goes: into
    // layout_approved, and not into a session.
    ASSERT_TRUE(edit_space(*d, address, [](space::Space& r) {
        r.layout = "look";
        r.layout_id = space::layout_id_of("look");
        return true;
    }));
    const auto refused = run_folder(*d, address, "look", true, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_consent);
    EXPECT_FALSE(record().layout_approved);

    const auto approved = run_folder(*d, address, "look", true, true);
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(record().layout_approved, updates::fingerprint(code));
    EXPECT_TRUE(record().sessions.empty()) << "the layout is no session";

    // Served as a site, the same folder needs no consent and becomes an ordinary session, apart
    // from the layout's approval.
    const auto site = run_folder(*d, address, "look", false, false);
    ASSERT_TRUE(site) << site.error().message;
    ASSERT_EQ(record().sessions.size(), 1u);
    EXPECT_EQ(record().sessions[0].runtime, space::Runtime::static_);
}

TEST_F(FolderRuns, MultiHostRowsInTheirOrderOnlyForAnOwnerOutsideATrial) {
    const std::string multi = R"({"frame_type":"tandem","multihost":true})";
    const fs::path code = tandem(folder / "shared", multi);
    const auto ran = run_folder(*d, address, "shared", true, true);
    ASSERT_TRUE(ran) << ran.error().message;
    const space::Space saved = record();
    const std::string id = saved.sessions.at(0).id;
    const std::string device = device_name(*d);
    const auto ops = rows_of("plain");
    std::vector<std::string> keys;
    // Other rows, such as the session's own, are passed over; what matters is the order of these
    // three: offer, then host, then seat.
    for (const auto& op : ops)
        if (op.key.starts_with("offer/") || op.key.starts_with("host/") || op.key.starts_with("seat/"))
            keys.push_back(op.key);
    EXPECT_EQ(keys, (std::vector<std::string>{multihost::offer_key(id, device), multihost::host_key(id, device),
                                              "seat/" + id}));
    // The offer carries the folder and the fingerprint of its code, the same print that consent
    // approves.
    EXPECT_EQ(last(ops, multihost::offer_key(id, device))->value,
              (multihost::OfferRow{"shared", updates::fingerprint(code)}.to_text()));
    EXPECT_EQ(last(ops, multihost::host_key(id, device))->value, R"({"by":")" + d->user_did() + R"("})");
    const auto seat = space::SeatRow::parse(*last(ops, "seat/" + id)->value);
    ASSERT_TRUE(seat);
    // The seat row must give the address stored in this device's record for the session, or the
    // rows and the record would point to different seats.
    EXPECT_EQ(seat->address, *saved.seat(id));
    EXPECT_EQ(seat->by, d->user_did());
    EXPECT_TRUE(seat->multi);

    // A trial space, and a copy whose owners do not name the person: the
    // session is stored, no row is written.
    const std::string trial = own("trial", 5, [](space::Space& r) { r.trial = true; });
    tandem(folder_of("trial") / "shared", multi);
    const std::string theirs = hail::SigningKey::generate().address();
    copy("theirs", theirs);
    joined(theirs);
    // The same manifest and the same consent as in the own space, so what differs in the outcome
    // comes from the space and not from the frame.
    tandem(folder_of("theirs") / "shared", multi);
    for (const auto& [space, name] : {std::pair{trial, std::string("trial")}, std::pair{theirs, std::string("theirs")}}) {
        const auto stored = run_folder(*d, space, "shared", true, true);
        ASSERT_TRUE(stored) << name << ": " << stored.error().message;
        EXPECT_EQ(record(name).sessions.size(), 1u) << name;
        for (const auto& key : keys_of(name))
            EXPECT_FALSE(key.starts_with("offer/") || key.starts_with("host/") || key.starts_with("seat/"))
                << name << ": " << key;
    }
}

// Adds nothing to the fixture; it gives the tests of run_here a suite name of their own.
struct RunHere : FolderRuns {};

TEST_F(RunHere, RefusalsLeaveNothing) {
    write_file(profile() / "frames" / "notes" / "frame.json", R"({"name":"Notes","kind":"space"})");
    write_file(profile() / "frames" / "tool" / "frame.json", k_tandem);
    write_file(folder / "webby" / "frame.json", R"({"frame_type":"web"})");
    tandem(folder / "counter");
    // The same id is also given a row of another device below, so that the refusal comes from its
    // running here and not from its being unknown elsewhere.
    ASSERT_TRUE(edit_space(*d, address, [](space::Space& r) {
        space::Session s;
        s.id = "here_ab";
        s.frame = "notes";
        r.sessions.push_back(s);
        return true;
    }));
    other_device_runs(address, "here_ab", {{"frame", "notes"}});
    other_device_runs(address, "wide_ab", {{"frame", "notes"}});
    // The last field marks the seat as held by several devices. Such a session is not taken over;
    // this device has to be offered as a further host.
    space::SeatRow wide{"z" + std::string(51, 'y'), d->user_did(), true};
    ASSERT_TRUE(write_row(*d, address, "seat/wide_ab", wide.to_text()));
    // A row of another person's device: the id exists in the space but is none of this person's,
    // so it is refused in the same words as an id that has no row at all.
    ASSERT_TRUE(write_row(*d, address, "session/did:dht:ann#anndevice/anns_ab", R"({"frame":"notes"})"));
    other_device_runs(address, "gone_ab", {{"frame", "gone"}});
    other_device_runs(address, "away_ab", {{"path", "away"}, {"runtime", "static"}});
    // The folder is here but holds a web frame, which no daemon runs. The sentence is the same as
    // for a folder that is missing.
    other_device_runs(address, "webby_ab", {{"path", "webby"}, {"runtime", "frame"}});
    // run_here takes no consent, so it does not start a folder with a server half; that goes
    // through run_folder, where the person can say yes.
    other_device_runs(address, "count_ab", {{"path", "counter"}, {"runtime", "frame"}});
    const std::string theirs = hail::SigningKey::generate().address();
    copy("theirs", theirs, [](space::Space& r) { r.replica->role = roles::Role::viewer; });
    other_device_runs(theirs, "tool_ab", {{"frame", "tool"}});

    struct Case {
        std::string space;
        std::string id;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {address, "here_ab", "here_ab already runs here"},
        {address, "wide_ab", "wide_ab is hosted by several devices: offer this device as a host of it"},
        {address, "anns_ab", "no frame anns_ab of yours runs on another device of yours"},
        {address, "none_ab", "no frame none_ab of yours runs on another device of yours"},
        {address, "gone_ab", "no frame called gone on this device yet — it arrives with home"},
        {address, "away_ab", "away is not on this device yet — it arrives with the space's files"},
        {address, "webby_ab", "webby is not on this device yet — it arrives with the space's files"},
        {address, "count_ab",
         "counter has a backend, which runs on a device by your yes there: open this space on that device and choose "
         "Run as a frame on the folder"},
        {theirs, "tool_ab", k_backend},
    };
    const std::string before = read_file(record_file());
    const std::string before_theirs = read_file(record_file("theirs"));
    told();
    for (const auto& c : cases) {
        const auto ran = run_here(*d, c.space, c.id);
        ASSERT_FALSE(ran) << c.id;
        EXPECT_EQ(ran.error().message, c.sentence) << c.id;
    }
    EXPECT_EQ(read_file(record_file()), before);
    EXPECT_EQ(read_file(record_file("theirs")), before_theirs);
    EXPECT_EQ(told(), std::vector<std::string>{});
    EXPECT_FALSE(compute(*d));
}

TEST_F(RunHere, ALibraryFrameIsStoredWithTheOtherDevicesOpen) {
    write_file(profile() / "frames" / "notes" / "frame.json", R"({"name":"Notes","kind":"space"})");
    // Two devices run the same id with different open files, and just the first row has a name, so
    // the title and the open file stored here show which row was used.
    other_device_runs(address, "notes_ab", {{"frame", "notes"}, {"name", "My notes"}, {"open", "docs/a.md"}});
    other_device_runs(address, "notes_ab", {{"frame", "notes"}, {"open", "elsewhere.md"}}, "phonedevice");
    told();
    const auto ran = run_here(*d, address, "notes_ab");
    ASSERT_TRUE(ran) << ran.error().message;
    // Kept in a variable because the session pointer below points into it.
    const space::Space saved = record();
    const space::Session* s = saved.session("notes_ab");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frame, "notes");
    EXPECT_FALSE(s->path);
    EXPECT_EQ(s->runtime, space::Runtime::static_);
    EXPECT_FALSE(s->approved);
    EXPECT_EQ(s->since, clock.now_ms());
    // The entry chosen is the newest row; its open comes from that device's row.
    const auto others = elsewhere(*d, address, space::Space{});
    ASSERT_FALSE(others.empty());
    // The test does not fix which of the two rows is the newest; it requires that the open file
    // and the title both come from the entry listed first.
    EXPECT_EQ(s->open, others[0].device == "phonedevice" ? "elsewhere.md" : "docs/a.md");
    EXPECT_EQ(s->title, others[0].name);
    EXPECT_TRUE(record().seat("notes_ab"));
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});
}

TEST_F(RunHere, AFolderSessionRunsWithTheRuntimeItsRowNames) {
    // A frame without a server half, so the cases that run it as a frame need no approval.
    write_file(folder / "board" / "frame.json", k_static_frame);
    struct Case {
        std::string id;
        std::optional<std::string> runtime;
        space::Runtime want;
    };
    const std::vector<Case> cases = {
        {"a_frame", "frame", space::Runtime::frame},   {"a_spaced", " frame ", space::Runtime::frame},
        {"a_caps", "FRAME", space::Runtime::static_},  {"a_site", "static", space::Runtime::static_},
        {"a_none", std::nullopt, space::Runtime::static_},
    };
    for (const auto& c : cases) {
        json row = {{"path", "board"}, {"name", "Board " + c.id}};
        if (c.runtime) row["runtime"] = *c.runtime;
        other_device_runs(address, c.id, row);
        // Sessions are taken over by id, so all five cases can use the folder "board" in one
        // record, each adding a session of its own.
        const auto ran = run_here(*d, address, c.id);
        ASSERT_TRUE(ran) << c.id << ": " << ran.error().message;
        const space::Space saved = record();
        const space::Session* s = saved.session(c.id);
        ASSERT_TRUE(s) << c.id;
        EXPECT_EQ(s->runtime, c.want) << c.id;
        EXPECT_EQ(s->path, "board");
        EXPECT_EQ(s->title, "Board " + c.id);
        EXPECT_EQ(s->frame, "");
        EXPECT_FALSE(s->approved);
    }
    // Live here, a site starts before it is stored.
    other_device_runs(address, "b_live", {{"path", "board"}, {"runtime", "static"}});
    auto live = raise(address);
    ASSERT_TRUE(run_here(*d, address, "b_live"));
    EXPECT_TRUE(live->session("b_live"));
}

TEST_F(FolderRuns, StopHereOfWhatIsNotHereChangesNothingButTellsThePages) {
    write_file(folder / "site" / "index.html", "<p>");
    // Run before the space is raised, so there is a stored session that a stop with the wrong id
    // could harm.
    ASSERT_TRUE(run_folder(*d, address, "site", false, false));
    auto live = raise(address);
    const std::string bytes = read_file(record_file());
    told();
    auto woken = live->changed.subscribe();
    // Stopping an id that is not here counts as done and not as an error, so a repeated stop does
    // no harm; the waiters and pages are told all the same.
    ASSERT_TRUE(stop_here(*d, address, "nobody_here"));
    EXPECT_EQ(read_file(record_file()), bytes);
    EXPECT_TRUE(std::holds_alternative<std::uint8_t>(woken.try_receive()));
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});

    // An unknown session is accepted, but an unknown space is not: there is no record to look in.
    const std::string nobody = hail::SigningKey::generate().address();
    const auto missing = stop_here(*d, nobody, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "this device did not join " + nobody);
}

TEST_F(FolderRuns, StopHereOfASpaceNotLiveChangesOnlyTheRecord) {
    write_file(folder / "site" / "index.html", "<p>");
    write_file(folder / "more" / "index.html", "<p>");
    ASSERT_TRUE(run_folder(*d, address, "site", false, false));
    ASSERT_TRUE(run_folder(*d, address, "more", false, false));
    // Both ids are read before the stop, while the sessions are still in the order they were
    // stored.
    const std::string id = record().sessions.at(0).id;
    const std::string kept = record().sessions.at(1).id;
    told();
    ASSERT_TRUE(stop_here(*d, address, id));
    // The session beside it must survive, which shows that the stop goes by id and does not clear
    // the list.
    ASSERT_EQ(record().sessions.size(), 1u);
    EXPECT_EQ(record().sessions[0].id, kept);
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});
    EXPECT_FALSE(compute(*d));
    // Hosting stops a session it no longer hosts the same way.
    ASSERT_TRUE(real_hosting(*d, address).stop_here(kept));
    // The second session was the last one, so taking it off through hosting leaves the record with
    // none.
    EXPECT_TRUE(record().sessions.empty());
}

}  // namespace
}  // namespace tarnwick::daemon::folder_runs_test

// A person's data kept over time, end to end, in headless Chromium against
// real programs, each on a fresh data root, everything done as a person
// does it. P's first day quickly (A's room, "Holiday" with three files
// uploaded, A2 paired as P's own, Q on B invited and joined), and S, P's
// server, paired the same way with `tarnwick --pair` and then run under
// `tarnwick-tray --headless` from its bundle, as a service manager runs
// one. The release server the test starts offers the next version, signed
// with the test's key: the tray installs it by itself, and S's What's new
// says which version it runs; a later release signed by another key is
// refused, S keeps its build, and the room says why. Then a week on the
// backups' clock, which test mode lets the test hold ahead of the wall
// clock: the Backups page lists the daily snapshots and keeps as many days
// as the settings say. A labelled snapshot of "Holiday" taken in the room;
// Q adds a file on B, P deletes one file and changes another on A, and all
// of it reaches every copy; the snapshot opened in the room lists the two
// earlier versions, which P ticks and puts back: every file of the
// snapshot is back on A, A2 and B byte for byte, and Q's later file stays,
// as putting back ticked files removes nothing. The recovery file made in
// A2's room opens with Debian's `age -d`; A is lost, and on C, a fresh
// computer, P comes back from the file through the room: C is P's again,
// with only its home, as the file carries keys and lists, not spaces; once
// started again it takes up P's home, which the file of a paired computer
// names, and "Holiday" fills from P's other computers byte for byte. A2
// and S keep working: a file uploaded in S's room reaches A2 while A2's
// This computer place shows its meter and traced connections, and
// feedback sent from there holds none of P's keys, codes, tokens,
// passphrases or space names. An agent on A2 (the protocol's own client
// over stdio) knocks, is let in from the room, lists the spaces, writes a
// file into "Holiday" that reaches B, adds rows, makes a frame and has its
// page checked; the room lists what it did, P revokes it there, and its
// next call is refused. A2, B, C and S's tray are stopped and started
// again, everything still there. Through all of it: no 500 or 501 on a
// request a page made, no raw JSON or stack trace on a page, and every
// error line of the programs expected by name. Screenshots in
// build/<config>/screenshots/keeping-*. Prints the figures: the profile
// snapshot against tar | gzip -1 of the same folder, the put-back from the
// click to the last byte on B, C's restore from the press to its answer,
// S's update from the release found to serving again, what the page check
// said, and each program's RSS at the end.
//
// The release is a stand-in bundle: a shell script that names itself in
// APPIMAGE, as the bundle runtime does, and runs its build's tray; the
// next version's build is the built programs with their version text
// raised.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/control.hpp"
#include "daemon/instance_file.hpp"
#include "held_open.hpp"
#include "loopback_http.hpp"
#include "mcp_child.hpp"
#include "person_day.hpp"
#include "release/release_fixture.hpp"
#include "rss.hpp"
#include "tarnwick/version.hpp"
#include "util/files.hpp"
#include "vault/terminal.hpp"

namespace tarnwick::testing::keeping_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Upload = PersonDay::Upload;

const Upload k_uploads[] = {
    {"notes.txt", 1234, "1.2 kB"},
    {"beach.jpg", 345678, "346 kB"},
    {"film.bin", 5u << 20, "5.2 MB"},
};
const Upload k_from_q{"from-q.txt", 4321, "4.3 kB"};     // Q's, as Q joins
const Upload k_q_later{"q-later.txt", 777, "777 B"};      // Q's, after the snapshot
const Upload k_changed{"notes.txt", 2345, "2.3 kB"};      // notes.txt again, on A
const char* const k_deleted = "beach.jpg";
const Upload k_from_agent{"from-the-agent.md", 26, "26 B"};  // written by the agent
const Upload k_table{"plans.table.jsonl", 0, nullptr};         // its table's signed log
const std::string k_label = "Before we sorted the photos";
const std::string k_pass = "a long passphrase for the recovery file";
constexpr int k_days = 3;  // the days the person keeps backups for
const Upload k_from_server{"tickets.pdf", 234567, nullptr};  // uploaded in S's room
constexpr const char* k_server_pass = "P's passphrase for the server's key";
constexpr const char* k_refused = "99.0.0";
constexpr const char* k_feedback = "The server restarted by itself tonight.";

// The version after this build's, of the same length (its last digit
// raised), so that the built programs' version text can be raised in place.
std::string next_version() {
    std::string next = k_version;
    if (next.empty() || next.back() < '0' || next.back() > '8') return {};
    ++next.back();
    return next;
}

// A stand-in bundle (a bundle runtime cannot be installed on the test
// machines): names itself in APPIMAGE, as the runtime does, and runs the
// tray at `tray`.
std::string bundle_script(const fs::path& bundle, const fs::path& tray) {
    return "#!/bin/sh\nexport APPIMAGE='" + bundle.string() + "'\nexec '" + tray.string() + "' \"$@\"\n";
}

// The built tray and daemon copied into `folder`, every copy of the
// version text `from` in them made `to` (the same length).
void lay_build(const fs::path& folder, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    fs::create_directories(folder);
    for (const auto& [name, program] : {std::pair{"tarnwick", TARNWICK_PROGRAM}, {"tarnwick-tray", TARNWICK_TRAY_PROGRAM}}) {
        std::string bytes = slurp(program);
        std::size_t raised = 0;
        for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
            bytes.replace(at, from.size(), to);
            ++raised;
        }
        ASSERT_GT(raised, 0u) << name;
        spill(folder / name, bytes);
        fs::permissions(folder / name, fs::perms(0755));
    }
}

double seconds_since(Clock::time_point from, Clock::time_point to = Clock::now()) {
    return std::chrono::duration<double>(to - from).count();
}

// The median of `runs` and their spread (the highest less the lowest).
std::pair<double, double> median_spread(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return {runs[runs.size() / 2], runs.back() - runs.front()};
}

class KeepingData : public PersonDay {
protected:
    void SetUp() override {
        PersonDay::SetUp();
        if (IsSkipped()) return;
        c.name = "C";
        // A control socket's path must fit in 108 bytes: S's data root is a
        // short folder, not one named after the test.
        char name[] = "/tmp/twk-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        server.name = "S";
        server.data = name;
        feedback.put("/feedback", {200, R"({"number": 125})"});
        for (Side* side : {&server, &b}) side->more["TARNWICK1_FEEDBACK_URL"] = feedback.url("/");
        bundle = temp() / "bundle" / "Tarnwick.AppImage";
        fs::create_directories(bundle.parent_path());
        ahead_file = temp() / "backups ahead by";
        // A's backups look every second, on a clock the test moves on;
        // the recovery file sealed at a low cost (the format is the same).
        a.more["TARNWICK1_TEST_BACKUP_SECS"] = "1";
        a.more["TARNWICK1_TEST_BACKUP_AHEAD"] = ahead_file.string();
        a.more["TARNWICK1_SEAL_WORK_FACTOR"] = "10";
    }
    void TearDown() override {
        if (tray) stop_tray();
        if (server.running) stop(server);
        PersonDay::TearDown();
        std::error_code ignored;
        if (!server.data.empty()) fs::remove_all(server.data, ignored);
    }
    std::string programs_said() override {
        std::string out = PersonDay::programs_said();
        if (server.running) out += "\n--- S:\n" + server.running->err();
        if (tray) out += "\n--- S's tray:\n" + tray->out() + tray->err();
        return out;
    }
    json stage(const std::string& name, const json& words, const std::function<void(std::string_view)>& on_line = {},
               const std::string& profile = "browser") {
        return stage_in(source_root() / "tests/program/browser/keeping_room.cjs", name, words, on_line, profile);
    }
    // A stage of the first day's script, its screenshots named as this test's.
    json day_stage(const std::string& name, json words, const std::function<void(std::string_view)>& on_line = {},
                   const std::string& profile = "browser") {
        words["prefix"] = "keeping-1-day";
        return stage_in(first_day_script(), name, words, on_line, profile);
    }
    // Waits until the folder of "Holiday" on each side holds `files`, byte for byte.
    void expect_on(const std::vector<Side*>& sides, const Snapshot& files, const std::string& what) {
        for (Side* side : sides) {
            EXPECT_TRUE(eventually(
                [&] {
                    const fs::path folder = space_folder(*side, "Holiday");
                    return !folder.empty() && snapshot(folder) == files;
                },
                k_long, std::chrono::milliseconds(100)))
                << what << " on " << side->name << ": "
                << (side->running ? side->running->err() : std::string("not running"));
        }
    }
    // Each file of the snapshot, compared by `cmp` with the side's.
    void expect_cmp(const Side& side) { expect_cmp_with(side, kept, at_snapshot); }
    // Each file of "Holiday" as every copy holds it now, compared by `cmp`
    // with A2's.
    void expect_cmp_now(const Side& side) { expect_cmp_with(side, space_folder(b, "Holiday"), now_kept); }
    void expect_cmp_with(const Side& side, const fs::path& with, const Snapshot& files) {
        const fs::path folder = space_folder(side, "Holiday");
        ASSERT_FALSE(files.empty());
        ASSERT_FALSE(with.empty());
        for (const auto& [rel, hash] : files) {
            const std::string command = "cmp -s '" + (with / rel).string() + "' '" + (folder / rel).string() + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << side.name << ": " << rel;
        }
    }
    void move_backups_on(int days) {
        ASSERT_TRUE(write_whole(ahead_file, std::to_string(days * 86'400)));
    }
    // Polls B's copy from the moment `from` is set until it holds `files`,
    // on a thread of its own while a browser stage runs.
    struct Watch {
        std::atomic<bool> started{false};
        Clock::time_point from;
        std::optional<double> took;
        std::thread thread;
        ~Watch() {
            if (thread.joinable()) thread.join();
        }
        void begin(const Side& side, const Snapshot& files) {
            from = Clock::now();
            started = true;
            thread = std::thread([this, &side, files] {
                const bool equal = eventually(
                    [&] {
                        const fs::path folder = space_folder(side, "Holiday");
                        return !folder.empty() && snapshot(folder) == files;
                    },
                    k_long, std::chrono::milliseconds(20));
                if (equal) took = seconds_since(from);
            });
        }
    };

    // S's environment, as its service sets it: installs by themselves,
    // checked against the test's key in test mode.
    Environment tray_env() const {
        Environment e = env_of(server);
        e["TARNWICK1_KEY_PASSPHRASE"] = k_server_pass;
        e["TARNWICK1_UPDATES_URL"] = releases.url("/");
        e["TARNWICK1_UPDATE_CHECK"] = std::nullopt;
        e["TARNWICK1_AUTO_UPDATE"] = "1";
        e["APPIMAGE"] = std::nullopt;
        e["TARNWICK1_RELEASE_KEY"] = signer.key();
        return e;
    }
    // The service manager's start of S's bundle.
    void start_tray() {
        tray = std::make_unique<Running>(std::vector<std::string>{"--headless"}, tray_env(), false, bundle.string());
        ASSERT_TRUE(tray->wait_out("tray: headless, supervising default · updates install by themselves "
                                   "(TARNWICK1_AUTO_UPDATE=1)\n",
                                   k_long))
            << tray->out() << tray->err();
        // The control socket answers before the port is recorded, and the
        // last run's record stays until then: S is the tray's child.
        ASSERT_TRUE(eventually([&] { return parent_of(daemon::instance_pid(server.folder())) == tray->pid(); }, k_long))
            << slurp(server.folder() / "instance.json") << tray->out() << tray->err();
    }
    static std::optional<pid_t> parent_of(std::optional<std::uint32_t> pid) {
        if (!pid) return std::nullopt;
        const std::string stat = slurp("/proc/" + std::to_string(*pid) + "/stat");
        // pid (name) state ppid …: the name may hold blanks, never ") ".
        const auto after = stat.rfind(") ");
        if (after == std::string::npos) return std::nullopt;
        std::istringstream rest(stat.substr(after + 2));
        std::string state;
        pid_t parent = 0;
        if (!(rest >> state >> parent)) return std::nullopt;
        return parent;
    }
    // The tray's and S's words, kept across runs; the signoff child S left
    // waited for.
    void tray_ended() {
        logs[server.name] += tray->err();
        tray.reset();
        wait_signoff(server.folder(), server.name);
    }
    void stop_tray() {
        tray->signal(SIGTERM);
        EXPECT_EQ(tray->wait_exit(), 0) << tray->err();
        tray_ended();
    }
    // The code of a room link, a secret of P's from here on.
    std::string handed(const std::string& link) {
        if (const auto at = link.rfind('#'); at != std::string::npos) secrets.insert(link.substr(at + 1));
        return link;
    }
    std::string link_of(const Side& side) { return handed(room_link(side)); }
    // A stage of the server's script, its screenshots named keeping-server-*.
    json server_stage(const std::string& name, json words) {
        words["prefix"] = "keeping-server";
        return stage_in(source_root() / "tests/program/browser/keeping_server.cjs", name, words);
    }
    // Where S's log stands now, across its runs.
    std::size_t server_said() const { return logs.contains(server.name) ? logs.at(server.name).size() : 0; }

    void first_day();
    void server_paired();
    void updates_itself();
    void refuses_a_stranger();
    void a_week();
    void timed_profile_snapshots();
    void put_back();
    void recovery_file();
    std::string home_of(Side& side);
    void agent();
    void diagnostics_and_feedback();
    void restart();

    fs::path ahead_file;
    fs::path kept;          // the copy of "Holiday" the test keeps at the snapshot
    Snapshot at_snapshot;   // its hashes, by name
    Snapshot now_kept;      // what every copy of "Holiday" holds now
    std::string p_did;
    std::string holiday_address;
    std::string snapshot_id;
    fs::path saved;  // the recovery file the browser saved
    double put_back_s = 0;
    double recovered_s = 0;
    double c_filled_s = 0;  // from C's start after the restore to "Holiday" equal there
    std::pair<double, double> ours{}, tar{};
    std::string c_home;  // the home C made before it came back
    std::string p_home;  // P's home, as A2 keeps it
    std::uint16_t a_door = 0, a_web = 0;  // A's door and web ports, gone once A is lost
    std::size_t a2_lost_at = 0;       // A2's standard error up to then
    std::unique_ptr<ClientChild> mcp;
    json page_check;
    std::string agent_refused;
    std::size_t timed_runs = 0;

    Side server;  // S, P's server, under the headless tray
    LoopbackHttp releases;
    LoopbackHttp feedback;
    Signer signer{temp() / "signer"};
    fs::path bundle;
    std::unique_ptr<Running> tray;
    std::string next = next_version();
    std::string good;  // the next version's bundle, as released
    double update_s = 0;
    std::size_t s_lost_at = std::string::npos;  // S's log up to A's loss
    std::set<std::string> secrets;  // every key, code, token, passphrase and space name of P's the test knows
};

// P's first day, quickly: the room, "Holiday" and its files, A2 paired,
// Q invited and joined with a file of their own.
void KeepingData::first_day() {
    ASSERT_NO_FATAL_FAILURE(start_side(a));
    json paths = json::array();
    for (const auto& one : k_uploads) {
        const fs::path file = make_upload(one);
        paths.push_back(file.string());
        now_kept[one.name] = hash_of(slurp(file));
    }
    const fs::path refused = temp() / "refused" / "_meta";
    write(refused, "not a file of the space");
    const json h = day_stage("holiday", {{"link", room_link(a)}, {"files", paths}, {"refused", refused.string()}});
    if (skipped) return;
    ASSERT_TRUE(h.is_object());
    in_space.assign(std::begin(k_uploads), std::end(k_uploads));
    ASSERT_NO_FATAL_FAILURE(expect_rows(h["rows"], in_space, "A"));

    std::string mark;
    const json p = day_stage("pair", {{"link", room_link(a)}, {"name", "3"}, {"answer", "mine"}}, [&](std::string_view line) {
        if (line.starts_with("PAIR ") && !b.running) mark = start_pairing(b, line.substr(5));
    });
    ASSERT_TRUE(p.is_object());
    ASSERT_TRUE(b.running) << "no pairing link was shown";
    EXPECT_EQ(p["mark"], mark);
    ASSERT_TRUE(b.running->wait_out("  accepted : as yours. This computer is you now.\n", k_long))
        << b.running->out() << b.running->err();
    ASSERT_TRUE(b.running->wait_out("\n  lookups  : ", k_long)) << b.running->out() << b.running->err();
    ASSERT_TRUE(b.running->wait_err("daemon: this computer is ", k_long)) << b.running->err();
    b.words.clear();

    ASSERT_NO_FATAL_FAILURE(start_side(q));
    const json i = day_stage("invite", {{"link", room_link(a)}, {"role", "collaborator"}});
    ASSERT_TRUE(i.is_object());
    p_did = i["person"].is_string() ? i["person"].get<std::string>() : "";
    ASSERT_TRUE(p_did.starts_with("did:dht:")) << i.dump();
    const fs::path q_file = make_upload(k_from_q);
    const json t = day_stage("take", {{"link", room_link(q)}, {"invitation", i["link"]}, {"names", names_in_space()}, {"file", q_file.string()}},
                             {}, "browser-q");
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["taken"]["tone"], "good") << t.dump();
    for (const auto& item : t["tree"])
        if (item["name"] == "Holiday" && item["group"] == "Joined") holiday_address = item["address"];
    ASSERT_FALSE(holiday_address.empty()) << t["tree"].dump();
    in_space.push_back(k_from_q);
    now_kept[k_from_q.name] = hash_of(slurp(q_file));
    ASSERT_NO_FATAL_FAILURE(expect_on({&a, &b, &q}, now_kept, "the first day's files"));
}

// S, P's server: paired from A's room as P's own with `tarnwick --pair`,
// as a person sets one up, until it keeps "Holiday" too; then stopped, to
// run from here on under the headless tray, as its service runs it.
void KeepingData::server_paired() {
    std::string mark;
    const json p = day_stage("pair", {{"link", room_link(a)}, {"name", "S"}, {"answer", "mine"}}, [&](std::string_view line) {
        // As the server's service will run it: in serve mode, its vault
        // key sealed under the passphrase the service gives.
        Environment serve = env_of(server);
        serve["TARNWICK1_KEY_PASSPHRASE"] = k_server_pass;
        serve["TARNWICK1_VAULT_KEY"] = std::nullopt;
        serve["TARNWICK1_SERVE"] = "1";
        if (line.starts_with("PAIR ") && !server.running) mark = TwoDaemons::start_pairing(server, line.substr(5), serve);
    });
    ASSERT_TRUE(p.is_object());
    ASSERT_TRUE(server.running) << "no pairing link was shown";
    EXPECT_EQ(p["mark"], mark);
    secrets.insert(p["link"].get<std::string>());
    ASSERT_TRUE(server.running->wait_out("  accepted : as yours. This computer is you now.\n", k_long))
        << server.running->out() << server.running->err();
    ASSERT_TRUE(server.running->wait_out("\n  lookups  : ", k_long)) << server.running->out() << server.running->err();
    ASSERT_NO_FATAL_FAILURE(expect_on({&server}, now_kept, "the first day's files"));
    ASSERT_NO_FATAL_FAILURE(stop_side(server));
}

// 5. The next version, offered and signed with the test's key: S's tray
// finds it by itself, installs it over its bundle and ends; started again,
// the new build serves S and S's room says so.
void KeepingData::updates_itself() {
    ASSERT_FALSE(next.empty()) << "no version of the same length after " << k_version;
    spill(bundle, bundle_script(bundle, TARNWICK_TRAY_PROGRAM));
    fs::permissions(bundle, fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(lay_build(temp() / next, k_version, next));
    good = bundle_script(bundle, temp() / next / "tarnwick-tray");
    releases.put("/release", {200, good});
    releases.otherwise({200, manifest_of(next, releases.url("/release"), signer.sign(good))});

    ASSERT_NO_FATAL_FAILURE(start_tray());
    EXPECT_EQ(shell_output(bundle.string() + " --version"), std::string(k_version) + "\n");
    // The watcher's first check finds the offer; nobody asks for it.
    ASSERT_TRUE(tray->wait_out("tray: installing Tarnwick " + next + "\n", k_long)) << tray->out() << tray->err();
    const auto found = Clock::now();
    ASSERT_TRUE(tray->wait_out("tray: updated; exiting for the service manager to start the new build\n", k_long))
        << tray->out() << tray->err();
    EXPECT_EQ(tray->wait_exit(), 0) << tray->err();
    EXPECT_EQ(tray->out().find("is up", tray->out().find("tray: installing")), std::string::npos)
        << "nothing started once the install began: " << tray->out();
    ASSERT_NO_FATAL_FAILURE(tray_ended());
    EXPECT_FALSE(control::is_live(server.folder()));
    EXPECT_EQ(slurp(bundle), good);
    EXPECT_EQ(shell_output(bundle.string() + " --version"), next + "\n");

    // The service manager starts the bundle again: the new build.
    ASSERT_NO_FATAL_FAILURE(start_tray());
    const std::string link = link_of(server);
    update_s = seconds_since(found);
    const Ran version = run({"version"}, env_of(server));
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find(next), std::string::npos) << "S answers as the new build: " << version.out;

    const json r = server_stage("news", {{"link", link}, {"running", next}, {"name", "5"}});
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["updated"]["running"], "You run Tarnwick " + next + ".") << r.dump();
    EXPECT_EQ(r["updated"]["offer"], nullptr) << r.dump();
    EXPECT_EQ(r["updated"]["no_offer"], "No update is on offer.") << r.dump();
    const json& listed = r["updated"]["releases"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), next), listed.end()) << listed.dump();
}

// 5, then: a release signed by another key is refused by the tray after a
// check the person asks for in S's room; the bundle and S stay, and the
// room says why in the program's words.
void KeepingData::refuses_a_stranger() {
    const Signer stranger{temp() / "stranger"};
    const std::string bytes = bundle_script(bundle, "/bin/false");
    releases.put("/stranger", {200, bytes});
    releases.otherwise({200, manifest_of(k_refused, releases.url("/stranger"), stranger.sign(bytes))});
    const auto pid = daemon::instance_pid(server.folder());
    ASSERT_TRUE(pid);

    const json r = server_stage("news", {{"link", link_of(server)}, {"running", next}, {"check", true}, {"name", "5-stranger"}});
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(tray->wait_err("tray: the update didn't finish: the update's signature does not verify: ", k_long))
        << tray->err();
    EXPECT_EQ(r["checked"], "Checked for updates.") << r.dump();
    EXPECT_EQ(r["refused"]["offer"], k_refused) << r.dump();
    const std::string said = r["refused"]["refused"].is_string() ? r["refused"]["refused"].get<std::string>() : "";
    EXPECT_TRUE(said.starts_with(std::string("Tarnwick ") + k_refused +
                                 " was not installed: the update's signature does not verify: "))
        << said;
    EXPECT_EQ(releases.served("/stranger"), 1u);
    EXPECT_EQ(slurp(bundle), good);
    EXPECT_EQ(daemon::instance_pid(server.folder()), pid) << "S kept running the build it had";
    const Ran version = run({"version"}, env_of(server));
    EXPECT_NE(version.out.find(next), std::string::npos) << version.out << version.err;
}

// A week on A's backups' clock, a day at a time, each day's snapshot
// waited for on the page; once the week is over the page keeps what the
// settings say: the days kept, of which the newest is today's.
void KeepingData::a_week() {
    int moved = 0;
    const json w = stage("week", {{"link", room_link(a)}, {"days", k_days}}, [&](std::string_view line) {
        if (line.starts_with("DAY ")) {
            moved = std::stoi(std::string(line.substr(4)));
            move_backups_on(moved);
        }
    });
    ASSERT_TRUE(w.is_object());
    EXPECT_EQ(moved, 7);
    EXPECT_EQ(w["first"].size(), 1u) << "the loop's first check: " << w.dump();
    EXPECT_EQ(w["days_drawn"], k_days);
    // Taken on each of the last three days of the week, newest first, as
    // the daemon lists them.
    ASSERT_EQ(w["kept"].size(), static_cast<std::size_t>(k_days)) << w.dump();
    const auto [listed, status] = owner_ask(a, "GET", "backups");
    ASSERT_EQ(status, 200) << listed;
    const json info = json::parse(listed);
    json ids = json::array();
    for (const auto& s : info["snapshots"])
        if (s["kind"] == "profile") ids.push_back(s["id"]);
    EXPECT_EQ(ids, w["kept"]) << listed;
    EXPECT_EQ(info["days"], k_days) << listed;
    for (const auto& said : w["taken_words"]) EXPECT_EQ(said.get<std::string>().find("in "), std::string::npos) << said;
}

// The profile snapshot of A's profile, taken as the owner asks for one,
// against tar | gzip -1 of the same folder (the backups themselves left
// out of both), interleaved in this run.
void KeepingData::timed_profile_snapshots() {
    std::vector<double> mine, theirs;
    const std::string command = "tar -C '" + a.folder().string() + "' --exclude=./backups --exclude=./control.sock --warning=no-file-changed -cf - . | gzip -1 > /dev/null";
    for (int run = 0; run < 5; ++run) {
        const auto started = Clock::now();
        const auto [taken, status] = owner_post(a, "backups/take", json{{"kind", "profile"}, {"label", "timed"}}.dump());
        mine.push_back(seconds_since(started));
        ASSERT_EQ(status, 200) << taken;
        const auto tarred = Clock::now();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        theirs.push_back(seconds_since(tarred));
    }
    ours = median_spread(mine);
    tar = median_spread(theirs);
    timed_runs = mine.size();
}

// The labelled snapshot of "Holiday", Q's later file, P's two changes,
// and the two earlier versions put back from the room.
void KeepingData::put_back() {
    const fs::path on_a = space_folder(a, "Holiday");
    ASSERT_FALSE(on_a.empty());
    kept = temp() / "kept at the snapshot";
    fs::copy(on_a, kept, fs::copy_options::recursive);
    at_snapshot = snapshot(kept);
    ASSERT_EQ(at_snapshot, now_kept);

    const json s = stage("snapshot", {{"link", room_link(a)}, {"address", holiday_address}, {"label", k_label}, {"ahead_days", 7}});
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["said"], "Took “" + k_label + "”.") << s.dump();
    snapshot_id = s["id"];

    // Q's file, made after the snapshot, through B's room.
    const fs::path later = make_upload(k_q_later);
    const json u = stage("upload", {{"link", room_link(q)}, {"room", "B"}, {"space", "Holiday"}, {"names", names_in_space()},
                                    {"files", json::array({later.string()})}, {"shot", "2-B-later"}},
                         {}, "browser-q");
    ASSERT_TRUE(u.is_object());
    now_kept[k_q_later.name] = hash_of(slurp(later));

    // P's changes on A: notes.txt uploaded again with new bytes, beach.jpg deleted.
    const fs::path changed = uploads / "changed" / k_changed.name;
    std::string bytes(k_changed.bytes, 'n');
    write(changed, bytes);
    const json ch = stage("change", {{"link", room_link(a)}, {"space", "Holiday"}, {"names", names_in_space()},
                                     {"changed", changed.string()}, {"changed_shown", k_changed.shown}, {"deleted", k_deleted}});
    ASSERT_TRUE(ch.is_object());
    EXPECT_NE(ch["asked"].get<std::string>().find("beach.jpg is deleted from Holiday"), std::string::npos) << ch.dump();
    now_kept[k_changed.name] = hash_of(bytes);
    now_kept.erase(k_deleted);
    ASSERT_NO_FATAL_FAILURE(expect_on({&a, &b, &q}, now_kept, "the changes"));

    // Put back: the snapshot's files, and Q's later one kept.
    Snapshot back = at_snapshot;
    back[k_q_later.name] = now_kept[k_q_later.name];
    Watch watch;
    const json r = stage("put-back", {{"link", room_link(a)}, {"id", snapshot_id}, {"paths", {k_deleted, k_changed.name}}, {"ahead_days", 7}},
                         [&](std::string_view line) {
                             if (line == "PUT-BACK" && !watch.started) watch.begin(q, back);
                         });
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(watch.started);
    // The earlier versions, as the snapshot holds them.
    json sizes = json::object();
    for (const auto& f : r["files"]) sizes[f["path"].get<std::string>()] = f["size"];
    EXPECT_EQ(sizes[k_deleted], "346 kB") << r.dump();
    EXPECT_EQ(sizes[k_changed.name], "1.2 kB") << r.dump();
    EXPECT_FALSE(sizes.contains(k_q_later.name)) << r.dump();
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["counts"]["restored"], 2) << r.dump();
    EXPECT_EQ(r["counts"]["removed"], 0) << r.dump();
    EXPECT_EQ(r["said"], "Put back 2 files.") << r.dump();
    if (watch.thread.joinable()) watch.thread.join();
    ASSERT_TRUE(watch.took) << "B never held the snapshot's files: " << q.running->err();
    put_back_s = *watch.took;
    now_kept = back;
    ASSERT_NO_FATAL_FAILURE(expect_on({&a, &b, &q}, now_kept, "the put-back"));
    for (const Side* side : {&a, &b, &q}) expect_cmp(*side);
    in_space.push_back(k_q_later);
}

// The recovery file made in A2's room; `age -d` opens it; A lost; C, a
// fresh computer, comes back from the file as P's, from its own room. A2
// was paired to P's home, so its file also says where that home is, which
// C takes up at its next start (`restart`).
void KeepingData::recovery_file() {
    saved = temp() / "saved" / "tarnwick-recovery.age";
    fs::create_directories(saved.parent_path());
    p_home = home_of(b);
    ASSERT_FALSE(p_home.empty());
    const json r = stage("recovery", {{"link", room_link(b)}, {"passphrase", k_pass}, {"saved", saved.string()}});
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["made"]["status"], 200) << r.dump();
    EXPECT_EQ(r["made"]["name"], "tarnwick-recovery.age") << r.dump();
    EXPECT_EQ(r["made"]["said"], "Your recovery file is saved as tarnwick-recovery.age. Keep it somewhere other than this computer.");

    // Debian's age opens what follows the file's first line, on a terminal.
    const std::string sealed = slurp(saved);
    const std::string first_line = "tarnwick-seal/v1\n";
    ASSERT_TRUE(sealed.starts_with(first_line)) << sealed.substr(0, 40);
    const fs::path armored = temp() / "armored.age";
    write(armored, sealed.substr(first_line.size()));
    const fs::path opened = temp() / "opened.json";
    const auto ran = test::run_on_terminal({"age", "-d", "-o", opened.string(), armored.string()}, {{"passphrase", k_pass}});
    ASSERT_EQ(ran.status, 0) << ran.screen;
    const json payload = json::parse(slurp(opened), nullptr, false);
    ASSERT_TRUE(payload.is_object()) << ran.screen;
    EXPECT_EQ(payload["user_did"], p_did);

    // A is lost: from here A2 says, at each try, that A's door is gone.
    a_door = door_port(a);
    {
        std::smatch m;
        const std::string instance = slurp(a.folder() / "instance.json");
        if (std::regex_search(instance, m, std::regex("\"port\":([0-9]+)"))) a_web = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    a2_lost_at = logs[b.name].size() + b.running->err().size();
    s_lost_at = server_said() + tray->err().size();
    ASSERT_NO_FATAL_FAILURE(stop_side(a));
    fs::remove_all(a.data);

    ASSERT_NO_FATAL_FAILURE(start_side(c));
    std::optional<Clock::time_point> pressed, answered;
    const json g = stage("recover", {{"link", room_link(c)}, {"room", room_link(c)}, {"saved", saved.string()},
                                     {"passphrase", k_pass}},
                         [&](std::string_view line) {
                             if (line == "RESTORING") pressed = Clock::now();
                             if (line == "RESTORED") answered = Clock::now();
                         });
    ASSERT_TRUE(g.is_object());
    EXPECT_EQ(g["restore"]["status"], 200) << g.dump() << c.running->err();
    EXPECT_EQ(g["restore"]["report"]["user_did"], p_did) << g.dump();
    EXPECT_EQ(g["restore"]["outcome"]["kind"], "good") << g.dump();
    EXPECT_EQ(g["restore"]["outcome"]["lines"][0], "Your account is back.") << g.dump();
    ASSERT_TRUE(pressed && answered);
    recovered_s = seconds_since(*pressed, *answered);
    // C is P's computer again, its room its own home alone until it starts
    // again: the file carries keys and lists, not spaces.
    c_home = home_of(c);
    EXPECT_NE(c_home, p_home);
    ASSERT_EQ(g["tree"].size(), 1u) << g["tree"].dump();
    EXPECT_EQ(g["tree"][0]["address"], c_home) << g["tree"].dump();
    EXPECT_EQ(g["tree"][0]["group"], "Your spaces") << g["tree"].dump();
}

// The address of the side's home space, as its owner API lists it.
std::string KeepingData::home_of(Side& side) {
    const auto [listed, status] = owner_ask(side, "GET", "spaces");
    EXPECT_EQ(status, 200) << listed;
    const json spaces = json::parse(listed, nullptr, false);
    if (spaces.is_array())
        for (const auto& one : spaces)
            if (one.value("home", false)) return one.value("address", "");
    return {};
}

// An agent let in on A2: the protocol's own client starts `tarnwick mcp`
// from the entry the program writes into an AI client's configuration,
// knocks, and P says yes in the room; it lists P's spaces, writes a file
// into "Holiday" (which reaches B), adds rows to a table, makes a frame
// page and has it checked in headless Chromium; the room lists what it
// did, P revokes it there, and its next call is refused.
void KeepingData::agent() {
    if (const auto missing = client_missing()) {
        std::cout << "[keeping] no agent: " << *missing << "\n";
        return;
    }
    fs::create_directories(temp() / "home");
    Environment with_home = env_of(b);
    with_home["HOME"] = (temp() / "home").string();
    with_home["XDG_CONFIG_HOME"] = std::nullopt;
    with_home["TARNWICK1_AGENT"] = std::nullopt;
    const Ran installed = run({"mcp", "install", "claude-code", "ignored"}, with_home);
    ASSERT_EQ(installed.status, 0) << installed.err;
    const json entry = json::parse(slurp(temp() / "home" / ".claude.json"), nullptr, false)["mcpServers"]["tarnwick"];
    ASSERT_TRUE(entry.is_object());
    mcp = std::make_unique<ClientChild>(
        std::vector<std::string>{"node", client_script().string(), sdk_dir().string(), entry.dump()}, env_lines({}));
    const json hello = json::parse(mcp->line().value_or("{}"), nullptr, false);
    ASSERT_EQ(hello.value("connected", false), true) << hello.dump();
    const auto call = [&](const std::string& name, const json& arguments) -> std::pair<std::string, bool> {
        mcp->write(json{{"op", "call"}, {"name", name}, {"arguments", arguments}}.dump() + "\n");
        const json got = json::parse(mcp->line().value_or("{}"), nullptr, false);
        EXPECT_FALSE(got.contains("error")) << name << ": " << got.dump();
        return {got["result"]["content"][0].value("text", std::string()), got["result"].value("isError", false)};
    };
    const auto value = [&](const std::string& name, const json& arguments) {
        const auto [text, refused] = call(name, arguments);
        EXPECT_FALSE(refused) << name << ": " << text;
        return json::parse(text, nullptr, false);
    };

    // The knock waits for the person, who says yes in the room.
    const auto [pending, refused] = call("list_spaces", json::object());
    EXPECT_TRUE(refused) << pending;
    const json ask = stage("agent-ask", {{"link", room_link(b)}});
    ASSERT_TRUE(ask.is_object());
    EXPECT_EQ(ask["card"]["answers"], json::array({"yes", "no"})) << ask.dump();

    const json listed = value("list_spaces", json::object());
    std::set<std::string> names;
    for (const auto& one : listed["spaces"]) names.insert(one.value("name", ""));
    EXPECT_TRUE(names.contains("Holiday")) << listed.dump();
    const std::string text = "A plan for the trip home.\n";
    value("write_file", {{"space", holiday_address}, {"path", k_from_agent.name}, {"text", text}});
    now_kept[k_from_agent.name] = hash_of(text);
    in_space.push_back(k_from_agent);
    ASSERT_NO_FATAL_FAILURE(expect_on({&b, &q}, now_kept, "the agent's file"));
    const json rows = value("write_rows", {{"space", holiday_address}, {"table", "plans"},
                                           {"rows", json::array({json{{"cells", {{"what", "train at nine"}}}},
                                                                 json{{"cells", {{"what", "pack the film"}}}}})}});
    EXPECT_EQ(rows["written"].size(), 2u) << rows.dump();
    in_space.push_back(k_table);
    const std::string table = call("read_table", {{"space", holiday_address}, {"table", "plans"}}).first;
    EXPECT_NE(table.find("train at nine"), std::string::npos) << table;
    const json made = value("make_frame", {{"files", {{"public/index.html", "<!doctype html><h1 id=\"x\">Our trip</h1>"}}},
                                           {"name", "Trip"}});
    const std::string frame = made.value("id", "");
    ASSERT_FALSE(frame.empty()) << made.dump();
    // Checked on A2, the person's second computer: the frame draws there.
    page_check = value("check_page", {{"frame", frame}});
    EXPECT_EQ(page_check["browser"], "/usr/bin/chromium") << page_check.dump();
    EXPECT_EQ(page_check["ok"], true) << page_check.dump();
    EXPECT_EQ(page_check["drew"], true) << page_check.dump();
    EXPECT_EQ(page_check["errors"], json::array()) << page_check.dump();

    // What it did, listed in the room; revoked there, its next call refused.
    const json acts = stage("agent-acts", {{"link", room_link(b)}, {"agent", "claude-code"}});
    ASSERT_TRUE(acts.is_object());
    std::string all;
    for (const auto& act : acts["acts"]) all += act.get<std::string>() + "\n";
    EXPECT_NE(all.find("GET spaces"), std::string::npos) << all;
    EXPECT_NE(all.find("spaces/" + holiday_address + "/"), std::string::npos) << all;
    EXPECT_EQ(acts["agents_after"], json::array()) << acts.dump();
    const auto [after, no] = call("list_spaces", json::object());
    EXPECT_TRUE(no) << after;
    agent_refused = after;
    mcp->write(json{{"op", "close"}}.dump() + "\n");
    mcp.reset();
}

// 6. With A lost, A2's This computer place while "Holiday" syncs (a file
// uploaded in S's room reaches A2): the meter's next sample and the traced
// connections; then feedback sent from it holds none of P's secrets.
void KeepingData::diagnostics_and_feedback() {
    const fs::path more = make_upload(k_from_server);
    const json r = server_stage("computer", {{"server", link_of(server)}, {"link", link_of(b)}, {"place", link_of(b)},
                                             {"names", names_in_space()}, {"file", more.string()}, {"text", k_feedback}});
    ASSERT_TRUE(r.is_object());
    now_kept[k_from_server.name] = hash_of(slurp(more));
    in_space.push_back(k_from_server);
    const json& place = r["place"];
    EXPECT_EQ(place["title"], "This computer") << place.dump();
    EXPECT_GE(place["chart_lines"].get<int>(), 1) << place.dump();
    bool reached = false;
    for (const auto& row : place["trace"]) reached |= row["outcome"] == "ready";
    EXPECT_TRUE(reached) << "a connection of the sync, traced: " << place["trace"].dump();
    for (const auto& token : r["tokens"]) secrets.insert(token.get<std::string>());
    EXPECT_EQ(r["issue"], "125") << r.dump();
    ASSERT_NO_FATAL_FAILURE(expect_on({&b, &q}, now_kept, "S's upload"));

    const std::string body = feedback.last_body("/feedback");
    const json sent = json::parse(body, nullptr, false);
    ASSERT_TRUE(sent.is_object()) << body.substr(0, 300);
    EXPECT_EQ(sent["text"], k_feedback);
    ASSERT_TRUE(sent["report"].is_object()) << "the report went with it: " << body.substr(0, 300);
    secrets.insert("Holiday");
    secrets.insert(std::string(k_key));
    secrets.insert(k_server_pass);
    secrets.insert(k_pass);
    EXPECT_GE(secrets.size(), 8u) << "codes, tokens, the pairing link, the keys, the passphrases and the space's name";
    for (const auto& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
    const std::string preview = r["preview"];
    for (const auto& secret : secrets) EXPECT_EQ(preview.find(secret), std::string::npos) << secret << " shown";
}

// All stopped and started again: everything is still there.
void KeepingData::restart() {
    for (Side* side : {&b, &q, &c}) ASSERT_NO_FATAL_FAILURE(stop_side(*side));
    ASSERT_NO_FATAL_FAILURE(stop_tray());
    for (Side* side : {&b, &q, &c}) ASSERT_NO_FATAL_FAILURE(start_side(*side));
    const auto c_started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start_tray());
    // Sessions end with the program that gave them.
    owner_tokens.clear();
    const std::vector<std::string> names = names_in_space();
    const json r = day_stage("again", {{"rooms", json::array({json::array({"A2", room_link(b), names})})}});
    ASSERT_TRUE(r.is_object());
    ASSERT_NO_FATAL_FAILURE(expect_rows(r["rooms"]["A2"]["rows"], in_space, "A2"));
    const json g = day_stage("again", {{"rooms", json::array({json::array({"B", room_link(q), names})})}}, {}, "browser-q");
    ASSERT_TRUE(g.is_object());
    ASSERT_NO_FATAL_FAILURE(expect_rows(g["rooms"]["B"]["rows"], in_space, "B"));
    ASSERT_NO_FATAL_FAILURE(expect_on({&b, &q, &server}, now_kept, "after the restart"));
    // Started again, C sets the home it made aside and serves P's, and
    // "Holiday" fills from A2 and S byte for byte.
    EXPECT_TRUE(c.running->wait_err("; the home it made of its own (" + c_home + ") is set aside", k_long))
        << c.running->err();
    EXPECT_EQ(home_of(c), p_home);
    ASSERT_NO_FATAL_FAILURE(expect_on({&c}, now_kept, "C, come back from the recovery file"));
    c_filled_s = seconds_since(c_started);
    ASSERT_NO_FATAL_FAILURE(expect_cmp_now(c));
    const json k = day_stage("again", {{"rooms", json::array({json::array({"C", room_link(c), names})})}});
    ASSERT_TRUE(k.is_object());
    ASSERT_NO_FATAL_FAILURE(expect_rows(k["rooms"]["C"]["rows"], in_space, "C"));
}

TEST_F(KeepingData, OverTime) {
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(first_day());
    if (skipped) GTEST_SKIP() << *skipped;
    ASSERT_NO_FATAL_FAILURE(server_paired());
    ASSERT_NO_FATAL_FAILURE(updates_itself());
    ASSERT_NO_FATAL_FAILURE(refuses_a_stranger());
    ASSERT_NO_FATAL_FAILURE(a_week());
    ASSERT_NO_FATAL_FAILURE(timed_profile_snapshots());
    ASSERT_NO_FATAL_FAILURE(put_back());
    ASSERT_NO_FATAL_FAILURE(recovery_file());
    ASSERT_NO_FATAL_FAILURE(diagnostics_and_feedback());
    ASSERT_NO_FATAL_FAILURE(agent());
    ASSERT_NO_FATAL_FAILURE(restart());

    const auto s_pid = daemon::instance_pid(server.folder());
    ASSERT_TRUE(s_pid);
    std::cout << "[keeping] profile snapshot of A's profile " << ours.first << " s (spread " << ours.second
              << " s), tar | gzip -1 of the same folder " << tar.first << " s (spread " << tar.second << " s), medians of "
              << timed_runs << " interleaved runs; put back, from the click to the last byte on B " << put_back_s
              << " s; C's restore from the recovery file, from the press to its answer " << recovered_s
              << " s, and from its start after it to \"Holiday\" equal there " << c_filled_s << " s; S serving again " << update_s << " s after its tray found the release; RSS at the end: A2 "
              << rss_kib(b.running->pid()) / 1024 << " MiB, B " << rss_kib(q.running->pid()) / 1024 << " MiB, C "
              << rss_kib(c.running->pid()) / 1024 << " MiB, S " << rss_kib(static_cast<pid_t>(*s_pid)) / 1024
              << " MiB, S's tray " << rss_kib(tray->pid()) / 1024 << " MiB; " << seconds_since(started) << " s in all\n";
    std::cout << "[keeping] the page check of the agent's frame said: " << page_check.dump() << "\n";
    std::cout << "[keeping] the agent's call once revoked: " << agent_refused << "\n";
    for (Side* side : {&q, &c, &b}) stop_side(*side);
    stop_tray();
    for (const char* name : {"1-day-2-holiday", "1-day-3-claim", "1-day-3-devices", "1-day-S-claim", "1-day-S-devices",
                             "1-day-4-invite", "1-day-4-B-holiday", "1-daily", "1-week", "2-snapshot", "2-B-later",
                             "2-changed", "2-opened", "2-put-back", "3-recovery-file", "3-C-fresh", "3-C-restored",
                             "3-C-room", "4-agent-asks", "4-agent-acts", "4-agent-removed", "1-day-5-A2-holiday",
                             "1-day-5-B-holiday", "1-day-5-C-holiday", "server-5-updated", "server-5-stranger-updated",
                             "server-5-stranger-refused", "server-computer", "server-connections", "server-feedback",
                             "server-feedback-sent"})
        EXPECT_TRUE(fs::exists(shots / ("keeping-" + std::string(name) + ".png"))) << name;
    const std::string a_door_gone = ":" + std::to_string(a_door) + "/", a_web_gone = ":" + std::to_string(a_web) + "/";
    // The feedback sheet previews the report it sends, as JSON. The refusal
    // of the stranger's release is the point: said once by the tray that
    // found it, and once more by the tray started again, which tries the
    // offer it kept (its next check is not due for a day).
    const std::string refusal = "tray: the update didn't finish: the update's signature does not verify: ";
    nothing_a_person_calls_an_error(
        "keeping", {"2-refused"},
        [&](const std::string& name, const std::string& line, std::size_t at) -> std::optional<std::string> {
            const std::size_t lost_at = name == b.name ? a2_lost_at : name == server.name ? s_lost_at : std::string::npos;
            if (at >= lost_at && line.starts_with("sync ") &&
                (line.find(a_door_gone) != std::string::npos || line.find(a_web_gone) != std::string::npos))
                return "once A was lost";
            if (name == server.name && line.starts_with(refusal)) return "as expected";
            return std::nullopt;
        },
        {"feedback"});
    std::size_t refusals = 0;
    for (auto at = logs[server.name].find(refusal); at != std::string::npos; at = logs[server.name].find(refusal, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 2u) << logs[server.name];
}

}  // namespace
}  // namespace tarnwick::testing::keeping_test

// A person's data kept over time, end to end, in headless Chromium against
// real programs, each on a fresh data root, everything done as a person
// does it. P's first day quickly (A's room, "Holiday" with three files
// uploaded, A2 paired as P's own, Q on B invited and joined), then a week
// on the backups' clock, which test mode lets the test hold ahead of the
// wall clock: the Backups page lists the daily snapshots and keeps as many
// days as the settings say. A labelled snapshot of "Holiday" taken in the
// room; Q adds a file on B, P deletes one file and changes another on A,
// and all of it reaches every copy; the snapshot opened in the room lists
// the two earlier versions, which P ticks and puts back: every file of the
// snapshot is back on A, A2 and B byte for byte, and Q's later file stays,
// as putting back ticked files removes nothing. The recovery file made in
// the room opens with Debian's `age -d`; A is lost, and on C, a fresh
// computer, P comes back from the file through the room: C is P's again,
// with only its home, as the file carries keys and lists, not spaces. An
// agent on A2 (the protocol's own client over stdio) knocks, is let in from
// the room, lists the spaces, writes a file into "Holiday" that reaches B,
// adds rows, makes a frame and has its page checked; the room lists what it
// did, P revokes it there, and its next call is refused. A2, B and C are
// stopped and started again, everything still there. Through all of it: no
// 500 or 501 on a request a page made, no raw JSON or stack trace on a
// page, and every error line of the programs expected by name. Screenshots
// in build/<config>/screenshots/keeping-*. Prints the figures: the profile
// snapshot against tar | gzip -1 of the same folder, the put-back from the
// click to the last byte on B, C's restore from the press to its answer,
// what the page check said, and each program's RSS at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "mcp_child.hpp"
#include "person_day.hpp"
#include "rss.hpp"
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
        ahead_file = temp() / "backups ahead by";
        // A's backups look every second, on a clock the test moves on;
        // the recovery file sealed at a low cost (the format is the same).
        a.more["TARNWICK1_TEST_BACKUP_SECS"] = "1";
        a.more["TARNWICK1_TEST_BACKUP_AHEAD"] = ahead_file.string();
        a.more["TARNWICK1_SEAL_WORK_FACTOR"] = "10";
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
    void expect_cmp(const Side& side) {
        const fs::path folder = space_folder(side, "Holiday");
        ASSERT_FALSE(at_snapshot.empty());
        for (const auto& [rel, hash] : at_snapshot) {
            const std::string command = "cmp -s '" + (kept / rel).string() + "' '" + (folder / rel).string() + "'";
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

    void first_day();
    void a_week();
    void timed_profile_snapshots();
    void put_back();
    void recovery_file();
    std::string home_of(Side& side);
    void agent();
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
    std::pair<double, double> ours{}, tar{};
    std::string c_home;
    std::uint16_t a_door = 0, a_web = 0;  // A's door and web ports, gone once A is lost
    std::size_t a2_lost_at = 0;       // A2's standard error up to then
    std::unique_ptr<ClientChild> mcp;
    json page_check;
    std::string agent_refused;
    std::size_t timed_runs = 0;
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
    const std::string command = "tar -C '" + a.folder().string() + "' --exclude=./backups --exclude=./control.sock -cf - . | gzip -1 > /dev/null";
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

// The recovery file made in the room; `age -d` opens it; A lost; C, a
// fresh computer, comes back from the file as P's, from its own room.
void KeepingData::recovery_file() {
    saved = temp() / "saved" / "tarnwick-recovery.age";
    fs::create_directories(saved.parent_path());
    const json r = stage("recovery", {{"link", room_link(a)}, {"passphrase", k_pass}, {"saved", saved.string()}, {"ahead_days", 7}});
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
    // C is P's computer again, its room its home alone: the file carries
    // keys and lists, not spaces.
    c_home = home_of(c);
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

// All stopped and started again: everything is still there.
void KeepingData::restart() {
    for (Side* side : {&b, &q, &c}) ASSERT_NO_FATAL_FAILURE(stop_side(*side));
    for (Side* side : {&b, &q, &c}) ASSERT_NO_FATAL_FAILURE(start_side(*side));
    // Sessions end with the program that gave them.
    owner_tokens.clear();
    const std::vector<std::string> names = names_in_space();
    const json r = day_stage("again", {{"rooms", json::array({json::array({"A2", room_link(b), names})})}});
    ASSERT_TRUE(r.is_object());
    ASSERT_NO_FATAL_FAILURE(expect_rows(r["rooms"]["A2"]["rows"], in_space, "A2"));
    const json g = day_stage("again", {{"rooms", json::array({json::array({"B", room_link(q), names})})}}, {}, "browser-q");
    ASSERT_TRUE(g.is_object());
    ASSERT_NO_FATAL_FAILURE(expect_rows(g["rooms"]["B"]["rows"], in_space, "B"));
    ASSERT_NO_FATAL_FAILURE(expect_on({&b, &q}, now_kept, "after the restart"));
    // C keeps the home it came back with.
    EXPECT_EQ(home_of(c), c_home);
}

TEST_F(KeepingData, OverTime) {
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(first_day());
    if (skipped) GTEST_SKIP() << *skipped;
    ASSERT_NO_FATAL_FAILURE(a_week());
    ASSERT_NO_FATAL_FAILURE(timed_profile_snapshots());
    ASSERT_NO_FATAL_FAILURE(put_back());
    ASSERT_NO_FATAL_FAILURE(recovery_file());
    ASSERT_NO_FATAL_FAILURE(agent());
    ASSERT_NO_FATAL_FAILURE(restart());

    std::cout << "[keeping] profile snapshot of A's profile " << ours.first << " s (spread " << ours.second
              << " s), tar | gzip -1 of the same folder " << tar.first << " s (spread " << tar.second << " s), medians of "
              << timed_runs << " interleaved runs; put back, from the click to the last byte on B " << put_back_s
              << " s; C's restore from the recovery file, from the press to its answer " << recovered_s << " s; RSS at the end: A2 "
              << rss_kib(b.running->pid()) / 1024 << " MiB, B " << rss_kib(q.running->pid()) / 1024 << " MiB, C "
              << rss_kib(c.running->pid()) / 1024 << " MiB; " << seconds_since(started) << " s in all\n";
    std::cout << "[keeping] the page check of the agent's frame said: " << page_check.dump() << "\n";
    std::cout << "[keeping] the agent's call once revoked: " << agent_refused << "\n";
    for (Side* side : {&q, &c, &b}) stop_side(*side);
    for (const char* name : {"1-day-2-holiday", "1-day-3-claim", "1-day-3-devices", "1-day-4-invite", "1-day-4-B-holiday",
                             "1-daily", "1-week", "2-snapshot", "2-B-later", "2-changed", "2-opened", "2-put-back",
                             "3-recovery-file", "3-C-fresh", "3-C-restored", "3-C-room", "4-agent-asks", "4-agent-acts", "4-agent-removed", "1-day-5-A2-holiday",
                             "1-day-5-B-holiday"})
        EXPECT_TRUE(fs::exists(shots / ("keeping-" + std::string(name) + ".png"))) << name;
    const std::string a_door_gone = ":" + std::to_string(a_door) + "/", a_web_gone = ":" + std::to_string(a_web) + "/";
    nothing_a_person_calls_an_error(
        "keeping", {"2-refused"}, [&](const std::string& name, const std::string& line, std::size_t at) -> std::optional<std::string> {
            if (name == b.name && at >= a2_lost_at && line.starts_with("sync ") &&
                (line.find(a_door_gone) != std::string::npos || line.find(a_web_gone) != std::string::npos))
                return "once A was lost";
            return std::nullopt;
        });
}

}  // namespace
}  // namespace tarnwick::testing::keeping_test

// A person's first day, end to end, in headless Chromium against real
// programs, everything done as a person does it: A is started on a fresh
// data root and its room opened by the link `tarnwick code --url` prints;
// a space is made in the room and three files uploaded through the page;
// a second computer, A2, is paired from the room with `tarnwick --pair
// <link>` and lists the same space, byte for byte; all of them are stopped
// and started again; a third computer, paired as a shared one, gets its key
// back by a tap answered in the room. Through all of it: no 500 on a
// request a page made, none a 501 (any is listed), no raw JSON or stack trace on a page, and each program's error lines
// printed and checked. Screenshots in build/<config>/screenshots/first-day-*.
// Prints the figures: seconds to the room drawn, seconds from pressing an
// upload of 50 MiB to the second computer listing it (and, for one made
// once the other person joined, to that person's program listing it), and
// each program's resident memory at the end.
//
// Between the second computer and the restart, another person, Q, on a
// third program B with a browser of their own, takes an invitation link
// P made in the room, gets the space, adds a file that reaches both of
// P's computers, and is removed by P: once both of P's computers know it,
// Q's next change stays on B. B is stopped and started again with P's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>

#include "person_day.hpp"
#include "rss.hpp"

namespace tarnwick::testing::first_day_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_big = 50u << 20;

using Upload = PersonDay::Upload;
const Upload k_uploads[] = {
    {"notes.txt", 1234, "1.2 kB"},
    {"beach.jpg", 345678, "346 kB"},
    {"film.bin", k_big, "52 MB"},
};
const Upload k_more{"second-film.bin", k_big, "52 MB"};
// Uploaded on A once the other person has the space: timed to B too.
const Upload k_for_all{"holiday-film.bin", k_big, "52 MB"};
// Uploaded on B by the other person: before they are removed, and after.
const Upload k_from_q{"from-q.txt", 4321, "4.3 kB"};
const Upload k_late{"after-removal.txt", 999, "999 B"};

// A (the person's first computer), A2 (`b`, paired as the person's own)
// and A3 (`c`, paired as a shared one), each on a fresh data root.
class FirstDay : public PersonDay {
protected:
    json stage(const std::string& name, const json& words, const std::function<void(std::string_view)>& on_line = {},
               const std::string& profile = "browser") {
        return stage_in(first_day_script(), name, words, on_line, profile);
    }
    static std::vector<std::string> names_of(const json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row["name"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    void first_room();
    void holiday();
    void second_computer();
    void another_person();
    void expect_everywhere(const std::string& what);
    void for_everyone();
    void removal_known_on_a2(const std::string& q_did);
    void change_after_removal();
    void restart();
    void shared_computer();
    void nothing_a_person_calls_an_error();

    std::vector<fs::path> files;  // what was uploaded, in order
    Snapshot uploaded;            // their hashes, by name
    std::string holiday_address;  // the space's
    std::size_t q_removed_at = std::string::npos;  // B's standard error up to Q's removal
    Snapshot q_kept;               // B's copy once Q's late file is in it
    json q_tree;                   // B's tree once Q joined
    double drawn_s = 0;
    double more_s = 0;
    double all_a2_s = 0;  // the file uploaded once Q joined: listed on A2
    double all_b_s = 0;   // and on B
};

// 1. A fresh A, its room opened by its link: its home and nothing else.
void FirstDay::first_room() {
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start_side(a));
    std::optional<Clock::time_point> drawn;
    const json r = stage("home", {{"link", room_link(a)}}, [&](std::string_view line) {
        if (line == "DRAWN") drawn = Clock::now();
    });
    if (skipped) return;
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(drawn);
    drawn_s = std::chrono::duration<double>(*drawn - started).count();
    ASSERT_EQ(r["tree"].size(), 1u) << r.dump();
    EXPECT_NE(r["canvas"].get<std::string>().find("1 space on this computer"), std::string::npos) << r.dump();
    EXPECT_EQ(r["tree"][0]["group"], "Your spaces") << r.dump();
    const json& spaces = r["spaces_api"];
    ASSERT_EQ(spaces.size(), 1u) << spaces.dump();
    EXPECT_EQ(spaces[0]["home"], true) << spaces.dump();
    EXPECT_EQ(r["tree"][0]["address"], spaces[0]["address"]) << r.dump();
}

// 2. "Holiday" made in the room, three files uploaded through the page.
void FirstDay::holiday() {
    json paths = json::array();
    for (const auto& one : k_uploads) {
        files.push_back(make_upload(one));
        paths.push_back(files.back().string());
        uploaded[one.name] = hash_of(slurp(files.back()));
    }
    const fs::path refused = temp() / "refused" / "_meta";
    write(refused, "not a file of the space");
    const json r = stage("holiday", {{"link", room_link(a)}, {"files", paths}, {"refused", refused.string()}});
    ASSERT_TRUE(r.is_object());
    in_space.assign(std::begin(k_uploads), std::end(k_uploads));
    ASSERT_NO_FATAL_FAILURE(expect_rows(r["rows"], in_space, "A"));
    // Refused, it is said in words and nothing is added.
    const std::string said = r["refused"];
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(said.find('{'), std::string::npos) << said;
    EXPECT_TRUE(said.starts_with("_meta was not uploaded: ")) << said;
    EXPECT_EQ(said.find("The daemon refused this"), std::string::npos) << "the daemon's own sentence: " << said;
    EXPECT_EQ(r["rows_after_refusal"], r["rows"]);
    // Alone, the space has no other copy to be synced with: the room says
    // so, with nothing left to send.
    EXPECT_EQ(r["sync"]["words"], "Not synced with another copy yet") << r.dump();
    const fs::path on_a = space_folder(a, "Holiday");
    ASSERT_FALSE(on_a.empty());
    EXPECT_EQ(snapshot(on_a), uploaded);
}

// 3. A2 paired as the person's own from "Add a computer"; its room lists
// "Holiday" with the same files, and P's home; A's room shows it synced.
void FirstDay::second_computer() {
    std::string mark;
    const json r = stage("pair", {{"link", room_link(a)}, {"name", "3"}, {"answer", "mine"}}, [&](std::string_view line) {
        if (line.starts_with("PAIR ") && !b.running) mark = start_pairing(b, line.substr(5));
    });
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(b.running) << "no pairing link was shown";
    EXPECT_EQ(r["command"], "tarnwick --pair '" + r["link"].get<std::string>() + "'");
    EXPECT_EQ(r["mark"], mark) << b.running->out();
    EXPECT_EQ(r["devices"].size(), 2u) << r.dump();
    ASSERT_TRUE(b.running->wait_out("  accepted : as yours. This computer is you now.\n", k_long))
        << b.running->out() << b.running->err();
    ASSERT_TRUE(b.running->wait_out("\n  lookups  : ", k_long)) << b.running->out() << b.running->err();
    ASSERT_TRUE(b.running->wait_err("daemon: this computer is ", k_long)) << b.running->err();
    // From here A2 runs as a person starts it again: `tarnwick`.
    b.words.clear();

    const fs::path more = make_upload(k_more);
    const json s = stage("second", {{"second", room_link(b)}, {"link", room_link(a)}, {"names", names_in_space()}, {"more", more.string()}});
    ASSERT_TRUE(s.is_object());
    std::set<std::string> kept;
    for (const auto& item : s["tree"]) kept.insert(item["name"].get<std::string>());
    EXPECT_TRUE(kept.contains("Holiday")) << s["tree"].dump();
    // The person's own spaces, and the person, even where they are kept copies.
    for (const auto& item : s["tree"]) EXPECT_EQ(item["group"], "Your spaces") << item.dump();
    EXPECT_EQ(s["second_members"], json::array({"You"})) << s.dump();
    EXPECT_EQ(s["tree"].size(), 2u) << "the home and Holiday: " << s["tree"].dump();
    ASSERT_NO_FATAL_FAILURE(expect_rows(s["rows"], in_space, "A2"));
    // A2's copy has exchanged with A: synced and up to date. A, whose door
    // the copy reads, reads synced as well, and kept whole on A2.
    EXPECT_EQ(s["second_sync"]["tone"], "good") << s["second_sync"].dump();
    const std::string second_sync = s["second_sync"]["words"];
    EXPECT_TRUE(std::regex_search(second_sync, std::regex("^Synced (just now|a minute ago|[0-9]+ minutes ago)\\s+Up to date\\s+Sync now$")))
        << second_sync;
    EXPECT_EQ(s["sync"]["tone"], "good") << s["sync"].dump();
    EXPECT_NE(s["sync"]["words"].get<std::string>().find("Kept in full on another device"), std::string::npos)
        << s["sync"].dump();
    ASSERT_TRUE(s["more_ms"].is_number()) << s.dump();
    more_s = s["more_ms"].get<double>() / 1000;
    in_space.push_back(k_more);
    uploaded[k_more.name] = hash_of(slurp(more));

    // Byte for byte, and P's home on both.
    const fs::path on_a = space_folder(a, "Holiday");
    const fs::path on_a2 = space_folder(b, "Holiday");
    ASSERT_FALSE(on_a2.empty());
    EXPECT_TRUE(eventually([&] { return snapshot(on_a2) == uploaded; }, k_long, std::chrono::milliseconds(100)))
        << b.running->err();
    EXPECT_EQ(snapshot(on_a), uploaded);
    bool home_on_a2 = false;
    for (const auto& [found, record] : space::every(b.folder(), Env::system())) home_on_a2 |= record.home;
    EXPECT_TRUE(home_on_a2);
}

// 4. Q, on B, takes P's invitation to "Holiday" as a collaborator: the
// space and its files arrive on B, Q's file reaches A and A2, one more
// file of A's reaches A2 and B, and once P removes Q, Q's next file stays
// on B while B keeps what it had.
void FirstDay::another_person() {
    ASSERT_NO_FATAL_FAILURE(start_side(q));
    const json i = stage("invite", {{"link", room_link(a)}, {"role", "collaborator"}});
    ASSERT_TRUE(i.is_object());
    EXPECT_EQ(i["role"], "collaborator") << i.dump();
    const std::string invitation = i["link"];
    ASSERT_FALSE(invitation.empty()) << i.dump();

    const fs::path q_file = make_upload(k_from_q);
    const json t = stage("take", {{"link", room_link(q)}, {"invitation", invitation}, {"names", names_in_space()}, {"file", q_file.string()}},
                         {}, "browser-q");
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["taken"]["tone"], "good") << t.dump();
    EXPECT_TRUE(t["taken"]["words"].get<std::string>().starts_with("You joined the space")) << t.dump();
    // Q's room lists it as a space Q joined, with P's files.
    bool joined = false;
    for (const auto& item : t["tree"])
        if (item["name"] == "Holiday" && item["group"] == "Joined") {
            joined = true;
            holiday_address = item["address"];
        }
    EXPECT_TRUE(joined) << t["tree"].dump();
    q_tree = t["tree"];
    ASSERT_NO_FATAL_FAILURE(expect_rows(t["rows"], in_space, "B"));
    in_space.push_back(k_from_q);
    ASSERT_NO_FATAL_FAILURE(expect_rows(t["rows_after"], in_space, "B"));

    // Byte for byte on B; Q's file on both of P's computers.
    uploaded[k_from_q.name] = hash_of(slurp(q_file));
    ASSERT_NO_FATAL_FAILURE(expect_everywhere("Q's file"));
    ASSERT_NO_FATAL_FAILURE(for_everyone());

    // A's people: P the owner, Q a collaborator; P removes Q.
    const std::string p_did = i["person"].is_string() ? i["person"].get<std::string>() : "";
    const std::string q_did = t["person"].is_string() ? t["person"].get<std::string>() : "";
    ASSERT_FALSE(p_did.empty() || q_did.empty()) << i.dump() << t.dump();
    ASSERT_NE(p_did, q_did);
    // From here on B's exchanges of the space fail (refused, or a door of
    // P's down while it restarts): "sync <address>: …" is B's to log for
    // that space, once per message, and only from here.
    q_removed_at = q.running->err().size();
    const json r = stage("remove", {{"link", room_link(a)}, {"did", q_did}});
    ASSERT_TRUE(r.is_object());
    std::map<std::string, std::string> roles;
    for (const auto& m : r["members"]) roles[m["did"]] = m["role"];
    EXPECT_EQ(roles[q_did], "Collaborator") << r["members"].dump();
    EXPECT_EQ(roles[p_did], "Owner") << r["members"].dump();
    EXPECT_NE(r["asked"].get<std::string>().find("What they already copied stays with them"), std::string::npos) << r.dump();
    ASSERT_EQ(r["members_after"].size(), 1u) << r.dump();
    EXPECT_EQ(r["members_after"][0]["did"], p_did) << r.dump();

    // Still on B after the removal: what Q already had.
    EXPECT_EQ(snapshot(space_folder(q, "Holiday")), uploaded);
    ASSERT_NO_FATAL_FAILURE(removal_known_on_a2(q_did));
    ASSERT_NO_FATAL_FAILURE(change_after_removal());
}

// Every file of the space, byte for byte, on A, A2 and B.
void FirstDay::expect_everywhere(const std::string& what) {
    for (Side* side : {&a, &b, &q}) {
        const fs::path folder = space_folder(*side, "Holiday");
        ASSERT_FALSE(folder.empty()) << side->name;
        EXPECT_TRUE(eventually([&] { return snapshot(folder) == uploaded; }, k_long, std::chrono::milliseconds(100)))
            << what << " on " << side->name << ": " << side->running->err();
    }
}

// One more 50 MiB file, uploaded on A once Q has the space, timed from the
// press to A2's room and to Q's listing it.
void FirstDay::for_everyone() {
    const fs::path file = make_upload(k_for_all);
    const json r = stage("big", {{"link", room_link(a)},
                                 {"second", room_link(b)},
                                 {"q", room_link(q)},
                                 {"q_profile", (temp() / "browser-q").string()},
                                 {"names", names_in_space()},
                                 {"file", file.string()}});
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(r["listed_ms"]["A2"].is_number() && r["listed_ms"]["B"].is_number()) << r.dump();
    all_a2_s = r["listed_ms"]["A2"].get<double>() / 1000;
    all_b_s = r["listed_ms"]["B"].get<double>() / 1000;
    in_space.push_back(k_for_all);
    uploaded[k_for_all.name] = hash_of(slurp(file));
    for (const char* room : {"A2", "B"}) ASSERT_NO_FATAL_FAILURE(expect_rows(r["rows"][room], in_space, room));
    ASSERT_NO_FATAL_FAILURE(expect_everywhere("the file for everyone"));
}

// A2 learns of the removal from A's rows (A pushes them on); until it
// has, A2's door still takes Q's changes as a collaborator's, and A takes
// them from A2 as its own person's. So Q's late change waits for A2's own
// roster to have lost Q.
void FirstDay::removal_known_on_a2(const std::string& q_did) {
    std::string said;
    const bool known = eventually(
        [&] {
            const auto [members, status] = owner_ask(b, "GET", "spaces/" + holiday_address + "/members");
            said = members;
            if (status != 200) return false;
            const json listed = json::parse(members, nullptr, false);
            if (!listed.is_array() || listed.empty()) return false;
            return std::none_of(listed.begin(), listed.end(), [&](const json& m) { return m.value("did", "") == q_did; });
        },
        k_long, std::chrono::milliseconds(200));
    ASSERT_TRUE(known) << "A2 still lists " << q_did << ": " << said << "\n" << b.running->err();
}

// Q's next change after the removal, once both of P's computers know it:
// made in their folder, as the room takes no new file into a copy its
// doors refuse; kept on B, never on A or A2.
void FirstDay::change_after_removal() {
    const fs::path on_q = space_folder(q, "Holiday");
    const fs::path late_file = make_upload(k_late);
    fs::copy_file(late_file, on_q / k_late.name);
    const json d = stage("removed", {{"link", room_link(q)}, {"names", names_in_space()}}, {}, "browser-q");
    ASSERT_TRUE(d.is_object());
    // A refuses B now: Q's place is gone and the link is new. Pressed
    // before B's own exchange found it, "Sync now" is refused too.
    if (d.contains("sync_status")) {
        EXPECT_EQ(d["sync_status"], 400) << d.dump();
    }
    // The refusal is said as the removal, not as the doors' raw answers,
    // and the page offers no upload into the copy.
    EXPECT_EQ(d["removed_notice"], "You were removed from Holiday. What you had stays on this computer.") << d.dump();
    EXPECT_EQ(d["error_shown"], false) << d.dump();
    EXPECT_EQ(d["sync_now_left"], 0) << d.dump();
    EXPECT_EQ(d["upload_offered"], 0) << d.dump();
    q_kept = uploaded;
    q_kept[k_late.name] = hash_of(slurp(late_file));
    EXPECT_EQ(snapshot(on_q), q_kept);
    // B's next pass logs the change and offers it; nothing waits for a
    // refusal there, so the look is at what the doors took by now, and
    // again after the restart.
    EXPECT_EQ(snapshot(space_folder(a, "Holiday")), uploaded);
    EXPECT_EQ(snapshot(space_folder(b, "Holiday")), uploaded);
}

// 5. All three stopped and started again as a person does: everything is
// still there, A2, paired as the person's own, comes back by itself, and
// B's copy and room are as they were, Q's late file with them.
void FirstDay::restart() {
    ASSERT_NO_FATAL_FAILURE(stop_side(b));
    ASSERT_NO_FATAL_FAILURE(stop_side(a));
    ASSERT_NO_FATAL_FAILURE(stop_side(q));
    ASSERT_NO_FATAL_FAILURE(start_side(a));
    ASSERT_NO_FATAL_FAILURE(start_side(b));
    ASSERT_NO_FATAL_FAILURE(start_side(q));
    ASSERT_TRUE(b.running->wait_err("daemon: this computer is ", k_long)) << b.running->err();
    const std::vector<std::string> names = names_in_space();
    const json r = stage("again", {{"rooms", json::array({json::array({"A", room_link(a), names}),
                                                           json::array({"A2", room_link(b), names})})},
                                   {"devices", 2}});
    ASSERT_TRUE(r.is_object());
    for (const char* side : {"A", "A2"}) {
        ASSERT_NO_FATAL_FAILURE(expect_rows(r["rooms"][side]["rows"], in_space, side));
        EXPECT_EQ(r["rooms"][side]["tree"].size(), 2u) << side << ": " << r["rooms"][side].dump();
    }
    ASSERT_EQ(r["devices"].size(), 2u) << r.dump();
    for (const auto& device : r["devices"]) {
        EXPECT_EQ(device["state"], "good") << device.dump();
        EXPECT_TRUE(device["words"].get<std::string>().starts_with("On")) << device.dump();
    }
    EXPECT_EQ(snapshot(space_folder(a, "Holiday")), uploaded);
    EXPECT_EQ(snapshot(space_folder(b, "Holiday")), uploaded);

    // B: its home and the space it joined, every file it had, Q's late one too.
    std::vector<std::string> q_names = names;
    q_names.emplace_back(k_late.name);
    const json g = stage("again", {{"rooms", json::array({json::array({"B", room_link(q), q_names})})}}, {}, "browser-q");
    ASSERT_TRUE(g.is_object());
    std::vector<Upload> q_all = in_space;
    q_all.push_back(k_late);
    ASSERT_NO_FATAL_FAILURE(expect_rows(g["rooms"]["B"]["rows"], q_all, "B"));
    const auto groups = [](const json& tree) {
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& item : tree) out.emplace(item["name"], item["group"]);
        return out;
    };
    EXPECT_EQ(groups(g["rooms"]["B"]["tree"]), groups(q_tree)) << g["rooms"]["B"].dump();
    EXPECT_EQ(snapshot(space_folder(q, "Holiday")), q_kept);
}

// A3 paired as a shared computer; started again, it asks for its key by a
// tap, answered yes in A's room, and runs as a device of the person.
void FirstDay::shared_computer() {
    std::string mark;
    bool restarted = false;
    const json r = stage("pair", {{"link", room_link(a)}, {"name", "5-shared"}, {"answer", "shared"}},
                         [&](std::string_view line) {
                             if (line.starts_with("PAIR ") && !c.running) mark = start_pairing(c, line.substr(5));
                             if (line == "RESTART" && c.running) {
                                 const bool up = c.running->wait_err("daemon: a device of " + a.person, k_long);
                                 EXPECT_TRUE(up) << c.running->out() << c.running->err();
                                 stop_side(c);
                                 c.words.clear();
                                 c.running = std::make_unique<Running>(c.words, env_of(c));
                                 restarted = up;
                             }
                         });
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(restarted);
    EXPECT_EQ(r["mark"], mark);
    EXPECT_EQ(r["devices"].size(), 3u) << r.dump();
    EXPECT_EQ(r["tap"]["title"], "One of your computers asks for its key to start") << r.dump();
    EXPECT_EQ(r["tap"]["answers"], json::array({"yes", "no"})) << r.dump();
    ASSERT_TRUE(c.running->wait_out("\n  lookups  : ", k_long)) << c.running->out() << c.running->err();
    EXPECT_TRUE(c.running->wait_err("daemon: a device of " + a.person, k_long)) << c.running->err();
    // Without the person's account it still learns their spaces and keeps
    // a copy of each, the same bytes as A's.
    EXPECT_TRUE(eventually(
        [&] {
            const fs::path folder = space_folder(c, "Holiday");
            return !folder.empty() && snapshot(folder) == uploaded;
        },
        k_long, std::chrono::milliseconds(250)))
        << c.running->err();
}

// No 500 or 501, no raw JSON or stack trace on a page, and every error
// line of the programs printed; B's own sync lines once Q was removed
// are expected.
void FirstDay::nothing_a_person_calls_an_error() {
    const std::string removed_from = "sync " + holiday_address + ": ";
    PersonDay::nothing_a_person_calls_an_error(
        "first day", {"2-refused"}, [&](const std::string& name, const std::string& line, std::size_t at) -> std::optional<std::string> {
            if (name == q.name && at >= q_removed_at && !holiday_address.empty() && line.starts_with(removed_from))
                return "once removed";
            return std::nullopt;
        });
}

TEST_F(FirstDay, PairsUploadsRestartsAndTaps) {
    ASSERT_NO_FATAL_FAILURE(first_room());
    if (skipped) GTEST_SKIP() << *skipped;
    ASSERT_NO_FATAL_FAILURE(holiday());
    ASSERT_NO_FATAL_FAILURE(second_computer());
    ASSERT_NO_FATAL_FAILURE(another_person());
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(shared_computer());

    const std::uint64_t rss_a = rss_kib(a.running->pid());
    const std::uint64_t rss_a2 = rss_kib(b.running->pid());
    const std::uint64_t rss_a3 = rss_kib(c.running->pid());
    const std::uint64_t rss_q = rss_kib(q.running->pid());
    std::cout << "[first day] room drawn " << drawn_s << " s after A started; 50 MiB listed on A2 " << more_s
              << " s after the upload was pressed on A; once B joined, another 50 MiB listed on A2 " << all_a2_s
              << " s and on B " << all_b_s << " s after the press; RSS at the end: A " << rss_a / 1024 << " MiB, A2 "
              << rss_a2 / 1024 << " MiB, A3 " << rss_a3 / 1024 << " MiB, B " << rss_q / 1024 << " MiB\n";
    for (Side* side : {&q, &c, &b, &a}) stop_side(*side);
    for (const char* name : {"1-room", "2-holiday", "2-refused", "3-offer", "3-claim", "3-devices", "3-second-computer", "3-synced", "4-invite", "4-take", "4-taken",
                             "4-B-holiday", "4-B-uploaded", "4-B-big", "4-members", "4-remove-asked", "4-removed",
                             "4-B-removed", "5-A-holiday", "5-A2-holiday", "5-B-holiday", "5-devices", "5-shared-claim", "5-shared-tap"})
        EXPECT_TRUE(fs::exists(shots / ("first-day-" + std::string(name) + ".png"))) << name;
    nothing_a_person_calls_an_error();
}

}  // namespace
}  // namespace tarnwick::testing::first_day_test

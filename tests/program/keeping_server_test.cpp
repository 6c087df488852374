// A person's server kept over time, end to end in headless Chromium against
// real programs on fresh data roots, nothing planted.
//
// S, a server of person P, runs under `tarnwick-tray --headless` from its
// bundle, as a service manager runs one. The release server the test
// starts offers the next version, signed with the test's key: the tray
// checks by itself, installs it over its bundle, stops S and ends; started
// again as the service manager does, the new build serves S, and S's
// What's new says which version it runs. A later release, signed by
// another key, is refused: the bundle and S stay as they were, and the
// room says why in the program's words.
//
// Then "Holiday" is made in S's room, and A2, P's laptop, is paired from
// it with `tarnwick --pair <link>`. While the space syncs, A2's This
// computer place shows the connections it traced and its live meter, and
// feedback is sent from it, with its report, to a stand-in feedback server
// of the test's: the body holds none of P's keys, codes, tokens,
// passphrase or space names.
//
// Through all of it no 500 or 501 on a request a page made, no raw JSON or
// stack trace on a page, no error line in any program's standard error but
// the refusal that is the point. Screenshots are
// build/<config>/screenshots/keeping-server-*.png. Prints S's update from
// the release found to serving again, and each program's RSS at the end.
//
// The release is a stand-in bundle (a bundle runtime cannot be installed on
// the test machines): a shell script that names itself in APPIMAGE, as the
// runtime does, and runs its build's tray; the next version's build is the
// built programs with their version text raised.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "app/control.hpp"
#include "daemon/instance_file.hpp"
#include "eventually.hpp"
#include "held_open.hpp"
#include "loopback_http.hpp"
#include "person_day.hpp"
#include "release/release_fixture.hpp"
#include "rss.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::testing::keeping_server_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_passphrase = "P's passphrase for the server's key";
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

// A stand-in bundle: names itself in APPIMAGE and runs the tray at `tray`.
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

class KeepingServer : public PersonDay {
protected:
    void SetUp() override {
        PersonDay::SetUp();
        // A control socket's path must fit in 108 bytes: S's data root is a
        // short folder, not one named after the test.
        char name[] = "/tmp/twk-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        a.name = "S";
        a.data = name;
        b.name = "A2";
        b.data = temp() / "a2";
        feedback.put("/feedback", {200, R"({"number": 125})"});
        for (Side* side : {&a, &b}) side->more["TARNWICK1_FEEDBACK_URL"] = feedback.url("/");
        bundle = temp() / "bundle" / "Tarnwick.AppImage";
        fs::create_directories(bundle.parent_path());
    }
    void TearDown() override {
        if (tray) stop_tray();
        PersonDay::TearDown();
        std::error_code ignored;
        if (!a.data.empty()) fs::remove_all(a.data, ignored);
    }

    // The server's environment, as its service sets it: installs by
    // themselves, checked against the test's key in test mode.
    Environment tray_env() const {
        Environment e = env_of(a);
        e["TARNWICK1_KEY_PASSPHRASE"] = k_passphrase;
        e["TARNWICK1_UPDATES_URL"] = releases.url("/");
        e["TARNWICK1_UPDATE_CHECK"] = std::nullopt;
        e["TARNWICK1_AUTO_UPDATE"] = "1";
        e["APPIMAGE"] = std::nullopt;
        e["TARNWICK1_RELEASE_KEY"] = signer.key();
        return e;
    }
    // The service manager's start of the bundle.
    void start_tray() {
        tray = std::make_unique<Running>(std::vector<std::string>{"--headless"}, tray_env(), false, bundle.string());
        ASSERT_TRUE(tray->wait_out("tray: headless, supervising default · updates install by themselves "
                                   "(TARNWICK1_AUTO_UPDATE=1)\n",
                                   k_long))
            << tray->out() << tray->err();
        // The control socket answers before the port is recorded, and the
        // last run's record stays until then: S is the tray's child.
        ASSERT_TRUE(eventually([&] { return parent_of(daemon::instance_pid(a.folder())) == tray->pid(); }, k_long))
            << slurp(a.folder() / "instance.json");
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
        logs["S"] += tray->err();
        tray.reset();
        wait_signoff(a.folder(), "S");
    }
    void stop_tray() {
        tray->signal(SIGTERM);
        EXPECT_EQ(tray->wait_exit(), 0) << tray->err();
        tray_ended();
    }
    std::string programs_said() override {
        return PersonDay::programs_said() + (tray ? "\n--- S's tray:\n" + tray->out() + tray->err() : "");
    }
    // The code of a room link, a secret of P's from here on.
    std::string handed(const std::string& link) {
        if (const auto at = link.rfind('#'); at != std::string::npos) secrets.insert(link.substr(at + 1));
        return link;
    }
    std::string link_of(const Side& side) { return handed(room_link(side)); }
    // One stage of the server's script (or of `script`), its screenshots
    // named keeping-server-*.
    json stage(const std::string& name, json words, const std::function<void(std::string_view)>& on_line = {},
               const fs::path& script = source_root() / "tests/program/browser/keeping_server.cjs") {
        words["prefix"] = "keeping-server";
        return stage_in(script, name, words, on_line);
    }

    void updates_itself();
    void refuses_a_stranger();
    void holiday_on_two_computers();
    void diagnostics_and_feedback();

    LoopbackHttp releases;
    LoopbackHttp feedback;
    Signer signer{temp() / "signer"};
    fs::path bundle;
    std::unique_ptr<Running> tray;
    std::string next = next_version();
    std::string good;  // the next version's bundle, as released
    Snapshot uploaded;
    std::vector<std::string> names;
    std::set<std::string> secrets;  // every key, code, token, passphrase and space name of P's the test knows
    double update_s = 0;
};

// 5. The next version, offered and signed with the test's key: the tray
// finds it by itself, installs it over its bundle and ends; started again,
// the new build serves S and S's room says so.
void KeepingServer::updates_itself() {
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
    EXPECT_FALSE(control::is_live(a.folder()));
    EXPECT_EQ(slurp(bundle), good);
    EXPECT_EQ(shell_output(bundle.string() + " --version"), next + "\n");

    // The service manager starts the bundle again: the new build.
    ASSERT_NO_FATAL_FAILURE(start_tray());
    const std::string link = link_of(a);
    update_s = std::chrono::duration<double>(Clock::now() - found).count();
    const Ran version = run({"version"}, env_of(a));
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find(next), std::string::npos) << "S answers as the new build: " << version.out;

    const json r = stage("news", {{"link", link}, {"running", next}, {"name", "5"}});
    if (skipped) return;
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["updated"]["running"], "You run Tarnwick " + next + ".") << r.dump();
    EXPECT_EQ(r["updated"]["offer"], nullptr) << r.dump();
    EXPECT_EQ(r["updated"]["no_offer"], "No update is on offer.") << r.dump();
    const json& listed = r["updated"]["releases"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), next), listed.end()) << listed.dump();
}

// 5, then: a release signed by another key is refused by the tray after a
// check the person asks for in the room; the bundle and S stay, and the
// room says why in the program's words.
void KeepingServer::refuses_a_stranger() {
    const Signer stranger{temp() / "stranger"};
    const std::string bytes = bundle_script(bundle, "/bin/false");
    releases.put("/stranger", {200, bytes});
    releases.otherwise({200, manifest_of(k_refused, releases.url("/stranger"), stranger.sign(bytes))});
    const auto pid = daemon::instance_pid(a.folder());
    ASSERT_TRUE(pid);

    const json r = stage("news", {{"link", link_of(a)}, {"running", next}, {"check", true}, {"name", "5-stranger"}});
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
    EXPECT_EQ(daemon::instance_pid(a.folder()), pid) << "S kept running the build it had";
    const Ran version = run({"version"}, env_of(a));
    EXPECT_NE(version.out.find(next), std::string::npos) << version.out << version.err;
}

// 6. "Holiday" made in S's room with two files, and A2 paired from it as
// P's own: A2 keeps the space byte for byte.
void KeepingServer::holiday_on_two_computers() {
    json paths = json::array();
    for (const auto& [name, size] : {std::pair{"plan.txt", std::size_t{2345}}, {"map.png", std::size_t{123456}}}) {
        const fs::path file = make_upload({name, size, nullptr});
        paths.push_back(file.string());
        uploaded[name] = hash_of(slurp(file));
        names.emplace_back(name);
    }
    secrets.insert("Holiday");
    const json h = stage("holiday", {{"link", link_of(a)}, {"files", paths}}, {}, first_day_script());
    ASSERT_TRUE(h.is_object());
    ASSERT_EQ(h["rows"].size(), 2u) << h.dump();

    std::string mark;
    const json p = stage(
        "pair", {{"link", link_of(a)}, {"name", "6"}, {"answer", "mine"}},
        [&](std::string_view line) {
            if (line.starts_with("PAIR ") && !b.running) mark = start_pairing(b, line.substr(5));
        },
        first_day_script());
    ASSERT_TRUE(p.is_object());
    ASSERT_TRUE(b.running) << "no pairing link was shown";
    secrets.insert(p["link"].get<std::string>());
    EXPECT_EQ(p["mark"], mark) << b.running->out();
    ASSERT_TRUE(b.running->wait_out("  accepted : as yours. This computer is you now.\n", k_long))
        << b.running->out() << b.running->err();
    ASSERT_TRUE(b.running->wait_out("\n  lookups  : ", k_long)) << b.running->out() << b.running->err();
    b.words.clear();
    const fs::path on_a2 = [&] {
        fs::path found;
        eventually([&] { return !(found = space_folder(b, "Holiday")).empty(); }, k_long);
        return found;
    }();
    ASSERT_FALSE(on_a2.empty()) << b.running->err();
    EXPECT_TRUE(eventually([&] { return snapshot(on_a2) == uploaded; }, k_long, std::chrono::milliseconds(100)))
        << b.running->err();
}

// 6, then: A2's This computer place while the space syncs, and feedback
// sent from it holding nothing of P's secrets.
void KeepingServer::diagnostics_and_feedback() {
    const fs::path more = make_upload({"tickets.pdf", 234567, nullptr});
    const json r = stage("computer", {{"server", link_of(a)}, {"link", link_of(b)}, {"place", link_of(b)}, {"names", names},
                                      {"file", more.string()}, {"text", k_feedback}});
    ASSERT_TRUE(r.is_object());
    uploaded["tickets.pdf"] = hash_of(slurp(more));
    const json& place = r["place"];
    EXPECT_EQ(place["title"], "This computer") << place.dump();
    EXPECT_GE(place["chart_lines"].get<int>(), 1) << place.dump();
    bool reached = false;
    for (const auto& row : place["trace"]) reached |= row["outcome"] == "ready";
    EXPECT_TRUE(reached) << "a connection of the sync, traced: " << place["trace"].dump();
    for (const auto& token : r["tokens"]) secrets.insert(token.get<std::string>());
    EXPECT_EQ(r["issue"], "125") << r.dump();
    EXPECT_EQ(snapshot(space_folder(b, "Holiday")), uploaded);

    const std::string body = feedback.last_body("/feedback");
    const json sent = json::parse(body, nullptr, false);
    ASSERT_TRUE(sent.is_object()) << body.substr(0, 300);
    EXPECT_EQ(sent["text"], k_feedback);
    ASSERT_TRUE(sent["report"].is_object()) << "the report went with it: " << body.substr(0, 300);
    secrets.insert(std::string(k_key));
    secrets.insert(k_passphrase);
    EXPECT_GE(secrets.size(), 8u) << "codes, tokens, the pairing link, the keys, the passphrase and the space's name";
    for (const auto& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
    const std::string preview = r["preview"];
    for (const auto& secret : secrets) EXPECT_EQ(preview.find(secret), std::string::npos) << secret << " shown";
}

TEST_F(KeepingServer, UpdatesItselfAndTellsWhatItDid) {
    ASSERT_NO_FATAL_FAILURE(updates_itself());
    if (skipped) GTEST_SKIP() << *skipped;
    ASSERT_NO_FATAL_FAILURE(refuses_a_stranger());
    ASSERT_NO_FATAL_FAILURE(holiday_on_two_computers());
    ASSERT_NO_FATAL_FAILURE(diagnostics_and_feedback());

    const auto s_pid = daemon::instance_pid(a.folder());
    ASSERT_TRUE(s_pid);
    const std::uint64_t rss_tray = rss_kib(tray->pid());
    const std::uint64_t rss_s = rss_kib(static_cast<pid_t>(*s_pid));
    const std::uint64_t rss_a2 = rss_kib(b.running->pid());
    std::cout << "[keeping-server] S serving again " << update_s << " s after its tray found the release; RSS at the end: "
              << "S's tray " << rss_tray / 1024 << " MiB, S " << rss_s / 1024 << " MiB, A2 " << rss_a2 / 1024 << " MiB\n";
    stop_side(b);
    stop_tray();

    for (const char* name : {"5-updated", "5-stranger-updated", "5-stranger-refused", "2-holiday", "6-offer", "6-claim",
                             "6-devices", "computer", "connections", "feedback", "feedback-sent"})
        EXPECT_TRUE(fs::exists(shots / ("keeping-server-" + std::string(name) + ".png"))) << name;
    // The feedback sheet previews the report it sends, as JSON. The refusal
    // of the stranger's release is the point: said once.
    const std::string refusal = "tray: the update didn't finish: the update's signature does not verify: ";
    nothing_a_person_calls_an_error(
        "keeping-server", {},
        [&](const std::string&, const std::string& line, std::size_t) -> std::optional<std::string> {
            if (line.starts_with(refusal)) return "as expected";
            return std::nullopt;
        },
        {"feedback"});
    EXPECT_EQ(logs["S"].find(refusal), logs["S"].rfind(refusal)) << logs["S"];
}

}  // namespace
}  // namespace tarnwick::testing::keeping_server_test

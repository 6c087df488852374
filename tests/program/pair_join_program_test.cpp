// A second computer of the person's, two real programs: A offers a pairing
// link through its owner API; B, a fresh data root started with that link,
// shows its mark before it claims, A's person says yes, and B comes up as
// the person and keeps the home. Refusals at a fresh root leave nothing of
// a profile behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "chromium.hpp"
#include "eventually.hpp"
#include "folder_snapshot.hpp"
#include "model/keeper.hpp"
#include "model/space_folders.hpp"
#include "model/space_paths.hpp"
#include "owner_api.hpp"
#include "space_log.hpp"
#include "store/store.hpp"
#include "store/walk.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::testing::pair_join_program_test {
namespace {

namespace fs = std::filesystem;

// Short names: the profile's control socket lies under the test's folder.
class Pj : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    }
    Environment env_of(const Side& side) const {
        Environment e = env(side);
        e["TARNWICK1_TEST_MODE"] = "1";
        e["TARNWICK1_PAIR_REFLECTOR"] = "";
        return e;
    }
    // A runs, with its owner API at hand; `more` is added to its
    // environment. Made the first time, started again after.
    void start_a(const Environment& more = {}) {
        if (!a.person_key) {
            ASSERT_NO_FATAL_FAILURE(own());
        }
        Environment e = env_of(a);
        for (const auto& [name, value] : more) e[name] = value;
        a.running = std::make_unique<Running>(a.words, e);
        ASSERT_TRUE(a.running->wait_out("\n  lookups  : ")) << a.running->out() << a.running->err();
        web = web_base(*a.running);
        ASSERT_FALSE(web.empty()) << a.running->out();
        token = owner_token(web, env_of(a));
        ASSERT_FALSE(token.empty());
    }
    std::string api(const std::string& method, const std::string& path, const std::string& body = {}) {
        return api_at(web, token, method, path, body);
    }
    static std::string api_at(const std::string& at, const std::string& bearer, const std::string& method,
                              const std::string& path, const std::string& body = {}) {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + bearer + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(args + " '" + at + "/owner/api/" + path + "'");
    }
    static json body_of(const std::string& answer) {
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }
    std::string offer() {
        const std::string made = api("POST", "remote-pair");
        EXPECT_TRUE(made.ends_with(" 200")) << made;
        return body_of(made).value("url", "");
    }
    // B, a fresh data root, started with the link: the mark it shows.
    std::string start_b(const std::string& link) {
        b.words = {"--pair", link};
        b.running = std::make_unique<Running>(b.words, env_of(b));
        static const std::string k_shows = "  pairing  : this device shows ";
        EXPECT_TRUE(b.running->wait_out(". Accept it where")) << b.running->out() << b.running->err();
        const std::string said = b.running->out();
        const auto at = said.find(k_shows);
        if (at == std::string::npos) return {};
        const auto from = at + k_shows.size();
        return said.substr(from, said.find(". Accept", from) - from);
    }
    // A's pending claim once it is shown (the program's answers, not a clock).
    json claim_shown() {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            const json shown = body_of(api("GET", "claim"));
            if (shown.is_object() && shown.contains("did")) return shown;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }

    // A space made on A through its owner API: its address and folder.
    std::pair<std::string, fs::path> made_space(const std::string& name) {
        const std::string answer = api("POST", "spaces", R"({"name":")" + name + R"("})");
        EXPECT_TRUE(answer.ends_with(" 200")) << answer;
        const json view = body_of(answer);
        if (!view.is_object()) return {};
        return {view.value("address", ""), fs::path(view.value("dir", ""))};
    }
    // The folder of the copy B keeps of a space, once it keeps one.
    static std::optional<fs::path> copy_in(const fs::path& profile, std::string_view address) {
        for (const auto& [found, record] : space::replicas(profile, Env::system()))
            if (record.replica && record.replica->address == address) return found;
        return std::nullopt;
    }
    static fs::path home_in(const fs::path& profile) {
        for (const auto& [found, record] : space::every(profile, Env::system()))
            if (record.home) return found;
        return {};
    }

    // A space made on A after the yes comes to B through the home's own
    // rows, and files written on either side end equal on both, as do the
    // home's rows.
    void keeps_equal() {
        const auto [address, a_copy] = made_space("Orchard");
        ASSERT_FALSE(address.empty());
        std::optional<fs::path> b_copy;
        const auto came = [&] { return (b_copy = copy_in(b.folder(), address)).has_value(); };
        ASSERT_TRUE(testing::eventually(came, k_patience)) << b.running->err();
        write(a_copy / "from-a.txt", "written on A");
        write(*b_copy / "notes" / "from-b.txt", "written on B");
        kept_on_b = *b_copy;
        const auto level = [&] {
            const Snapshot there = snapshot(a_copy);
            return there.size() == 2 && there == snapshot(*b_copy);
        };
        EXPECT_TRUE(testing::eventually(level, k_patience)) << b.running->err();
        EXPECT_EQ(snapshot(*b_copy)["from-a.txt"], hash_of("written on A"));
        // And the home's rows stand the same on both.
        const fs::path a_home = home_in(a.folder());
        const fs::path b_home = home_in(b.folder());
        ASSERT_FALSE(a_home.empty());
        ASSERT_FALSE(b_home.empty());
        EXPECT_TRUE(testing::eventually([&] {
            const auto there = rows_of(a_home);
            return !there.empty() && there == rows_of(b_home);
        }, k_patience)) << b.running->err();
    }

    // B paired at its first start with A's yes (as the person's own, or a
    // shared device), serving, its home kept as the person's copy. The
    // claimant's identity as A showed it.
    std::string pair_b(bool mine) {
        const std::string mark = start_b(offer());
        EXPECT_FALSE(mark.empty()) << b.running->out();
        const json shown = claim_shown();
        EXPECT_TRUE(shown.is_object()) << a.running->err() << b.running->err();
        if (!shown.is_object()) return {};
        EXPECT_EQ(shown["mark"], mark);
        const std::string decided = api("POST", "claim", mine ? R"({"accept":true,"mine":true})"
                                                                 : R"({"accept":true,"mine":false})");
        EXPECT_TRUE(decided.ends_with(" 200")) << decided;
        EXPECT_TRUE(b.running->wait_out(mine ? "  accepted : as yours. This computer is you now.\n"
                                             : "  account  : plain on disk; the vault stays sealed under the key "
                                               "the yes handed\n"))
            << b.running->out() << b.running->err();
        EXPECT_TRUE(b.running->wait_out("\n  lookups  : ")) << b.running->out() << b.running->err();
        EXPECT_TRUE(b.running->wait_err((mine ? "daemon: this computer is " : "daemon: a device of ") + a.person))
            << b.running->err();
        const bool kept = testing::eventually([&] {
            for (const auto& found : space::replicas(b.folder(), Env::system()))
                if (found.second.replica && found.second.home && found.second.tier == space::Tier::own) return true;
            return false;
        }, k_patience, std::chrono::milliseconds(50));
        EXPECT_TRUE(kept) << b.running->err();
        return shown.value("did", "");
    }

    void refused_once(const std::string& name, const std::string& link, const std::string& said);
    void tide_pad_running();
    bool logged(const std::string& line);
    void rewrite_took();

    std::string web;
    std::string token;
    fs::path kept_on_b;  // B's copy of the space `keeps_equal` made
    std::string logs_path;  // Tide Pad's session log in A's owner API
    json logs;
};

TEST_F(Pj, Mine) {
    ASSERT_NO_FATAL_FAILURE(start_a());
    ASSERT_FALSE(pair_b(true).empty());
    if (HasFailure()) return;
    EXPECT_FALSE(boot::Boot::load(b.folder()));
    EXPECT_FALSE(fs::exists(b.folder().string() + ".device.key"));
    ASSERT_NO_FATAL_FAILURE(keeps_equal());
}

// The person's tandem frame "Tide Pad", made in A's library through its
// owner API, with a session of it in A's home whose server half runs here
// and logs "tide one" as it starts.
void Pj::tide_pad_running() {
    const std::string made = api("POST", "frames/make", R"js({"name":"Tide Pad","files":{
        "frame.json":"{\"name\":\"Tide Pad\",\"frame_type\":\"tandem\"}",
        "public/index.html":"<p>one</p>",
        "frame.ts":"export default { async start(ctx) { ctx.log(\"tide one\"); }, fetch() { return new Response(\"one\"); } };\n"}})js");
    ASSERT_TRUE(made.ends_with(" 200")) << made;
    EXPECT_EQ(body_of(made).value("id", ""), "tide_pad");
    const std::string spaces = api("GET", "spaces");
    std::string home;
    for (const json& one : body_of(spaces))
        if (one.is_object() && one.value("home", false)) home = one.value("address", "");
    ASSERT_FALSE(home.empty()) << spaces;
    const std::string added = api("POST", "spaces/" + home + "/sessions", R"({"frame":"tide_pad"})");
    ASSERT_TRUE(added.ends_with(" 200")) << added << a.running->err();
    std::string session;
    for (const auto& found : space::all(a.folder(), Env::system()))
        if (found.second.home)
            for (const auto& one : found.second.sessions)
                if (one.frame == "tide_pad") session = one.id;
    ASSERT_FALSE(session.empty()) << added;
    logs_path = "spaces/" + home + "/sessions/" + session + "/logs";
    ASSERT_TRUE(logged("tide one")) << logs.dump() << a.running->err();
}

// Whether the session's frame log comes to hold `line` while its worker
// runs; `logs` keeps the last answer.
bool Pj::logged(const std::string& line) {
    return testing::eventually([&] {
        logs = body_of(api("GET", logs_path));
        if (!logs.is_object() || logs.value("running", false) != true) return false;
        for (const json& one : logs.value("lines", json::array()))
            if (one.is_string() && one.get<std::string>().find(line) != std::string::npos) return true;
        return false;
    }, k_patience, std::chrono::milliseconds(50));
}

// After one rewrite by the person of Tide Pad's `frame.ts` (now logging
// "tide two"): the running session restarted on the new code with a fresh
// log, one snapshot of the frame as it was, and the file's new contents
// reaching B, the person's other computer, as a file row of the home.
void Pj::rewrite_took() {
    EXPECT_TRUE(logged("tide two")) << logs.dump() << a.running->err();
    EXPECT_EQ(logs.dump().find("tide one"), std::string::npos) << "the reload starts the log afresh: " << logs.dump();
    const json backups = body_of(api("GET", "backups"));
    int frame_snapshots = 0;
    for (const auto& snapshot : backups.value("snapshots", json::array()))
        if (snapshot.value("kind", "") == "frame") {
            ++frame_snapshots;
            EXPECT_EQ(snapshot.value("label", ""), "you");
        }
    EXPECT_EQ(frame_snapshots, 1) << backups.dump();

    const auto now = store::sync::hash_file(a.folder() / "frames" / "tide_pad" / "frame.ts");
    ASSERT_TRUE(now) << now.error().message;
    const fs::path b_home = home_in(b.folder());
    ASSERT_FALSE(b_home.empty());
    const auto reached = [&] {
        const std::string rows = slurp(space::tables_dir(b_home) / "_files.table.jsonl");
        for (std::size_t at = rows.find("_library/tide_pad/frame.ts"); at != std::string::npos;
             at = rows.find("_library/tide_pad/frame.ts", at + 1)) {
            const auto line_end = rows.find('\n', at);
            const auto line_start = rows.rfind('\n', at);
            const std::string line = rows.substr(line_start == std::string::npos ? 0 : line_start,
                                                 line_end == std::string::npos ? std::string::npos : line_end - line_start);
            if (line.find(now->hex) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(testing::eventually(reached, k_patience)) << now->hex << " " << b.running->err();
}

// The rewrite through A's owner API, a new file with it.
TEST_F(Pj, ARewriteReachesTheOtherDevice) {
    ASSERT_NO_FATAL_FAILURE(start_a());
    ASSERT_FALSE(pair_b(true).empty());
    if (HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(tide_pad_running());
    const std::string written = api("PUT", "frames/tide_pad/files", R"js({"files":{"public/tide.js":"1",
        "frame.ts":"export default { async start(ctx) { ctx.log(\"tide two\"); }, fetch() { return new Response(\"two\"); } };\n"}})js");
    EXPECT_EQ(written, " 204");
    ASSERT_NO_FATAL_FAILURE(rewrite_took());
    const fs::path b_home = home_in(b.folder());
    EXPECT_NE(slurp(space::tables_dir(b_home) / "_files.table.jsonl").find("_library/tide_pad/public/tide.js"),
              std::string::npos);
}

// The same rewrite made on the room's Frames page with "Edit source", in
// headless Chromium.
TEST_F(Pj, APageRewriteReachesTheOtherDevice) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(start_a());
    ASSERT_FALSE(pair_b(true).empty());
    if (HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(tide_pad_running());
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const std::string two =
        "export default { async start(ctx) { ctx.log(\"tide two\"); }, fetch() { return new Response(\"two\"); } };\n";
    const auto ran = run_browser(source_root() / "tests/program/browser/room_rewrite.cjs",
                                 {web.substr(web.rfind(':') + 1), one_time_code(env_of(a)), "tide_pad", "frame.ts", two,
                                  (shots / "room-rewrite-editor.png").string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output << a.running->err();
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["paths"], json::array({"frame.json", "frame.ts", "public/index.html"})) << ran.output;
    EXPECT_NE(r.value("shown", "").find("tide one"), std::string::npos) << ran.output;
    EXPECT_EQ(r["saved"], "Saved 1 file; its open sessions were reloaded.") << ran.output;
    EXPECT_EQ(slurp(a.folder() / "frames" / "tide_pad" / "frame.ts"), two);
    ASSERT_NO_FATAL_FAILURE(rewrite_took());
}

// A removes B's record: B, paired as the person's own, learns it from its
// removal row, says it knows, and keeps every file it held.
TEST_F(Pj, Removed) {
    ASSERT_NO_FATAL_FAILURE(start_a());
    const std::string did = pair_b(true);
    ASSERT_FALSE(did.empty());
    if (HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(keeps_equal());
    const Snapshot held = snapshot(kept_on_b);
    ASSERT_EQ(held.size(), 2u);
    const std::string device = did.substr(did.rfind(':') + 1);
    const keeper::Keeper on_a = keeper::Keeper::load(a.folder());
    const auto note = on_a.notes.find(did);
    ASSERT_NE(note, on_a.notes.end()) << did;
    ASSERT_TRUE(note->second.device.has_value() && !note->second.device->empty()) << did;
    const std::string id = *note->second.device;

    const std::string removed = api("DELETE", "devices/" + id);
    ASSERT_TRUE(removed.ends_with(" 204")) << removed;
    EXPECT_TRUE(b.running->wait_err("this computer was removed from the person's devices; nothing on it is deleted\n"))
        << b.running->err();
    // A lists the removal as acknowledged once B's answer came back.
    json listed;
    EXPECT_TRUE(testing::eventually([&] {
        listed = body_of(api("GET", "removed"));
        if (!listed.is_array()) return false;
        for (const json& one : listed)
            if (one.value("device", "") == device && one.contains("acknowledged")) return true;
        return false;
    }, k_patience)) << listed.dump() << b.running->err();
    EXPECT_TRUE(keeper::Keeper::load(b.folder()).removed.has_value());
    EXPECT_EQ(snapshot(kept_on_b), held) << "B keeps its files";
    EXPECT_TRUE(fs::exists(home_in(b.folder()) / "_meta" / "space.jsonl"));
    stop(b);
    EXPECT_EQ(snapshot(kept_on_b), held);
}

// As a shared device: the boot file beside the folder, the vault sealed
// under the key the yes handed, the home kept as the person's copy, and,
// after a restart and a tap, the person's spaces kept equal with A.
TEST_F(Pj, Shared) {
    ASSERT_NO_FATAL_FAILURE(start_a());
    ASSERT_FALSE(pair_b(false).empty());
    if (HasFailure()) return;
    const auto boot = boot::Boot::load(b.folder());
    ASSERT_TRUE(boot);
    EXPECT_EQ("did:dht:" + boot->person, a.person);
    EXPECT_EQ(boot->home_link.find('+'), std::string::npos) << boot->home_link;
    struct stat info {};
    ASSERT_EQ(::stat(boot::boot_path(b.folder()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(b.folder() / "vault.sealed"));

    // Started again, B asks A for its key by a tap, and serves once A says yes.
    stop(b);
    b.words.clear();
    b.running = std::make_unique<Running>(b.words, env_of(b));
    const json tap = claim_shown();
    ASSERT_TRUE(tap.is_object()) << b.running->out() << b.running->err();
    EXPECT_EQ(tap["tap"], true) << tap.dump();
    ASSERT_TRUE(api("POST", "claim", R"({"accept":true})").ends_with(" 200"));
    ASSERT_TRUE(b.running->wait_out("\n  lookups  : ")) << b.running->out() << b.running->err();
    EXPECT_TRUE(b.running->wait_err("daemon: a device of " + a.person)) << b.running->err();

    // The own-rows key reached B sealed to its device: the person's spaces
    // come to it as to a device of their own.
    ASSERT_NO_FATAL_FAILURE(keeps_equal());
    EXPECT_EQ(b.running->err().find("person record: "), std::string::npos)
        << "B holds no identity and signs no person record: " << b.running->err();
}

// B run once with a link that A (or another home) refuses: it ends with
// the sentence and leaves no vault and no boot file behind.
void Pj::refused_once(const std::string& name, const std::string& link, const std::string& said) {
    ASSERT_FALSE(start_b(link).empty()) << name;
    EXPECT_NE(b.running->wait_exit(), 0) << name;
    EXPECT_NE(b.running->err().find(said), std::string::npos) << name << ": " << b.running->err();
    EXPECT_FALSE(fs::exists(b.folder() / "vault.sealed")) << name;
    EXPECT_FALSE(boot::Boot::load(b.folder())) << name;
    b.running.reset();
}

TEST_F(Pj, Refused) {
    ASSERT_NO_FATAL_FAILURE(start_a());
    const std::string spent = offer();
    const auto parts = spent.rfind('+');
    ASSERT_NE(parts, std::string::npos) << spent;
    const std::string home_part = spent.substr(0, parts);
    // A code of A's spent by a claim the person declined.
    ASSERT_FALSE(start_b(spent).empty());
    ASSERT_TRUE(claim_shown().is_object());
    ASSERT_TRUE(api("POST", "claim", R"({"accept":false})").ends_with(" 200"));
    EXPECT_NE(b.running->wait_exit(), 0);
    EXPECT_NE(b.running->err().find("the person did not accept this device (declined)"), std::string::npos)
        << b.running->err();
    EXPECT_FALSE(fs::exists(b.folder() / "vault.sealed"));
    b.running.reset();

    // Another person's home, C, and a code of its own.
    Side c;
    c.name = "C";
    c.data = temp() / "c";
    c.running = std::make_unique<Running>(c.words, env_of(c));
    ASSERT_TRUE(c.running->wait_out("\n  lookups  : ")) << c.running->out() << c.running->err();
    const std::string web_c = web_base(*c.running);
    const std::string token_c = owner_token(web_c, env_of(c));
    ASSERT_FALSE(token_c.empty());
    const json offered_c = body_of(api_at(web_c, token_c, "POST", "remote-pair"));
    const std::string theirs = offered_c.is_object() ? offered_c.value("url", "") : "";
    ASSERT_NE(theirs.rfind('+'), std::string::npos) << offered_c.dump();
    const std::string their_code = theirs.substr(theirs.rfind('+'));

    const std::string not_live = "that is not a live pairing code";
    struct Case {
        const char* name;
        std::string link;
        std::string said;
    };
    const std::vector<Case> cases{
        {"a spent code", spent, not_live},
        {"a wrong code", home_part + "+wrongcode", not_live},
        {"a code minted for another person's home", home_part + their_code, not_live},
        {"no code", home_part, "that is not a pairing link: it carries no code"},
    };
    for (const auto& one : cases) ASSERT_NO_FATAL_FAILURE(refused_once(one.name, one.link, one.said));
    c.running->signal(SIGTERM);
    EXPECT_EQ(c.running->wait_exit(), 0);
    c.running.reset();

    // An expired code: A's codes live a second here, and this one is taken
    // up only once that second has surely passed.
    stop(a);
    ASSERT_NO_FATAL_FAILURE(start_a({{"TARNWICK1_TEST_CODE_SECS", "1"}}));
    const std::string expiring = offer();
    const auto minted = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(minted + std::chrono::milliseconds(1500));
    ASSERT_NO_FATAL_FAILURE(refused_once("an expired code", expiring, not_live));

    // Many bad tries: after ten within the minute even a live code is
    // refused.
    stop(a);
    ASSERT_NO_FATAL_FAILURE(start_a());
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(refused_once("bad try " + std::to_string(i), home_part + "+wrong" + std::to_string(i),
                                             not_live));
    ASSERT_NO_FATAL_FAILURE(refused_once("a live code after many bad tries", offer(), "too many codes tried; wait a minute"));

    // A later pairing with a fresh code (A started again: the tries counted
    // for a minute) makes B the person.
    stop(a);
    ASSERT_NO_FATAL_FAILURE(start_a());
    ASSERT_FALSE(pair_b(true).empty());
}

// A blank running profile pairs through its owner API as the person's own,
// and keeps the home from then on.
TEST_F(Pj, Take) {
    ASSERT_NO_FATAL_FAILURE(start_a());
    b.running = std::make_unique<Running>(b.words, env_of(b));
    ASSERT_TRUE(b.running->wait_out("\n  lookups  : ")) << b.running->out() << b.running->err();
    const std::string web_b = web_base(*b.running);
    ASSERT_FALSE(web_b.empty()) << b.running->out();
    const std::string token_b = owner_token(web_b, env_of(b));
    ASSERT_FALSE(token_b.empty());

    std::string taken;
    const std::string link = offer();
    std::thread take([&] { taken = api_at(web_b, token_b, "POST", "pair/take", R"({"link":")" + link + "\"}"); });
    const json shown = claim_shown();
    if (shown.is_object()) {
        EXPECT_TRUE(api("POST", "claim", R"({"accept":true,"mine":true})").ends_with(" 200"));
    }
    take.join();
    ASSERT_TRUE(shown.is_object()) << taken << b.running->err();
    ASSERT_TRUE(taken.ends_with(" 200")) << taken << b.running->err();
    const json answer = body_of(taken);
    EXPECT_EQ(answer["person"], a.person) << taken;
    EXPECT_EQ(answer["mine"], true) << taken;
    EXPECT_TRUE(answer["name"].is_string()) << taken;
    bool kept = false;
    for (const auto& found : space::replicas(b.folder(), Env::system()))
        kept = kept || (found.second.home && found.second.tier == space::Tier::own);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(space::all(b.folder(), Env::system()).empty()) << "its own home went";
}

// pair/take refuses before anything is asked of the home: a link without a
// code, and a profile that keeps a space of its own (which it keeps).
TEST_F(Pj, TakeRefused) {
    ASSERT_NO_FATAL_FAILURE(start_a());
    const std::string link = offer();
    ASSERT_NO_FATAL_FAILURE(start(b));
    const std::string web_b = web_base(*b.running);
    ASSERT_FALSE(web_b.empty()) << b.running->out();
    const std::string token_b = owner_token(web_b, env(b));
    ASSERT_FALSE(token_b.empty());
    const auto sentence = [](const std::string& answer) { return answer.substr(0, answer.rfind(' ')); };

    const std::string no_code =
        api_at(web_b, token_b, "POST", "pair/take", R"({"link":")" + link.substr(0, link.rfind('+')) + "\"}");
    EXPECT_EQ(sentence(no_code), "that is not a pairing link: it carries no code") << no_code;
    EXPECT_FALSE(api_at(web_b, token_b, "POST", "pair/take", R"({"url":"x"})").ends_with(" 200"));

    ASSERT_TRUE(api_at(web_b, token_b, "POST", "spaces", R"({"name":"Mine"})").ends_with(" 200"));
    const std::string refused = api_at(web_b, token_b, "POST", "pair/take", R"({"link":")" + link + "\"}");
    EXPECT_EQ(sentence(refused), "this profile keeps spaces of its own; pair a fresh one") << refused;
    EXPECT_FALSE(refused.ends_with(" 200")) << refused;
    EXPECT_FALSE(body_of(api("GET", "claim")).is_object()) << "no claim reached A";
    bool kept = false;
    for (const auto& found : space::all(b.folder(), Env::system())) kept = kept || found.second.name == "Mine";
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tarnwick::testing::pair_join_program_test

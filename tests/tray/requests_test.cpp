// The daemons' requests carried out by the tray: profile switch, rename
// and discard, update words, claims and notices, against stand-in
// daemons that share one scripted owner API.

#include <gtest/gtest.h>

#include "app/control.hpp"
#include "release/tray.hpp"
#include "scripted_http.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray {
namespace requests_test {

using testing::Answer;
using testing::Asked;
using testing::SettingsFor;
using testing::ScriptedHttp;
using testing::TrayTest;

class Requests : public TrayTest {
protected:
    Requests()
        : server([this](const Asked& a) -> Answer {
              // ask() and set() change the same fields while running daemons may be asking, so the
              // handler and both setters take this lock.
              std::lock_guard lock(mutex);
              if (a.target == "/owner/api/session") return {200, R"({"token":"tok"})"};
              // exchange hands out the queued request and leaves `null` in its place, so a request
              // is delivered once, to whoever asks first.
              if (a.target == "/owner/api/profiles/switch") return {200, std::exchange(request, "null")};
              auto it = answers.find(a.method + " " + a.target);
              return it == answers.end() ? Answer{404, "no"} : it->second;
          }),
          env({{"STAND_IN_PORT", std::to_string(server.port())}}) {}

    // Replaces a request that has not been fetched yet; there is one slot and no queue.
    void ask(std::string body) {
        std::lock_guard lock(mutex);
        request = std::move(body);
    }
    // The key is the method, a space and the target, as in `GET /owner/api/claim`. An answer stays
    // until it is replaced, unlike a request, and a key that was never set gets 404.
    void set(const std::string& key, Answer answer) {
        std::lock_guard lock(mutex);
        answers[key] = std::move(answer);
    }
    // Filters everything the server has recorded, so requests made before the step under test
    // count as well.
    std::vector<Asked> posted(const std::string& target) {
        std::vector<Asked> out;
        for (auto& a : server.asked())
            if (a.method == "POST" && a.target == target) out.push_back(a);
        return out;
    }
    // A supervisor with running stand-ins for `names`, the first current.
    Supervisor running(const std::vector<std::string>& names) {
        // `names` must not be empty, since front() is read below. The folders are made before the
        // daemons start.
        for (const auto& name : names) make_profile(name);
        auto s = supervisor(names.front());
        s.headless = true;
        for (const auto& name : names) EXPECT_TRUE(s.start(name)) << name;
        return s;
    }

    // The mutex, request and answers are declared before the server, so they exist before its
    // handler can run and outlive it on destruction. The environment comes last because it needs
    // the server's port.
    std::mutex mutex;
    std::string request = "null";
    std::map<std::string, Answer> answers;
    ScriptedHttp server;
    SettingsFor env;
};

TEST_F(Requests, SwitchMakesTheNameCurrentAndStartsIt) {
    // Bob's profile is not made here, so the switch has to cope with a name that has no folder
    // yet.
    auto s = running({"alice"});
    ask(R"({"name":"bob","rename":false})");
    ::testing::internal::CaptureStdout();
    // The list names the profiles whose requests are to be read. True means that a request was
    // carried out.
    EXPECT_TRUE(serve_picks(s, {"alice"}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.current, "bob");
    EXPECT_EQ(s.previous, "alice");
    EXPECT_TRUE(s.is_running("bob"));
    EXPECT_TRUE(s.is_running("alice")) << "a switch stops nothing";
    EXPECT_NE(out.find("tray: bob is running"), std::string::npos) << out;
    // Reads the choice back from disk, which shows that it was saved and not just changed in
    // memory.
    EXPECT_EQ(::tarnwick::release::Tray::load(root()).active, "bob");
    EXPECT_FALSE(serve_picks(s, {"alice"})) << "a request is carried out once";
    s.stop_all();
}

TEST_F(Requests, UpdateWordsComeFromTheRequest) {
    struct Case {
        const char* body;
        std::optional<std::string_view> word;
    };
    auto s = running({"alice"});
    // Install wins when both are set. The text `"true"` is not the boolean true and gives no word.
    for (const Case& c : std::vector<Case>{{R"({"install":true,"check":true})", "install"},
                                           {R"({"check":true})", "check"},
                                           {R"({"install":"true"})", std::nullopt},
                                           {"null", std::nullopt}}) {
        // Clears the word left by the case before, so that an expected nullopt cannot be confused
        // with a leftover.
        s.update_word.reset();
        ask(c.body);
        // An update word is recorded for the caller to act on, and the call still returns false,
        // unlike a switch, rename or discard.
        EXPECT_FALSE(serve_picks(s, {"alice"})) << c.body;
        EXPECT_EQ(s.update_word, c.word) << c.body;
    }
    s.stop_all();
}

TEST_F(Requests, NamesOutsideTheProfileRuleMoveNothing) {
    auto s = running({"alice"});
    // The names cover a path that climbs out of its folder, an upper-case letter and an empty
    // name, and the first is tried both as a switch and as a rename. Each must be refused before
    // anything is moved or started.
    for (const char* body : {R"({"name":"../x"})", R"({"name":"../x","rename":true})", R"({"name":"Alice"})",
                             R"({"name":""})"}) {
        ask(body);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(serve_picks(s, {"alice"})) << body;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("tray: not a profile name: "), std::string::npos) << body;
        EXPECT_EQ(s.current, "alice");
        EXPECT_TRUE(std::filesystem::is_directory(folder("alice")));
        // Alice's daemon is still the sole child, so no process was started for the refused name.
        EXPECT_EQ(s.children.size(), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "x"));
    EXPECT_EQ(s.profiles(), std::vector<std::string>{"alice"});
    s.stop_all();
}

TEST_F(Requests, RenameMovesTheFolderAndRestartsUnderTheNewName) {
    auto s = running({"alice"});
    // The marker file tells a moved folder from a new one: a freshly made carol would not contain
    // it.
    testing::spill(folder("alice") / "mine.txt", "kept");
    ask(R"({"name":"carol","rename":true})");
    EXPECT_TRUE(serve_picks(s, {"alice"}));
    EXPECT_EQ(s.current, "carol");
    EXPECT_EQ(testing::slurp(folder("carol") / "mine.txt"), "kept");
    EXPECT_FALSE(std::filesystem::exists(folder("alice")));
    EXPECT_NE(testing::slurp(folder("carol") / "words.txt").find("restarting\n"), std::string::npos);
    EXPECT_TRUE(s.is_running("carol"));
    EXPECT_EQ(::tarnwick::release::Tray::load(root()).active, "carol");
    s.stop_all();
}

TEST_F(Requests, RenameWhoseMoveFailsRestartsTheOldName) {
    auto s = running({"alice"});
    // A folder that already holds a file cannot be replaced by a directory rename, which makes the
    // move fail. An empty folder would not do, since POSIX lets a rename replace one.
    testing::spill(folder("taken") / "occupied", "x");
    ask(R"({"name":"taken","rename":true})");
    ::testing::internal::CaptureStderr();
    // The result is true although the move failed, because the request was taken up and alice had
    // to be started again.
    EXPECT_TRUE(serve_picks(s, {"alice"}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tray: could not rename alice to taken: "), std::string::npos) << err;
    EXPECT_EQ(s.current, "alice");
    EXPECT_TRUE(s.is_running("alice"));
    EXPECT_FALSE(s.is_running("taken"));
    s.stop_all();
}

// Runs a discard for several sets of profiles and checks which profile becomes current and whether
// it is running.
TEST_F(Requests, DiscardChoosesWhereToGoOn) {
    struct Case {
        const char* what;
        std::vector<std::string> profiles;  // the first is current
        std::string discarded;
        std::optional<std::string> previous;
        std::string current;  // after
        bool started;         // whether `current` answers afterwards
    };
    // The previous profile comes first if there is one, then another that exists. With none left,
    // the choice falls to `default`, which is started unless it is the very profile that was
    // discarded. Discarding a profile that is not current leaves the current one alone.
    const std::vector<Case> cases = {
        {"current, back to the previous", {"bob", "alice", "carol"}, "bob", "carol", "carol", true},
        {"current, no previous: the first other", {"bob", "alice", "carol"}, "bob", std::nullopt, "alice", true},
        {"not current", {"alice", "bob"}, "bob", std::nullopt, "alice", true},
        {"the only one, not named default", {"solo"}, "solo", std::nullopt, "default", true},
        {"the only one, named default", {"default"}, "default", std::nullopt, "default", false},
    };
    for (const auto& c : cases) {
        // The cases reuse names such as bob and alice, so each starts from an empty root.
        std::filesystem::remove_all(root());
        auto s = running(c.profiles);
        s.previous = c.previous;
        // The body also asks for a rename to `x`. Discard must take precedence, which the check on
        // that folder confirms.
        ask(R"({"discard":true,"name":"x","rename":true})");
        ::testing::internal::CaptureStdout();
        // The profile to discard is the one whose daemon made the request, taken from this list
        // and not from the name in the body.
        EXPECT_TRUE(serve_picks(s, {c.discarded})) << c.what;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("tray: " + c.discarded + " canceled and removed"), std::string::npos) << c.what << out;
        EXPECT_EQ(s.current, c.current) << c.what;
        EXPECT_EQ(s.is_running(c.current), c.started) << c.what;
        EXPECT_EQ(std::filesystem::exists(folder(c.discarded)), c.discarded == c.current && c.started) << c.what;
        // Nothing is left to go back to, even in the first case, where the previous profile has
        // just become the current one.
        EXPECT_FALSE(s.previous.has_value()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(folder("x"))) << c.what << ": the rename was ignored";
        s.stop_all();
    }
}

TEST_F(Requests, DesktopBranchesCallTheOpener) {
    auto s = running({"alice"});
    // running() sets headless, which would keep the opener from being used, so it is cleared here.
    s.headless = false;
    std::vector<std::pair<std::string, Opening>> opened;
    // Records the calls in place of opening anything. It refers to a local variable, so it must
    // not be called after the test has ended.
    s.opener = [&](const std::string& name, Opening opening) { opened.emplace_back(name, opening); };
    set("GET /owner/api/pick", {200, "null"});
    ask(R"({"name":"bob"})");
    EXPECT_TRUE(serve_picks(s, {"alice"}));
    ask(R"({"name":"carol","rename":true})");
    // After the switch bob is current, so the request is read from bob, and bob is the profile
    // that becomes carol.
    EXPECT_TRUE(serve_picks(s, {"bob"}));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], std::make_pair(std::string("bob"), Opening::room));
    EXPECT_EQ(opened[1], std::make_pair(std::string("carol"), Opening::renamed));
    s.stop_all();
}

TEST_F(Requests, HeadlessFetchesNoPicks) {
    auto s = running({"alice"});
    set("GET /owner/api/pick", {200, R"({"id":"p1"})"});
    (void)serve_picks(s, {"alice"});
    // A pick is scripted and waiting, so its absence from the record shows that a headless tray
    // never asked for it.
    for (auto& a : server.asked()) EXPECT_NE(a.target, "/owner/api/pick");
    s.stop_all();
}

TEST_F(Requests, ClaimIsReadAndAnsweredWhileItIsTheOneShown) {
    auto s = running({"alice"});
    set("GET /owner/api/claim", {200, R"({"did":"did:dht:a","mark":"red fox 1","daemon":true})"});
    const auto shown = pending_claim(s);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->mark, "red fox 1");
    EXPECT_TRUE(shown->daemon);
    set("POST /owner/api/claim", {204, ""});
    // The two flags are accept and always, in that order, as the posted body below shows. The
    // claim shown is passed back so that it can be compared with the one now pending.
    auto answered = decide_claim(s, *shown, true, false);
    // The outer value says that the exchange worked, the inner one that the claim was really
    // answered.
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_TRUE(*answered);
    ASSERT_EQ(posted("/owner/api/claim").size(), 1u);
    EXPECT_EQ(posted("/owner/api/claim").front().body, R"({"accept":true,"always":false})");
}

TEST_F(Requests, AClaimReplacedBeforeTheAnswerIsNotAnswered) {
    auto s = running({"alice"});
    set("GET /owner/api/claim", {200, R"({"did":"did:dht:a","mark":"red fox 1"})"});
    const auto shown = pending_claim(s);
    ASSERT_TRUE(shown.has_value());
    set("POST /owner/api/claim", {204, ""});
    // The identifier changes in the first case and the mark in the second, and in the third the
    // claim is gone. Both fields must therefore match what was shown before an answer is sent.
    for (const char* now : {R"({"did":"did:dht:b","mark":"red fox 1"})", R"({"did":"did:dht:a","mark":"blue"})",
                            "null"}) {
        set("GET /owner/api/claim", {200, now});
        ::testing::internal::CaptureStderr();
        auto answered = decide_claim(s, *shown, true, true);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answered.has_value()) << now;
        // A changed claim is a normal outcome and not an error: the result holds a value, and that
        // value is false.
        EXPECT_FALSE(*answered) << now;
        EXPECT_NE(err.find("tray: the claim changed; look again"), std::string::npos);
    }
    // The POST is scripted to succeed, so a wrongly sent answer would go through unnoticed without
    // this check.
    EXPECT_TRUE(posted("/owner/api/claim").empty());
    s.stop_all();
}

TEST_F(Requests, AFailedClaimReadDropsTheSession) {
    auto s = running({"alice"});
    set("GET /owner/api/claim", {401, "signed out"});
    // Signs in first so that a session is stored. Without it, the last check would pass with
    // nothing having been dropped.
    ASSERT_TRUE(owner_api_for(s, "alice"));
    EXPECT_FALSE(pending_claim(s).has_value());
    // The failed read must also remove the stored session, so that a later call cannot go on using
    // the refused one.
    EXPECT_FALSE(s.sessions->get("alice").has_value());
    s.stop_all();
}

}  // namespace requests_test
}  // namespace tarnwick::tray

// The viewer's signs, the one clock of a load and the dialogs, as the real
// program serves them under /v/, in headless Chromium on a hand clock: each
// waiting sign for its phase (quiet at first, slow later, gone once it gives
// way), the closed sign with the record's hours or the standing words, the
// failure sign with the sentence it was given, names and sentences of markup
// drawn as text, and each dialog resolving with what the person chose.
// Screenshots of the waiting, closed and failure signs and of a prompt are
// kept under the build folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "chromium.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::signs_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0505050505050505050505050505050505050505050505050505050505050505";
constexpr const char* k_markup = "<img src=x onerror=\"window.ran.push(1)\">Fen & <b>Co</b>";

using Steps = std::vector<std::vector<std::string>>;

class SignsBrowser : public TempFolderTest {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        daemon = std::make_unique<Running>(std::vector<std::string>{}, owner_env(temp(), k_key));
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        const std::string base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        port = base.substr(base.rfind(':') + 1);
    }
    std::unique_ptr<Running> daemon;
    std::string port;
};

TEST_F(SignsBrowser, SignsFollowTheLoadAndDialogsAnswer) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    for (const char* shot :
         {"sign-waiting.png", "sign-closed.png", "sign-failed.png", "dialog-prompt.png", "viewer-closed.png"})
        fs::remove(shots / shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/signs_page.cjs", {port, shots.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const std::string& output = ran.output;
    json r = ran.result;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output;

    // Waiting: nothing shows for the quiet time, then the sign of each
    // phase, the finished ones with the time the hand clock gave them.
    json& w = r["waiting"];
    EXPECT_EQ(w["start"]["sign"], "waiting") << output;
    EXPECT_EQ(w["start"]["name"], "Garden notes") << output;
    EXPECT_TRUE(w["start"]["quiet"].get<bool>()) << output;
    EXPECT_EQ(w["start"]["opacity"], "0") << output;
    EXPECT_TRUE(w["before_quiet_end"]["quiet"].get<bool>()) << output;
    EXPECT_FALSE(w["resolving"]["quiet"].get<bool>()) << output;
    EXPECT_EQ(w["resolving"]["busy"], "true") << output;
    struct Phase {
        const char* at;
        const char* line;
        Steps steps;
    };
    const Phase phases[] = {
        {"resolving", "Finding its record",
         {{"resolving", "now", ""}, {"connecting", "later", ""}, {"signing-in", "later", ""}, {"fetching", "later", ""}}},
        {"connecting", "Reaching its door",
         {{"resolving", "done", "1.0 s"}, {"connecting", "now", ""}, {"signing-in", "later", ""},
          {"fetching", "later", ""}}},
        {"fetching", "Fetching the space",
         {{"resolving", "done", "1.0 s"}, {"connecting", "done", "1.5 s"}, {"signing-in", "done", "0.4 s"},
          {"fetching", "now", ""}}},
    };
    for (const auto& phase : phases) {
        json& seen = w[phase.at];
        EXPECT_EQ(seen["phase"], phase.at) << output;
        EXPECT_EQ(seen["line"], phase.line) << phase.at;
        EXPECT_EQ(seen["steps"], json(phase.steps)) << phase.at;
        EXPECT_TRUE(seen["note"].is_null()) << phase.at;
    }
    // A phase that runs long says so, calmly; a phase never comes back.
    EXPECT_FALSE(w["fetching"]["slow"].get<bool>()) << output;
    EXPECT_TRUE(w["slow"]["slow"].get<bool>()) << output;
    EXPECT_EQ(w["slow"]["note"], "This is taking longer than usual. It is still trying.") << output;
    EXPECT_EQ(w["back"], "RangeError") << output;
    // Giving way shows the frame and fades the sign, then takes it away.
    EXPECT_EQ(w["going"]["sign"], "going") << output;
    EXPECT_FALSE(w["frame_hidden"].get<bool>()) << output;
    EXPECT_TRUE(w["still_there"].get<bool>()) << output;
    EXPECT_TRUE(w["gone"].get<bool>()) << output;
    const json timings = {{"phases",
                           {{{"phase", "resolving"}, {"ms", 1000}},
                            {{"phase", "connecting"}, {"ms", 1500}},
                            {{"phase", "signing-in"}, {"ms", 400}},
                            {{"phase", "fetching"}, {"ms", 10040}}}},
                          {"total_ms", 12940},
                          {"ending", "shown"},
                          {"sentence", ""}};
    EXPECT_EQ(w["timings"], timings) << output;
    EXPECT_EQ(w["after_end"], timings) << "an ended load takes no more phases or endings: " << output;

    // A quick load never lifts its quiet, and a frame's words are a frame's.
    json& q = r["quick"];
    EXPECT_TRUE(q["quiet"].get<bool>()) << output;
    EXPECT_TRUE(q["quiet_when_going"].get<bool>()) << output;
    EXPECT_EQ(q["title"], "Opening a frame") << output;
    EXPECT_EQ(q["line"], "Finding its record") << output;
    EXPECT_EQ(q["fetching"], "Fetching the frame") << output;
    EXPECT_TRUE(q["gone"].get<bool>()) << output;
    EXPECT_FALSE(q["late_quiet"].get<bool>()) << output;

    // Closed: the record's hours, or the standing words; stale says why
    // nothing was tried. The name is the markup's text, no element of it.
    json& c = r["closed"];
    EXPECT_EQ(c["hours"]["sign"], "closed") << output;
    EXPECT_EQ(c["hours"]["badge"], "Closed") << output;
    EXPECT_EQ(c["hours"]["name"], k_markup) << output;
    EXPECT_EQ(c["hours"]["said"], "Open on weekdays, nine to five.") << output;
    EXPECT_TRUE(c["hours"]["note"].is_null()) << output;
    EXPECT_TRUE(c["hours"]["busy"].is_null()) << output;
    EXPECT_FALSE(c["hours"]["quiet"].get<bool>()) << "a closed sign shows at once: " << output;
    EXPECT_EQ(c["hours"]["elements"], json::array()) << output;
    EXPECT_EQ(c["ending"], json::array({"closed", "Open on weekdays, nine to five."})) << output;
    EXPECT_EQ(c["standing"]["name"], "This frame") << output;
    EXPECT_EQ(c["standing"]["said"], "Closed right now. Try again later.") << output;
    EXPECT_EQ(c["stale"]["said"], "Closed right now. Try again later.") << output;
    EXPECT_EQ(c["stale"]["note"], "Its door has not been heard from for over two hours, so nothing was tried.")
        << output;
    const json shut = {{"open, fresh", nullptr},        {"open, at the edge", nullptr},
                       {"open, a second past it", "stale"}, {"open, no time", "stale"},
                       {"closed, fresh", "closed"},     {"closed, stale", "closed"},
                       {"open as text", "closed"},      {"no record", "closed"}};
    EXPECT_EQ(c["shut"], shut) << output;
    EXPECT_EQ(c["sentences"], json::array({"Back at noon", "Closed right now. Try again later.",
                                           "Closed right now. Try again later."}))
        << output;

    // Failed: the door's sentence exactly, said to be the door's; the retry
    // is the caller's; markup in a sentence is text.
    json& f = r["failed"];
    EXPECT_EQ(f["door"]["sign"], "failed") << output;
    EXPECT_EQ(f["door"]["role"], "alert") << output;
    EXPECT_EQ(f["door"]["title"], "It did not open") << output;
    EXPECT_EQ(f["door"]["of"], "Book club") << output;
    EXPECT_EQ(f["door"]["from"], "The door said") << output;
    EXPECT_EQ(f["door"]["said"], "members only") << output;
    EXPECT_EQ(f["door"]["retry"], "Try again") << output;
    EXPECT_EQ(f["retried"], 1) << output;
    EXPECT_EQ(f["timings"]["ending"], "failed") << output;
    EXPECT_EQ(f["timings"]["sentence"], "members only") << output;
    EXPECT_EQ(f["timings"]["phases"].back(), json({{"phase", "signing-in"}, {"ms", 200}})) << output;
    const std::string tags = "<script>window.ran.push(2)</script><svg onload=\"window.ran.push(3)\"></svg>";
    EXPECT_EQ(f["markup"]["said"], tags) << output;
    EXPECT_EQ(f["markup"]["of"], tags) << output;
    EXPECT_EQ(f["markup"]["elements"], json::array()) << output;
    EXPECT_TRUE(f["markup"]["from"].is_null()) << output;
    EXPECT_TRUE(f["markup"]["retry"].is_null()) << output;
    EXPECT_EQ(f["direct"]["sign"], "failed") << output;
    EXPECT_EQ(f["direct"]["said"], "the door did not answer") << output;

    EXPECT_EQ(r["named"]["first"]["name"], k_markup) << output;
    EXPECT_EQ(r["named"]["first"]["elements"], json::array()) << output;
    EXPECT_EQ(r["named"]["later"]["name"], "Renamed <i>plain</i>") << output;
    EXPECT_EQ(r["named"]["later"]["phase"], "resolving") << output;

    // Dialogs resolve with the person's choice; Escape cancels; none is left.
    json& d = r["dialog"];
    const struct {
        const char* what;
        json value;
    } answers[] = {
        {"confirm_ok", true},       {"confirm_cancel", false},  {"confirm_escape", false},
        {"danger_focus", false},    {"prompt_typed", "Kitchen"}, {"prompt_escape", nullptr},
        {"prompt_cancel", nullptr}, {"prompt_checked", "Plants"}, {"alert_ok", "nothing"},
        {"alert_escape", "nothing"},  {"markup", false},
    };
    for (const auto& answer : answers) {
        EXPECT_EQ(d[answer.what]["v"], answer.value) << answer.what << ": " << output;
        EXPECT_EQ(d[answer.what]["left"], 0) << answer.what;
    }
    EXPECT_EQ(d["danger_focused"], "tw-dialog-cancel") << "Enter on a warning cancels: " << output;
    EXPECT_EQ(d["prompt_selected"], json::array({"draft", 0, 5})) << "the value is selected, typing replaces it";
    EXPECT_EQ(d["refusal"], json({{"open", true}, {"problem", "a name is not empty"}, {"invalid", "true"}})) << output;
    EXPECT_TRUE(d["cleared"].get<bool>()) << output;
    EXPECT_EQ(d["checks"], json::array({"", "Plants"})) << output;
    EXPECT_EQ(d["markup_drawn"]["message"], "<img src=x onerror=\"window.ran.push(4)\">Remove <b>all</b>?") << output;
    EXPECT_EQ(d["markup_drawn"]["title"], "<i>Title</i>") << output;
    EXPECT_EQ(d["markup_drawn"]["elements"], json::array({"form", "h2", "p", "div", "button", "button"})) << output;
    EXPECT_TRUE(d["markup_drawn"]["modal"].get<bool>()) << output;

    EXPECT_EQ(r["ran"], json::array()) << output;
    EXPECT_EQ(r["errors"], json::array()) << output;

    // The viewer's page: no inline script runs there, no worker is
    // registered, and the signs keep their look under its policy.
    json& shell = r["shell"];
    EXPECT_EQ(shell["violated"], "script-src-elem") << output;
    EXPECT_EQ(shell["ran"], json::array()) << output;
    EXPECT_EQ(shell["workers"], 0) << output;
    EXPECT_EQ(shell["manifest"], "/v/manifest.webmanifest") << output;
    EXPECT_EQ(shell["radius"], "16px") << "the signs' sheet applies: " << output;
    EXPECT_NE(shell["font"].get<std::string>().find("Inter"), std::string::npos) << output;
    EXPECT_EQ(shell["said"], "Closed right now. Try again later.") << output;
    for (const char* shot :
         {"sign-waiting.png", "sign-closed.png", "sign-failed.png", "dialog-prompt.png", "viewer-closed.png"})
        EXPECT_TRUE(fs::exists(shots / shot)) << shot;
}

}  // namespace
}  // namespace tarnwick::testing::signs_browser_test

// The person's own routes in process: the me view's five keys of the
// handler (`remote` from the door's line mark, `remote_room` on a server
// and without profile.json), the defaults answered as sent, the tools'
// bodies, a removal's plain answers, and the ask route's passing of a
// conjure frame's status and content type.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/spaces_fixture.hpp"
#include "model/keeper.hpp"
#include "web/owner_you.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_you_test {
namespace {

using testing::as;
using testing::spill;

// Drives the owner API in process: a request is built with its principal already attached, handed
// to a full router over the fixture's daemon, and its answer caught by a callback before serve
// returns. The tests compare that answer with literal text, then read the daemon's keeper to see
// what the requests changed, or rewrite profile.json to change what the next answer says. The last
// test mostly leaves the router out and hands conjure_answer made-up frame results directly.
std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

class OwnerYou : public testing::SpacesTest {
protected:
    // The base must run first, since it provides the daemon; the assertion stops here rather than
    // build a router over a null one.
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
    }
    // The path is taken relative to /owner/api/. The principal is set on the request itself, so no
    // bearer token is needed, and door_line left empty means the request carries no line mark.
    Response ask(std::string method, const std::string& path, std::string body = {},
                 std::optional<bool> door_line = std::nullopt, daemon::Grant grant = daemon::Grant::local) {
        Request r;
        r.method = std::move(method);
        r.target = "/owner/api/" + path;
        r.body = std::move(body);
        r.peer = "127.0.0.1";
        r.headers.emplace_back("Content-Type", "application/json");
        r.principal = as(grant);
        r.door_line = door_line;
        // The callback writes into this local, so the helper suits only routes that answer before
        // serve returns, not ones that wait.
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << path;
        // With no answer the test has already failed; status 0 lets the caller's comparisons run
        // on without reading an empty optional.
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    // Parsing is told not to throw, so a malformed body gives a discarded value instead of an
    // exception.
    ordered_json me(std::optional<bool> door_line = std::nullopt, daemon::Grant grant = daemon::Grant::local) {
        const Response got = ask("GET", "me", {}, door_line, grant);
        EXPECT_EQ(got.status, 200) << got.body;
        return ordered_json::parse(got.body, nullptr, false);
    }

    // Declared before site so that it is destroyed after it: members go in reverse order, and the
    // router was built with timers.after().
    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerYou, TheMeViewWithTheHandlersKeys) {
    struct Case {
        std::optional<bool> door_line;
        bool remote;
    };
    // Only a mark that is present and false makes the view remote; a missing mark counts as this
    // computer. The failure message prints 1, 0 or -1, where -1 stands for no mark.
    for (const Case c : {Case{std::nullopt, false}, Case{true, false}, Case{false, true}})
        EXPECT_EQ(me(c.door_line)["remote"], c.remote) << (c.door_line ? *c.door_line : -1);
    const ordered_json view = me(std::nullopt, daemon::Grant::home);
    EXPECT_EQ(view["grant"], "home");
    EXPECT_EQ(view["remote_room"].dump(), R"({"on":false,"fixed":false})") << "no profile.json";
    EXPECT_EQ(view["os_notify"], false);
    EXPECT_TRUE(view["this_device"].is_object());
    // The handler's keys sort in with the view's own.
    const ordered_json ordered = ordered_json::parse(ask("GET", "me").body);
    // An empty string sorts before any other, so the first key passes, and each later key must be
    // strictly greater than the one before it.
    std::string before;
    for (const auto& [key, value] : ordered.items()) {
        EXPECT_LT(before, key);
        before = key;
    }
    // The site is not rebuilt, so the new file has to show in the very next request.
    spill(profile() / "profile.json", R"({"remote_room":true,"os_notify":true})");
    EXPECT_EQ(me()["remote_room"].dump(), R"({"on":true,"fixed":false})");
    EXPECT_EQ(me()["os_notify"], true);
    // A file that is not JSON still gives a 200 and falls back to the same default as no file.
    spill(profile() / "profile.json", "{not json");
    EXPECT_EQ(me()["os_notify"], false);
    // The profile is still unreadable here, so both the true `on` and the true `fixed` come from
    // the variable.
    testing::ScopedEnv server{"TARNWICK1_SERVE", "1"};
    EXPECT_EQ(me()["remote_room"].dump(), R"({"on":true,"fixed":true})");
}

TEST_F(OwnerYou, DefaultsToolsAndRemovalAnswers) {
    // The two frames differ on purpose in what they lack: brew has a kind but opens nothing, so it
    // can be a conjure default and not a tool; notes opens .txt and can be a tool.
    spill(profile() / "frames" / "brew" / "frame.json", R"({"kind":"conjure"})");
    spill(profile() / "frames" / "notes" / "frame.json", R"({"name":"Notes","opens":[".txt"]})");
    // An empty `answer` means the wording is not pinned and either 400 or 422 will do.
    struct Case {
        std::string method, path, body, answer;
    };
    // The rows share one daemon and run in order, so notes must be made a tool before it is
    // removed. Defaults are echoed as sent, spaces included, while tool names are trimmed, with
    // blanks and repeats dropped: " notes", "notes" and "" give one tool. A removal decodes its
    // path but does not trim it, so %20notes looks for " notes" and finds nothing.
    const std::vector<Case> cases = {
        {"PUT", "defaults", R"({"kind":"conjure","frame":"  brew "})", R"(200 {"frame":"  brew ","kind":"conjure"})"},
        {"PUT", "defaults", R"({"kind":"space","frame":"  "})", R"(200 {"frame":"  ","kind":"space"})"},
        {"PUT", "defaults", R"({"kind":"chat"})", R"(200 {"frame":"","kind":"chat"})"},
        {"PUT", "defaults", R"({"frame":"brew"})", "422 the body lacks the field `kind`"},
        {"PUT", "defaults", R"({"kind":"space","frame":"brew"})", "400 no space frame called brew in the library"},
        {"PUT", "defaults", "not json", ""},
        {"PUT", "tools", R"({"frames":[" notes","notes",""]})",
         R"(200 {"tools":[{"id":"notes","name":"Notes","opens":[".txt"],"opens_folders":[]}]})"},
        {"PUT", "tools", R"({"frames":["brew"]})", "400 brew says nothing about what it opens, so it cannot be a tool"},
        {"PUT", "tools", R"({"frames":"notes"})", ""},
        {"PUT", "tools", "{}", R"(200 {"tools":[]})"},
        {"DELETE", "frames/%20notes", "", "404 no frame called  notes on this device"},
        {"DELETE", "frames/brew%2", "", "400 that path has a % that names no character"},
        {"DELETE", "frames/notes", "", "204 "},
        {"POST", "spaces/" + std::string(52, 'y') + "/tool", R"({"tool":"notes"})",
         "400 no home here"},
        {"POST", "spaces/x/tool", "{}", "422 the body lacks the field `tool`"},
    };
    for (const auto& c : cases) {
        const Response got = ask(c.method, c.path, c.body);
        if (c.answer.empty()) {
            EXPECT_TRUE(got.status == 400 || got.status == 422) << c.path << ": " << said(got);
        } else {
            EXPECT_EQ(said(got), c.answer) << c.method << " " << c.path << " " << c.body;
        }
    }
    // What is stored differs from what was echoed: "  brew " is kept as "brew", and the blank
    // space frame and the missing chat frame leave no entry.
    EXPECT_EQ(d->keeper().defaults, (std::map<std::string, std::string>{{"conjure", "brew"}}));
    // The last accepted tools body was {}, which replaced the list holding notes with an empty
    // one.
    EXPECT_EQ(d->keeper().tools, std::vector<std::string>{});
    // A removal's refusals are plain text.
    EXPECT_EQ(header(ask("DELETE", "frames/nothing").headers, "content-type"), "text/plain");
}

TEST_F(OwnerYou, TheAskRoutePassesOnlyWhatIsSafe) {
    using daemon::ConjureAnswer;
    struct Case {
        Result<ConjureAnswer> asked;
        int status;
        std::string type;
        std::string body;
    };
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once.
    const std::string binary("\x00\x01\xfe", 3);
    // The rows sit on both sides of each limit: 99 and 1000 become 502 while 999 passes, and a
    // type of 255 characters passes while 256 does not. A type that is empty, too long or holds a
    // line break is replaced by application/octet-stream, with status and body kept.
    const std::vector<Case> cases = {
        {ConjureAnswer{200, "application/json", R"({"answer":"a","picks":[]})"}, 200, "application/json",
         R"({"answer":"a","picks":[]})"},
        {ConjureAnswer{1000, "text/plain", "odd"}, 502, "text/plain", "odd"},
        {ConjureAnswer{99, "text/plain", "low"}, 502, "text/plain", "low"},
        {ConjureAnswer{999, "text/plain", "high"}, 999, "text/plain", "high"},
        {ConjureAnswer{200, "text/html\r\nSet-Cookie: a=b", "x"}, 200, "application/octet-stream", "x"},
        {ConjureAnswer{200, std::string(256, 'a'), "x"}, 200, "application/octet-stream", "x"},
        {ConjureAnswer{200, std::string(255, 'a'), binary}, 200, std::string(255, 'a'), binary},
        {ConjureAnswer{200, "", "x"}, 200, "application/octet-stream", "x"},
        {ConjureAnswer{409, "text/plain; charset=utf-8", "no home here"}, 409, "text/plain; charset=utf-8",
         "no home here"},
        {fail(ErrorKind::unavailable, "the frame went quiet"), 502, "text/plain", "conjure: the frame went quiet"},
    };
    for (const auto& c : cases) {
        const Response got = conjure_answer(c.asked);
        EXPECT_EQ(got.status, c.status) << c.body;
        EXPECT_EQ(header(got.headers, "content-type").value_or(""), c.type) << c.body;
        EXPECT_EQ(got.body, c.body);
        // The nosniff header is checked only where a frame answered, not for the failure row.
        if (c.asked) {
            EXPECT_EQ(header(got.headers, "x-content-type-options").value_or(""), "nosniff");
        }
    }
    // Through the route: this profile has no home.
    const Response none = ask("POST", "ask", binary);
    // The body sent is neither JSON nor text, yet the answer is about the missing home.
    EXPECT_EQ(said(none), "409 no home here");
    EXPECT_EQ(header(none.headers, "content-type").value_or(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tarnwick::web::owner_you_test

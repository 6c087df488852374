// The worker core with the real Deno: a frame module handed to `run`, and
// the helpers it exports answering a frame's calls through the arbiter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::arbiter_core_test {
namespace {

namespace fs = std::filesystem;
using testing::env_of;
using testing::HandClock;
using testing::Lines;
using tarnwick::testing::spill;

// The frame under test lives in the test data; tests run a copy of it or take single files from
// it.
const fs::path k_helpers_frame = fs::path(TARNWICK_TEST_DATA) / "frames" / "helpers";

// Each test gets a new fixture and so its own temp folder, console lines, clock and kept log. The
// arbiters are locals of the tests, so a test's own handle is gone before these members are.
class WorkerCore : public ::testing::Test {
protected:
    // The recursive option is needed because a plain fs::copy takes just the files directly in the
    // folder and skips its subfolders, among them those the served-folder test reads from. `temp`
    // is already built when this body runs.
    WorkerCore() {
        fs::copy(k_helpers_frame, frame(), fs::copy_options::recursive);
    }
    fs::path frame() const { return temp.path() / "helpers"; }
    // Ties a new arbiter to the fixture's lines, clock and log. A failure is recorded without
    // ending the test and null is returned, so callers must check the pointer before using it.
    std::shared_ptr<Arbiter> spawn() {
        Settings s = testing::real_deno(temp.path());
        s.console = lines.console();
        s.timing = clock.timing();
        s.host = kept;
        auto made = Arbiter::spawn(std::move(s));
        // The streamed message is evaluated on a failed check alone, so error() is not touched
        // when the spawn succeeded.
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }
    // The arbiter with the helpers frame running as instance "sp/1".
    std::shared_ptr<Arbiter> running() {
        // The folder's code is started first, then the id "sp/1" is tied to the same folder;
        // requests later name just the id.
        auto arbiter = spawn();
        if (!arbiter) return nullptr;
        const auto started = arbiter->start_frame(frame(), std::nullopt);
        EXPECT_TRUE(started) << started.error();
        // EXPECT_TRUE lets the function go on, and the ASSERT macros cannot be used where a value
        // is returned, so the way out is written by hand.
        if (!started) return nullptr;
        arbiter->enter("sp/1", frame());
        return arbiter;
    }

    tarnwick::testing::TempFolder temp;
    Lines lines;
    HandClock clock;
    // Shared with the arbiter's settings; the fixture keeps its own pointer so that a test can
    // read the lines afterwards.
    std::shared_ptr<testing::KeptLogs> kept = std::make_shared<testing::KeptLogs>();
};

// One row of the table. The call travels as a JSON array, such as ["clampInt", "15", 0, 10], and
// the outcome is compared as a whole, so an extra key fails the row too.
struct CoreCase {
    json call;      // [helper, ...arguments]
    json expected;  // {"ok": value} or {"error": message}
};

// The double braces make an object holding one pair, {"ok": 42}; single braces would make the
// array ["ok", 42]. A null value stays visible as {"ok": null}, which is not the same as a
// refusal.
json core_ok(json value) { return json{{"ok", std::move(value)}}; }
json core_refused(std::string message) { return json{{"error", std::move(message)}}; }

TEST_F(WorkerCore, TheHelpersAnswerAFramesCalls) {
    const std::string slash_refused = "a session's table name may not hold \"/\": a/b";
    // Some rows need a second look. The first string is built with its length, 8, because a plain
    // literal would end at its zero byte. clampInt's fallback is given back unclamped: 3.5 is no
    // integer, so the answer is -1 although the range starts at 0; without a fallback "x" gives
    // the low bound. The integers refused at the top lie at 2^53 and just above, where a double no
    // longer tells neighbours apart. The table "%2F" becomes "%252F", so its key cannot be
    // mistaken for one with an escaped slash.
    const std::vector<CoreCase> cases{
        // Control characters go, line breaks, tabs and C1 included; the bound
        // counts characters, never splitting one.
        {{"sanitizeText", std::string("a\0b\tc\nd\x7f", 8) + "e\u0085f\u009fg"}, core_ok("abcdefg")},
        {{"sanitizeText", "h\u00e9llo w\u00f6rld", 5}, core_ok("h\u00e9llo")},
        {{"sanitizeText", "\U0001F600\U0001F600\U0001F600", 2}, core_ok("\U0001F600\U0001F600")},
        {{"sanitizeText", "abc", -1}, core_ok("")},
        {{"sanitizeText", 42}, core_ok("")},
        {{"sanitizeText", nullptr}, core_ok("")},
        {{"sanitizeText", std::string(1200, 'x')}, core_ok(std::string(1000, 'x'))},

        {{"toIntOrNull", 42}, core_ok(42)},
        {{"toIntOrNull", 2.0}, core_ok(2)},
        {{"toIntOrNull", "42"}, core_ok(42)},
        {{"toIntOrNull", "-7"}, core_ok(-7)},
        {{"toIntOrNull", "+3"}, core_ok(3)},
        {{"toIntOrNull", "007"}, core_ok(7)},
        {{"toIntOrNull", 4.5}, core_ok(nullptr)},
        {{"toIntOrNull", "4.5"}, core_ok(nullptr)},
        {{"toIntOrNull", "1e3"}, core_ok(nullptr)},
        {{"toIntOrNull", " 1"}, core_ok(nullptr)},
        {{"toIntOrNull", ""}, core_ok(nullptr)},
        {{"toIntOrNull", "-"}, core_ok(nullptr)},
        {{"toIntOrNull", "9007199254740993"}, core_ok(nullptr)},
        {{"toIntOrNull", 9007199254740992.0}, core_ok(nullptr)},
        {{"toIntOrNull", true}, core_ok(nullptr)},
        {{"toIntOrNull", nullptr}, core_ok(nullptr)},

        {{"clampInt", "15", 0, 10}, core_ok(10)},
        {{"clampInt", -5, 0, 10}, core_ok(0)},
        {{"clampInt", "7", 0, 10}, core_ok(7)},
        {{"clampInt", 10, 0, 10}, core_ok(10)},
        {{"clampInt", "x", 0, 10}, core_ok(0)},
        {{"clampInt", "x", 0, 10, 5}, core_ok(5)},
        {{"clampInt", 3.5, 0, 10, -1}, core_ok(-1)},

        {{"extname", "a/b.txt"}, core_ok(".txt")},
        {{"extname", "a.tar.gz"}, core_ok(".gz")},
        {{"extname", "/x/Y.PNG"}, core_ok(".PNG")},
        {{"extname", "file."}, core_ok(".")},
        {{"extname", "noext"}, core_ok("")},
        {{"extname", ".hidden"}, core_ok("")},
        {{"extname", "dir.d/file"}, core_ok("")},
        {{"extname", ""}, core_ok("")},

        {{"contentType", "index.html"}, core_ok("text/html; charset=utf-8")},
        {{"contentType", "app.JS"}, core_ok("text/javascript; charset=utf-8")},
        {{"contentType", "style.css"}, core_ok("text/css; charset=utf-8")},
        {{"contentType", "data.json"}, core_ok("application/json")},
        {{"contentType", "pic.jpeg"}, core_ok("image/jpeg")},
        {{"contentType", "icon.svg"}, core_ok("image/svg+xml")},
        {{"contentType", "x.unknown"}, core_ok("application/octet-stream")},
        {{"contentType", "README"}, core_ok("application/octet-stream")},
        {{"contentType", "html"}, core_ok("application/octet-stream")},

        {{"FRAME_DATA"}, core_ok("_fdata")},

        // A session's own table is "_" + name, a shared one lies under
        // "_fdata/"; "%" and "/" of the path are escaped, the row id is not.
        {{"tableKey", "notes", "r1"}, core_ok("d/t/_notes/r1")},
        {{"tableKey", json{{"name", "notes"}}, 3}, core_ok("d/t/_notes/3")},
        {{"tableKey", "50%", "r1"}, core_ok("d/t/_50%25/r1")},
        {{"tableKey", "%2F", "r1"}, core_ok("d/t/_%252F/r1")},
        {{"tableKey", json{{"name", "scores"}, {"shared", true}}, "7"}, core_ok("d/t/_fdata%2Fscores/7")},
        {{"tableKey", json{{"name", "a/b%"}, {"shared", true}}, 7}, core_ok("d/t/_fdata%2Fa%2Fb%25/7")},
        {{"tableKey", "a/b", "1"}, core_refused(slash_refused)},
        {{"tableKey", json{{"name", "a/b"}}, "1"}, core_refused(slash_refused)},
        {{"tableKey", "", "1"}, core_refused("a table needs a name")},
        {{"tableKey", 5, "1"}, core_refused("a table needs a name")},

        {{"declareTables", json{{"notes", "session"}, {"scores", "shared"}}},
         core_ok(json{{"notes", {{"name", "notes"}, {"shared", false}, {"path", "_notes"}}},
                 {"scores", {{"name", "scores"}, {"shared", true}, {"path", "_fdata/scores"}}}})},
        {{"declareTables", json::object()}, core_ok(json::object())},
        {{"declareTables", json{{"bad", "global"}}}, core_refused("a table is \"session\" or \"shared\": bad")},
        {{"declareTables", json{{"a/b", "session"}}}, core_refused(slash_refused)},
        {{"declaredKey", json{{"scores", "shared"}}, "scores", "9"}, core_ok("d/t/_fdata%2Fscores/9")},
        {{"declaredKey", json{{"50%", "session"}}, "50%", "9"}, core_ok("d/t/_50%25/9")},
    };
    auto arbiter = running();
    ASSERT_TRUE(arbiter);
    // All rows go out in one request and come back in the same order, so a row and its outcome are
    // matched by index.
    json calls = json::array();
    for (const CoreCase& c : cases) calls.push_back(c.call);
    const Outcome answer = arbiter->request("sp/1", "POST", "/cases", json::object(), calls.dump());
    ASSERT_TRUE(answer) << answer.error();
    // A helper that refuses does not fail the request: its message takes that row's place in the
    // list and the status stays 200.
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json outcomes = json::parse(answer->body);
    // The sizes must agree before the loop, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(outcomes.size(), cases.size()) << answer->body;
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcomes[i], cases[i].expected) << cases[i].call.dump();
}

TEST_F(WorkerCore, BodiesLogsAndContentTypesReachTheDaemon) {
    auto arbiter = running();
    ASSERT_TRUE(arbiter);
    const Outcome parsed = arbiter->request("sp/1", "POST", "/json", json::object(), R"({"n":[1,2]})");
    ASSERT_TRUE(parsed) << parsed.error();
    // The extra parentheses keep the preprocessor from taking the commas inside the braces for
    // further macro arguments.
    EXPECT_EQ(json::parse(parsed->body), (json{{"parsed", {{"n", {1, 2}}}}}));
    // Malformed and empty bodies get the same answer. The call itself succeeds in both cases,
    // because a 400 is still a reply from the frame.
    for (const std::string body : {"{not json", ""}) {
        const Outcome bad = arbiter->request("sp/1", "POST", "/json", json::object(), body);
        ASSERT_TRUE(bad) << bad.error();
        // Replies are compared field by field as exact text, down to the missing space after the
        // semicolon in this content type.
        EXPECT_EQ(*bad, (Reply{400, "text/plain;charset=UTF-8", "the request body is not JSON"})) << body;
    }

    // The type is found whatever the case of the extension, while the body shows the extension as
    // it was written, ".PNG".
    const Outcome type = arbiter->request("sp/1", "GET", "/files/pic.PNG", json::object(), "");
    ASSERT_TRUE(type) << type.error();
    EXPECT_EQ(*type, (Reply{200, "image/png", ".PNG"}));

    // The log helper writes the instance's line, parts that are not text as JSON.
    const Outcome logged =
        arbiter->request("sp/1", "POST", "/log", json::object(), R"(["parts", {"a":1}, 2, null])");
    ASSERT_TRUE(logged) << logged.error();
    // The reply alone is not taken as a sign that the log line has arrived, so the line is waited
    // for before the kept log is read.
    ASSERT_TRUE(lines.wait(0, 1));
    EXPECT_EQ(kept->kept(), (std::vector<std::string>{R"(sp/1 parts {"a":1} 2 null)"}));
}

// `ctx.file` answers the served folder's files, "/" its index page, and
// nothing outside it however the path is written; `ctx.peer` is who asks.
TEST_F(WorkerCore, TheServedFolderAnswersItsFilesAndNothingElse) {
    auto arbiter = running();
    ASSERT_TRUE(arbiter);
    // One answer covers a file that is absent, a path that leads outside, a folder and a broken
    // escape, so a frame's visitor cannot tell them apart.
    const json missing{{"status", 404}, {"type", "text/plain; charset=utf-8"}, {"text", "not found"}};
    // frame.json does exist in the frame's folder, so its 404 shows a refusal and not an absence.
    // "%2e" is an escaped dot, "%5C" an escaped backslash, and "%E0%A4%A" breaks off in the middle
    // of an escape. Doubled slashes and "." segments are refused even where the rest names a
    // served file.
    const std::vector<std::pair<std::string, json>> cases{
        {"/", {{"status", 200}, {"type", "text/html; charset=utf-8"}, {"text", "<p>index</p>"}}},
        {"index.html", {{"status", 200}, {"type", "text/html; charset=utf-8"}, {"text", "<p>index</p>"}}},
        {"/notes/a%20b.txt", {{"status", 200}, {"type", "text/plain; charset=utf-8"}, {"text", "a b"}}},
        {"/../frame.ts", missing},
        {"/notes/../../frame.json", missing},
        {"/%2e%2e/frame.json", missing},
        {"/notes/%2E%2E/%2E%2E/frame.ts", missing},
        {"/notes//a%20b.txt", missing},
        {"/./index.html", missing},
        {"/notes%5C..%5C..%5Cframe.ts", missing},
        {"/missing.txt", missing},
        {"/notes", missing},
        {"/%E0%A4%A", missing},
    };
    // The paths travel in the body and not as the request's own path, because parsing a URL would
    // resolve ".." and "%2e%2e" before the helper saw them.
    json paths = json::array();
    for (const auto& [path, expected] : cases) paths.push_back(path);
    const Outcome answer = arbiter->request("sp/1", "POST", "/served", json::object(), paths.dump());
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json got = json::parse(answer->body);
    ASSERT_EQ(got.size(), cases.size()) << answer->body;
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;

    // The peer given with the request must come back from the frame unchanged; both sides are
    // compared as JSON, so the order of keys does not matter.
    const json peer{{"user_id", "did:dht:x"}, {"role", "collaborator"}, {"is_owner", false}, {"is_anon", false}};
    const Outcome asked = arbiter->request("sp/1", "GET", "/peer", peer, "");
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(json::parse(asked->body), peer);
}

// Both modules load without an error and have a default export, but it is a number or a string.
// The refusal therefore comes from the look at the export and not from a failed load.
TEST_F(WorkerCore, AModuleWithoutABackendIsRefused) {
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    const fs::path bare = temp.path() / "bare";
    fs::create_directories(bare);
    // The manifest is the one of the helpers frame, which leaves the module as the part that
    // differs.
    fs::copy(k_helpers_frame / "frame.json", bare / "frame.json");
    for (const std::string text : {"export default 42;\n", "export default \"a frame\";\n"}) {
        spill(bare / "frame.ts", text);
        const auto started = arbiter->start_frame(bare, std::nullopt);
        ASSERT_FALSE(started) << text;
        EXPECT_NE(started.error().find("the frame module exports no backend"), std::string::npos) << started.error();
    }
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_core_test

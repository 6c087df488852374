// The tools that put things into a space (files, rows, frames, pages and
// looks), against a scripted daemon: what each sends, in which order, and
// what it answers or refuses.

#include <gtest/gtest.h>

#include <cstdlib>

#include "mcp/agent.hpp"
#include "owner_stand_in.hpp"

namespace tarnwick::mcp::work_test {
namespace {

using testing::Answer;
using testing::Asked;
using testing::ScriptedControl;
using testing::ScriptedOwner;
using testing::TempFolderTest;

// Runs the tools that put content into spaces and compares their answers with the requests they
// sent. The fixture's handler plays the daemon: lookups are answered from `spaces` and `me`, file
// and row writes get an empty object unless a scripted answer replaces it, and row writes can be
// made to fail at a chosen count. The encoders are tested apart, without a daemon. The record of
// requests grows for the whole test, so tests with several calls note the length of `changes()`
// first and compare what was added after it.
const std::string k_work = "wk3x" + std::string(48, 'a');
const std::string k_home = "hm9q" + std::string(48, 'b');

json space_view(const std::string& address, const std::string& name, bool home, json sessions = json::array()) {
    return json{{"address", address}, {"name", name},   {"tier", "members"}, {"online", true},
                {"open", false},      {"home", home},   {"role", "owner"},   {"link_fragment", address + "+key"},
                {"sessions", std::move(sessions)},      {"entries", json::array()}};
}

// The path is written only when there is one; make_frame finds the session of a frame kept in a
// space through this member.
json session(const std::string& id, const std::string& frame, const std::string& path = "") {
    json out{{"id", id}, {"frame", frame}, {"running", true}, {"type", "Tandem"}};
    if (!path.empty()) out["path"] = path;
    return out;
}

// Holds CHROME at a value for one test.
struct ChromeSet {
    explicit ChromeSet(const char* value) {
        // Copied into a string because the pointer from getenv may go stale once setenv changes
        // the variable.
        if (const char* was = std::getenv("CHROME")) before = was;
        ::setenv("CHROME", value, 1);
    }
    // Removes the variable when there was none before: an empty CHROME and an unset one are
    // different states, and the optional keeps them apart.
    ~ChromeSet() {
        if (before) ::setenv("CHROME", before->c_str(), 1);
        else ::unsetenv("CHROME");
    }
    std::optional<std::string> before;
};

// The owner's handler reaches the members through `this`, so those it reads are declared before
// the owner and destroyed after it.
class Work : public TempFolderTest {
protected:
    // `board` is seated twice, as s2 and s3, so tests can see whether a tool takes one session of
    // a frame or both.
    void SetUp() override {
        testing::note_port(temp(), owner.port());
        spaces = json::array({space_view(k_home, "Home", true),
                              space_view(k_work, "Work", false,
                                         json::array({session("s1", "notes"), session("s2", "board"),
                                                      session("s3", "board")}))});
    }

    // Scripted answers come before the built-in ones, so a scripted row write does not raise
    // `row_writes`. The table branch has to precede the general PUT branch, which would otherwise
    // accept the row that is meant to fail.
    std::optional<Answer> answer(const Asked& asked) {
        const std::string path = asked.target.substr(std::string_view("/owner/api/").size());
        const std::string key = asked.method + " " + path;
        if (path == "session") return Answer{200, R"({"token":"t"})"};
        if (auto it = scripted.find(key); it != scripted.end()) return it->second;
        if (key == "GET spaces") return Answer{200, spaces.dump()};
        if (key == "GET me") return Answer{200, me.dump()};
        if (asked.method == "GET" && path.ends_with("/logs")) {
            // The lines carry the request path, so a test can read from the text which session's
            // logs were fetched.
            json lines = json::array();
            for (int i = 1; i <= 3; ++i) lines.push_back(path + " " + std::to_string(i));
            return Answer{200, json{{"lines", lines}, {"running", true}}.dump()};
        }
        if (asked.method == "PUT" && path.find("/table/") != std::string::npos) {
            // The counter is raised before the comparison, so the first write is number 1 and a
            // `fail_row` of 0 matches none.
            if (++row_writes == fail_row) return Answer{403, "a chat's rows are its own"};
            return Answer{200, "{}"};
        }
        if (asked.method == "PUT" || path.ends_with("/reload")) return Answer{200, "{}"};
        return Answer{404, "no route " + key};
    }

    std::string called(std::string_view tool, const json& arguments) {
        const auto got = agent.call(tool, arguments);
        return got ? pretty(*got) : "error: " + got.error();
    }
    // For calls that should succeed: a refusal is recorded as a failed expectation and gives null,
    // so the test goes on to its other checks.
    json value(std::string_view tool, const json& arguments) {
        const auto got = agent.call(tool, arguments);
        EXPECT_TRUE(got) << tool << ": " << (got ? "" : got.error());
        return got ? *got : json();
    }
    // "METHOD target-below-the-api" of every request but the lookups.
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        for (const Asked& one : owner.asked()) {
            const std::string path = one.target.substr(std::string_view("/owner/api/").size());
            // Judged by path alone, so a POST to `spaces` is left out as well as the GET. Requests
            // the daemon refused are kept, because they were sent.
            if (path == "session" || path == "spaces" || path == "me" || path.ends_with("/logs")) continue;
            out.push_back(one.method + " " + path);
        }
        return out;
    }
    std::string local() const { return "http://127.0.0.1:" + std::to_string(owner.port()) + "/v/" + k_work + "+key"; }

    json spaces;
    json me = json{{"ai_work", {{"on", true}, {"space", k_work}}}, {"stage", ""}};
    std::map<std::string, Answer> scripted;
    int row_writes = 0;
    int fail_row = 0;
    ScriptedOwner owner{[this](const Asked& asked) { return answer(asked); }};
    ScriptedControl control{temp(), [](const std::string&) { return std::optional<std::string>("c0de"); }};
    // The label given here reappears, spelt as words, in the description inside a new page's
    // frame.json.
    Agent agent = Agent::connect("work", temp(), "claude-code");
};

// table_segment makes one segment, so a slash becomes `%2F` while `?` and `#` stay. file_segment
// drops leading slashes, keeps the inner ones as separators and escapes `?` and `#`. Both escape
// the percent sign: a name holding `%2F` is sent as `%252F` and decodes to the same three
// characters, not to a slash.
TEST(Encoders, SegmentsIdsAndMinutes) {
    EXPECT_EQ(table_segment("shop/my list%"), "shop%2Fmy%20list%25");
    EXPECT_EQ(table_segment("%2F"), "%252F");
    EXPECT_EQ(table_segment("a?b#c"), "a?b#c");
    EXPECT_EQ(file_segment("//notes/a b#1.md"), "notes/a%20b%231.md");
    EXPECT_EQ(file_segment("x%2e%2e/?.md"), "x%252e%252e/%3F.md");

    struct Inside {
        std::string_view path;
        bool inside;
    };
    // Whole parts are judged, not characters: `..a` and `b..` are ordinary names, `..` is not. One
    // leading slash is allowed, an empty part elsewhere is not. `%2e%2e` passes because it is read
    // literally, and file_segment then escapes its percent signs.
    for (const Inside& c : std::vector<Inside>{{"notes/a.md", true},
                                               {"/notes/a.md", true},
                                               {"..a/b..", true},
                                               {"%2e%2e/x", true},
                                               {"../home.md", false},
                                               {"notes/../../x", false},
                                               {"./x", false},
                                               {"notes/.", false},
                                               {"a//b", false},
                                               {"notes/", false},
                                               {"/", false},
                                               {"..", false}})
        EXPECT_EQ(stays_inside(c.path), c.inside) << c.path;

    // A made id is the Unix time in seconds, a dash and the number passed in. `now` is read after
    // the id was made, so it is not smaller unless the clock is set back; sixty seconds are
    // allowed for a slow run.
    const std::string id = row_id(2);
    ASSERT_TRUE(id.ends_with("-2")) << id;
    const auto seconds = std::stoll(id.substr(0, id.size() - 2));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(seconds, now);
    EXPECT_GE(seconds, now - 60);

    struct Minutes {
        json given;
        std::uint64_t minutes;
    };
    // Numbers are rounded and held between 1 and 60; other types give 15, even the text `30`. So
    // 2.5 becomes 3, 59.5 becomes 60, and 0 and -0.5 end at 1. 1e300 has to be capped while still
    // a double, since converting it to an integer is undefined.
    for (const Minutes& c : std::vector<Minutes>{{json(), 15}, {json("30"), 15}, {json(0), 1}, {json(-4), 1},
                                                 {json(90), 60}, {json(2.5), 3}, {json(-0.5), 1}, {json(1.49), 1},
                                                 {json(59.5), 60}, {json(1e300), 60}, {json(true), 15}})
        EXPECT_EQ(look_minutes(c.given), c.minutes) << c.given.dump();
}

// The `400:` and `403:` prefixes look like daemon replies, but the agent makes them itself:
// `changes()` is empty at the end, so no write went out. Looking up the space may still have cost
// a request, which `changes()` does not list.
TEST_F(Work, WriteFileRefusesBeforeSendingAnything) {
    struct Case {
        json arguments;
        std::string error;
    };
    const std::string home_refusal =
        "403: home is the person's own and nothing put there is shown to them: ask which space to use (list_spaces), "
        "or offer make_space";
    const std::string dots = "path stays inside the space: no empty, . or .. parts";
    // `text` must be a string, and 5 is not turned into one. The table rule goes by the file's
    // ending, also inside a folder. The first path with dots would otherwise name a file under the
    // home's address.
    for (const Case& c : std::vector<Case>{
             {json{{"path", "a.md"}, {"text", "x"}}, "space is required"},
             {json{{"space", "Home"}, {"path", "a.md"}, {"text", "x"}}, home_refusal},
             {json{{"space", "Work"}, {"path", " "}, {"text", "x"}}, "path is required"},
             {json{{"space", "Work"}, {"path", "a.md"}, {"text", 5}}, "text is required"},
             {json{{"space", "Work"}, {"path", "a.md"}}, "text is required"},
             {json{{"space", "Work"}, {"path", "chat/log.table.jsonl"}, {"text", ""}},
              "400: a table is a signed log: write its rows with write_rows"},
             {json{{"space", "Work"}, {"path", "../" + k_home + "/x.md"}, {"text", "x"}}, dots},
             {json{{"space", "Work"}, {"path", "notes/../../_meta/x"}, {"text", "x"}}, dots},
             {json{{"space", "Work"}, {"path", "notes//x"}, {"text", "x"}}, dots},
             {json{{"space", "Work"}, {"path", "./x"}, {"text", "x"}}, dots}})
        EXPECT_EQ(called("write_file", c.arguments), "error: " + c.error) << c.arguments.dump();
    EXPECT_TRUE(changes().empty());
}

TEST_F(Work, WriteFileSendsTheTextWholeAndAnswersWhereItOpens) {
    // The path is trimmed but the text is not: a space, é and a newline count 1 + 2 + 1 = 4 bytes,
    // as é takes two in UTF-8. The leading slash stays in the answered `path` but is dropped from
    // the request and the link.
    const json written = value("write_file", json{{"space", "Work"}, {"path", " /notes/a b#1.md "}, {"text", " é\n"}});
    EXPECT_EQ(written, (json{{"path", "/notes/a b#1.md"}, {"bytes", 4}, {"open_here", local() + "/notes/a%20b%231.md"}}));
    EXPECT_EQ(owner.last_body("PUT spaces/" + k_work + "/files/notes/a%20b%231.md"), " é\n");

    // Empty text is valid content and gives 0 bytes, whereas a missing text is refused.
    EXPECT_EQ(value("write_file", json{{"space", "Work"}, {"path", "empty.md"}, {"text", ""}})["bytes"], 0);
    // Letter case counts in the table rule: this one is the daemon's to judge.
    scripted["PUT spaces/" + k_work + "/files/data.TABLE.JSONL"] = Answer{400, "not a file name"};
    EXPECT_EQ(called("write_file", json{{"space", "Work"}, {"path", "data.TABLE.JSONL"}, {"text", ""}}),
              "error: 400: not a file name");
    // The third write was refused by the daemon and still appears, which shows that the agent's
    // own table rule did not stop it.
    EXPECT_EQ(changes(), (std::vector<std::string>{"PUT spaces/" + k_work + "/files/notes/a%20b%231.md",
                                                   "PUT spaces/" + k_work + "/files/empty.md",
                                                   "PUT spaces/" + k_work + "/files/data.TABLE.JSONL"}));
}

TEST_F(Work, TablesAreReadAndWrittenRowByRow) {
    scripted["GET spaces/" + k_work + "/table/shop%2Fmy%20list%25"] = Answer{200, R"({"rows":[{"id":"r","cells":1}]})"};
    EXPECT_EQ(value("read_table", json{{"space", "Work"}, {"table", "shop/my list%"}}),
              json::parse(R"({"rows":[{"id":"r","cells":1}]})"));
    EXPECT_EQ(called("read_table", json{{"space", "Work"}}), "error: table is required");
    EXPECT_EQ(called("write_rows", json{{"space", "Work"}, {"table", "t"}, {"rows", json::object()}}),
              "error: rows (an array of {id, cells}) is required");
    // An empty array is a valid request that writes nothing, while an object in its place is
    // refused.
    EXPECT_EQ(value("write_rows", json{{"space", "Work"}, {"table", "t"}, {"rows", json::array()}}),
              (json{{"written", json::array()}}));

    // Four shapes of row. An id that is text is kept as it is, spaces included. A row without a
    // usable id gets a made one ending in its zero-based place: `-2` for the bare 7, `-3` for the
    // last. Missing cells are sent as null.
    const json rows = json::array({json{{"id", " kept "}, {"cells", {{"a", 1}}}}, json{{"id", "gone"}}, 7,
                                   json{{"id", 3}, {"cells", nullptr}}});
    const json written = value("write_rows", json{{"space", "Work"}, {"table", "t"}, {"rows", rows}});
    ASSERT_EQ(written["written"].size(), 4u);
    EXPECT_EQ(written["written"][0], " kept ");
    EXPECT_EQ(written["written"][1], "gone");
    EXPECT_TRUE(text_of(written["written"][2]).ends_with("-2"));
    EXPECT_TRUE(text_of(written["written"][3]).ends_with("-3"));
    // No PUT came earlier in this test, so the bodies collected are exactly these rows, in the
    // order given.
    std::vector<json> bodies;
    for (const Asked& one : owner.asked())
        if (one.method == "PUT") bodies.push_back(json::parse(one.body));
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[0], (json{{"id", " kept "}, {"cells", {{"a", 1}}}}));
    EXPECT_EQ(bodies[1], (json{{"id", "gone"}, {"cells", nullptr}}));
    EXPECT_EQ(bodies[2]["cells"], nullptr);
    EXPECT_EQ(bodies[3]["cells"], nullptr);

    // The first refusal ends the call; the rows before it stay written.
    row_writes = 0;
    // The four writes above had raised the counter, hence the reset. Now `a` is accepted, `b` is
    // refused and `c` is not sent, which makes the difference below 2.
    fail_row = 2;
    const std::size_t before = changes().size();
    EXPECT_EQ(called("write_rows", json{{"space", "Work"}, {"table", "t"}, {"rows", json::array({json{{"id", "a"}}, json{{"id", "b"}}, json{{"id", "c"}}})}}),
              "error: 403: a chat's rows are its own");
    EXPECT_EQ(changes().size() - before, 2u);
}

TEST_F(Work, FramesAreAddedAndAdopted) {
    // A copy: `spaces` itself keeps three sessions, so s9 can be known only from the reply to the
    // POST, and the tool has to take its link from there.
    json after = spaces[1];
    after["sessions"].push_back(session("s9", "clock"));
    scripted["POST spaces/" + k_work + "/sessions"] = Answer{200, after.dump()};
    const json added = value("add_frame", json{{"space", "Work"}, {"frame", "clock"}});
    EXPECT_EQ(added["open_here"], local() + "/frames/s9");
    EXPECT_EQ(added["sessions"].size(), 4u);
    EXPECT_EQ(owner.last_body("POST spaces/" + k_work + "/sessions"), R"({"frame":"clock","title":""})");
    EXPECT_EQ(called("add_frame", json{{"space", "Work"}}), "error: frame is required");
    // A frame the reply does not hold was not added.
    EXPECT_EQ(called("add_frame", json{{"space", "Work"}, {"frame", "other"}, {"title", "T"}}),
              "error: the frame was not added");

    // The answer has a fixed set of members: `extra` is dropped, and `folder`, which the reply
    // lacks, becomes null.
    scripted["POST frames/adopt"] = Answer{200, R"({"id":"f1","name":"Clock","extra":1})"};
    EXPECT_EQ(value("adopt_frame", json{{"folder", " /src/clock "}}),
              (json{{"id", "f1"}, {"name", "Clock"}, {"folder", nullptr}}));
    EXPECT_EQ(owner.last_body("POST frames/adopt"), R"({"path":"/src/clock"})");
    EXPECT_EQ(called("adopt_frame", json::object()), "error: folder is required");
}

// Without a space, a name makes a library frame and a `frame` id replaces the files of one; with a
// space, both go to `frames/make` with the space's address added. `files` is checked before the
// space is looked up: the first call names Home and still gets the sentence about files.
TEST_F(Work, MakeFrameTakesOneOfThreeRoads) {
    const json files{{"public/index.html", "<p>hi</p>"}};
    const std::string files_needed = "error: files (path to text; public/index.html for a new frame) is required";
    EXPECT_EQ(called("make_frame", json{{"files", json::object()}, {"space", "Home"}}), files_needed);
    EXPECT_EQ(called("make_frame", json{{"files", json::array({1})}}), files_needed);
    EXPECT_TRUE(owner.asked().empty());
    EXPECT_EQ(called("make_frame", json{{"files", files}, {"space", "Home"}, {"name", "x"}}),
              "error: 403: home is the person's own and nothing put there is shown to them: ask which space to use "
              "(list_spaces), or offer make_space");
    EXPECT_EQ(called("make_frame", json{{"files", files}}), "error: name is required");
    EXPECT_TRUE(changes().empty());

    // In the library.
    scripted["POST frames/make"] = Answer{200, R"({"id":"f1","name":"Clock","folder":"/lib/f1"})"};
    EXPECT_EQ(value("make_frame", json{{"files", files}, {"name", "Clock"}}),
              (json{{"id", "f1"}, {"name", "Clock"}, {"folder", "/lib/f1"}}));
    EXPECT_EQ(owner.last_body("POST frames/make"), to_compact(json{{"name", "Clock"}, {"files", files}}));
    // A 200 without an id is still an error on this road, as the answer would have nothing to call
    // the frame by.
    scripted["POST frames/make"] = Answer{200, R"({"name":"Clock"})"};
    EXPECT_EQ(called("make_frame", json{{"files", files}, {"name", "Clock"}}), "error: make returned no id");
    // With `frame` given no name is needed. The slash in `a/b` is escaped in the request path,
    // while the answer shows the id as it was given.
    EXPECT_EQ(value("make_frame", json{{"files", files}, {"frame", "a/b"}}), (json{{"id", "a/b"}, {"updated", true}}));
    EXPECT_EQ(owner.last_body("PUT frames/a%2Fb/files"), to_compact(json{{"files", files}}));

    // In a space: a session on the frame's path opens it; none leaves it waiting.
    spaces[1]["sessions"].push_back(session("s7", "kept-1", "frames/clock"));
    // This reply has a path and no id. The path leads to s7, whose frame id `kept-1` matches
    // nothing in the request, so it is the path that ties a kept frame to its session.
    scripted["POST frames/make"] = Answer{200, R"({"name":"Clock","path":"frames/clock","updated":false})"};
    EXPECT_EQ(value("make_frame", json{{"files", files}, {"space", "Work"}, {"name", "Clock"}}),
              (json{{"space", k_work}, {"name", "Clock"}, {"path", "frames/clock"}, {"updated", false},
                    {"open_here", local() + "/frames/s7"}, {"session", "s7"}}));
    EXPECT_EQ(owner.last_body("POST frames/make"),
              to_compact(json{{"name", "Clock"}, {"files", files}, {"space", k_work}}));
    // No session has the path `frames/api`, so the answer carries `waits` in place of `open_here`
    // and `session`.
    scripted["POST frames/make"] = Answer{200, R"({"name":"Api","path":"frames/api","updated":true})"};
    EXPECT_EQ(value("make_frame", json{{"files", files}, {"space", "Work"}, {"frame", "kept-2"}}),
              (json{{"space", k_work}, {"name", "Api"}, {"path", "frames/api"}, {"updated", true},
                    {"waits", "this frame has a backend, which runs only once the person says yes: in the space, Run "
                              "as a frame on its folder under Frames"}}));
    EXPECT_EQ(owner.last_body("POST frames/make"),
              to_compact(json{{"frame", "kept-2"}, {"files", files}, {"space", k_work}}));
    // A 409 ends the call and is passed on, unlike the 400 in the next test, which sends the agent
    // to the library.
    scripted["POST frames/make"] = Answer{409, "needs_consent"};
    EXPECT_EQ(called("make_frame", json{{"files", files}, {"space", "Work"}, {"frame", "kept-2"}}),
              "error: 409: needs_consent");
}

TEST_F(Work, ALibraryFrameNamedInASpaceIsChangedThereAndPlacedOnce) {
    const json files{{"frame.ts", "x"}};
    // On this refusal the agent writes the files to the library frame by PUT, then sees to a
    // session in the space. The sentence names `board` but also serves the call for `clock` below,
    // so the id in it need not match.
    scripted["POST frames/make"] = Answer{400, "board is not a frame kept in this space's frames"};
    // The space already runs it: no second session.
    const std::size_t from = changes().size();
    // `board` has two sessions, and the later one, s3, gives the link.
    EXPECT_EQ(value("make_frame", json{{"files", files}, {"space", "Work"}, {"frame", "board"}}),
              (json{{"id", "board"}, {"updated", true}, {"open_here", local() + "/frames/s3"}, {"session", "s3"}}));
    auto made = changes();
    EXPECT_EQ(std::vector<std::string>(made.begin() + static_cast<std::ptrdiff_t>(from), made.end()),
              (std::vector<std::string>{"POST frames/make", "PUT frames/board/files"}));

    // It does not: one session, titled by the name.
    json after = spaces[1];
    after["sessions"].push_back(session("s8", "clock"));
    scripted["POST spaces/" + k_work + "/sessions"] = Answer{200, after.dump()};
    EXPECT_EQ(value("make_frame", json{{"files", files}, {"space", "Work"}, {"frame", "clock"}, {"name", "Clock"}}),
              (json{{"id", "clock"}, {"updated", true}, {"open_here", local() + "/frames/s8"}, {"session", "s8"}}));
    EXPECT_EQ(owner.last_body("POST spaces/" + k_work + "/sessions"), R"({"frame":"clock","title":"Clock"})");
}

// A session id selects that session; a frame id selects all of its sessions, restarted in list
// order. The answer speaks for the last: for `board` both s2 and s3 get a request, while
// `reloaded` and the logs are those of s3.
TEST_F(Work, ReloadRestartsASessionByIdOrEveryOneOfAFrame) {
    struct Case {
        std::string frame;
        std::vector<std::string> restarted;
    };
    for (const Case& c : std::vector<Case>{{"board", {"s2", "s3"}}, {"s3", {"s3"}}, {"notes", {"s1"}}}) {
        const std::size_t from = changes().size();
        const json got = value("reload", json{{"space", "Work"}, {"frame", c.frame}});
        std::vector<std::string> expected;
        for (const std::string& id : c.restarted) expected.push_back("POST spaces/" + k_work + "/sessions/" + id + "/reload");
        auto all = changes();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()), expected);
        const std::string last = c.restarted.back();
        const std::string logs = "spaces/" + k_work + "/sessions/" + last + "/logs";
        EXPECT_EQ(got, (json{{"reloaded", last}, {"running", true},
                             {"logs", json::array({logs + " 1", logs + " 2", logs + " 3"})}}));
    }
    EXPECT_EQ(called("reload", json{{"space", "Work"}, {"frame", "none"}}), "error: no session of none in this space");
    EXPECT_EQ(called("reload", json{{"space", "Work"}}), "error: frame is required");
}

// These argument refusals come before any request, lookups included. `share` is refused for being
// there at all, even when false.
TEST_F(Work, ShowPageMakesAPageOrChangesItWhereItSits) {
    EXPECT_EQ(called("show_page", json{{"share", false}, {"html", "x"}, {"title", "t"}}),
              "error: share went in v2: a page in the person's home is theirs alone. The person shares or publishes it "
              "in Tarnwick, from open_here");
    EXPECT_EQ(called("show_page", json{{"html", " \n "}, {"title", "t"}}), "error: html is required");
    EXPECT_EQ(called("show_page", json{{"html", "x"}}), "error: title is required");
    EXPECT_TRUE(owner.asked().empty());

    // Made: frame.json from the agent's label, and a session in the AI-work space.
    scripted["POST frames/make"] = Answer{200, R"({"id":"p1","name":"Plan"})"};
    json after = spaces[1];
    after["sessions"].push_back(session("s5", "p1"));
    scripted["POST spaces/" + k_work + "/sessions"] = Answer{200, after.dump()};
    // The order of requests is fixed by the data: `p1` comes back from `frames/make` and is then
    // seated by the POST to `sessions`. Outer blanks of the HTML are trimmed before it is sent.
    EXPECT_EQ(value("publish_page", json{{"html", "\n <h1>Plan</h1> \n"}, {"title", "Plan"}}),
              (json{{"frame", "p1"}, {"title", "Plan"}, {"open_here", local() + "/frames/s5"}}));
    const json made = json::parse(owner.last_body("POST frames/make"));
    EXPECT_EQ(made["files"]["public/index.html"], "<h1>Plan</h1>");
    // frame.json is text inside the JSON body, so it is compared as one compact string, key order
    // included.
    EXPECT_EQ(made["files"]["frame.json"],
              R"({"description":"A page made by Claude Code","name":"Plan","tags":["page"]})");
    EXPECT_EQ(owner.last_body("POST spaces/" + k_work + "/sessions"), R"({"frame":"p1","title":"Plan"})");

    // Changed where it sits: only the page is written, no session added.
    spaces[1]["sessions"].push_back(session("s5", "p1"));
    std::size_t from = changes().size();
    // The call names no space; the agent finds it through the session of `p1` just added to the
    // list.
    EXPECT_EQ(value("show_page", json{{"html", "<p>2</p>"}, {"title", "Plan"}, {"frame", "p1"}})["open_here"],
              local() + "/frames/s5");
    auto all = changes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()),
              std::vector<std::string>{"PUT frames/p1/files"});
    EXPECT_EQ(owner.last_body("PUT frames/p1/files"), R"({"files":{"public/index.html":"<p>2</p>"}})");

    // With a space that does not hold it yet: added there.
    spaces.push_back(space_view("ot7r" + std::string(48, 'd'), "Other", false));
    // A copy, so the list still shows Other without `p1`. The named space decides: a session is
    // added there although Work already holds one.
    json other = spaces[2];
    other["sessions"].push_back(session("o1", "p1"));
    scripted["POST spaces/" + other["address"].get<std::string>() + "/sessions"] = Answer{200, other.dump()};
    from = changes().size();
    EXPECT_TRUE(text_of(value("show_page", json{{"html", "x"}, {"title", "Plan"}, {"frame", "p1"}, {"space", "Other"}})["open_here"])
                    .ends_with("/frames/o1"));
    all = changes();
    EXPECT_EQ(all.size() - from, 2u);
    // Nowhere seated and no AI-work space: refused after the lookups.
    me["ai_work"] = json{{"on", false}};
    EXPECT_EQ(called("show_page", json{{"html", "x"}, {"title", "t"}, {"frame", "nowhere"}}),
              "error: 403: the person chose no space for AI work: ask which space to show this page in (list_spaces), "
              "or offer make_space, and pass it as space");
}

TEST_F(Work, LooksLastTheirMinutesAndNameTheBrowser) {
    // Nothing exists at this path, so the look is expected to report a null `browser` even on a
    // machine that has one installed.
    const ChromeSet chrome("/nonexistent/chrome");
    scripted["POST frames/preview"] = Answer{200, R"({"link":"tr+k","space":"tr","session":"p9","minutes":3})"};
    // 2.5 minutes are sent as 3, and `expires_in` is the look's length in seconds, 3 * 60 = 180.
    // The logs are read from the space and session the reply names, though that space is not in
    // the list.
    EXPECT_EQ(value("look_frame", json{{"frame", "f1"}, {"minutes", 2.5}}),
              (json{{"link", "http://127.0.0.1:" + std::to_string(owner.port()) + "/v/tr+k"},
                    {"session", "p9"},
                    {"space", "tr"},
                    {"expires_in", 180},
                    {"logs", json::array({"spaces/tr/sessions/p9/logs 1", "spaces/tr/sessions/p9/logs 2",
                                          "spaces/tr/sessions/p9/logs 3"})},
                    {"browser", nullptr}}));
    EXPECT_EQ(owner.last_body("POST frames/preview"), R"({"id":"f1","minutes":3})");
    EXPECT_EQ(called("look_frame", json{{"minutes", 5}}), "error: frame is required");

    // No browser: check_page refuses and makes no look.
    const std::size_t from = changes().size();
    EXPECT_EQ(called("check_page", json{{"frame", "f1"}}),
              "error: no browser on this computer to open the page with, so check_page cannot run here: tell the "
              "person — installing Chrome, Chromium, Edge or Brave, or setting CHROME to one, fixes it — and go on "
              "without it: look_frame's link opens in a browser of your own, and status shows what the page threw "
              "once someone opens it");
    EXPECT_EQ(changes().size(), from);
}

TEST_F(Work, HostileIdsStayOneSegmentAndHugeArgumentsPassWhole) {
    // A frame id holding "/" and dots is one segment of every path.
    spaces[1]["sessions"].push_back(session("../x/y", "a/../b"));
    // The session is found by its frame id, but its own id goes into the path, where `../x/y`
    // becomes `..%2Fx%2Fy`.
    ASSERT_TRUE(agent.call("reload", json{{"space", "Work"}, {"frame", "a/../b"}}));
    EXPECT_EQ(owner.served_count("POST spaces/" + k_work + "/sessions/..%2Fx%2Fy/reload"), 1u);
    ASSERT_TRUE(agent.call("show_page", json{{"html", "x"}, {"title", "t"}, {"frame", "a/../b"}}));
    EXPECT_EQ(owner.served_count("PUT frames/a%2F..%2Fb/files"), 1u);
    for (const std::string& target : owner.targets()) EXPECT_EQ(target.find("/../"), std::string::npos) << target;

    // A page of 4 MiB and files of as much go whole; the daemon judges sizes.
    const std::string big(4 << 20, 'p');
    scripted["POST frames/make"] = Answer{200, R"({"id":"p1"})"};
    json after = spaces[1];
    after["sessions"].push_back(session("s5", "p1"));
    scripted["POST spaces/" + k_work + "/sessions"] = Answer{200, after.dump()};
    ASSERT_TRUE(agent.call("show_page", json{{"html", big}, {"title", "Big"}}));
    EXPECT_EQ(json::parse(owner.last_body("POST frames/make"))["files"]["public/index.html"].get<std::string>().size(),
              big.size());
    // The scripted reply, an id and nothing else, is enough for make_frame too. The files hold no
    // `public/index.html`, and the agent does not insist on one.
    ASSERT_TRUE(agent.call("make_frame", json{{"files", {{"a.txt", big}}}, {"name", "Big"}}));
    scripted["PUT spaces/" + k_work + "/files/big.txt"] = Answer{413, "too big"};
    EXPECT_EQ(called("write_file", json{{"space", "Work"}, {"path", "big.txt"}, {"text", big}}), "error: 413: too big");
}

}  // namespace
}  // namespace tarnwick::mcp::work_test

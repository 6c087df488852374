// The tools of spaces and entries, their dispatch and their lookups, against
// a scripted daemon that holds a few spaces.

#include <gtest/gtest.h>

#include "mcp/agent.hpp"
#include "owner_stand_in.hpp"

namespace tarnwick::mcp::tools_test {
namespace {

using testing::Answer;
using testing::Asked;
using testing::ScriptedControl;
using testing::ScriptedOwner;
using testing::TempFolderTest;

// Drives an agent through its tools against a daemon played in-process, then checks the text or
// JSON that comes back and the requests that were made. A typical test adjusts the fixture's
// state, calls the agent, and reads the owner's record of targets and bodies. A canned answer in
// `scripted` wins over the built-in routes, so it has to be in place before the call that meets
// it. The daemon reads that state at request time, so a change made halfway through a test shows
// in the next call.
const std::string k_work = "wk3x" + std::string(48, 'a');   // 52 letters, as addresses are
const std::string k_home = "hm9q" + std::string(48, 'b');
const std::string k_trial = "tr1l" + std::string(48, 'c');

json space_view(const std::string& address, const std::string& name, bool home, json sessions = json::array()) {
    return json{{"address", address},   {"name", name},     {"tier", "members"}, {"online", true},
                {"open", false},        {"home", home},     {"role", "owner"},   {"dir", "/spaces/" + name},
                {"link_fragment", address + "+key"},        {"sessions", std::move(sessions)},
                {"entries", json::array({json{{"name", "notes"}, {"kind", "copy"}, {"path", "/n"}, {"dir", "notes"}, {"extra", 1}}})}};
}

// Member order matters: the owner's handler reads `spaces`, `me`, `backend_running` and `scripted`
// through `this`, so they are declared before it and outlive it, since members are destroyed in
// reverse order.
class Tools : public TempFolderTest {
protected:
    // The members, agent included, are built before SetUp runs, so the agent is connected before
    // the port is noted here. Tests rely on the positions in the list: Home is index 0, Work
    // Things index 1.
    void SetUp() override {
        testing::note_port(temp(), owner.port());
        spaces = json::array({space_view(k_home, "Home", true),
                              space_view(k_work, "Work Things", false,
                                         json::array({json{{"id", "s1"}, {"frame", "notes"}, {"name", "Notes"}, {"running", true}, {"type", "Tandem"}},
                                                      json{{"id", "s2"}, {"frame", "board"}, {"running", true}, {"type", "Static"}}}))});
    }

    // The first matching route wins. `session` comes before the scripted lookup, so a test cannot
    // replace the token reply; the other routes come after it and can be replaced. substr throws
    // if a target is shorter than the 11-character prefix.
    std::optional<Answer> answer(const Asked& asked) {
        const std::string path = asked.target.substr(std::string_view("/owner/api/").size());
        const std::string key = asked.method + " " + path;
        if (path == "session") return Answer{200, R"({"token":"t"})"};
        if (auto it = scripted.find(key); it != scripted.end()) return it->second;
        if (key == "GET spaces") return Answer{200, spaces.dump()};
        if (key == "GET me") return Answer{200, me.dump()};
        if (key == "GET spaces/" + k_trial) return Answer{200, space_view(k_trial, "Trial", false).dump()};
        // Twenty-five lines are more than the twenty status keeps, which makes the cut visible.
        // `running` follows `backend_running` whatever the space list says.
        if (asked.method == "GET" && path.ends_with("/logs")) {
            json lines = json::array();
            for (int i = 1; i <= 25; ++i) lines.push_back("line " + std::to_string(i));
            return Answer{200, json{{"lines", lines}, {"running", backend_running}, {"more", "kept"}}.dump()};
        }
        if (key == "POST spaces") return Answer{200, space_view(k_work, "Made", false).dump()};
        // The reply holds no view of the space, so the address and links that `online` answers
        // must come from another request.
        if (asked.method == "POST" && path.ends_with("/online")) return Answer{200, "{}"};
        if (asked.method == "POST" && path.ends_with("/access/ask")) return Answer{200, R"({"pending":true})"};
        if (asked.method == "POST" && path.ends_with("/entries")) return Answer{200, spaces[1].dump()};
        return Answer{404, "no route " + key};
    }

    // The call's outcome as its text: the value pretty-printed, or the refusal.
    std::string called(std::string_view tool, const json& arguments) {
        const auto got = agent.call(tool, arguments);
        return got ? pretty(*got) : "error: " + got.error();
    }
    // `from` is a count taken earlier. It is clamped to the present count, so a number past the
    // end gives an empty list, not an iterator out of range.
    std::vector<std::string> asked_after(std::size_t from) {
        auto all = owner.targets();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    json spaces;
    json me = json{{"ai_work", {{"on", true}, {"space", k_work}}}, {"stage", "https://stage.example"}};
    bool backend_running = true;
    std::map<std::string, Answer> scripted;
    ScriptedOwner owner{[this](const Asked& asked) { return answer(asked); }};
    ScriptedControl control{temp(), [](const std::string&) { return std::optional<std::string>("c0de"); }};
    Agent agent = Agent::connect("work", temp(), "mcp");
};

// An unknown name, or one in another letter case, gets the general refusal; a withdrawn one gets a
// sentence saying what to use now; a current one gets as far as its argument check, which fails on
// the empty object.
TEST_F(Tools, NamesAreMatchedExactly) {
    for (const auto& [name, sentence] : std::vector<std::pair<std::string, std::string>>{
             {"LIST_SPACES", "no tool called LIST_SPACES: tools/list says what there is"},
             {"", "no tool called : tools/list says what there is"},
             {"link", "link went in v2: status answers a space's links and each frame's last log lines"},
             {"logs", "logs went in v2: status answers a space's links and each frame's last log lines"},
             {"catalog", "catalog went in v2: read tarnwick://examples, or the frame the person names, with your own file tools"},
             {"fetch_reference",
              "fetch_reference went in v2: read tarnwick://examples, or the frame the person names, with your own file tools"},
             {"write_file", "space is required"},
             {"check_page", "frame is required"},
             {"publish_page", "html is required"}}) {
        const auto got = agent.call(name, json::object());
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), sentence);
    }
    EXPECT_TRUE(owner.targets().empty()) << "none of these reached the daemon";

    // Through tools/call: a refusal is a result, never a protocol error.
    const auto wrapped = agent.handle("tools/call", json{{"name", 5}});
    // handle gives a value even though the tool is refused, with the refusal inside as `isError`.
    // The number 5 is not text, so the name is read as empty and nothing follows `called` in the
    // sentence.
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped, (json{{"content", {{{"type", "text"}, {"text", "no tool called : tools/list says what there is"}}}},
                              {"isError", true}}));
}

// Trimming covers Unicode spaces as well as ASCII ones and leaves inner spaces alone. Text that
// trims to nothing counts as absent. Other types are not converted, so 5 does not become text, and
// arguments that are not an object hold no `k`, even the array `["k"]`.
TEST_F(Tools, TextArgumentsAreTrimmedAndOfTheirType) {
    struct Case {
        json arguments;
        std::optional<std::string> text;
    };
    for (const Case& c : std::vector<Case>{{json{{"k", " a b "}}, "a b"},
                                           {json{{"k", "\u00a0\u2003x\u3000\n"}}, "x"},
                                           {json{{"k", " \t\r\n\u2028 "}}, std::nullopt},
                                           {json{{"k", ""}}, std::nullopt},
                                           {json{{"k", 5}}, std::nullopt},
                                           {json{{"k", json::array({"x"})}}, std::nullopt},
                                           {json{{"k", nullptr}}, std::nullopt},
                                           {json::array({"k"}), std::nullopt},
                                           {json("k"), std::nullopt},
                                           {json(), std::nullopt}})
        EXPECT_EQ(text_arg(c.arguments, "k"), c.text) << c.arguments.dump();
}

// Eight letters of an address are enough, in either case: `WK3XAAAA` finds the space, the seven
// letters `wk3xaaa` do not. A name must match whole, apart from case and outer spaces, so `work`
// does not find `Work Things`.
TEST_F(Tools, ASpaceIsFoundByAddressPrefixOrName) {
    std::string upper_prefix = k_work.substr(0, 8);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upper_prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [argument, address] : std::vector<std::pair<std::string, std::string>>{
             {k_work, k_work},
             {"  " + k_work + "\n", k_work},
             {upper_prefix, k_work},
             {"work things", k_work},
             {" WORK THINGS ", k_work},
             {"home", k_home},
             {k_trial, k_trial}}) {
        const auto found = agent.space(argument);
        ASSERT_TRUE(found) << argument << ": " << found.error();
        EXPECT_EQ((*found)["address"], address) << argument;
    }
    // The refusal quotes the argument as given: the trailing space of `nowhere ` is still in the
    // sentence.
    for (const std::string& argument : {k_work.substr(0, 7), std::string("work"), std::string("nowhere ")}) {
        const auto found = agent.space(argument);
        ASSERT_FALSE(found) << argument;
        EXPECT_EQ(found.error(), "no space called " + argument + " here — list_spaces says what there is");
    }
    // A whole address the list leaves out is asked for by itself; others are not.
    EXPECT_EQ(owner.served_count("GET spaces/" + k_trial), 1u);

    for (const json& arguments : {json::object(), json{{"space", "   "}}, json{{"space", 7}}, json::array({k_work})})
        EXPECT_EQ(called("status", arguments), "error: space is required") << arguments.dump();
}

// The AI-work space is at index 1, so `default` is expected there and not on Home. The null
// arguments show that this tool does not insist on an object.
TEST_F(Tools, ListSpacesMarksTheDefaultOnlyWhileOn) {
    const json listed = *agent.call("list_spaces", nullptr);
    EXPECT_EQ(listed["ai_work"], me["ai_work"]);
    ASSERT_EQ(listed["spaces"].size(), 2u);
    EXPECT_FALSE(listed["spaces"][0].contains("default"));
    EXPECT_EQ(listed["spaces"][1]["default"], true);
    const json& brief = listed["spaces"][1];
    EXPECT_EQ(brief["entries"], json::array({json{{"name", "notes"}, {"kind", "copy"}, {"path", "/n"}, {"dir", "notes"}}}));
    // `type` is gone from both sessions, and s2, listed without a name, gets an explicit null.
    EXPECT_EQ(brief["sessions"], (json::array({json{{"id", "s1"}, {"frame", "notes"}, {"name", "Notes"}, {"running", true}},
                                               json{{"id", "s2"}, {"frame", "board"}, {"name", nullptr}, {"running", true}}})));
    EXPECT_FALSE(brief.contains("dir")) << "a brief carries only its members";
    // Keys come sorted when printed, inside lists too.
    const std::string text = pretty(listed);
    EXPECT_LT(text.find("\"address\""), text.find("\"entries\""));
    EXPECT_LT(text.find("\"frame\": \"notes\""), text.find("\"id\": \"s1\""));

    // Four choices that name no default: switched off, on without a space, `on` as text instead of
    // a boolean, and null. `ai_work` still comes back unchanged in all four.
    for (const json& work : {json{{"on", false}, {"space", k_work}}, json{{"on", true}}, json{{"on", "yes"}, {"space", k_work}}, json()}) {
        me["ai_work"] = work;
        const json again = *agent.call("list_spaces", json::array());
        for (const json& one : again["spaces"]) EXPECT_FALSE(one.contains("default")) << work.dump();
        EXPECT_EQ(again["ai_work"], work);
    }
    // An object where a list is due reads as no spaces. The null `ai_work` expected next is the
    // last choice the loop left in `me`, so reordering that loop changes this result.
    scripted["GET spaces"] = Answer{200, R"({"not":"a list"})"};
    EXPECT_EQ(*agent.call("list_spaces", nullptr), (json{{"ai_work", nullptr}, {"spaces", json::array()}}));
}

// The space list says both sessions run, while the log route says neither does. The Tandem session
// follows its logs and the Static one keeps the list's word, so using one source for both would
// fail here.
TEST_F(Tools, ABackendIsRunningOnlyWhenItsLogsSaySo) {
    backend_running = false;
    const json found = *agent.space(k_work);
    const json brief = *agent.brief(found, false);
    EXPECT_EQ(brief["sessions"][0]["running"], false) << "a Tandem session whose backend stopped";
    EXPECT_EQ(brief["sessions"][1]["running"], true) << "a static one";
}

TEST_F(Tools, StatusCarriesLogsLinksAndFolder) {
    const json status = *agent.call("status", json{{"space", "work things"}});
    EXPECT_EQ(status["folder"], "/spaces/Work Things");
    EXPECT_EQ(status["links"], (json{{"local", "http://127.0.0.1:" + std::to_string(owner.port()) + "/v/" + k_work + "+key"},
                                     {"share", "https://stage.example/" + k_work + "+key"},
                                     {"open", false}, {"online", true}, {"tier", "members"}}));
    const json logs = status["sessions"][0]["logs"];
    // Of 25 lines the last 20 stay, so the first one kept is 25 - 20 + 1 = 6.
    ASSERT_EQ(logs.size(), 20u);
    EXPECT_EQ(logs.front(), "line 6");
    EXPECT_EQ(logs.back(), "line 25");
    EXPECT_EQ((*agent.logs(k_work, "s1"))["more"], "kept");

    // With no stage address the share link becomes null, not a link with an empty base.
    me["stage"] = "";
    EXPECT_EQ((*agent.call("status", json{{"space", k_work}}))["links"]["share"], nullptr);
}

TEST_F(Tools, MakeSpaceAnswersItsStatusWithOpenHere) {
    const std::size_t from = owner.targets().size();
    const json made = *agent.call("make_space", json{{"name", "  Made  "}});
    EXPECT_EQ(made["open_here"], made["links"]["local"]);
    EXPECT_EQ(owner.last_body("POST spaces"), R"({"name":"Made"})");
    // Targets carry no method, so `/owner/api/spaces` here is the POST; a second one would mean
    // the list was read as well. `me` supplies the stage address for the share link.
    EXPECT_EQ(asked_after(from), (std::vector<std::string>{"/owner/api/session", "/owner/api/spaces", "/owner/api/me"}))
        << "the new space's own view is used; no session has logs to read";
    EXPECT_EQ(called("make_space", json{{"name", " "}}), "error: name is required");

    // A reply without `link_fragment` still counts as made, and the link simply ends at `/v/`.
    scripted["POST spaces"] = Answer{200, R"({"address":"x"})"};
    EXPECT_EQ((*agent.call("make_space", json{{"name", "n"}}))["open_here"], "http://127.0.0.1:" + std::to_string(owner.port()) + "/v/");
    scripted["POST spaces"] = Answer{409, "a space of that name is here"};
    EXPECT_EQ(called("make_space", json{{"name", "n"}}), "error: 409: a space of that name is here");
}

// A tier, even false, is refused before the space is looked at: the second call names no space and
// still gets the tier sentence. A null tier counts as none, which the loop below relies on.
TEST_F(Tools, OnlineRefusesATierAndReadsTheSpaceAgain) {
    const std::size_t from = owner.targets().size();
    EXPECT_EQ(called("online", json{{"space", k_work}, {"tier", "open"}}),
              "error: tier went in v2: who can reach a space is the person's to say — ask_access asks them");
    EXPECT_EQ(called("online", json{{"tier", false}}),
              "error: tier went in v2: who can reach a space is the person's to say — ask_access asks them");
    EXPECT_TRUE(asked_after(from).empty()) << "nothing sent";

    // Only the boolean false takes a space offline. The text `no` and an absent `on`, for which
    // the null stands, both send true.
    for (const auto& [on, sent] : std::vector<std::pair<json, std::string>>{
             {json(false), R"({"on":false})"}, {json(true), R"({"on":true})"}, {json("no"), R"({"on":true})"}, {json(), R"({"on":true})"}}) {
        json arguments{{"space", "work things"}, {"tier", nullptr}};
        if (!on.is_null()) arguments["on"] = on;
        const json got = *agent.call("online", arguments);
        EXPECT_EQ(owner.last_body("POST spaces/" + k_work + "/online"), sent) << on.dump();
        EXPECT_EQ(got["address"], k_work);
        // Stays true even after `on: false` was sent, because the scripted list does not change:
        // the answer reports the space as the daemon describes it, not the value requested.
        EXPECT_EQ(got["links"]["online"], true);
        EXPECT_EQ(got.size(), 5u);
    }
    EXPECT_EQ(called("online", json::object()), "error: space is required");
}

TEST_F(Tools, AskAccessPassesTheTierOn) {
    EXPECT_EQ(*agent.call("ask_access", json{{"space", k_work}, {"tier", " open "}}),
              (json{{"address", k_work}, {"tier", "open"}, {"pending", true}}));
    EXPECT_EQ(owner.last_body("POST spaces/" + k_work + "/access/ask"), R"({"tier":"open"})");
    EXPECT_EQ(called("ask_access", json{{"space", k_work}}), "error: tier (open or members) is required");
    EXPECT_EQ(called("ask_access", json{{"tier", "open"}}), "error: space is required");
    // `pending` has to be a boolean to count; the text `maybe` is answered as false, not passed
    // on.
    scripted["POST spaces/" + k_work + "/access/ask"] = Answer{200, R"({"pending":"maybe"})"};
    EXPECT_EQ((*agent.call("ask_access", json{{"space", k_work}, {"tier", "members"}}))["pending"], false);
}

// Both tools post to the same route and differ in `kind` and in the argument that names the
// folder, `path` or `source`. A blank name is sent as null, like a missing one.
TEST_F(Tools, FoldersAreCopiedOrConnectedOutsideTheHome) {
    struct Case {
        std::string tool;
        json arguments;
        std::string body_or_error;
    };
    for (const Case& c : std::vector<Case>{
             {"add_folder", json{{"space", k_work}, {"path", "/tmp/a"}}, R"({"kind":"copy","name":null,"path":"/tmp/a"})"},
             {"add_folder", json{{"space", k_work}, {"path", " /tmp/a "}, {"name", "  "}}, R"({"kind":"copy","name":null,"path":"/tmp/a"})"},
             {"connect_storage", json{{"space", k_work}, {"source", "/media/p"}, {"name", "Photos"}},
              R"({"kind":"link","name":"Photos","path":"/media/p"})"},
             {"connect_storage", json{{"space", k_work}, {"path", "/media/p"}}, "error: source is required"},
             {"add_folder", json{{"space", k_work}}, "error: path is required"},
             {"add_folder", json{{"path", "/tmp/a"}}, "error: space is required"},
             {"add_folder", json{{"space", "home"}, {"path", "/tmp/a"}},
              "error: 403: home is the person's own and nothing put there is shown to them: ask which space to use "
              "(list_spaces), or offer make_space"}}) {
        const auto got = agent.call(c.tool, c.arguments);
        // One column serves both outcomes: text starting with `error: ` is compared with the
        // refusal, other text with the body that was sent.
        if (c.body_or_error.starts_with("error: ")) {
            ASSERT_FALSE(got) << c.arguments.dump();
            EXPECT_EQ("error: " + got.error(), c.body_or_error);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(owner.last_body("POST spaces/" + k_work + "/entries"), c.body_or_error);
        EXPECT_EQ((*got)["address"], k_work);
        EXPECT_FALSE((*got)["sessions"][0].contains("logs"));
    }
}

// Pasted in raw, this address would climb out of `spaces/` and start a query. Escaped, it becomes
// `..%2F..%2Fsession%3Fx%3D1%23y`: the dots stay, but with no slash beside them they are plain
// text in one segment.
TEST_F(Tools, HostileNamesStayOneSegment) {
    // A space whose address holds what a path would act on.
    spaces.push_back(space_view("../../session?x=1#y", "odd", false,
                                json::array({json{{"id", "a/../b %"}, {"frame", "f"}, {"running", true}, {"type", "Tandem"}}})));
    const std::size_t from = owner.targets().size();
    ASSERT_TRUE(agent.call("status", json{{"space", "odd"}}));
    ASSERT_TRUE(agent.call("online", json{{"space", "odd"}, {"on", false}}));
    for (const std::string& target : asked_after(from)) {
        if (target == "/owner/api/spaces" || target == "/owner/api/me" || target == "/owner/api/session") continue;
        EXPECT_TRUE(target.starts_with("/owner/api/spaces/..%2F..%2Fsession%3Fx%3D1%23y/")) << target;
        EXPECT_EQ(target.find('?'), std::string::npos) << target;
    }
    // One read over both calls: status asks for the logs, online does not.
    EXPECT_EQ(owner.served_count("GET spaces/..%2F..%2Fsession%3Fx%3D1%23y/sessions/a%2F..%2Fb%20%25/logs"), 1u);

    // Huge and deeply nested arguments are only read, never a crash.
    json deep = json::array();
    // json::array makes each extra level explicit, where a plain braced json could be taken as a
    // copy.
    for (int i = 0; i < 200; ++i) deep = json::array({deep});
    EXPECT_EQ(called("status", json{{"space", deep}}), "error: space is required");
    EXPECT_EQ(called("make_space", json{{"name", std::string(1 << 20, ' ')}}), "error: name is required");
}

// A match on id ends the search: `notes` is also the frame of s1, yet only the session with that
// id is returned. A frame can match several, in list order. The id 5 is not text and comes out
// empty, keeping its place.
TEST_F(Tools, SessionsAreNamedByIdBeforeFrame) {
    const json space{{"sessions", json::array({json{{"id", "notes"}, {"frame", "other"}},
                                                json{{"id", "s1"}, {"frame", "notes"}},
                                                json{{"id", 5}, {"frame", "board"}},
                                                json{{"id", "s3"}, {"frame", "board"}}})}};
    EXPECT_EQ(sessions_named(space, "notes"), std::vector<std::string>{"notes"});
    EXPECT_EQ(sessions_named(space, "board"), (std::vector<std::string>{"", "s3"}));
    EXPECT_EQ(sessions_named(space, "none"), std::vector<std::string>{});
    EXPECT_EQ(sessions_named(json::object(), "notes"), std::vector<std::string>{});
}

// seated has two layers: the outer says whether the lookup worked, the inner whether a session was
// found. A frame that sits nowhere is a success holding nothing, not an error.
TEST_F(Tools, FramesAreFoundSeatedLinkedAndLookedAt) {
    const auto seated = agent.seated("board");
    ASSERT_TRUE(seated);
    ASSERT_TRUE(*seated);
    EXPECT_EQ((**seated)["address"], k_work);
    const auto unseated = agent.seated("nowhere");
    ASSERT_TRUE(unseated);
    EXPECT_FALSE(*unseated);

    const std::string local = "http://127.0.0.1:" + std::to_string(owner.port()) + "/v/" + k_work + "+key";
    EXPECT_EQ(agent.frame_link(spaces[1], "notes"), local + "/frames/s1");
    EXPECT_EQ(agent.frame_link(spaces[1], "s2"), local + "/frames/s2");
    EXPECT_EQ(agent.frame_link(spaces[1], "other"), std::unexpected(std::string("the frame was not added")));

    // The daemon's minutes win when usable: 30 is kept although 10 was asked for. A negative or
    // missing number falls back to the 10 passed in.
    for (const auto& [answer, minutes] : std::vector<std::pair<std::string, std::uint64_t>>{
             {R"({"link":"abc+k","space":"trial","session":"p1","minutes":30})", 30},
             {R"({"link":"abc+k","space":"trial","session":"p1","minutes":-3})", 10},
             {R"({"link":"abc+k","space":"trial","session":"p1"})", 10}}) {
        scripted["POST frames/preview"] = Answer{200, answer};
        const auto looked = agent.look("notes", 10);
        ASSERT_TRUE(looked) << looked.error();
        EXPECT_EQ(looked->link, "http://127.0.0.1:" + std::to_string(owner.port()) + "/v/abc+k");
        EXPECT_EQ(looked->space, "trial");
        EXPECT_EQ(looked->session, "p1");
        EXPECT_EQ(looked->minutes, minutes) << answer;
    }
    EXPECT_EQ(owner.last_body("POST frames/preview"), R"({"id":"notes","minutes":10})");
}

// A missing or null `space` falls to the AI-work choice. A value of the wrong type does not fall
// back but is refused as missing. Where the choice is off, empty or null, the refusal tells the
// agent to ask the person.
TEST_F(Tools, PageSpaceFollowsTheAiWorkChoice) {
    EXPECT_EQ((*agent.page_space(json::object()))["address"], k_work);
    EXPECT_EQ(agent.page_space(json{{"space", 3}}), std::unexpected(std::string("space is required")));
    const std::string none =
        "403: the person chose no space for AI work: ask which space to show this page in (list_spaces), or offer "
        "make_space, and pass it as space";
    for (const json& work : {json{{"on", false}, {"space", k_work}}, json{{"on", true}, {"space", ""}}, json()}) {
        me["ai_work"] = work;
        EXPECT_EQ(agent.page_space(json{{"space", nullptr}}), std::unexpected(none)) << work.dump();
    }
}

}  // namespace
}  // namespace tarnwick::mcp::tools_test

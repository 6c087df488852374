// `tarnwick mcp` as an AI client runs it: the entry `mcp install` writes is
// started by the protocol's own client library (npm @modelcontextprotocol/sdk),
// which lists and reads what the server announces and calls its tools
// against a real daemon: the person's yes, a restart on another port, the
// space tools, and the daemon stopped. What that client cannot send goes to
// the program through a raw pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "chromium.hpp"
#include "eventually.hpp"
#include "mcp_child.hpp"
#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "util/json.hpp"

extern char** environ;

namespace tarnwick::testing::mcp_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "2727272727272727272727272727272727272727272727272727272727272727";

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(fd);
    return ntohs(at.sin_port);
}

// Short names: the control socket's path, under the test's folder, must fit.
class McpProgram : public ProgramTest {
protected:
    McpProgram() : ProgramTest(k_key) {}

    fs::path home() const { return temp() / "home"; }
    Environment with_home() const {
        Environment out = env();
        out["HOME"] = home().string();
        out["XDG_CONFIG_HOME"] = std::nullopt;
        out["APPIMAGE"] = std::nullopt;
        out["TARNWICK1_AGENT"] = std::nullopt;
        return out;
    }
    void up(std::optional<std::uint16_t> port = std::nullopt) {
        fs::create_directories(home());
        Environment environment = with_home();
        if (port) environment["TARNWICK1_PORT"] = std::to_string(*port);
        for (const auto& [name, value] : extra) environment[name] = value;
        daemon = std::make_unique<Running>(std::vector<std::string>{}, environment);
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        owner = owner_token(base, env());
        ASSERT_FALSE(owner.empty());
    }
    void down() {
        if (daemon) stop(*daemon);
        daemon.reset();
    }
    void TearDown() override {
        client.reset();
        down();
        ProgramTest::TearDown();
    }
    json api(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + owner + "'";
        if (body) args += " -H 'Content-Type: application/json' --data '" + body->dump() + "'";
        const std::string answer = curl(args + " '" + base + "/owner/api/" + path + "'");
        EXPECT_TRUE(answer.ends_with(" 200")) << method << " " << path << ": " << answer;
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }

    // Starts the SDK's client on the server entry; its first line says it connected.
    json open_client(const json& entry) {
        client = std::make_unique<ClientChild>(
            std::vector<std::string>{"node", client_script().string(), sdk_dir().string(), entry.dump()},
            env_lines({}));
        const auto first = client->line();
        EXPECT_TRUE(first) << "the client said nothing";
        return json::parse(first.value_or("{}"), nullptr, false);
    }
    json ask(const json& command) {
        client->write(command.dump() + "\n");
        const auto said = client->line();
        EXPECT_TRUE(said) << command.dump();
        json got = json::parse(said.value_or("{}"), nullptr, false);
        EXPECT_FALSE(got.contains("error")) << command.dump() << ": " << got.dump();
        return got["result"];
    }
    // A tool's text, and whether it was a refusal.
    std::pair<std::string, bool> tool(const std::string& name, const json& arguments = json::object()) {
        const json got = ask({{"op", "call"}, {"name", name}, {"arguments", arguments}});
        return {got["content"][0].value("text", std::string()), got.value("isError", false)};
    }
    json tool_value(const std::string& name, const json& arguments = json::object()) {
        const auto [text, refused] = tool(name, arguments);
        EXPECT_FALSE(refused) << name << ": " << text;
        return json::parse(text, nullptr, false);
    }

    // The daemon up, the SDK's client on the entry `mcp install` wrote, and
    // the person's yes to it.
    void admitted() {
        ASSERT_NO_FATAL_FAILURE(up());
        const Ran installed = run({"mcp", "install", "claude-code", "ignored"}, with_home());
        ASSERT_EQ(installed.status, 0) << installed.err;
        const json entry = json::parse(slurp(home() / ".claude.json"), nullptr, false)["mcpServers"]["tarnwick"];
        ASSERT_EQ(open_client(entry).value("connected", false), true);
        ASSERT_TRUE(tool("list_spaces").second);
        api("POST", "claim", json{{"accept", true}});
    }

    Environment extra;  // more of the daemon's environment, for one test
    std::unique_ptr<Running> daemon;
    std::unique_ptr<ClientChild> client;
    std::string base;
    std::string owner;
};

TEST_F(McpProgram, SdkRoad) {
    if (const auto missing = client_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(up());
    const json made = api("POST", "spaces", json{{"name", "Orchard"}});
    const std::string orchard = made.value("address", "");

    // The entry written into the client's file is what starts the server.
    const Ran installed = run({"mcp", "install", "claude-code", "ignored"}, with_home());
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, (home() / ".claude.json").string() + "\n");
    const json file = json::parse(slurp(home() / ".claude.json"), nullptr, false);
    const json entry = file["mcpServers"]["tarnwick"];
    ASSERT_TRUE(entry.is_object()) << file.dump();
    EXPECT_EQ(entry["args"], json::array({"mcp"}));
    EXPECT_EQ(entry["env"]["TARNWICK1_AGENT"], "claude-code");

    const json hello = open_client(entry);
    ASSERT_EQ(hello.value("connected", false), true) << hello.dump();
    EXPECT_EQ(hello["server"], (json{{"name", "tarnwick"}, {"version", "1.1.8"}}));
    EXPECT_TRUE(hello["instructions"].get<std::string>().starts_with("Read tarnwick://api once"));
    EXPECT_EQ(hello["capabilities"], (json{{"prompts", json::object()}, {"resources", json::object()}, {"tools", json::object()}}));

    EXPECT_EQ(ask({{"op", "listTools"}})["tools"].size(), 17u);
    EXPECT_EQ(ask({{"op", "listResources"}})["resources"].size(), 2u);
    const json api_text = ask({{"op", "readResource"}, {"uri", "tarnwick://api"}});
    EXPECT_TRUE(api_text["contents"][0]["text"].get<std::string>().starts_with("# The Tarnwick frame API\n"));
    EXPECT_EQ(ask({{"op", "readResource"}, {"uri", "tarnwick://primer"}})["contents"][0]["text"], api_text["contents"][0]["text"]);
    EXPECT_TRUE(ask({{"op", "readResource"}, {"uri", "tarnwick://examples"}})["contents"][0]["text"].get<std::string>().starts_with(
        "=== backend/frame.json ===\n"));
    EXPECT_EQ(ask({{"op", "listPrompts"}})["prompts"][0]["name"], "setup");
    EXPECT_FALSE(ask({{"op", "getPrompt"}, {"name", "setup"}})["messages"][0]["content"]["text"].get<std::string>().empty());
    EXPECT_EQ(ask({{"op", "ping"}}), json::object());

    // Not yet allowed: the knock puts the question to the person.
    const auto [pending, refused] = tool("list_spaces");
    EXPECT_TRUE(refused);
    EXPECT_EQ(pending, "Tarnwick is online, but Claude Code has not been authorized yet. Open Tarnwick ▸ Settings ▸ MCP "
                       "Leases and click Allow (the menu bar offers it too) to let it use the Tarnwick MCP, then try again.");
    EXPECT_EQ(api("GET", "claim")["agent"], "claude-code");
    api("POST", "claim", json{{"accept", true}});

    const json listed = tool_value("list_spaces");
    bool seen = false;
    for (const json& one : listed["spaces"]) seen = seen || one["address"] == orchard;
    EXPECT_TRUE(seen) << listed.dump();

    // The daemon restarted on another port: the next call follows it.
    down();
    const std::uint16_t moved = free_port();
    ASSERT_NO_FATAL_FAILURE(up(moved));
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(moved));
    EXPECT_EQ(tool_value("list_spaces")["spaces"].size(), listed["spaces"].size());

    // The space tools against it.
    const json garden = tool_value("make_space", {{"name", "Garden"}});
    const std::string address = garden.value("address", "");
    ASSERT_FALSE(address.empty()) << garden.dump();
    const std::string open_here = garden["open_here"];
    EXPECT_TRUE(open_here.starts_with(base + "/v/")) << open_here;
    EXPECT_TRUE(curl("'" + open_here + "'").ends_with(" 200")) << "the viewer opens";
    EXPECT_EQ(tool_value("status", {{"space", address.substr(0, 8)}})["address"], address);

    const auto online_of = [&] {
        for (const json& one : api("GET", "spaces"))
            if (one["address"] == address) return one["online"];
        return json();
    };
    EXPECT_EQ(tool_value("online", {{"space", "garden"}, {"on", false}})["online"], false);
    EXPECT_EQ(online_of(), false);
    EXPECT_EQ(tool_value("online", {{"space", address}})["online"], true);
    EXPECT_EQ(online_of(), true);

    const json asked = tool_value("ask_access", {{"space", address}, {"tier", "open"}});
    EXPECT_EQ(asked, (json{{"address", address}, {"pending", true}, {"tier", "open"}}));
    EXPECT_EQ(api("GET", "claim")["ask"]["tier"], "open");
    api("POST", "claim", json{{"accept", true}});
    EXPECT_EQ(api("GET", "spaces/" + address)["tier"], "open");

    const fs::path notes = temp() / "notes";
    spill(notes / "plan.txt", "a plan\n");
    const fs::path photos = temp() / "photos";
    spill(photos / "one.jpg", "not really");
    // A folder copied in and one connected where it lies, both seen in the
    // space's entries: the copy holds the file, the connection names its path.
    const auto copied = tool("add_folder", {{"space", address}, {"path", notes.string()}});
    EXPECT_FALSE(copied.second) << copied.first;
    const auto connected = tool("connect_storage", {{"space", address}, {"source", photos.string()}, {"name", "Photos"}});
    EXPECT_FALSE(connected.second) << connected.first;
    std::map<std::string, json> entries;
    const json status = tool_value("status", {{"space", address}});
    for (const auto& entry : status["entries"]) entries[entry["name"]] = entry;
    ASSERT_EQ(entries.size(), 2u) << status.dump();
    EXPECT_EQ(entries["notes"]["kind"], "own");
    EXPECT_EQ(entries["Photos"]["kind"], "link");
    EXPECT_EQ(entries["Photos"].value("path", ""), photos.string());
    EXPECT_EQ(slurp(fs::path(api("GET", "spaces/" + address)["dir"].get<std::string>()) / "notes" / "plan.txt"),
              "a plan\n");

    // Refusals, each with its sentence; hostile names reach no other route.
    EXPECT_EQ(tool("status"), std::make_pair(std::string("space is required"), true));
    EXPECT_EQ(tool("status", {{"space", "../../session"}}),
              std::make_pair(std::string("no space called ../../session here — list_spaces says what there is"), true));
    EXPECT_EQ(tool("online", {{"space", address}, {"tier", "open"}}),
              std::make_pair(std::string("tier went in v2: who can reach a space is the person's to say — ask_access asks them"), true));
    const auto [home_refusal, home_refused] = tool("add_folder", {{"space", "home"}, {"path", notes.string()}});
    EXPECT_TRUE(home_refused);
    EXPECT_TRUE(home_refusal.starts_with("403: home is the person's own")) << home_refusal;
    EXPECT_EQ(tool("connect_storage", {{"space", address}, {"path", "/x"}}), std::make_pair(std::string("source is required"), true));
    EXPECT_EQ(tool("write_file", {{"space", address}, {"path", "../a"}, {"text", "b"}}),
              std::make_pair(std::string("path stays inside the space: no empty, . or .. parts"), true));
    EXPECT_EQ(tool("ask_access", {{"space", address}, {"tier", "everyone"}}).second, true) << "the daemon decides";

    // Stopped: the not-running sentence names the profile.
    down();
    EXPECT_EQ(tool("list_spaces"),
              std::make_pair(std::string("Tarnwick is not running for profile default — start it (the tray, or `tarnwick`) and try again"), true));
    EXPECT_EQ(ask({{"op", "ping"}}), json::object());
    client->write(json{{"op", "close"}}.dump() + "\n");
    EXPECT_EQ(client->line(), R"({"closed":true})");
    EXPECT_EQ(client->wait_exit(), 0);
}

// The tools that put things into a space, against the real daemon: files,
// rows, frames made and placed, a page shown and changed, and the page check
// in Debian's Chromium.
TEST_F(McpProgram, WorkRoad) {
    if (const auto missing = client_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(admitted());

    const json garden = tool_value("make_space", {{"name", "Garden"}});
    const std::string address = garden.value("address", "");
    ASSERT_FALSE(address.empty()) << garden.dump();
    const fs::path dir = api("GET", "spaces/" + address)["dir"].get<std::string>();

    // A file written, read back in the space's folder, and opened.
    const json written = tool_value("write_file", {{"space", address}, {"path", "notes/a b#1.md"}, {"text", "é plan\n"}});
    EXPECT_EQ(written["bytes"], 8);
    EXPECT_EQ(slurp(dir / "notes" / "a b#1.md"), "é plan\n");
    const std::string open_here = written.value("open_here", "");
    EXPECT_TRUE(open_here.ends_with("/notes/a%20b%231.md")) << open_here;
    EXPECT_TRUE(curl("'" + open_here + "'").ends_with(" 200"));
    for (const auto& [path, sentence] : std::vector<std::pair<std::string, std::string>>{
             {"../" + address + "-x/escape.md", "path stays inside the space: no empty, . or .. parts"},
             {"notes/../../escape.md", "path stays inside the space: no empty, . or .. parts"},
             {"chat.table.jsonl", "400: a table is a signed log: write its rows with write_rows"}})
        EXPECT_EQ(tool("write_file", {{"space", address}, {"path", path}, {"text", "x"}}), std::make_pair(sentence, true));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.md"));
    EXPECT_TRUE(tool("write_file", {{"space", "home"}, {"path", "a.md"}, {"text", "x"}}).first.starts_with("403: home"));
    const auto control = tool("write_file", {{"space", address}, {"path", "bad\x01name.md"}, {"text", "x"}});
    EXPECT_TRUE(control.second) << "the daemon refuses control bytes: " << control.first;

    // Rows written, read and deleted through a real table.
    const json rows = tool_value("write_rows", {{"space", address}, {"table", "shop/items"},
                                                {"rows", json::array({json{{"id", "r1"}, {"cells", {{"what", "pears"}}}},
                                                                      json{{"cells", {{"what", "figs"}}}}})}});
    ASSERT_EQ(rows["written"].size(), 2u) << rows.dump();
    const std::string table_read = tool("read_table", {{"space", address}, {"table", "shop/items"}}).first;
    EXPECT_NE(table_read.find("pears"), std::string::npos) << table_read;
    EXPECT_NE(table_read.find("figs"), std::string::npos) << table_read;
    tool_value("write_rows", {{"space", address}, {"table", "shop/items"}, {"rows", json::array({json{{"id", "r1"}}})}});
    const std::string after_delete = tool("read_table", {{"space", address}, {"table", "shop/items"}}).first;
    EXPECT_EQ(after_delete.find("pears"), std::string::npos) << after_delete;

    // A frame made in the library, placed, and changed through the space.
    const json page_files{{"public/index.html", "<!doctype html><p id=\"x\">clock</p>"}};
    const json made = tool_value("make_frame", {{"files", page_files}, {"name", "Clock"}});
    const std::string clock = made.value("id", "");
    ASSERT_FALSE(clock.empty()) << made.dump();
    const json added = tool_value("add_frame", {{"space", address}, {"frame", clock}, {"title", "Clock"}});
    EXPECT_TRUE(added.value("open_here", "").starts_with(base + "/v/")) << added.dump();
    const json changed = tool_value("make_frame", {{"files", page_files}, {"space", address}, {"frame", clock}});
    EXPECT_EQ(changed["updated"], true) << changed.dump();
    EXPECT_EQ(changed["session"], added["sessions"][0]["id"]) << "no second session";

    // A page shown in the AI-work space, and changed where it sits.
    api("PUT", "ai_work", json{{"on", true}, {"space", address}});
    const json shown = tool_value("show_page", {{"html", "<h1>Plan</h1>"}, {"title", "Plan"}});
    const std::string page = shown.value("frame", "");
    ASSERT_FALSE(page.empty()) << shown.dump();
    const json again = tool_value("show_page", {{"html", "<h1>Plan 2</h1>"}, {"title", "Plan"}, {"frame", page}});
    EXPECT_EQ(again["open_here"], shown["open_here"]);

    // The page check in Chromium: its fresh profile signs in as a visitor
    // of its own, whom the trial lets in as a look, and the frame draws.
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    const json checked = tool_value("check_page", {{"frame", clock}});
    EXPECT_EQ(checked["browser"], "/usr/bin/chromium");
    EXPECT_EQ(checked["ok"], true) << checked.dump();
    EXPECT_EQ(checked["drew"], true) << checked.dump();
    EXPECT_EQ(checked["errors"], json::array()) << checked.dump();
    EXPECT_EQ(tool("check_page", json::object()), std::make_pair(std::string("frame is required"), true));
}

// The page check of frames made by the agent, drawn by the real viewer in
// Chromium: what a frame throws at its first line and says on its console
// comes back with the draw, and the three example frames draw clean.
TEST_F(McpProgram, PageCheckInTheViewer) {
    if (const auto missing = client_missing()) GTEST_SKIP() << *missing;
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(admitted());
    struct Case {
        const char* name;
        const char* html;
        std::vector<std::string> errors;  // each the start of one, in order
    };
    for (const Case& c : std::vector<Case>{
             {"Clean", "<!doctype html><p>fine</p>", {}},
             {"Throws", "<!doctype html><script>nope();</script><p>after</p>",
              {"Uncaught ReferenceError: nope is not defined"}},
             {"Says", "<!doctype html><script>console.error('the plan is empty')</script>", {"the plan is empty ("}},
         }) {
        const json made = tool_value("make_frame", {{"name", c.name}, {"files", {{"public/index.html", c.html}}}});
        const std::string id = made.value("id", "");
        ASSERT_FALSE(id.empty()) << made.dump();
        const json checked = tool_value("check_page", {{"frame", id}});
        EXPECT_EQ(checked["drew"], true) << c.name << ": " << checked.dump();
        EXPECT_EQ(checked["ok"], c.errors.empty()) << c.name << ": " << checked.dump();
        ASSERT_EQ(checked["errors"].size(), c.errors.size()) << c.name << ": " << checked.dump();
        for (std::size_t i = 0; i < c.errors.size(); ++i)
            EXPECT_TRUE(checked["errors"][i].get<std::string>().starts_with(c.errors[i])) << c.name << ": " << checked.dump();
    }
    // The three example frames the agent server hands out, each made from
    // its files as an agent would and checked: each draws clean.
    const json read = ask({{"op", "readResource"}, {"uri", "tarnwick://examples"}});
    const std::string examples = read["contents"][0].value("text", "");
    std::map<std::string, json> frames;  // by the example's folder, its files by path
    const std::regex head("^=== ([a-z]+)/(\\S+) ===$");
    std::string folder, path, body;
    const auto keep = [&] {
        if (folder.empty()) return;
        if (!body.empty()) body.pop_back();  // the line the listing adds after each file
        frames[folder][path] = body;
    };
    std::istringstream lines(examples);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, head)) {
            keep();
            folder = m[1], path = m[2], body.clear();
        } else {
            body += line + "\n";
        }
    }
    keep();
    ASSERT_EQ(frames.size(), 3u) << examples.substr(0, 400);
    for (const auto& [name, files] : frames) {
        ASSERT_TRUE(files.contains("public/index.html")) << name << ": " << files.dump().substr(0, 300);
        const json made = tool_value("make_frame", {{"name", "Example " + name}, {"files", files}});
        const std::string id = made.value("id", "");
        ASSERT_FALSE(id.empty()) << name << ": " << made.dump();
        const json checked = tool_value("check_page", {{"frame", id}});
        EXPECT_EQ(checked["drew"], true) << name << ": " << checked.dump();
        EXPECT_EQ(checked["ok"], true) << name << ": " << checked.dump() << daemon->err();
        EXPECT_EQ(checked["errors"], json::array()) << name << ": " << checked.dump();
    }
    // Every check ended its look, and the trial space went with the last.
    for (const auto& entry : fs::recursive_directory_iterator(temp()))
        EXPECT_NE(entry.path().filename(), "_try") << entry.path();
}

// A frame with a server half restarted by the agent: the answer carries the
// restarted backend's log tail. The half writes its lines while its module
// loads, before the worker says it started, so they are kept by the time the
// restart is answered (what a start hook logs may come after it).
TEST_F(McpProgram, BackendRestarted) {
    if (const auto missing = client_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(admitted());
    const std::string address = tool_value("make_space", {{"name", "Garden"}}).value("address", "");
    ASSERT_FALSE(address.empty());
    const auto half = [](const std::string& instance) {
        return "const run = crypto.randomUUID();\n"
               "for (let i = 1; i <= 25; ++i) self.postMessage({ type: 'log', frame: " + json(instance).dump() +
               ", line: `run ${run} line ${i}` });\n"
               "export default { fetch() { return new Response('tide'); } };\n";
    };
    const json made = tool_value("make_frame", {{"name", "Tide"},
                                                {"files", {{"frame.json", R"({"name":"Tide","frame_type":"tandem"})"},
                                                           {"public/index.html", "<p>tide</p>"},
                                                           {"frame.ts", half("")}}}});
    const std::string tide = made.value("id", "");
    ASSERT_FALSE(tide.empty()) << made.dump();
    const json added = tool_value("add_frame", {{"space", address}, {"frame", tide}});
    ASSERT_EQ(added["sessions"].size(), 1u) << added.dump();
    const std::string session = added["sessions"][0].value("id", "");
    // The half now logs as its own session; writing it restarts the session.
    EXPECT_EQ(tool_value("make_frame", {{"frame", tide}, {"files", {{"frame.ts", half(address + "/" + session)}}}})["updated"],
              true);

    // The run's last 20 lines, in order, and that run's mark.
    const auto tail_of = [](const json& lines) -> std::optional<std::string> {
        if (!lines.is_array() || lines.size() != 20) return std::nullopt;
        static const std::regex line(R"(run ([0-9a-f-]{36}) line ([0-9]+))");
        std::string run;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            const std::string text = lines[i].is_string() ? lines[i].get<std::string>() : "";
            if (!std::regex_match(text, m, line) || m[2] != std::to_string(i + 6) || (i > 0 && m[1] != run))
                return std::nullopt;
            run = m[1];
        }
        return run;
    };
    std::optional<std::string> before;
    json seen;
    ASSERT_TRUE(eventually([&] {
        seen = tool_value("status", {{"space", address}});
        for (const json& one : seen.value("sessions", json::array()))
            if (one.value("id", "") == session) before = tail_of(one.value("logs", json()));
        return before.has_value();
    }, k_patience)) << seen.dump() << daemon->err();

    const json reloaded = tool_value("reload", {{"space", address}, {"frame", tide}});
    EXPECT_EQ(reloaded["reloaded"], session) << reloaded.dump();
    EXPECT_EQ(reloaded["running"], true) << reloaded.dump();
    const auto after = tail_of(reloaded["logs"]);
    ASSERT_TRUE(after) << "lines 6 to 25 of one run: " << reloaded.dump();
    EXPECT_NE(*after, *before) << "a fresh run, with a fresh log";
    // By the session's id, the same.
    const json again = tool_value("reload", {{"space", address}, {"frame", session}});
    EXPECT_EQ(again["reloaded"], session);
    const auto third = tail_of(again["logs"]);
    ASSERT_TRUE(third) << again.dump();
    EXPECT_NE(*third, *after);
    EXPECT_EQ(tool("reload", {{"space", address}, {"frame", "nothing_here"}}),
              std::make_pair(std::string("no session of nothing_here in this space"), true));
}

// A look's link is a key for this computer's browsers: opened as nobody (a
// fresh profile, no session of the person's), the viewer says the trial
// opens once that browser signs in; once the look's minutes have passed the
// trial space is gone, and the link finds no record anywhere. The shortest look is one
// minute, and the daemon looks for overdue looks on its tick, shortened here.
TEST_F(McpProgram, LookAsNobody) {
    if (const auto missing = client_missing()) GTEST_SKIP() << *missing;
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    extra["TARNWICK1_TEST_TICK_SECS"] = "1";
    ASSERT_NO_FATAL_FAILURE(admitted());
    const json made = tool_value("make_frame", {{"name", "Clock"}, {"files", {{"public/index.html", "<h1>clock</h1>"}}}});
    const std::string clock = made.value("id", "");
    ASSERT_FALSE(clock.empty()) << made.dump();
    const json look = tool_value("look_frame", {{"frame", clock}, {"minutes", 0}});
    EXPECT_EQ(look["expires_in"], 60) << look.dump();
    EXPECT_EQ(look["browser"], "/usr/bin/chromium");
    const std::string link = look.value("link", "");
    ASSERT_TRUE(link.starts_with(base + "/v/")) << look.dump();
    EXPECT_TRUE(link.ends_with("/frames/" + look.value("session", ""))) << link;
    const std::string trial = look.value("space", "");
    ASSERT_FALSE(trial.empty());

    const fs::path script = source_root() / "tests/program/browser/mcp_pages.cjs";
    const auto opened = run_browser(script, {"look", link}, {}, "-open");
    if (opened.skip) GTEST_SKIP() << *opened.skip;
    ASSERT_FALSE(opened.result.contains("error")) << opened.output;
    EXPECT_EQ(opened.result["page_errors"], json::array()) << opened.output;
    EXPECT_EQ(opened.result["outside"], json::array()) << opened.output;
    EXPECT_EQ(opened.result["seen"]["drew"], false) << opened.output;
    EXPECT_EQ(opened.result["seen"]["sign"], "this trial opens to a browser on this computer once it signs in")
        << opened.output;

    // Past its minute the daemon ends the look and discards the trial space.
    const std::string ask = "-H 'Authorization: Bearer " + owner + "' '" + base + "/owner/api/spaces/" + trial + "'";
    std::string answer;
    EXPECT_TRUE(curl(ask).ends_with(" 200"));
    ASSERT_TRUE(eventually([&] { return !(answer = curl(ask)).ends_with(" 200"); }, k_patience * 3))
        << answer << daemon->err();
    const auto ended = run_browser(script, {"look", link}, {}, "-ended");
    ASSERT_FALSE(ended.result.contains("error")) << ended.output;
    EXPECT_EQ(ended.result["outside"], json::array()) << ended.output;
    EXPECT_EQ(ended.result["seen"]["drew"], false) << ended.output;
    EXPECT_EQ(ended.result["seen"]["sign"], "no record at this address") << ended.output;
}

// The person's view of a page an agent showed: the room opened with its
// code, the page's `open_here` followed in a tab of that browser, and the
// page drawn there; the screenshot is kept under the build folder.
TEST_F(McpProgram, ShowPageInTheRoom) {
    if (const auto missing = client_missing()) GTEST_SKIP() << *missing;
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(admitted());
    const std::string address = tool_value("make_space", {{"name", "Garden"}}).value("address", "");
    ASSERT_FALSE(address.empty());
    api("PUT", "ai_work", json{{"on", true}, {"space", address}});
    const json shown = tool_value("show_page", {{"html", "<!doctype html><h1>Plan for the week</h1><p>Figs, pears.</p>"},
                                                {"title", "Plan"}});
    const std::string open_here = shown.value("open_here", "");
    ASSERT_TRUE(open_here.starts_with(base + "/v/")) << shown.dump();

    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "mcp-show-page.png";
    fs::remove(shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/mcp_pages.cjs",
                                 {"room", base.substr(base.rfind(':') + 1), one_time_code(env()), open_here, shot.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_FALSE(r.contains("error")) << ran.output << daemon->err();
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["outside"], json::array()) << ran.output;
    EXPECT_EQ(r["error_layer"], false) << ran.output;
    EXPECT_EQ(r["seen"]["drew"], true) << ran.output;
    EXPECT_EQ(r["seen"]["title"], "Garden") << ran.output;
    EXPECT_EQ(r["seen"]["page"], "Plan for the week") << ran.output;
    EXPECT_TRUE(fs::exists(shot));
}

TEST_F(McpProgram, RawPipe) {
    const Environment environment = with_home();
    const std::string long_line = R"({"id":"big","method":"ping","pad":")" + std::string(1 << 20, 'x') + "\"}";
    json deep = json::array();
    for (int i = 0; i < 100; ++i) deep = json::array({deep});
    const std::vector<std::pair<std::string, std::optional<std::string>>> lines = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"s","method":"ping"})", R"({"id":"s","jsonrpc":"2.0","result":{}})"},
        {R"({"id":0.25,"method":"ping"})", R"({"id":0.25,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":{"b":2,"a":1},"method":"ping"})", R"({"id":{"a":1,"b":2},"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"notifications/whatever"})", std::nullopt},
        {R"({"id":null,"method":"ping"})", std::nullopt},
        {R"([{"id":9,"method":"ping"}])", std::nullopt},
        {"   ", std::nullopt},
        {"{", std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})")},
        {long_line, R"({"id":"big","jsonrpc":"2.0","result":{}})"},
        {json{{"id", 5}, {"method", "tools/call"}, {"params", {{"name", "status"}, {"arguments", {{"space", deep}}}}}}.dump(),
         R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"space is required","type":"text"}],"isError":true}})"},
        {R"({"id":6,"method":"tools/call","params":{"name":"status","arguments":{"space":"a/../b%?#"}}})",
         R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"Tarnwick is not running for profile default — start it (the tray, or `tarnwick`) and try again","type":"text"}],"isError":true}})"},
    };
    std::string input, want;
    for (const auto& [line, answer] : lines) {
        input += line + "\n";
        if (answer) want += *answer + "\n";
    }
    {
        ClientChild raw({TARNWICK_PROGRAM, "mcp"}, env_lines(environment));
        raw.write(input);
        raw.close_input();
        EXPECT_EQ(raw.rest(), want);
        EXPECT_EQ(raw.wait_exit(), 0) << "the end of the input is success";
    }
    {
        ClientChild raw({TARNWICK_PROGRAM, "mcp"}, env_lines(environment));
        raw.write(std::string(R"({"id":1,"method":"ping"})") + "\n\xc3\x28\n" + R"({"id":2,"method":"ping"})" + "\n");
        raw.close_input();
        EXPECT_EQ(raw.rest(), std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})") + "\n");
        EXPECT_EQ(raw.wait_exit(), 1) << "input that is not UTF-8 ends the command";
    }
    {
        // The client has gone: the first answer cannot be written.
        int gone[2];
        ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
        ::close(gone[0]);
        ClientChild raw({TARNWICK_PROGRAM, "mcp"}, env_lines(environment), gone[1]);
        ::close(gone[1]);
        raw.write(std::string(R"({"id":1,"method":"ping"})") + "\n");
        raw.close_input();
        EXPECT_EQ(raw.wait_exit(), 1);
    }
    Environment named = environment;
    named["TARNWICK1_AGENT"] = "Claude";
    const Ran bad = run({"mcp"}, named);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("an agent name is 1–32 of a-z, 0-9, - and _"), std::string::npos) << bad.err;
    const Ran usage = run({"mcp", "install"}, environment);
    EXPECT_NE(usage.err.find("usage: tarnwick mcp install <claude-code|claude-desktop|cursor|vscode|windsurf|gemini-cli|chatgpt>"),
              std::string::npos)
        << usage.err;
}

}  // namespace
}  // namespace tarnwick::testing::mcp_program_test

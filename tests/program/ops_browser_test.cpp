// The frame calls of a viewer, answered from a real door, in headless
// Chromium. The real program keeps a copy where it runs two tandem
// sessions with server halves, "desk" and "box", and the keeper's home
// runs "hall", a home frame that reaches the owner API. A page at the
// program's origin dials the door over WebTransport pinned to /door's
// hash, proves the links with the proofs computed here, signs in as the
// keeper with words signed here, and seats four sandboxed frames
// (allow-scripts only) through ops.js; each runs framelib as chassis.js
// hands it. What they wrote is read back here from the door, the row
// written here reaches a frame's watch, hostile calls are refused with
// nothing written, and a fifth window's messages are ignored and it hears
// nothing. Then, against scripted doors, a table of calls: the request
// line and body each sends, and the answer, refusal or watch news the
// frame gets.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "chromium.hpp"
#include "door_program.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "peer/reply.hpp"
#include "substrate/proof.hpp"

namespace tarnwick::testing::ops_browser_test {
namespace {

namespace fs = std::filesystem;

// A server half that says back what it was asked, and which session it is.
std::string echo_half(const std::string& who) {
    return "export default {\n"
           "  async fetch(request) {\n"
           "    const url = new URL(request.url);\n"
           "    return new Response(JSON.stringify({ who: '" + who +
           "', method: request.method, path: url.pathname + url.search, body: await request.text() }),\n"
           "                        { headers: { 'content-type': 'application/json' } });\n"
           "  },\n"
           "};\n";
}

class OpsBrowser : public DoorProgram {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        keeper_role = roles::Role::collaborator;
        DoorProgram::SetUp();
        auto first = start();
        stop(*first);
        plant();
        {
            auto kept = vault::Vault::open(folder());
            ASSERT_TRUE(kept);
            ASSERT_TRUE(kept->first->seed());
            auto& vault = *kept->first;
            keeper = std::make_unique<hail::SigningKey>(vault.seed()->user_key());
            // The keeper's home: the address its space key gives (the one
            // kept, else the seed's) and its link key.
            for (auto& found : space::all(folder(), Env::system()))
                if (found.second.home) home_found = found;
            ASSERT_TRUE(home_found);
            const std::string index = std::to_string(home_found->second.index);
            if (const auto stored = vault.get("space_key/" + index); stored && stored->size() == 32) {
                home = hail::SigningKey(std::span<const std::uint8_t, 32>(stored->data(), 32)).address();
            } else {
                home = vault.seed()->frame_key(home_found->second.index).address();
            }
            const auto cap_bytes = vault.get("cap/" + index);
            ASSERT_TRUE(cap_bytes && cap_bytes->size() == 32);
            home_cap = std::make_unique<hail::CapabilityKey>(std::span<const std::uint8_t, 32>(cap_bytes->data(), 32));
        }
        {
            // The keeper is a collaborator in the copy it keeps.
            auto rows = rows_of(temp());
            ASSERT_TRUE(rows);
            ASSERT_TRUE(rows->put("owner:" + owner_did, "member/" + did(*keeper), R"({"role":"collaborator"})"));
        }
        const fs::path frames = folder() / "frames";
        spill(frames / "desk" / "frame.json", R"({"name":"Desk","frame_type":"tandem","data":"read"})");
        spill(frames / "desk" / "frame.ts", echo_half("desk"));
        spill(frames / "desk" / "public" / "about.txt", "desk");  // code stays out of what visitors read
        spill(frames / "box" / "frame.json", R"({"name":"Box","frame_type":"tandem","kind":"space"})");
        spill(frames / "box" / "frame.ts", echo_half("box"));
        spill(frames / "box" / "public" / "about.txt", "box");  // code stays out of what visitors read
        auto record = space::Space::load(space_folder());
        ASSERT_TRUE(record) << record.error().message;
        space::Session desk;
        desk.id = "desk";
        desk.frame = "desk";
        space::Session box;
        box.id = "box";
        box.frame = "box";
        record->sessions = {desk, box};
        ASSERT_TRUE(record->save(space_folder()));
        // The hall, a home frame at the keeper's home: it holds the owner tier.
        spill(frames / "hall" / "frame.json", R"({"name":"Hall","frame_type":"tandem","kind":"home"})");
        spill(frames / "hall" / "frame.ts", echo_half("hall"));
        spill(frames / "hall" / "public" / "about.txt", "hall");  // code stays out of what visitors read
        space::Session hall;
        hall.id = "hall";
        hall.frame = "hall";
        home_found->second.sessions = {hall};
        ASSERT_TRUE(home_found->second.save(home_found->first));
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        peer::run_on(client.io);
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        DoorProgram::TearDown();
    }
    // The keys of the live rows a line lists.
    std::set<std::string> listed(const std::string& line) {
        std::set<std::string> keys;
        for (const auto& op : ask_json(line))
            if (!op["value"].is_null()) keys.insert(op["key"].get<std::string>());
        return keys;
    }

    std::unique_ptr<hail::SigningKey> keeper;
    std::optional<space::Found> home_found;
    std::string home;
    std::unique_ptr<hail::CapabilityKey> home_cap;
    std::unique_ptr<Running> daemon;
    std::string base;
};

// A hostile call as a frame page could send it, and the sentence it must
// be refused with; `door` marks a refusal that is the door's own.
struct Hostile {
    std::string name;
    std::string op;
    json args;
    std::string error;
};

std::vector<Hostile> hostile_calls() {
    return {
        {"proto_op", "__proto__", json::object(), "no such call: __proto__"},
        {"constructor_op", "constructor", json::object(), "no such call: constructor"},
        {"unknown_op", "kv.drop", {{"key", "notes/greeting"}}, "no such call: kv.drop"},
        {"key_with_newline", "kv.put", {{"key", "a\nb"}, {"value", 1}}, "not one word: \"d/a\\nb\""},
        {"key_empty", "kv.put", {{"key", ""}, {"value", 1}}, "this call was asked with arguments it does not take"},
        {"key_not_text", "kv.get", {{"key", 5}}, "this call was asked with arguments it does not take"},
        {"no_value", "kv.put", {{"key", "notes/novalue"}}, "this call was asked with arguments it does not take"},
        {"table_climbs", "table.upsert", {{"table", "_fdata/../x"}, {"row", {{"id", "1"}}}},
         "a frame's table is one of its own: _fdata/<name>"},
        {"table_not_its_own", "table.upsert", {{"table", "chat"}, {"row", {{"id", "1"}}}},
         "a frame's table is one of its own: _fdata/<name>"},
        {"row_without_id", "table.upsert", {{"table", "_fdata/board"}, {"row", json::object()}}, "a row needs an id"},
        {"fetch_no_slash", "fetch", {{"path", "api"}, {"method", "GET"}}, "a frame asks for a path that begins with /"},
        {"fetch_head", "fetch", {{"path", "/api"}, {"method", "HEAD"}},
         "a frame fetches with GET, PUT, POST, PATCH or DELETE"},
        {"watch_not_a_number", "kv.watch", {{"prefix", "live/"}, {"watch", "x"}}, "a watch needs a number of its own"},
        {"args_not_an_object", "kv.get", json::array({"notes/greeting"}),
         "this call was asked with arguments it does not take"},
        // The door's own refusal: a value past its bound.
        {"value_too_large", "kv.put", {{"key", "big"}, {"value", std::string(70000, 'x')}}, ""},
    };
}

// One call against a scripted door: the door's reply, the request line
// and body that must go out (an empty line: nothing sent), and the answer
// the frame must get (`error` for a refusal) with the watch's news.
struct Scripted {
    std::string name;
    std::string op;
    json args;
    std::string answer;
    std::string line;
    std::string body;
    json value;
    std::string error;
    json news = json::array();
    bool owner = false;
};

std::string reply_of(int status, const std::string& type, const std::string& body) {
    return std::to_string(status) + " " + std::to_string(body.size()) + " " + type + "\n" + body;
}

// A key's word keeps the key's own "%" escapes, written "%25": a table's
// "%2F" goes out as "%252F".
std::vector<Scripted> scripted_calls() {
    const std::string ok = reply_of(200, "application/json", "{}");
    const std::string watch_head = "200 -1 application/x-ndjson\n";
    const json none = nullptr;
    return {
        {"hello", "hello", json::object(),
         reply_of(200, "application/json", R"({"name":"<b>G</b>","you":"did:dht:x","role":"viewer","address":"A"})"),
         "SPACE f:f1", "", {{"id", "f1"}, {"me", {{"did", "did:dht:x"}, {"role", "viewer"}}}, {"space", {{"address", "A"}, {"name", "<b>G</b>"}}}},
         ""},
        {"kv_put_escapes_its_key", "kv.put", {{"key", "a b%c"}, {"value", {{"x", 1}}}}, ok, "KV.PUT d/a%20b%25c f:f1",
         R"({"x":1})", none, ""},
        {"kv_get_text_as_written", "kv.get", {{"key", "k"}},
         reply_of(200, "application/json", R"({"key":"d/k","value":"plain <i>text</i>"})"), "KV.GET d/k f:f1", "",
         "plain <i>text</i>", ""},
        {"kv_get_none", "kv.get", {{"key", "k"}}, reply_of(404, "text/plain", "no such key"), "KV.GET d/k f:f1", "", none,
         ""},
        {"kv_get_refused", "kv.get", {{"key", "k"}}, reply_of(403, "text/plain", "members only"), "KV.GET d/k f:f1", "",
         none, "members only"},
        {"kv_list_skips_deleted", "kv.list", {{"prefix", "p/"}},
         reply_of(200, "application/json", R"([{"key":"d/p/1","value":"1"},{"key":"d/p/2","value":null}])"),
         "KV.LIST d/p/ f:f1", "", json::parse(R"([{"key":"p/1","value":1}])"), ""},
        {"kv_list_all", "kv.list", {{"prefix", ""}}, reply_of(200, "application/json", "[]"), "KV.LIST d/ f:f1", "",
         json::array(), ""},
        {"table_upsert_escapes_its_name", "table.upsert", {{"table", "_fdata/notes/2026"}, {"row", {{"id", 5}, {"t", "x"}}}},
         ok, "KV.PUT t/_fdata%252Fnotes%252F2026/5 f:f1", R"({"id":5,"t":"x"})", none, ""},
        {"table_all", "table.all", {{"table", "_fdata/t"}},
         reply_of(200, "application/json", R"([{"key":"t/_fdata%2Ft/a","value":"{\"id\":\"a\"}"}])"),
         "KV.LIST t/_fdata%252Ft/ f:f1", "", json::parse(R"([{"id":"a"}])"), ""},
        {"table_delete", "table.delete", {{"table", "_fdata/t"}, {"id", "a b"}}, ok, "KV.DEL t/_fdata%252Ft/a%20b f:f1", "",
         none, ""},
        {"tree_root", "files.tree", {{"path", ""}}, reply_of(200, "application/json", "[]"), "TREE f:f1", "",
         json::array(), ""},
        {"tree_level", "files.tree", {{"path", "a b/c"}},
         reply_of(200, "application/json", R"([{"name":"<img src=x onerror=alert(1)>"}])"), "TREE a%20b/c f:f1", "",
         json::parse(R"([{"name":"<img src=x onerror=alert(1)>"}])"), ""},
        {"tree_not_json", "files.tree", {{"path", ""}}, reply_of(200, "application/json", "<html>"), "TREE f:f1", "", none,
         "the door answered with something that is not JSON"},
        {"tree_past_its_bound", "files.tree", {{"path", ""}}, "200 5 " + std::string(2000, 'x'), "TREE f:f1", "", none,
         "the door's answer is longer than 1024 bytes"},
        {"file_read", "files.read", {{"path", "notes/a.md"}}, reply_of(200, "text/markdown", "# hi"),
         "GET /files/notes/a.md f:f1", "",
         {{"status", 200}, {"headers", {{"content-type", "text/markdown"}}}, {"body", "# hi"}}, ""},
        {"file_missing_is_a_status", "files.read", {{"path", "x"}}, reply_of(404, "text/plain", "not found"),
         "GET /files/x f:f1", "", {{"status", 404}, {"headers", {{"content-type", "text/plain"}}}, {"body", "not found"}},
         ""},
        {"fetch_its_own_frame", "fetch", {{"path", "/x?q=a b"}, {"method", "put"}, {"body", "B"}},
         reply_of(201, "text/html", "<script>alert(1)</script>"), "PUT /frames/f1/x?q=a%20b f:f1", "B",
         {{"status", 201}, {"headers", {{"content-type", "text/html"}}}, {"body", "<script>alert(1)</script>"}}, ""},
        {"owner_line", "owner", {{"line", "POST /keys text/plain"}, {"body", "k"}},
         reply_of(200, "application/json", "[1]"), "OWNER POST /keys text/plain f:f1", "k",
         {{"status", 200}, {"type", "application/json"}, {"body", "[1]"}}, "", json::array(), true},
        {"owner_refused_by_the_door", "owner", {{"line", "GET /spaces"}},
         reply_of(403, "text/plain", "only the keeper manages their own device"), "OWNER GET /spaces f:f1", "", none,
         "only the keeper manages their own device", json::array(), true},
        {"owner_not_held", "owner", {{"line", "GET /spaces"}}, ok, "", "", none,
         "this frame does not hold the owner tier"},
        {"kv_watch_news", "kv.watch", {{"prefix", "p/"}, {"watch", 3}},
         watch_head + R"({"key":"d/p/1","value":"1"})" + "\n" + R"({"key":"d/p/1","value":null})" + "\n",
         "KV.WATCH d/p/ f:f1", "", none, "",
         json::parse(R"([{"framelib":1,"watch":3,"value":{"key":"p/1","value":1}},
                         {"framelib":1,"watch":3,"value":{"key":"p/1","value":null}}])")},
        {"table_watch_news", "table.watch", {{"table", "_fdata/t"}, {"watch", 4}},
         watch_head + R"({"key":"t/_fdata%2Ft/a","value":"{\"id\":\"a\"}"})" + "\n" +
             R"({"key":"t/_fdata%2Ft/a","value":null})" + "\n",
         "KV.WATCH t/_fdata%252Ft/ f:f1", "", none, "",
         json::parse(R"([{"framelib":1,"watch":4,"value":{"put":{"id":"a"}}},
                         {"framelib":1,"watch":4,"value":{"del":"a"}}])")},
        {"watch_refused", "kv.watch", {{"prefix", "p/"}, {"watch", 5}}, reply_of(401, "text/plain", "link required"),
         "KV.WATCH d/p/ f:f1", "", none, "link required"},
    };
}

TEST_F(OpsBrowser, FramesCallsReachTheDoorAndOnlyTheirOwn) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const std::string hash = base64url_encode(pins.at(temp()));
    const std::string keeper_did = did(*keeper);
    const std::string nonce = hail::person::nonce();
    const std::string signed_words =
        keeper_did + " " + nonce + " " +
        hail::person::prove(*keeper, hail::person::door_audience(address, hash), nonce);
    const auto link = peer::link_proof(cap, address);
    ASSERT_TRUE(link);
    const std::string home_nonce = hail::person::nonce();
    const std::string home_words =
        keeper_did + " " + home_nonce + " " +
        hail::person::prove(*keeper, hail::person::door_audience(home, hash), home_nonce);
    const auto home_link = peer::link_proof(*home_cap, home);
    ASSERT_TRUE(home_link);
    const std::string token = token_of(*keeper);
    const std::string as_keeper = " s:" + token;

    std::vector<Hostile> hostile = hostile_calls();
    // The door's sentence for the value past its bound, as the peer client is told.
    const auto [refused_status, refused_sentence] =
        ask("KV.PUT d/big f:desk" + as_keeper, json(std::string(70000, 'x')).dump());
    ASSERT_GE(refused_status, 400) << refused_sentence;
    ASSERT_FALSE(refused_sentence.empty());
    for (auto& h : hostile)
        if (h.error.empty()) h.error = refused_sentence;
    json calls = json::array();
    for (const auto& h : hostile) calls.push_back({{"name", h.name}, {"op", h.op}, {"args", h.args}});

    const json facts = {{"address", address}, {"proof", *link},        {"signin", signed_words},
                        {"identity", keeper_did}, {"hostile", calls},
                        {"home", {{"address", home}, {"proof", *home_link}, {"signin", home_words}}}};
    const fs::path facts_file = temp() / "ops_facts.json";
    std::ofstream(facts_file) << facts.dump();
    const std::vector<Scripted> scripted = scripted_calls();
    json rows = json::array();
    for (const auto& c : scripted)
        rows.push_back({{"name", c.name}, {"op", c.op}, {"args", c.args}, {"answer", c.answer},
                        {"owner", c.owner}, {"news", c.news.size()}});
    const fs::path cases_file = temp() / "ops_cases.json";
    std::ofstream(cases_file) << rows.dump();

    bool wrote = false;
    const auto browser = run_browser(source_root() / "tests/program/browser/ops_page.cjs",
                                     {base, shots.string(), facts_file.string(), cases_file.string()}, [&](std::string_view line) {
                                         if (line != "watching") return;
                                         wrote = true;
                                         EXPECT_EQ(ask("KV.PUT d/live/1 f:desk" + as_keeper, R"({"said":"<b>hi</b>"})")
                                                       .first,
                                                   200);
                                     });
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    const json& r = browser.result;
    ASSERT_TRUE(r.is_object()) << browser.output;
    ASSERT_FALSE(r.contains("failed")) << browser.output;
    EXPECT_EQ(r["errors"], json::array()) << browser.output;
    EXPECT_TRUE(wrote) << browser.output;

    // The desk frame: the space as the door sees its viewer.
    const json& desk = r["desk"];
    ASSERT_TRUE(desk.is_object() && !desk.contains("failed")) << browser.output;
    EXPECT_EQ(desk["hello"], json({{"id", "desk"},
                                   {"me", {{"did", keeper_did}, {"role", "collaborator"}}},
                                   {"space", {{"address", address}, {"name", "Garden"}}}}))
        << desk["hello"];

    // KV: what the frame put is in its frame's own store, read back here
    // through the door, and not in another frame's.
    EXPECT_EQ(desk["got"], json({{"hello", "<b>world</b>"}}));
    EXPECT_EQ(desk["missing"], nullptr);
    EXPECT_EQ(desk["list"], json::parse(R"([{"key":"notes/greeting","value":{"hello":"<b>world</b>"}},
                                           {"key":"notes/other","value":2}])"));
    EXPECT_EQ(desk["list_after"], json::parse(R"([{"key":"notes/greeting","value":{"hello":"<b>world</b>"}}])"));
    EXPECT_EQ(ask_json("KV.GET d/notes/greeting f:desk" + as_keeper)["value"], R"({"hello":"<b>world</b>"})");
    EXPECT_EQ(ask("KV.GET d/notes/greeting f:box" + as_keeper).first, 404) << "not in another frame's store";
    EXPECT_EQ(listed("KV.LIST d/ f:desk" + as_keeper), (std::set<std::string>{"d/notes/greeting", "d/live/1"}));

    // A table of the frame's own.
    EXPECT_EQ(desk["row"], json({{"id", "r1"}, {"text", "<i>one</i>"}}));
    EXPECT_EQ(desk["rows"], json::array({json({{"id", "r1"}, {"text", "<i>one</i>"}})}));
    EXPECT_EQ(desk["table_news"], json({{"put", {{"id", "r1"}, {"text", "<i>one</i>"}}}}));
    EXPECT_EQ(ask_json("KV.GET t/_fdata%2Fboard/r1 f:desk" + as_keeper)["value"], R"({"id":"r1","text":"<i>one</i>"})");

    // Files: a tree level and a file, as the peer client is answered.
    EXPECT_EQ(desk["tree"], ask_json("TREE notes f:desk" + as_keeper));
    EXPECT_EQ(desk["file"], json({200, "published", "text/plain; charset=utf-8"}));
    EXPECT_EQ(desk["no_file"][0], 404);
    EXPECT_EQ(desk["no_file"][1], ask("GET /files/notes/none.md f:desk" + as_keeper).second);

    // The frame's own fetch reached its own server half.
    EXPECT_EQ(desk["fetched"],
              json({200, {{"who", "desk"}, {"method", "POST"}, {"path", "/api/things?x=1&y=a%20b"}, {"body", R"({"n":21})"}}}))
        << desk["fetched"];

    // The owner tier: the hall, a home frame at the keeper's home, lists
    // this device's spaces, the copy among them.
    const json& hall = r["hall"];
    ASSERT_TRUE(hall.is_object() && !hall.contains("failed")) << browser.output;
    EXPECT_EQ(hall["hello"]["space"]["address"], home);
    ASSERT_TRUE(hall["owner"].is_array()) << hall["owner"];
    bool copy_listed = false;
    for (const auto& s : hall["owner"]) copy_listed |= s.value("address", "") == address;
    EXPECT_TRUE(copy_listed) << hall["owner"];

    // The watch saw the row written here, markup as text.
    EXPECT_EQ(desk["seen"], json({{"key", "live/1"}, {"value", {{"said", "<b>hi</b>"}}}})) << desk["seen"];

    // Hostile calls: each refused in its own words.
    const json& refused = desk["hostile"];
    for (const auto& h : hostile) EXPECT_EQ(refused.value(h.name, std::string("(answered)")), h.error) << h.name;
    for (const std::string key : {"d/notes/novalue", "d/big", "d/notes/stranger", "d/notes/other"})
        EXPECT_EQ(ask("KV.GET " + key + " f:desk" + as_keeper).first, 404) << key;
    EXPECT_EQ(ask_json("KV.LIST t/_fdata%2Fboard/ f:desk" + as_keeper).size(), 1u) << "no row beside the one put";

    // The box presents a space: its server half is its own, and the door
    // refuses it the owner tier; the plain frame does not hold it, and
    // sent no OWNER line.
    const json& box = r["box"];
    ASSERT_TRUE(box.is_object() && !box.contains("failed")) << browser.output;
    EXPECT_EQ(box["fetched"][1]["who"], "box");
    EXPECT_EQ(box["owner"], "only the keeper's own frames reach the owner API");
    EXPECT_EQ(r["plain"]["owner"], "this frame does not hold the owner tier");

    // Every line went out with its frame's session; only the hall and the
    // box sent OWNER lines; the stranger's calls sent nothing and it heard
    // nothing, also where its window was seated under another origin.
    ASSERT_TRUE(r["lines"].is_array() && !r["lines"].empty()) << browser.output;
    std::set<std::string> owner_lines;
    for (const auto& line : r["lines"]) {
        const std::string text = line.get<std::string>();
        const bool named = text.find(" f:desk") != std::string::npos || text.find(" f:box") != std::string::npos ||
                           text.find(" f:plain") != std::string::npos || text.find(" f:hall") != std::string::npos;
        EXPECT_TRUE(named) << text;
        EXPECT_EQ(text.find("stranger"), std::string::npos) << text;
        if (text.starts_with("OWNER ")) owner_lines.insert(std::regex_replace(text, std::regex(" s:[^ ]+"), ""));
    }
    EXPECT_EQ(owner_lines, (std::set<std::string>{"OWNER GET /spaces f:hall", "OWNER GET /spaces f:box"}));
    EXPECT_EQ(r["stranger_heard"], json::array()) << r["stranger_heard"];
    EXPECT_EQ(r["after_stop"], json({{"sent", false}})) << "a stopped frame's calls reach no door";

    // Scripted doors: each call's request, and the frame's answer, posted
    // to that frame alone ('*' only because a sandboxed frame's origin is
    // opaque).
    const json& s = r["scripted"];
    ASSERT_TRUE(s.is_object()) << browser.output;
    for (const auto& c : scripted) {
        const json& got = s[c.name];
        ASSERT_TRUE(got.is_object()) << c.name << ": " << browser.output;
        EXPECT_EQ(got["opened"], !c.line.empty()) << c.name;
        if (!c.line.empty()) {
            EXPECT_EQ(got["line"], c.line) << c.name;
            EXPECT_EQ(got["body"], c.body) << c.name;
        }
        EXPECT_EQ(got["targets"], json::array({"*"})) << c.name;
        const json& answer = got["answer"];
        EXPECT_EQ(answer["re"], 7) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(answer["ok"], true) << c.name << ": " << answer;
            EXPECT_EQ(answer["value"], c.value) << c.name;
        } else {
            EXPECT_EQ(answer["ok"], false) << c.name;
            EXPECT_EQ(answer["error"], c.error) << c.name;
        }
        EXPECT_EQ(got["news"], c.news) << c.name;
    }
    EXPECT_EQ(s["stop_ends_watches"], json({{"answer", {{"framelib", 1}, {"re", 1}, {"ok", true}, {"value", nullptr}}},
                                             {"cancelled", true}}));
}

}  // namespace
}  // namespace tarnwick::testing::ops_browser_test

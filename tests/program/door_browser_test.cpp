// The web client's door script in headless Chromium. Against the real
// program serving a copy it keeps with no record of its own: the page
// finds the door through /door and /held, dials it pinned to its hash,
// proves the link with the proof computed here, reads a folder and a file,
// signs in with words signed here and watches until the row written here
// arrives. Against scripted ways, one case a row of the table below:
// answers past their bounds, bad heads, watch lines past theirs, markup in
// names, compressed answers as the door compresses them; each refused in
// its own words with nothing stored and nothing run.

#include <gtest/gtest.h>

#include <fstream>

#include "chromium.hpp"
#include "door/reply.hpp"
#include "door_program.hpp"
#include "owner_api.hpp"
#include "peer/reply.hpp"
#include "substrate/proof.hpp"

namespace tarnwick::testing::door_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_tree_files = 40;  // enough for a TREE answer worth compressing

class DoorBrowser : public DoorProgram {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        DoorProgram::SetUp();
        auto first = start();
        stop(*first);
        plant();
        for (std::size_t i = 0; i < k_tree_files; ++i)
            spill(space_folder() / "notes" / ("entry-" + std::to_string(i) + ".md"), "entry " + std::to_string(i));
        auto rows = rows_of(temp());
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->put("owner:" + owner_did, "publish/files/notes", "open"));
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        peer::run_on(client.io);
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        DoorProgram::TearDown();
    }

    std::unique_ptr<Running> daemon;
    std::string base;
};

// One scripted answer and what the page must make of it.
struct Case {
    std::string name;
    json row;           // kind, verb, words, the answer's pieces
    std::string error;  // the refusal's words; empty when the reply is taken
};

// A reply as the door writes it, its head's length counted.
std::string reply(int status, const std::string& type, const std::string& body) {
    return std::to_string(status) + " " + std::to_string(body.size()) + " " + type + "\n" + body;
}

// `count` pieces of `size` bytes each, as the stream brings them.
json pieces(const std::string& fill, std::size_t size, std::size_t count) {
    json out = json::object();
    out["fill"] = fill;
    out["size"] = size;
    out["pieces"] = count;
    return out;
}

// The bytes of a reply as the door itself writes it, compressed when the
// line asks and the door finds it worth it.
json door_wrote(std::string_view line, std::string type, std::string body) {
    const door::Reply reply = door::gzipped_if_asked(line, door::Reply::bytes(200, std::move(type), std::move(body)));
    const auto& bytes = std::get<door::Reply::Bytes>(reply.form);
    json out = json::object();
    out["b64"] = base64_encode(as_bytes(reply.header() + bytes.body));
    out["compressed"] = bytes.content_type.ends_with("; z=gzip");
    return out;
}

Case asked(std::string name, std::string kind, std::string line, std::vector<json> answer, std::string error) {
    json row = json::object();
    row["kind"] = std::move(kind);
    json words = json::array();
    std::size_t at = 0;
    while (at <= line.size()) {
        const std::size_t blank = std::min(line.find('|', at), line.size());
        words.push_back(line.substr(at, blank - at));
        at = blank + 1;
    }
    row["verb"] = words[0];
    words.erase(words.begin());
    row["words"] = words;
    row["answer"] = json(answer);
    return {std::move(name), std::move(row), std::move(error)};
}

std::string part_bound_words() {
    return "the door's answer is longer than " + std::to_string(peer::k_max_part_reply) + " bytes";
}

// Words are split at "|", so that a word may hold a blank.
std::vector<Case> scripted_cases() {
    const std::string head_bound = "the door's answer is longer than " + std::to_string(peer::k_max_reply_head) + " bytes";
    const std::string part_bound = part_bound_words();
    const std::string line_bound = "the door's answer is longer than 1048576 bytes";
    const std::string bad_head = "the door answered with a bad head line";
    const std::string watch_head = "200 -1 application/x-ndjson\n";
    const std::string markup_names =
        R"([{"name":"<img src=x onerror=\"window.ran=1\">"},{"name":"<script>window.ran=2</script>"},{"name":"a&amp;b"}])";
    const std::string ok_token(43, 'T');
    const std::string sign = "HELLO|did:dht:me|nonce|proof";
    std::vector<Case> cases = {
        asked("plain", "ask", "TREE|x", {"200 5 text/plain\nhe", "llo"}, ""),
        asked("short_file", "ask", "GET|/files/f", {"200 9 text/plain\nhalf"}, ""),
        asked("nothing", "ask", "TREE|x", {}, "the door answered nothing"),
        asked("no_newline", "ask", "TREE|x", {"200 5 text/plain"}, "the door answered nothing"),
        asked("head_past_bound", "ask", "TREE|x", {"200 5 ", pieces("x", 512, 64)}, head_bound),
        asked("not_a_status", "ask", "TREE|x", {"OK 5 text/plain\nhello"}, bad_head),
        asked("two_digit_status", "ask", "TREE|x", {"99 0 text/plain\n"}, bad_head),
        asked("no_type", "ask", "TREE|x", {"200 5\nhello"}, bad_head),
        asked("bad_length", "ask", "TREE|x", {"200 +5 text/plain\nhello"}, bad_head),
        asked("type_with_control", "ask", "TREE|x", {"200 5 text/\tplain\nhello"}, bad_head),
        asked("watch_head_on_a_reply", "ask", "TREE|x", {watch_head}, "the door answered a request with a watch"),
        asked("more_than_said", "ask", "TREE|x", {"200 5 text/plain\nhello", pieces("x", 4096, 64)},
              "the door sent more than its head line said"),
        asked("part_announced_past_bound", "ask", "GET|/files/f?at=0&len=10",
              {"200 " + std::to_string(peer::k_max_part_reply) + " application/octet-stream\n", pieces("x", 65536, 64)},
              part_bound),
        asked("bad_gzip", "ask", "TREE|x", {"200 10 application/json; z=gzip\nnot gzip!!"},
              "the door sent a compressed answer that does not open"),
        asked("watch_lines", "watch", "KV.WATCH|p/", {watch_head + "{\"key\":\"p/1\"}\n{\"ke", "y\":\"p/2\"}\n"}, ""),
        asked("watch_line_past_bound", "watch", "KV.WATCH|p/",
              {watch_head + "{\"key\":\"p/1\"}\n{\"key\":\"", pieces("x", 65536, 64)}, line_bound),
        asked("watch_line_not_json", "watch", "KV.WATCH|p/", {watch_head + "<b>hi</b>\n"},
              "the door sent a watch line that is not JSON"),
        asked("watch_refused", "watch", "KV.WATCH|p/", {reply(401, "text/plain", "link required")}, "link required"),
        asked("markup_names", "ask", "TREE|x", {reply(200, "application/json", markup_names)}, ""),
        asked("signin_markup_token", "signin", sign,
              {reply(200, "application/json", R"({"token":"<img src=x onerror=ran=3>"})")},
              "the door signed in without a token"),
        asked("signin_refused", "signin", sign, {reply(403, "text/plain", "this link does not open that space")},
              "this link does not open that space"),
        asked("signin_kept", "signin", sign, {reply(200, "application/json", R"({"token":")" + ok_token + R"("})")},
              ""),
        asked("word_with_a_blank", "ask", "GET|/files/a b", {}, "not one word: \"/files/a b\""),
        asked("word_taken_by_name", "ask", "TREE|s:stolen", {}, "a word the door would take by name: \"s:stolen\""),
        asked("request_too_large", "ask", "PUT|/files/big", {}, "too large"),
    };
    // An envelope hands the reply back whole; its bounds are the same.
    cases.push_back(asked("envelope_plain", "ask", "KV.GET|k", {reply(200, "application/json", R"({"key":"k"})")}, ""));
    cases.push_back(asked("envelope_part_too_long", "ask", "GET|/files/f?at=0&len=10",
                          {"200 " + std::to_string(peer::k_max_part_reply) + " application/octet-stream\n"},
                          part_bound));
    for (auto& c : cases) {
        if (c.name.starts_with("envelope_")) c.row["envelope"] = true;
        if (c.name == "markup_names") c.row["draw"] = true;
        if (c.name == "request_too_large") c.row["body_size"] = 8 * 1024 * 1024 + 4096;
    }
    return cases;
}

TEST_F(DoorBrowser, FindsTheDoorReadsWatchesAndRefusesWhatRunsPastItsBounds) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const std::string hash = base64url_encode(pins.at(temp()));
    const std::string nonce = hail::person::nonce();
    const std::string signed_words =
        did(member) + " " + nonce + " " +
        hail::person::prove(member, hail::person::door_audience(address, hash), nonce);
    const auto link = peer::link_proof(cap, address);
    ASSERT_TRUE(link);
    const json facts = {{"address", address}, {"proof", *link},     {"signin", signed_words},
                        {"identity", did(member)}, {"prefix", "t/board/"}, {"key", "t/board/1"}};

    // Compressed answers as the door makes them: one to undo, one that
    // opens past its bound.
    const auto [tree_status, tree_body] = ask("TREE notes");
    ASSERT_EQ(tree_status, 200) << tree_body;
    std::vector<Case> cases = scripted_cases();
    const json packed = door_wrote("TREE notes z:gzip", "application/json", tree_body);
    ASSERT_EQ(packed["compressed"], true) << "the tree is too small to be compressed";
    cases.push_back(asked("gzip_undone", "ask", "TREE|notes|z:gzip", {packed}, ""));
    const json bomb = door_wrote("GET /files/f?at=0&len=10 z:gzip", "text/plain", std::string(peer::k_max_part_reply + 1, 'a'));
    ASSERT_EQ(bomb["compressed"], true);
    cases.push_back(asked("gzip_bomb", "ask", "GET|/files/f?at=0&len=10|z:gzip", {bomb}, part_bound_words()));
    json rows = json::array();
    for (const auto& c : cases) {
        json row = c.row;
        row["name"] = c.name;
        rows.push_back(row);
    }
    const fs::path cases_file = temp() / "door_cases.json";
    std::ofstream(cases_file) << rows.dump();

    const std::string member_token = token_of(member);
    bool wrote = false;
    const auto browser = run_browser(
        source_root() / "tests/program/browser/door_page.cjs",
        {base, shots.string(), facts.dump(), cases_file.string()}, [&](std::string_view line) {
            if (line != "watching") return;
            wrote = true;
            EXPECT_EQ(ask("KV.PUT t/board/1 s:" + member_token, R"({"said":"<b>hi</b>"})").first, 200);
        });
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    const json& r = browser.result;
    ASSERT_TRUE(r.is_object()) << browser.output;
    EXPECT_EQ(r["errors"], json::array()) << browser.output;
    EXPECT_TRUE(wrote) << browser.output;

    // The real door, found through /door and /held, loopback way first.
    const json& real = r["real"];
    ASSERT_FALSE(real.contains("error")) << browser.output;
    EXPECT_EQ(real["door_status"], 200);
    EXPECT_EQ(real["held_status"], 200);
    EXPECT_EQ(real["held"]["recordless"], true);
    EXPECT_EQ(real["held"]["replica"], true);
    EXPECT_EQ(real["held"]["executor"], real["door"]["executor"]);
    EXPECT_EQ(real["held"]["executor"]["direct_addrs"][0], "127.0.0.1:" + std::to_string(door_port()));
    EXPECT_EQ(real["held"]["executor"]["cert_hash"], hash);

    // Nothing before the link is proved; the published folder after it.
    EXPECT_EQ(real["token_before"], nullptr);
    EXPECT_EQ(real["before"], json({401, "link required"})) << browser.output;
    EXPECT_EQ(real["tree"][0], tree_status);
    EXPECT_EQ(real["tree"][1], json::parse(tree_body, nullptr, false));
    EXPECT_GE(real["tree"][1].size(), k_tree_files);
    EXPECT_EQ(real["file"], json({200, "published", "text/plain; charset=utf-8", true}));

    // The signed-in line: a token kept for this space, identity and door,
    // found again after a reload; the watch saw the row written here.
    EXPECT_EQ(real["token"].get<std::string>().size(), 43u) << browser.output;
    EXPECT_EQ(real["kept"], real["token"]);
    EXPECT_EQ(real["after_reload"], real["token"]);
    ASSERT_TRUE(real["seen"].is_object()) << browser.output;
    EXPECT_EQ(real["seen"]["key"], "t/board/1");
    EXPECT_EQ(real["seen"]["value"], R"({"said":"<b>hi</b>"})") << real["seen"];

    // The scripted ways.
    const json& s = r["scripted"];
    ASSERT_TRUE(s.is_object() && !s.contains("error")) << browser.output;
    for (const auto& c : cases) {
        const json& got = s[c.name];
        ASSERT_TRUE(got.is_object()) << c.name << ": " << browser.output;
        if (c.error.empty()) {
            EXPECT_FALSE(got.contains("error")) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got.value("error", ""), c.error) << c.name << ": " << got;
        }
        // A refused request was never sent; every answer past a bound was
        // left unread.
        const std::string& name = c.name;
        if (name.starts_with("word_") || name == "request_too_large") {
            EXPECT_EQ(got["opened"], false) << c.name;
        }
        if (name.find("past_bound") != std::string::npos || name == "more_than_said") {
            EXPECT_LT(got["pulled"].get<int>(), got["total"].get<int>()) << c.name << ": " << got;
            EXPECT_EQ(got["cancelled"], true) << c.name;
        }
        if (name.starts_with("signin_") && name != "signin_kept") {
            EXPECT_EQ(got["stored"], 0) << c.name;
            EXPECT_EQ(got["token"], nullptr) << c.name;
        }
    }
    EXPECT_EQ(s["gzip_undone"]["text"], tree_body);
    EXPECT_EQ(s["gzip_undone"]["compressed"], true);
    EXPECT_EQ(s["gzip_undone"]["type"], "application/json");
    EXPECT_EQ(s["plain"]["text"], "hello");
    EXPECT_EQ(s["envelope_plain"]["sent"], "KV.GET k\n");
    EXPECT_EQ(s["envelope_plain"]["text"], R"({"key":"k"})");
    EXPECT_EQ(s["plain"]["whole"], true);
    EXPECT_EQ(s["short_file"]["text"], "half");
    EXPECT_EQ(s["short_file"]["whole"], false);
    EXPECT_EQ(s["watch_lines"]["ops"], json::parse(R"([{"key":"p/1"},{"key":"p/2"}])"));
    // The line before the one past its bound was taken.
    EXPECT_EQ(s["watch_line_past_bound"]["ops"], json::parse(R"([{"key":"p/1"}])"));
    EXPECT_EQ(s["watch_refused"]["error_status"], 401);
    EXPECT_EQ(s["signin_kept"]["stored"], 1);
    EXPECT_EQ(s["signin_kept"]["token"], std::string(43, 'T'));
    EXPECT_TRUE(s["signin_kept"]["sent"].get<std::string>().starts_with("HELLO did:dht:me nonce proof\n"));
    EXPECT_EQ(s["markup_names"]["drawn"],
              json({"<img src=x onerror=\"window.ran=1\">", "<script>window.ran=2</script>", "a&amp;b"}));
    EXPECT_EQ(s["markup_names"]["elements"], 0);
    EXPECT_EQ(s["ran"], nullptr) << "a name ran as script";
    // In a worker the line is held in the worker's memory, for every door
    // made there.
    EXPECT_EQ(s["worker"], json({{"token", std::string(43, 'W')}, {"again", std::string(43, 'W')}})) << s["worker"];
}

}  // namespace
}  // namespace tarnwick::testing::door_browser_test

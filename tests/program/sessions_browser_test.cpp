// A space's frames and the Chats page in the room of the real program, in
// headless Chromium: sessions added from a folder and from the library,
// renamed, pinned, their logs read and one removed; a refusal shown in the
// block in the daemon's words; the next frame typed while an add is on its
// way kept; a chat started with a contact from the book,
// listed, muted and opened, its viewer link built from the seat, and the
// chat frame drawn from it in the person's home (the room claims the
// browser first; the link's query is the frame's, not the session id's).
// Each change is read back from the API, and a screenshot of each is kept
// under the build folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "chromium.hpp"
#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::sessions_browser_test {
namespace {

namespace fs = std::filesystem;

class SessionsPage : public HomesProgram {
protected:
    void SetUp() override {
        HomesProgram::SetUp();
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    }
    Home home;
};

TEST_F(SessionsPage, FramesOfASpaceAndTheChats) {
    a.name = "A";
    ASSERT_NO_FATAL_FAILURE(make(a, home));
    const std::string bo = "did:dht:" + hail::SigningKey::generate().address();
    on_side(a, [&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::set_book(d, bo, "Bo"));
        spill(d.dir() / "frames" / "notes" / "frame.json", R"({"name":"Notes","opens":[".txt"]})");
        spill(d.dir() / "frames" / "notes" / "public" / "index.html", "<p>notes</p>");
        spill(d.dir() / "frames" / "chat_connect" / "frame.json", R"({"name":"Chat","kind":"chat"})");
        spill(d.dir() / "frames" / "chat_connect" / "public" / "index.html", "<p id=\"shown\">the chat frame</p>");
    });
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    const std::string base = web_base(*a.running);
    ASSERT_FALSE(base.empty()) << a.running->out();
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    const json facts = {{"bo", bo}};
    const auto ran = run_browser(source_root() / "tests/program/browser/room_sessions_page.cjs",
                                 {base.substr(base.rfind(':') + 1), one_time_code(env(a)), shots.string(), facts.dump()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << a.running->err();
    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["error_layer"], false) << "refusals are shown in their block: " << output;
    EXPECT_EQ(r["made"], 200);

    EXPECT_EQ(r["typed_meanwhile"], json::parse(R"(["library","notes","Week notes"])")) << output;
    EXPECT_EQ(r["added"], json::parse(R"(["site","Week notes"])")) << output;
    EXPECT_EQ(r["rename_asked"], "Rename the frame");
    EXPECT_EQ(r["drop_asked"], "Remove this frame?");
    EXPECT_TRUE(r["logs"].get<std::string>().starts_with("No log lines")) << r["logs"];
    EXPECT_EQ(r["refused"]["status"], 400);
    EXPECT_EQ(r["refused"]["body"], "a runtime is: static, frame");
    EXPECT_FALSE(r["add_said"].get<std::string>().empty());
    // What is left: the library frame, renamed (trimmed) and pinned.
    EXPECT_EQ(r["api_sessions"], json::parse(R"([["notes","Plans for the week",true]])")) << output;

    EXPECT_EQ(r["chats_hash"], "#/chats");
    EXPECT_EQ(r["chat_name"], "Bo");
    ASSERT_EQ(r["opened"].size(), 2u) << output;
    const std::string link = r["opened"][0];
    EXPECT_TRUE(link.starts_with("/v/#" + home.address + ":")) << link;
    EXPECT_NE(link.find("?open=messages.chat.table.jsonl&from="), std::string::npos) << link;
    EXPECT_EQ(r["opened"][0], r["opened"][1]) << "started and opened again: one seat";
    ASSERT_EQ(r["api_chats"].size(), 1u) << output;
    EXPECT_EQ(r["api_chats"][0]["quiet"], true);
    EXPECT_EQ(r["api_chats"][0]["with"][0]["did"], bo);
    // The viewer took the link to the home and the chat frame's session.
    EXPECT_EQ(r["viewer"]["hash"], link.substr(link.find('#'))) << output;
    // The room claimed this browser (opened by its code alone, it held no
    // delegation), so the home let it in and the chat frame drew.
    EXPECT_EQ(r["claimed"], true) << output;
    EXPECT_EQ(r["chat_frame"], "the chat frame") << output << a.running->err();
    EXPECT_EQ(r["shots"].size(), 5u);
}

}  // namespace
}  // namespace tarnwick::testing::sessions_browser_test

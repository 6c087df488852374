// Frame sessions in the real program with the real Deno arbiter: a
// collaborator's copy holding a tandem frame of the library that draws the
// space, a kept layout and a static folder is raised at the start; the
// layout draws, the static folder is served, the server half answers a member through the door, SPACE
// carries the hosting view, and the owner's list of spaces shows each
// session's view.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "door_program.hpp"
#include "owner_api.hpp"
#include "shell.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::sessions_program_test {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

class SessionsProgram : public DoorProgram {};

TEST_F(SessionsProgram, ARaisedCopyRunsItsSessionsAndShowsThem) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    keeper_role = roles::Role::collaborator;
    auto first = start();
    stop(*first);
    plant();

    put_file(folder(temp()) / "frames" / "counter" / "frame.json",
             R"({"name":"Counter","frame_type":"tandem","kind":"space"})");
    put_file(folder(temp()) / "frames" / "counter" / "public" / "about.txt", "counter");
    put_file(folder(temp()) / "frames" / "counter" / "frame.ts", R"(let ons = 0;
export default {
  start(ctx) { ons += 1; },
  async fetch(request, ctx) { return new Response("counted " + ons + " " + new URL(request.url).pathname); },
};
)");
    const fs::path dir = space_folder();
    put_file(dir / "layout" / "frame.json", R"({"name":"Layout","kind":"space"})");
    put_file(dir / "layout" / "index.html", "<p>layout</p>");
    put_file(dir / "site" / "index.html", "<p>site</p>");
    auto record = space::Space::load(dir);
    ASSERT_TRUE(record) << record.error().message;
    space::Session count;
    count.id = "count";
    count.frame = "counter";
    space::Session site;
    site.id = "site";
    site.frame = "site";
    site.path = "site";
    site.runtime = space::Runtime::static_;
    record->sessions = {count, site};
    record->layout = "layout";
    record->layout_id = "kept";
    ASSERT_TRUE(record->save(dir));

    auto daemon = start();
    peer::run_on(client.io);
    const std::string as_member = signed_in(member);

    // The server half, through the door.
    const auto answered = ask("GET /frames/count/hello" + as_member);
    EXPECT_EQ(answered, Answer(200, "counted 1 /hello")) << daemon->err();
    // The kept layout draws, from its folder, and the static site serves its own.
    EXPECT_EQ(ask("GET /frames/kept/" + as_member), Answer(200, "<p>layout</p>")) << daemon->err();
    EXPECT_EQ(ask("GET /frames/site/" + as_member), Answer(200, "<p>site</p>")) << daemon->err();

    const json space = ask_json("SPACE" + as_member);
    ASSERT_TRUE(space.contains("hosting")) << space.dump();
    EXPECT_EQ(space["hosting"], json::object()) << "no session here is multi-host";

    // The owner's view of the copy: one session view each.
    const std::string at = web_base(*daemon);
    ASSERT_FALSE(at.empty()) << daemon->out();
    const std::string token = owner_token(at, env());
    ASSERT_FALSE(token.empty());
    const std::string listed = curl("-H 'Authorization: Bearer " + token + "' '" + at + "/owner/api/spaces'");
    const auto cut = listed.rfind(' ');
    ASSERT_EQ(listed.substr(cut + 1), "200") << listed;
    const json spaces = json::parse(listed.substr(0, cut), nullptr, false);
    ASSERT_TRUE(spaces.is_array()) << listed;
    json copy;
    for (const auto& s : spaces)
        if (s.value("address", "") == address) copy = s;
    ASSERT_TRUE(copy.is_object()) << listed;
    ASSERT_EQ(copy["sessions"].size(), 2u) << copy.dump();
    const json& counted = copy["sessions"][0];
    EXPECT_EQ(counted["id"], "count");
    EXPECT_EQ(counted["name"], "Counter");
    EXPECT_EQ(counted["type"], "Tandem");
    EXPECT_EQ(counted["running"], true);
    EXPECT_EQ(counted["folder"], fs::canonical(folder(temp()) / "frames" / "counter").string());
    const json& shown = copy["sessions"][1];
    EXPECT_EQ(shown["id"], "site");
    EXPECT_EQ(shown["name"], "site");
    EXPECT_EQ(shown["type"], "Static");
    EXPECT_EQ(shown["running"], true) << "the rest of the sessions start after the raise";
    EXPECT_EQ(shown["runtime"], "static");
    // Its main page was asked once; the server half's path is no opening.
    EXPECT_EQ(shown["opens30"], 1);
    EXPECT_EQ(counted["opens30"], 0);
    // The keys come in the view's own order, as the owner's API writes them.
    const ordered_json in_order = ordered_json::parse(listed.substr(0, cut), nullptr, false);
    std::string keys;
    for (const auto& s : in_order)
        if (s.value("address", "") == address)
            for (const auto& [key, value] : s["sessions"][1].items()) keys += key + " ";
    // A running session with a seat (the raise's reconciliation settles it)
    // shows its origin after the seat.
    const std::string origin = shown.value("seat", "").empty() ? "" : "origin ";
    EXPECT_EQ(keys, "id frame title name type folder running path runtime seat " + origin + "pinned published opens30 last_opened ");
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::sessions_program_test

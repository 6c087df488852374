// The room of a removed person in headless Chromium, two real programs: A
// owns the space, B joined it by invitation and is removed on A. Once B's
// own exchange found that out, B's page of the space says so in words, its
// sync box and facts stop reading as in, the spent invitation taken again
// reads as what happened, and a link that is no link is refused in words
// while the route keeps its own sentence. Each page kept as a screenshot.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "chromium.hpp"
#include "eventually.hpp"
#include "folder_snapshot.hpp"
#include "owner_api.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::removed_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr auto k_ticks = std::chrono::seconds(90) + k_patience;

class RemovedRoom : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    }
    // B's status of the space as its owner API lists it.
    json status_on_b() {
        const auto [said, code] = owner_ask(b, "GET", "joined");
        const json listed = json::parse(said, nullptr, false);
        if (code != 200 || !listed.is_array()) return json::object();
        for (const auto& one : listed)
            if (one.is_object() && one.value("address", "") == address) return one.value("status", json::object());
        return json::object();
    }
};

TEST_F(RemovedRoom, ThePageSaysSoAndTheTakeSaysWhatHappened) {
    const json taken = join_by_invitation(roles::Role::collaborator);
    ASSERT_FALSE(HasFailure()) << logs();
    ASSERT_TRUE(eventually([&] { return status_on_b().value("synced_at", 0) > 0; }, k_ticks)) << logs();
    const auto [removed, removed_status] =
        owner_post(a, "spaces/" + address + "/members", json{{"did", b.person}, {"member", false}}.dump());
    ASSERT_EQ(removed_status, 200) << removed << logs();
    // A change of B's own brings its next exchange on the next tick.
    write(copy / "later.txt", "written on B once removed");
    ASSERT_TRUE(eventually([&] { return status_on_b().value("lapsed", 0) > 0; }, k_ticks,
                           std::chrono::milliseconds(500)))
        << status_on_b().dump() << logs();

    const std::string base = web_base(*b.running);
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_removed.cjs",
                                 {base.substr(base.rfind(':') + 1), one_time_code(env(b)), shots.string(), address, link});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const std::string& output = ran.output;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output;

    // The space's page: the sentence with the space's name, no longer up
    // to date, no longer a collaborator's, nothing in the error layer.
    const json& space = r["space"];
    const std::string name = space["name"].get<std::string>();
    EXPECT_NE(space["notice"].get<std::string>().find("You were removed from " + name +
                                                      ". What you had stays on this computer."),
              std::string::npos)
        << output;
    EXPECT_EQ(space["sync_tone"], "bad") << output;
    EXPECT_EQ(space["sync_text"].get<std::string>().find("Up to date"), std::string::npos) << output;
    EXPECT_EQ(space["sync_text"].get<std::string>().find("refused"), std::string::npos) << "raw words: " << output;
    EXPECT_EQ(space["sync_now"], false) << output;
    // No upload offered: the copy is read as read-only before any pick.
    EXPECT_EQ(space["upload"], false) << output;
    EXPECT_TRUE(space["read_only"].is_string()) << output;
    for (const auto& fact : space["facts"]) EXPECT_EQ(fact.get<std::string>().find("collaborator"), std::string::npos) << output;
    EXPECT_EQ(space["error_layer"], false) << output;
    // Its list of people is the copy's last word, said as such.
    EXPECT_EQ(space["people_note"], "As this copy last heard, before you were removed.") << output;

    // The spent invitation again: never "You joined", the removal in words.
    const json& again = r["again"];
    EXPECT_EQ(again["tone"], "bad") << output;
    EXPECT_EQ(again["text"].get<std::string>().find("You joined"), std::string::npos) << output;
    EXPECT_NE(again["text"].get<std::string>().find("You were removed from " + name), std::string::npos) << output;
    EXPECT_EQ(again["opens"], false) << output;
    EXPECT_EQ(again["error_layer"], false) << output;

    // No link at all: the route's own sentence stands; the page says it
    // in words a person can act on, not the route's.
    EXPECT_EQ(r["not_a_link_api"]["status"], 400) << output;
    const std::string api_text = r["not_a_link_api"]["text"].get<std::string>();
    const json& bad = r["not_a_link"];
    EXPECT_EQ(bad["tone"], "bad") << output;
    EXPECT_EQ(bad["text"].get<std::string>().find(api_text), std::string::npos) << output;
    EXPECT_NE(bad["text"].get<std::string>().find("Copy all of it again"), std::string::npos) << api_text << ": " << output;

    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    for (const char* shot : {"removed", "removed-take", "removed-bad-link"})
        EXPECT_TRUE(fs::exists(shots / ("room-" + std::string(shot) + ".png"))) << shot;
    // Nothing of B's was deleted.
    EXPECT_EQ(slurp(copy / "later.txt"), "written on B once removed");

    // A invites B anew from its page; once B takes the link, A's page no
    // longer offers it as one that works, and B is in again: its next
    // exchange goes through and clears the mark.
    const std::string a_base = web_base(*a.running);
    std::pair<std::string, int> taken_anew;
    const auto on_a = run_browser(
        source_root() / "tests/program/browser/room_invite_taken.cjs",
        {a_base.substr(a_base.rfind(':') + 1), one_time_code(env(a)), shots.string(), address},
        [&](std::string_view line) {
            if (line.starts_with("INVITE "))
                taken_anew = owner_post(b, "join", json{{"link", std::string(line.substr(7))}}.dump());
        });
    if (on_a.skip) GTEST_SKIP() << *on_a.skip;
    const json& t = on_a.result;
    ASSERT_TRUE(t.is_object()) << on_a.output;
    ASSERT_FALSE(t.contains("error")) << on_a.output << taken_anew.first;
    EXPECT_EQ(taken_anew.second, 200) << taken_anew.first;
    EXPECT_NE(t["open_words"].get<std::string>().find("It works once"), std::string::npos) << on_a.output;
    EXPECT_EQ(t["taken_words"].get<std::string>().find("It works once"), std::string::npos) << on_a.output;
    EXPECT_NE(t["taken_words"].get<std::string>().find("This invitation was taken"), std::string::npos) << on_a.output;
    EXPECT_EQ(t["link_shown"], false) << on_a.output;
    EXPECT_EQ(t["error_layer"], false) << on_a.output;
    EXPECT_EQ(t["page_errors"], json::array()) << on_a.output;
    EXPECT_TRUE(fs::exists(shots / "room-invite-taken.png"));
    EXPECT_TRUE(eventually([&] { return !status_on_b().contains("lapsed"); }, k_ticks, std::chrono::milliseconds(500)))
        << status_on_b().dump() << logs();
}

}  // namespace
}  // namespace tarnwick::testing::removed_browser_test

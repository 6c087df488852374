// The room's Invitations and Bookmarks pages, and the Take page's look
// into a link, in headless Chromium against two persons' real programs on
// their own data roots: each panel drawn from the owner API, each action's
// change read back from both programs' APIs, each refusal shown in its
// panel in the daemon's words; the live badge kept alive on the page's own
// clock only while its tab is visible. A screenshot of each panel is kept
// under the build folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "chromium.hpp"
#include "homes_fixture.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::links_browser_test {
namespace {

namespace fs = std::filesystem;

class LinksPage : public HomesProgram {
protected:
    void SetUp() override {
        HomesProgram::SetUp();
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    }
    // A side's first run, its home and public profile, under a name.
    void make_named(Side& side, Home& home, const char* name) {
        ASSERT_NO_FATAL_FAILURE(make(side, home));
        on_side(side, [&](daemon::Daemon& d) {
            ASSERT_TRUE(d.change_keeper([&](keeper::Keeper& k) { k.display.name = name; }));
        });
    }
    static std::string port_of(Side& side) {
        const std::string base = web_base(*side.running);
        return base.substr(base.rfind(':') + 1);
    }
    static bool holds(const json& list, const std::string& key, const std::string& value) {
        return list.is_array() && std::ranges::any_of(list, [&](const json& e) {
                   return e.is_object() && e.contains(key) && e[key].is_string() && e[key] == value;
               });
    }
    Home home_a, home_b;
};

TEST_F(LinksPage, PanelsActAndPeek) {
    ASSERT_NO_FATAL_FAILURE(make_named(a, home_a, "Ann"));
    ASSERT_NO_FATAL_FAILURE(make_named(b, home_b, "Bo"));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    const auto ran = run_browser(source_root() / "tests/program/browser/room_links_page.cjs",
                                 {port_of(a), one_time_code(env(a)), port_of(b), one_time_code(env(b)), shots.string(),
                                  json{{"a", a.person}, {"b", b.person}, {"stranger", stranger}}.dump()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\nA: " << a.running->err() << "\nB: " << b.running->err();
    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["a_follows"], 200) << output;
    EXPECT_EQ(r["b_follows"], 200) << output;
    EXPECT_EQ(r["hash"], "#/invitations");
    EXPECT_EQ(r["link_current"], "page");
    EXPECT_EQ(r["open_first"], "None of your links is open.");

    // A contact link, listed open as one to connect.
    const std::string link = r["contact_link"].get<std::string>();
    EXPECT_TRUE(link.starts_with("#" + home_a.address + ":")) << link;
    ASSERT_EQ(r["open_after_make"].size(), 1u) << output;
    EXPECT_EQ(r["open_after_make"][0][1], "To connect with you");
    EXPECT_EQ(r["offer_words"], json::parse(R"(["To connect with you", "Into Trip as Manager",
                                                 "Into a space no longer on this computer as Viewer"])"));

    // Left with someone not followed: the reason in words, a link all the same.
    EXPECT_EQ(r["not_followed"], "Your link was not left with " + stranger.substr(8, 4) + "…" + stranger.substr(stranger.size() - 4) +
                                     "\nFollow them first.") << output;
    EXPECT_NE(r["not_followed_link"], link) << "a fresh link was made to leave";
    // Left with B: listed as left with B, and among B's invitations.
    EXPECT_EQ(r["left"], "Your link was left with Bo\nThey find it among their invitations.") << output;
    ASSERT_EQ(r["open_rows"].size(), 3u) << output;
    EXPECT_TRUE(holds(r["open_rows"], "for", b.person)) << output;
    for (const json& row : r["open_rows"]) EXPECT_EQ(row["words"], "To connect with you") << output;
    EXPECT_TRUE(holds(r["a_invites"], "for", b.person)) << r["a_invites"];
    EXPECT_NE(r["b_invitations"].dump().find(r["left_link"].get<std::string>().substr(r["left_link"].get<std::string>().rfind('+'))),
              std::string::npos) << r["b_invitations"];

    // B looked into A's link before taking it; nothing to press in what it said.
    EXPECT_EQ(r["peek_contact"], "Ann invites you to connect\nTaking it keeps them in your book.") << output;
    EXPECT_EQ(r["peek_has_button"], false);
    EXPECT_EQ(r["peek_words"], json::parse(R"j([
        ["good", "Ann invites you into Trip", "You join as Manager · 1 person in it", "#3a7"],
        ["good", "abcd…wxyz invites you into Trip", "You join as Viewer", ""],
        ["good", "Ann’s live badge", "Taking it asks them to connect with you; they answer on their screen.", ""],
        ["quiet", "This is your own invitation", "Send it to the person you are inviting; there is nothing here for you to take.", ""],
        ["bad", "Could not look into this link", "could not reach their Tarnwick (its record names no door)", ""],
        null])j")) << output;
    // Cancelled by A behind a confirm: B's look and take are refused by A's home.
    EXPECT_EQ(r["cancel_asked"], "Cancel this link?");
    EXPECT_TRUE(r["peek_cancelled"].get<std::string>().starts_with("Could not look into this link")) << output;
    EXPECT_EQ(r["taken_cancelled"]["tone"], "bad") << output;
    EXPECT_EQ(r["b_error_layer_cancelled"], false) << output;

    // The badge: marked shown on the 20 s beat, not once while hidden, and
    // at once when shown again; its link and QR not drawn while hidden.
    EXPECT_GT(r["qr_width"].get<int>(), 0) << output;
    EXPECT_EQ(r["keeps_at_mint"], 0);
    EXPECT_EQ(r["keeps_shown"], json::array({20000})) << output;
    EXPECT_EQ(r["keeps_hidden"], json::array({60000, 80000})) << output;
    EXPECT_EQ(r["hidden_link_drawn"], false);

    // B's ask through the badge, named, accepted: each in the other's book.
    EXPECT_EQ(r["peek_live"], "Ann’s live badge\nTaking it asks them to connect with you; they answer on their screen.") << output;
    EXPECT_EQ(r["taken_live"]["tone"], "busy") << output;
    EXPECT_TRUE(r["ask_shown"].get<std::string>().starts_with("Bo")) << r["ask_shown"];
    EXPECT_EQ(r["ask_acts"], json::array({"accept", "decline"}));
    EXPECT_FALSE(holds(r["a_book_before"], "did", b.person)) << "followed under a name, not in the book: " << r["a_book_before"];
    EXPECT_TRUE(holds(r["a_book"], "did", b.person)) << r["a_book"];
    EXPECT_TRUE(holds(r["b_book"], "did", a.person)) << r["b_book"];
    EXPECT_EQ(r["live_after_close"], 0) << output;
    EXPECT_EQ(r["a_error_layer"], false) << output;

    // Bookmarks: refused in the daemon's words with the text kept; the
    // space's own name for an empty one; a link kept before keeps its name.
    EXPECT_EQ(r["bookmarks_hash"], "#/bookmarks");
    EXPECT_EQ(r["said"]["bookmark_words"], "a bookmark is a link to a space or a frame");
    EXPECT_EQ(r["words_kept_in_field"], "plain words");
    EXPECT_EQ(r["said"]["bookmark_kept"], "Kept Garden.");
    EXPECT_EQ(r["said"]["bookmark_again"], "That link is kept already, as Garden.");
    ASSERT_EQ(r["bookmarks_shown"].size(), 2u) << output;
    const std::string open = "http://127.0.0.1:" + port_of(a) + "/v/";
    for (std::size_t i = 0; i < 2; ++i) {
        const json& shown = r["bookmarks_shown"][i];
        const json& kept = r["bookmarks_api"][i];
        EXPECT_EQ(shown["id"], kept["id"]) << "in the daemon's order";
        EXPECT_EQ(shown["open"], kept["open"]);
        EXPECT_EQ(shown["open"], open + kept["link"].get<std::string>());
        EXPECT_EQ(shown["kind"], kept["kind"]);
        EXPECT_EQ(shown["name"], kept["name"]);
    }
    EXPECT_EQ(r["bookmarks_shown"][0]["kind"], "frame");
    EXPECT_EQ(r["bookmarks_shown"][0]["name"], "Notes");
    EXPECT_EQ(r["bookmarks_shown"][1]["kind"], "space");
    EXPECT_EQ(r["bookmarks_shown"][1]["name"], "Garden");
    EXPECT_EQ(r["bookmarks_after_remove"], json::array({r["bookmarks_shown"][1]["id"]}));
    EXPECT_EQ(r["a_error_layer_bookmarks"], false) << output;
    EXPECT_EQ(r["reloaded_hash"], "#/bookmarks");
    EXPECT_EQ(r["shots"].size(), 5u);
}

}  // namespace
}  // namespace tarnwick::testing::links_browser_test

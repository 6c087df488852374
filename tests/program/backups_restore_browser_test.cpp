// Putting snapshots back from the room's Backups page in headless Chromium
// against the real program: a space snapshot's ticked folder, then a
// snapshot of everything, each after its confirm, with the files, the
// counts and the safety snapshots read back from the daemon; and a restore
// of everything that stops past its safety snapshot, told with the word to
// restart and that snapshot's name. Screenshots of each confirm and outcome
// under the build folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "room_program.hpp"

namespace tarnwick::testing::backups_restore_browser_test {
namespace {

namespace fs = std::filesystem;

class BackupsRestore : public RoomProgram {};

// The words the page gives a restore's counts.
std::string restored_words(const json& counts, bool everything) {
    const auto n = [&](const char* key) { return counts.value(key, 0); };
    const auto many = [](int k, const char* one, const char* more) {
        return std::to_string(k) + " " + (k == 1 ? one : more);
    };
    const int rows = everything ? 0 : n("rows");
    const std::string after = everything ? " Every space opened again." : "";
    if (!n("restored") && !n("removed") && !rows) return "Nothing differed from this snapshot, so nothing was put back." + after;
    std::string back = n("restored") ? many(n("restored"), "file", "files") : "";
    if (rows) back += (back.empty() ? "" : " and ") + many(rows, "row", "rows");
    const std::string gone = n("removed") ? "removed " + many(n("removed"), "file", "files") : "";
    if (back.empty()) return "R" + gone.substr(1) + "." + after;
    const std::string joint = back.find(" and ") == std::string::npos ? " and " : ", and ";
    return "Put back " + back + (gone.empty() ? "" : joint + gone) + "." + after;
}

// A listed snapshot of that label, or null.
json labelled(const json& listed, const std::string& label) {
    for (const auto& s : listed)
        if (s.value("label", std::string()) == label) return s;
    return nullptr;
}

TEST_F(BackupsRestore, ATickedFolderThenEverything) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_backups_restore.cjs", {port, code(), shots.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\n" << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;
    const std::string space_id = r["ids"]["space"];
    const std::string profile_id = r["ids"]["profile"];
    const json as_it_was = {{"top.txt", "top as it was\n"}, {"docs/a.txt", "a as it was\n"},
                            {"docs/b.txt", "b as it was\n"}, {"docs/new.txt", nullptr}};
    ASSERT_EQ(r["changed"], (json{{"top.txt", "top changed\n"}, {"docs/a.txt", "a changed\n"}, {"docs/b.txt", nullptr},
                                  {"docs/new.txt", "added since\n"}}))
        << output;

    // docs ticked takes its files along; nothing is asked before the confirm's yes.
    EXPECT_EQ(r["ticked_before"], "") << "held while nothing is ticked";
    EXPECT_EQ(r["ticks"], json::parse(R"([{"path": "docs", "held": false}, {"path": "docs/a.txt", "held": true},
                                          {"path": "docs/b.txt", "held": true}])"))
        << output;
    EXPECT_EQ(r["ticked_said"], "1 file or folder ticked");
    EXPECT_EQ(r["asked_after_no"], 0);
    EXPECT_EQ(r["ticked_confirm"], (json{{"title", "Put this back?"},
                                         {"message", "docs goes back to how it was in “Notes as it was”. Files added to a "
                                                     "ticked folder since go. What is here now is kept first as a snapshot."},
                                         {"ok", "Put back"}}));

    // The folder as it was, the file added in it gone, the rest untouched.
    ASSERT_EQ(r["space"]["status"], 200) << output << daemon->err();
    const json space_counts = json::parse(r["space"].value("answer", std::string("null")), nullptr, false);
    EXPECT_EQ(r["space"]["answer"], R"({"restored":2,"removed":1,"rows":0})") << "in its field order";
    EXPECT_EQ(r["space"]["said"], "Put back 2 files and removed 1 file.");
    EXPECT_EQ(restored_words(space_counts, false), r["space"]["said"]);
    json folder_back = as_it_was;
    folder_back["top.txt"] = "top changed\n";
    EXPECT_EQ(r["space"]["files"], folder_back);
    const json space_safety = labelled(r["space"]["listed"], "before putting back docs");
    ASSERT_TRUE(space_safety.is_object()) << r["space"]["listed"];
    EXPECT_EQ(space_safety["kind"], "space");
    EXPECT_EQ(space_safety["auto"], true);
    EXPECT_EQ(r["space"]["ticks_left"], 0);

    // Everything, after the confirm that says every space closes and opens again.
    EXPECT_EQ(r["profile_confirm"]["title"], "Put everything back?");
    EXPECT_EQ(r["profile_confirm"]["ok"], "Put everything back");
    EXPECT_EQ(r["profile_confirm"]["message"],
              "Everything on this computer goes back to how it was in “Everything as it was”. Every space closes and "
              "opens again, and what was added since goes. Your keys stay as they are, and what is here now is kept "
              "first as a snapshot.");
    ASSERT_EQ(r["profile"]["status"], 200) << output << daemon->err();
    const json profile_counts = json::parse(r["profile"].value("answer", std::string("null")), nullptr, false);
    ASSERT_TRUE(profile_counts.is_object()) << output;
    EXPECT_GE(profile_counts.value("restored", 0), 1) << "top.txt at least";
    EXPECT_EQ(profile_counts.value("rows", -1), 0);
    EXPECT_EQ(r["profile"]["said"], restored_words(profile_counts, true));
    EXPECT_EQ(r["profile"]["files"], as_it_was);
    const json profile_safety = labelled(r["profile"]["listed"], "before putting back " + profile_id);
    ASSERT_TRUE(profile_safety.is_object()) << r["profile"]["listed"];
    EXPECT_EQ(profile_safety["kind"], "profile");
    EXPECT_EQ(profile_safety["auto"], true);
    const json& open_again = r["profile"]["spaces"];
    EXPECT_NE(std::find(open_again.begin(), open_again.end(), r["address"]), open_again.end()) << open_again;
    EXPECT_EQ(r["profile"]["broken"], false);

    // What the routes were sent: the ticked folder as JSON, everything without a body.
    EXPECT_EQ(r["restores"], json::parse(R"([{"path": "/owner/api/backups/)" + space_id +
                                         R"(/restore", "type": "application/json", "body": "{\"paths\":[\"docs\"]}"},
                                          {"path": "/owner/api/backups/)" + profile_id +
                                         R"(/restore_profile", "type": null, "body": null}])"))
        << output;

    // Stopped past its safety snapshot: restart, and the snapshot named.
    const json& broken = r["broken"];
    ASSERT_TRUE(broken["safety"].is_string()) << output;
    EXPECT_EQ(broken["named"], broken["safety"]);
    EXPECT_EQ(broken["in_row"], true) << "said where the person clicked";
    ASSERT_EQ(broken["lines"].size(), 4u) << output;
    EXPECT_EQ(broken["lines"][0], "Putting everything back stopped halfway");
    EXPECT_EQ(broken["lines"][1], "this backup is damaged: the bytes of top.txt do not match");
    EXPECT_EQ(broken["lines"][2], "Restart Tarnwick to open your spaces again.");
    const std::string named = broken["lines"][3];
    EXPECT_TRUE(named.starts_with("What was here before is kept as the snapshot “before putting back " + profile_id + "”"))
        << named;
    EXPECT_TRUE(named.ends_with(": once Tarnwick runs again you can put it back from this page.")) << named;
    for (const char* shot : {"room-restore-ticked-confirm.png", "room-restore-ticked-done.png",
                             "room-restore-profile-confirm.png", "room-restore-profile-done.png",
                             "room-restore-profile-stopped.png"})
        EXPECT_TRUE(fs::exists(shots / shot)) << shot;
}

}  // namespace
}  // namespace tarnwick::testing::backups_restore_browser_test

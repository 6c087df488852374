// The daemon's answers about a running frame session: what its frame
// presents as (its manifest's `kind`, where the manifest may be kept) and
// how far it reaches into the space's files (the manifest's `data`).

#include "frames/manifest.hpp"
#include "spaces_fixture.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::frame_facts_test {
namespace {

// A session is played here by a FrameRun whose source is a real folder under the test profile.
// These tests start no frame code: the answers come from the frame.json in that folder, or from
// the manifest the run already holds.
class FrameFacts : public SpacesTest {
protected:
    // The daemon hands its link out weakly, so it is locked afresh for each question. EXPECT
    // stands here because an ASSERT needs a function that returns void.
    std::shared_ptr<door::DaemonLink> link() {
        auto held = daemon::daemon_link(*d).lock();
        EXPECT_TRUE(held);
        return held;
    }
    // The session id and the folder share one name. Without frame_json the folder is made but
    // stays empty, and `parsed` is left unset, which the grant test relies on.
    door::FrameRun run_in(const std::string& folder_name, std::optional<std::string> frame_json) {
        door::FrameRun run;
        run.id = folder_name;
        run.source = (profile() / "frames" / folder_name).string();
        std::filesystem::create_directories(run.source);
        if (frame_json) spill(std::filesystem::path(run.source) / "frame.json", *frame_json);
        return run;
    }
};

TEST_F(FrameFacts, PresentsWhatTheKindSaysWhereItMayBeKept) {
    const struct {
        const char* name;
        std::optional<std::string> frame_json;
        bool home;
        std::string presents;  // "" for a refusal
        std::string refusal;
    } cases[] = {
        // A key of another name grants nothing: the frame presents a space.
        {"claims", R"({"presents":"home"})", false, "space", ""},
        {"claims_home", R"({"presents":"home"})", true, "space", ""},
        {"nofile", std::nullopt, false, "space", ""},
        {"home_out", R"({"kind":"home"})", false, "",
         "a home frame is kept in your own frames or in your home, not in a space"},
        {"home_in", R"({"kind":"home"})", true, "home", ""},
        {"chat_in", R"({"kind":"chat"})", true, "chat", ""},
        {"admin_in", R"({"kind":"admin"})", true, "", "the control room is Tarnwick's own and is kept in no space"},
        {"web", R"({"kind":"space","frame_type":"web"})", false, "",
         "a web frame runs in the browser tab that hosts it, not on a daemon"},
        {"broken", R"({"kind":"home",)", true, "", "frame.json: "},
    };
    for (const auto& c : cases) {
        const auto facts = link()->frame_facts(run_in(c.name, c.frame_json), c.home);
        // An empty `presents` marks a row that must be refused. The refusal is compared by its
        // beginning, since for "broken" the parser's own words follow "frame.json: ".
        if (c.presents.empty()) {
            ASSERT_FALSE(facts) << c.name;
            EXPECT_TRUE(facts.error().message.starts_with(c.refusal)) << c.name << ": " << facts.error().message;
        } else {
            ASSERT_TRUE(facts) << c.name << ": " << facts.error().message;
            EXPECT_EQ(facts->presents, c.presents) << c.name;
        }
    }
    // The key names come back without their values and in name order: written zz then ai, expected
    // ai then zz.
    const auto keyed = link()->frame_facts(
        run_in("keyed", R"({"kind":"home","frame_type":"tandem","permissions_backend":{"keys":{"zz":"z","ai":"a"}}})"),
        true);
    ASSERT_TRUE(keyed) << keyed.error().message;
    EXPECT_EQ(keyed->keys, (std::vector<std::string>{"ai", "zz"}));
    EXPECT_EQ(keyed->folder, profile() / "frames" / "keyed");
}

TEST_F(FrameFacts, GrantIsTheRunningManifestsData) {
    const std::string address = own("work", 3);
    const auto live = raise(address);
    auto with = std::make_shared<door::FrameRun>(run_in("reader", R"({"data":"read"})"));
    // `parsed` is filled by hand, standing for the manifest read at the session's start. The other
    // run has "write" on disk but no parsed manifest, so it must get no grant.
    with->parsed = std::make_shared<const library::Manifest>(*library::Manifest::load(with->source));
    auto without = std::make_shared<door::FrameRun>(run_in("unread", R"({"data":"write"})"));
    live->runs.write([&](std::vector<std::shared_ptr<door::FrameRun>>& runs) {
        runs.push_back(with);
        runs.push_back(without);
    });

    const auto grant = link()->frame_grant(address, "reader");
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_EQ(*grant, "read");
    // Read when the run started: a later change on disk does not widen it.
    spill(std::filesystem::path(with->source) / "frame.json", R"({"data":"write"})");
    // value_or turns a refusal into a plain mismatch, where reading an empty result would not be
    // allowed.
    EXPECT_EQ(link()->frame_grant(address, "reader").value_or(""), "read");

    // Three ways to have no grant: a run without a parsed manifest, a session id the space does
    // not hold, and an address with no space.
    EXPECT_FALSE(link()->frame_grant(address, "unread"));
    EXPECT_FALSE(link()->frame_grant(address, "nosuch"));
    EXPECT_FALSE(link()->frame_grant("nowhere", "reader"));
}

}  // namespace
}  // namespace tarnwick::testing::frame_facts_test

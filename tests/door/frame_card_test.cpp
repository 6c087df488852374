// FRAME.CARD asks the server half that runs a tandem session here, with
// the real Deno.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "frames/arbiter.hpp"
#include "frames/manifest.hpp"
#include "util/json.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::frame_card_test {
namespace {

namespace fs = std::filesystem;

// Runs against the Deno binary and arbiter script that the build names in two macros, so both must
// exist on the machine that runs the test.
struct FrameCardVerb : testing::VerbsFixture {
    std::shared_ptr<arbiter::Arbiter> spawn() {
        const std::map<std::string, std::string> vars{{"TARNWICK1_DENO", TARNWICK_DENO},
                                                      {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}};
        arbiter::Settings s;
        // The lookup holds its own copy of the map, because it leaves spawn() inside the settings
        // and must not refer to a local. A name the map lacks reads as unset, not as an empty
        // string.
        s.env = [vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
        s.environment = {{"PATH", "/usr/bin:/bin"}, {"DENO_DIR", (temp.path() / "deno-dir").string()}};
        auto made = arbiter::Arbiter::spawn(std::move(s));
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
        // here and null goes back; the caller's own ASSERT_TRUE then ends the test before the
        // pointer is used.
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }
};

TEST_F(FrameCardVerb, AsksTheServerHalfThatRunsHere) {
    const fs::path code = temp.path() / "code";
    fs::copy(fs::path(TARNWICK_TEST_DATA) / "frames" / "hooks", code, fs::copy_options::recursive);
    auto arbiter = spawn();
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->start_frame(code, std::nullopt));
    arbiter->enter(live->instance_id("run"), code);

    auto tandem = std::make_shared<library::Manifest>();
    tandem->frame_type = library::FrameType::tandem;
    auto run = std::make_shared<FrameRun>(FrameRun{"run", code.string(), ""});
    run->parsed = tandem;
    run->arbiter = arbiter;
    auto elsewhere = std::make_shared<FrameRun>(FrameRun{"elsewhere", code.string(), ""});
    elsewhere->parsed = tandem;  // its server half does not run here
    auto still = std::make_shared<FrameRun>(FrameRun{"still", code.string(), ""});
    // Has an arbiter like the first run but a manifest not marked tandem, so the type alone is
    // what refuses it.
    still->parsed = std::make_shared<library::Manifest>();
    still->arbiter = arbiter;
    live->runs.set({run, elsewhere, still});

    // Lines end in a bare s: because the editor's token is appended in the loop. A line without a
    // path must get the card of /.
    const std::pair<std::string, testing::Answer> cases[] = {
        {"FRAME.CARD /page f:run s:", {200, R"({"title":"card of /page"})"}},
        {"FRAME.CARD f:run s:", {200, R"({"title":"card of /"})"}},
        {"FRAME.CARD /none f:run s:", {404, "this frame has no card for that path"}},
        {"FRAME.CARD / f:elsewhere s:", {404, "this frame has no card of its own"}},
        {"FRAME.CARD / f:still s:", {404, "this frame has no card of its own"}},
    };
    for (const auto& [line, want] : cases) {
        const testing::Answer got = bytes(line + editor);
        EXPECT_EQ(got.first, want.first) << line;
        // Cards are compared as parsed JSON, so spacing does not matter; refusals must match
        // letter for letter.
        if (want.first == 200)
            EXPECT_EQ(json::parse(got.second), json::parse(want.second)) << line;
        else
            EXPECT_EQ(got.second, want.second) << line;
    }
}

}  // namespace
}  // namespace tarnwick::door::frame_card_test

// A library frame's source as a page may read it, refused for the frames
// the program ships, for ids the library lacks and for folders outside the
// profile; a session's logs with the errors its page reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon_fixture.hpp"
#include "door/live_space.hpp"
#include "frames/library.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::frame_sources_test {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::spill;

// Follows the frame's id in the refusal, whereas the text for outside folders is a whole message
// without the id.
constexpr std::string_view k_built_in =
    " comes with Tarnwick and is kept as the app has it — make a copy to change it";
constexpr std::string_view k_outside =
    "this frame's folder is not under the profile — only frames kept here can be read and rewritten from a page";

// `d` is made anew for each test; the frames are written to the profile afterwards, so the daemon
// has to find them when asked.
struct FrameSources : testing::DaemonTest {
    void SetUp() override { d = make(); }
    std::shared_ptr<Daemon> d;
};

TEST_F(FrameSources, APageReadsOnlyTheFramesKeptInTheProfile) {
    const fs::path frames = profile() / "frames";
    spill(frames / "notes" / "frame.json", R"({"name":"Notes"})");
    spill(frames / "notes" / "index.html", "<p>notes</p>");
    spill(frames / "notes" / "lib" / "a.js", "export {};");
    spill(frames / "conjure_cauldron" / "frame.json", "{}");  // a built-in id, whatever lies there
    spill(temp() / "elsewhere" / "far" / "frame.json", "{}");
    spill(profile() / "kept" / "near" / "frame.json", "{}");
    // Two links cross the profile's edge in opposite directions: links/near lies outside and leads
    // in, frames/outward lies inside and leads out. What counts is where the folder really is, so
    // "near" is readable and "outward" is not.
    fs::create_directories(temp() / "links");
    fs::create_directory_symlink(profile() / "kept" / "near", temp() / "links" / "near");
    fs::create_directory_symlink(temp() / "elsewhere" / "far", frames / "outward");
    // Linked folders take their id from the last part of the path, here "far" and "near".
    ASSERT_TRUE(library::set_external(profile(), {temp() / "elsewhere" / "far", temp() / "links" / "near"}));

    struct Case {
        std::string id;
        std::string error;  // empty: readable
        fs::path folder;
    };
    // Expected folders are canonical, so "near" must come back as the real folder and not as the
    // link. "wheel" has no folder here and is still refused as built in, so that check cannot
    // depend on finding files. Ids holding slashes, dots or a NUL are simply unknown names and are
    // not resolved as paths.
    const std::vector<Case> cases{
        {"notes", "", fs::canonical(frames / "notes")},
        {"conjure_cauldron", "conjure_cauldron" + std::string(k_built_in), {}},
        {"wheel", "wheel" + std::string(k_built_in), {}},
        {"nothing", "no frame called nothing", {}},
        {"Notes", "no frame called Notes", {}},  // ids compare exactly
        {"far", std::string(k_outside), {}},      // linked from outside
        {"outward", std::string(k_outside), {}},  // a folder of the library leading out
        {"near", "", fs::canonical(profile() / "kept" / "near")},  // a link into the profile
        {"../frames/notes", "no frame called ../frames/notes", {}},
        {"notes/..", "no frame called notes/..", {}},
        {"frames/notes", "no frame called frames/notes", {}},
        {std::string("notes\0x", 7), "no frame called " + std::string("notes\0x", 7), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto source = own_source(*d, c.id);
        if (c.error.empty()) {
            ASSERT_TRUE(source) << source.error().message;
            EXPECT_EQ(*source, c.folder);
        } else {
            ASSERT_FALSE(source);
            EXPECT_EQ(source.error().message, c.error);
            // frame_files must refuse with the same words as own_source, so that neither way in is
            // wider than the other.
            const auto files = frame_files(*d, c.id);
            ASSERT_FALSE(files);
            EXPECT_EQ(files.error().message, c.error);
        }
    }
    EXPECT_TRUE(frame_folder(*d, "far")) << "the library lists it; a page may not read it";

    const auto files = frame_files(*d, "notes");
    ASSERT_TRUE(files) << files.error().message;
    // Files in subfolders are keyed by their path from the frame's folder, as in "lib/a.js".
    EXPECT_EQ(*files, (std::map<std::string, std::string>{{"frame.json", R"({"name":"Notes"})"},
                                                           {"index.html", "<p>notes</p>"},
                                                           {"lib/a.js", "export {};"}}));
}

TEST_F(FrameSources, OnlyFramesOfTheirOwnKindMayBeKeptInASpace) {
    const fs::path frames = profile() / "frames";
    const std::pair<std::string, std::string> made[] = {
        {"plain", "{}"},
        {"tandem", R"({"frame_type":"tandem"})"},
        {"layout", R"({"kind":"space"})"},
        {"homely", R"({"kind":"home"})"},
        {"conjurer", R"({"kind":"conjure"})"},
        {"webby", R"({"frame_type":"web"})"},
        {"broken", "{nope"},
    };
    for (const auto& [id, manifest] : made) spill(frames / id / "frame.json", manifest);
    // A manifest without a kind counts as fit for a space, as does kind "space". "webby" names no
    // kind either but is kept out by its frame type. A manifest that cannot be read and an id with
    // no folder both give false, not an error.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},   {"tandem", true}, {"layout", true},  {"homely", false},
        {"conjurer", false}, {"webby", false}, {"broken", false}, {"absent", false},
    };
    for (const auto& [id, kept] : cases) EXPECT_EQ(may_be_kept(*d, id), kept) << id;
}

TEST_F(FrameSources, PageErrorsAreKeptInTheSessionsLogAsOneLineEach) {
    // No space is served at this address, and the log is kept all the same under the address and
    // session id.
    const std::string address(52, 'y');
    EXPECT_EQ(to_compact(frame_logs(*d, address, "s1")), R"({"lines":[],"running":false})");
    // The line feed and the tab each become one space, so the report stays one line.
    page_error(*d, address, "s1", "boom\nat line 3\tcol 4");
    // Of 600 bytes the first 500 are kept, not counting "page: ". The empty report after it still
    // leaves a line, holding the prefix alone.
    page_error(*d, address, "s1", std::string(600, 'x'));
    page_error(*d, address, "s1", "");
    page_error(*d, address, "s2", "other session");
    const ordered_json logs = frame_logs(*d, address, "s1");
    // ordered_json keeps the order of insertion, so "lines" coming first is part of the answer's
    // form.
    EXPECT_EQ(logs.begin().key(), "lines");
    EXPECT_EQ(logs["running"], false) << "no arbiter was ever started";
    EXPECT_EQ(logs["lines"], (ordered_json{"page: boom at line 3 col 4", "page: " + std::string(500, 'x'), "page: "}));
    // Sessions of one address have separate logs: the report for s2 is absent from s1's lines
    // above.
    EXPECT_EQ(frame_logs(*d, address, "s2")["lines"], ordered_json{"page: other session"});
}

}  // namespace
}  // namespace tarnwick::daemon::frame_sources_test

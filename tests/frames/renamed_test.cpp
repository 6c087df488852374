// Old built-in frame ids brought forward in a profile: every row of the
// renaming table in each place that holds frame ids, the ids a library
// still holds kept, seats moved only where they are free, and records with
// nothing to change left untouched.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_folder.hpp"
#include "frames/library.hpp"
#include "frames/renamed.hpp"
#include "model/keeper.hpp"
#include "model/space.hpp"

namespace tarnwick::renamed::renamed_test {
namespace {

namespace fs = std::filesystem;

// Each test saves records with keep(), runs brought_forward() once or more, and reads the result
// back from disk, so the checks see what was really stored and not the objects the test still
// holds.
class RenamedTest : public testing::TempFolderTest {
protected:
    fs::path profile() const { return temp() / "profile"; }
    fs::path folder(const std::string& name) const { return profile() / "spaces" / name; }

    // A failing ASSERT leaves only this function, not the calling test, which then goes on and
    // fails at its own checks.
    void keep(const std::string& name, const space::Space& record) { ASSERT_TRUE(record.save(folder(name))); }
    // A function that returns a value cannot use ASSERT, so a failed load is reported by EXPECT
    // and answered with a default record. The caller's comparisons then fail without reading a
    // missing value.
    space::Space load(const std::string& name) {
        auto record = space::Space::load(folder(name));
        EXPECT_TRUE(record) << (record ? "" : record.error().message);
        return record ? *record : space::Space{};
    }
    // Without a path the session shows a frame of the library; with one, its frame belongs to a
    // folder and the renaming must leave it alone.
    static space::Session session(std::string id, std::string frame, std::optional<std::string> path = {}) {
        space::Session s;
        s.id = std::move(id);
        s.frame = std::move(frame);
        s.path = std::move(path);
        return s;
    }
    // Returns what the run printed to stderr, so comparing with "" asserts that it had nothing to
    // report. The leading `::` is needed because plain `testing` inside this namespace means
    // tarnwick::testing, not GoogleTest.
    std::string brought_forward() {
        ::testing::internal::CaptureStderr();
        bring_forward(profile());
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST(RenamedTable, SixPairsAndTheLibraryKeepsItsOwnIds) {
    const std::set<std::string, std::less<>> none;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"space", "space_fileview"},       {"canvas", "space_canvas"}, {"conjure_default", "conjure_cauldron"},
        {"conjure_ollama_cloud", "conjure_basic"}, {"studio", "conjure_studio"}, {"home", "home_tiles"},
    };
    ASSERT_EQ(RENAMED.size(), rows.size());
    // Compares by position, so a changed order in the table fails as well as a changed pair.
    // forward() takes the ids the library holds and the id in question: with "home" held it
    // answers nothing, with no ids held it answers "home_tiles".
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(RENAMED[i].first, rows[i].first);
        EXPECT_EQ(forward(none, rows[i].first), rows[i].second) << rows[i].first;
        EXPECT_EQ(forward({rows[i].first}, rows[i].first), std::nullopt) << "held under " << rows[i].first;
    }
    // Ids that must stay as they are: another case, an id outside the table, a longer name with an
    // old id at its start, and nothing at all. "space_fileview" is itself a new id, so a second
    // run does not rename it again.
    for (const std::string id : {"Canvas", "home_cards", "space_fileview", "spaces", ""})
        EXPECT_EQ(forward(none, id), std::nullopt) << id;
}

TEST_F(RenamedTest, RenderersAndLibrarySessionsOfSpacesAndCopiesAreBroughtForward) {
    space::Space own;
    own.index = 1;
    own.renderer = "space";
    // "a" and "b" name the same frame and differ in the path, which alone decides that "a" is
    // renamed and "b" is not. "e" has an empty frame id and must simply survive.
    own.sessions = {session("a", "canvas"), session("b", "canvas", "docs"), session("c", "studio"),
                    session("d", "Canvas"), session("e", "")};
    keep("own", own);
    space::Space copy;
    copy.index = 900;
    copy.replica = space::Replica{};
    copy.replica->address = std::string(52, 'y');
    copy.renderer = "conjure_ollama_cloud";
    copy.sessions = {session("x", "conjure_default")};
    keep("copy", copy);

    EXPECT_EQ(brought_forward(), "");
    const auto now = load("own");
    EXPECT_EQ(now.renderer, "space_fileview");
    // Stops the test if a session was lost, before the lines below index into the list.
    ASSERT_EQ(now.sessions.size(), 5u);
    EXPECT_EQ(now.sessions[0].frame, "space_canvas");
    EXPECT_EQ(now.sessions[1].frame, "canvas") << "a folder's session is not a library frame";
    EXPECT_EQ(now.sessions[2].frame, "conjure_studio");
    EXPECT_EQ(now.sessions[3].frame, "Canvas") << "ids are exact";
    EXPECT_EQ(now.sessions[0].id, "a");
    const auto copied = load("copy");
    EXPECT_EQ(copied.renderer, "conjure_basic");
    EXPECT_EQ(copied.sessions[0].frame, "conjure_cauldron");
}

TEST_F(RenamedTest, AFrameTheLibraryHoldsUnderAnOldIdKeepsEveryReference) {
    // A folder in the library is enough to make "space" a held id. "canvas" has none and is still
    // renamed, so the decision is made for each id and not for the profile as a whole.
    spill(library::dir(profile()) / "space" / "frame.json", "{}");
    space::Space own;
    own.index = 1;
    own.renderer = "space";
    own.sessions = {session("a", "space"), session("b", "canvas")};
    keep("own", own);
    EXPECT_EQ(brought_forward(), "");
    const auto now = load("own");
    EXPECT_EQ(now.renderer, "space");
    EXPECT_EQ(now.sessions[0].frame, "space");
    EXPECT_EQ(now.sessions[1].frame, "space_canvas");
}

TEST_F(RenamedTest, SeatsMoveOnlyWhereNoSessionOwnsTheOldIdAndTheNewKeyIsFree) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> seats;
        std::vector<space::Session> sessions;
        std::map<std::string, std::string> want;
    };
    // In "owned", a session has the id "studio", so the seat belongs to that session and keeps its
    // key. In "taken", moving seat1 would overwrite seat2, so both stay. "other" is in no row of
    // the table and passes through.
    const std::vector<Case> cases = {
        {"moves", {{"studio", "seat1"}}, {}, {{"conjure_studio", "seat1"}}},
        {"owned", {{"studio", "seat1"}}, {session("studio", "x")}, {{"studio", "seat1"}}},
        {"taken", {{"studio", "seat1"}, {"conjure_studio", "seat2"}}, {}, {{"conjure_studio", "seat2"}, {"studio", "seat1"}}},
        {"every", {{"space", "s1"}, {"canvas", "s2"}, {"conjure_default", "s3"}, {"conjure_ollama_cloud", "s4"},
                   {"studio", "s5"}, {"home", "s6"}, {"other", "s7"}},
         {},
         {{"space_fileview", "s1"}, {"space_canvas", "s2"}, {"conjure_cauldron", "s3"}, {"conjure_basic", "s4"},
          {"conjure_studio", "s5"}, {"home_tiles", "s6"}, {"other", "s7"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        space::Space record;
        record.index = i + 1;
        record.seats = cases[i].seats;
        record.sessions = cases[i].sessions;
        keep(cases[i].name, record);
    }
    // A single run handles all four spaces, so this also shows that one record's outcome does not
    // leak into the next.
    EXPECT_EQ(brought_forward(), "");
    for (const auto& c : cases) {
        const auto now = load(c.name);
        EXPECT_EQ(now.seats, c.want) << c.name;
        EXPECT_EQ(now.sessions, c.sessions) << c.name << ": session ids never change";
    }
}

TEST_F(RenamedTest, KeeperDefaultsChangeTheirFramesNeverTheirKinds) {
    keeper::Keeper person;
    // "space" is both a kind and an old frame id. Only the value may change here: renaming the key
    // too would lose the default for that kind.
    person.defaults = {{"space", "space"}, {"conjure", "conjure_default"}, {"chat", "chat_connect"}};
    // No space is kept in this test, so the profile folder is made before the person is saved into
    // it.
    fs::create_directories(profile());
    ASSERT_TRUE(person.save(profile()));
    EXPECT_EQ(brought_forward(), "");
    const auto now = keeper::Keeper::load(profile());
    const std::map<std::string, std::string> want = {
        {"space", "space_fileview"}, {"conjure", "conjure_cauldron"}, {"chat", "chat_connect"}};
    EXPECT_EQ(now.defaults, want);
}

TEST_F(RenamedTest, RecordsAndThePersonWithNothingToBringForwardAreNotWritten) {
    space::Space own;
    own.index = 1;
    own.renderer = "space_fileview";
    // Near misses on purpose: "Canvas" differs from an old id in case, and "home_cards" is not in
    // the table. Neither may cause a write.
    own.seats = {{"Canvas", "seat"}};
    keep("own", own);
    keeper::Keeper person;
    person.defaults = {{"space", "home_cards"}};
    ASSERT_TRUE(person.save(profile()));
    const fs::path record = folder("own") / "_meta" / "space.json";
    // An hour back, so that even a rewrite with the same bytes would show as a newer time. With
    // fresh files a quick rewrite could land on the same timestamp and go unnoticed.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(record, old);
    fs::last_write_time(profile() / "person.json", old);
    EXPECT_EQ(brought_forward(), "");
    EXPECT_EQ(fs::last_write_time(record), old);
    EXPECT_EQ(fs::last_write_time(profile() / "person.json"), old);
}

TEST_F(RenamedTest, TheLibraryFolderHomeMovesUnlessChangedOrHomeTilesIsThere) {
    const fs::path library = library::dir(profile());
    spill(library / "home" / "frame.json", R"({"name":"Home"})");
    space::Space own;
    own.index = 1;
    // This reference can change only if the folder moves first. While "home" is still in the
    // library it counts as held, and the renderer would keep the old id.
    own.renderer = "home";
    keep("own", own);
    EXPECT_EQ(brought_forward(), "");
    EXPECT_FALSE(fs::exists(library / "home"));
    EXPECT_EQ(slurp(library / "home_tiles" / "frame.json"), R"({"name":"Home"})");
    EXPECT_EQ(load("own").renderer, "home_tiles") << "the library's ids are taken after the move";

    // Each part below starts from an empty library and runs the renaming again on the same
    // profile. The space no longer matters, as its renderer is already "home_tiles".
    fs::remove_all(library);
    spill(library / "home" / "frame.json", R"({"name":"Mine","modified_by_user":true})");
    EXPECT_EQ(brought_forward(), "");
    EXPECT_TRUE(fs::exists(library / "home" / "frame.json")) << "a changed home frame stays";

    fs::remove_all(library);
    spill(library / "home" / "frame.json", "{}");
    // With the new name already taken, moving "home" would have to overwrite or merge a frame, so
    // it stays where it is.
    spill(library / "home_tiles" / "frame.json", "{}");
    EXPECT_EQ(brought_forward(), "");
    EXPECT_TRUE(fs::exists(library / "home" / "frame.json"));

    fs::remove_all(library);
    spill(library / "home" / "frame.json", R"({"name":1})");
    EXPECT_EQ(brought_forward(), "");
    EXPECT_TRUE(fs::exists(library / "home" / "frame.json")) << "a manifest that does not load stays";
}

}  // namespace
}  // namespace tarnwick::renamed::renamed_test

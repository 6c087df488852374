// The frames library in the real program, started with TARNWICK1_FRAMES
// naming a folder of built-in frames of the test's own: the library in line
// with it after a start, a built-in the person edited moved aside, a
// frame's data kept across a refresh, an old `_library` placement in the
// home moved back, old frame ids brought forward in spaces, copies of
// others' spaces and person.json, and a second start that changes nothing.
// Observed on disk, with the program stopped.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "frames/remix_util.hpp"
#include "model/keeper.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::frames_library_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_frames_key = "0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d";
const std::string k_theirs_address = std::string(52, 'q');

// Every file below a folder with its bytes and its inode, so that a file
// copied again shows even when its bytes are the same.
std::map<std::string, std::pair<std::string, ino_t>> library_tree(const fs::path& root) {
    std::map<std::string, std::pair<std::string, ino_t>> out;
    for (const auto& [path, bytes] : files_under(root)) {
        struct stat st {};
        ::lstat((root / path).c_str(), &st);
        out[path] = {bytes, st.st_ino};
    }
    return out;
}

std::string frame_of(const space::Space& record, const std::string& session) {
    for (const auto& s : record.sessions)
        if (s.id == session) return s.frame;
    return "(no session " + session + ")";
}

class FramesLibraryProgram : public ProgramTest {
protected:
    FramesLibraryProgram() : ProgramTest(k_frames_key) {}

    fs::path shipped() const { return temp() / "shipped"; }
    fs::path library() const { return folder() / "frames"; }

    std::unique_ptr<Running> start_with_frames() {
        Environment environment = env();
        environment["TARNWICK1_FRAMES"] = shipped().string();
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, environment);
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    // The home's folder, once the program has made it.
    fs::path home_folder() const {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& [dir, record] : space::all(folder()))
                if (record.home) return dir;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }
    void ship(const std::string& name, const std::string& page) {
        spill(shipped() / name / "frame.json", R"({"name":")" + name + R"("})");
        spill(shipped() / name / "index.html", page);
    }
    // Someone else's space kept here, its records naming old frame ids.
    void plant_copy() {
        auto record = space::Space::make(77, "Theirs");
        record.replica = space::Replica{};
        record.replica->address = k_theirs_address;
        space::Session old;
        old.id = "s_old";
        old.frame = "canvas";
        record.sessions = {old};
        record.renderer = "conjure_default";
        record.seats = {{"studio", std::string(52, 'r')}};
        ASSERT_TRUE(record.save(folder() / "spaces" / "Theirs"));
    }
    space::Space record_at(const fs::path& dir) {
        auto record = space::Space::load(dir);
        EXPECT_TRUE(record) << (record ? "" : record.error().message);
        return record ? *record : space::Space{};
    }
};

TEST_F(FramesLibraryProgram, TheLibraryIsKeptInLineWithTheShippedFramesAndOldIdsAreBroughtForward) {
    ship("wheel", "wheel v1");
    ship("week", "week v1");
    ship("mine", "not a built-in name: never copied");
    spill(shipped() / "control_room" / "frame.json", R"({"name":"Control room","kind":"admin"})");

    auto first = start_with_frames();
    const fs::path home = home_folder();
    ASSERT_FALSE(home.empty()) << first->err();
    stop(*first);
    EXPECT_EQ(files_under(library() / "wheel"),
              (std::map<std::string, std::string>{{"frame.json", R"({"name":"wheel"})"}, {"index.html", "wheel v1"}}));
    EXPECT_EQ(slurp(library() / "week" / "index.html"), "week v1");
    EXPECT_FALSE(fs::exists(library() / "mine"));
    EXPECT_FALSE(fs::exists(library() / "control_room")) << "the control room is listed from where it ships";

    // While it is stopped: the person edits wheel, week keeps data and ships
    // anew, the library goes back to its old place in the home, and old ids
    // are written where the person's data keeps frame ids.
    spill(library() / "wheel" / "frame.json", R"({"name":"My wheel","modified_by_user":true})");
    spill(library() / "wheel" / "index.html", "my wheel");
    spill(library() / "week" / "data" / "notes.json", "the person's notes");
    spill(library() / "week" / "stale.js", "only in the old copy");
    ship("week", "week v2");
    spill(library() / "kept" / "frame.json", R"({"name":"Kept"})");
    fs::rename(library(), home / "_library");
    auto home_record = record_at(home);
    space::Session tiles;
    tiles.id = "s_tiles";
    tiles.frame = "home";
    home_record.sessions.push_back(tiles);
    ASSERT_TRUE(home_record.save(home));
    plant_copy();
    auto person = keeper::Keeper::load(folder());
    person.defaults = {{"space", "space"}, {"conjure", "conjure_default"}, {"chat", "chat_connect"}};
    ASSERT_TRUE(person.save(folder()));

    auto second = start_with_frames();
    stop(*second);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "_library"))) << second->err();
    EXPECT_EQ(slurp(library() / "kept" / "frame.json"), R"({"name":"Kept"})") << "moved back to frames/";
    EXPECT_EQ(files_under(library() / "wheel_2"),
              (std::map<std::string, std::string>{{"frame.json", R"({"name":"My wheel","modified_by_user":true})"},
                                                  {"index.html", "my wheel"}}));
    EXPECT_EQ(slurp(library() / "wheel" / "index.html"), "wheel v1");
    EXPECT_EQ(files_under(library() / "week"),
              (std::map<std::string, std::string>{{"data/notes.json", "the person's notes"},
                                                  {"frame.json", R"({"name":"week"})"},
                                                  {"index.html", "week v2"}}));
    EXPECT_EQ(frame_of(record_at(home), "s_tiles"), "home_tiles");
    const auto theirs = record_at(folder() / "spaces" / "Theirs");
    EXPECT_EQ(theirs.renderer, "conjure_cauldron");
    ASSERT_EQ(theirs.sessions.size(), 1u);
    EXPECT_EQ(theirs.sessions[0].frame, "space_canvas");
    EXPECT_EQ(theirs.sessions[0].id, "s_old");
    EXPECT_EQ(theirs.seats, (std::map<std::string, std::string>{{"conjure_studio", std::string(52, 'r')}}));
    const std::map<std::string, std::string> defaults = {
        {"space", "space_fileview"}, {"conjure", "conjure_cauldron"}, {"chat", "chat_connect"}};
    EXPECT_EQ(keeper::Keeper::load(folder()).defaults, defaults);

    // A second start finds everything in line: nothing is copied, moved or
    // renamed again.
    const auto before = library_tree(library());
    auto third = start_with_frames();
    stop(*third);
    EXPECT_EQ(library_tree(library()), before);
    EXPECT_FALSE(fs::exists(library() / "wheel_3"));
    EXPECT_EQ(frame_of(record_at(home), "s_tiles"), "home_tiles");
    EXPECT_EQ(record_at(folder() / "spaces" / "Theirs").seats, theirs.seats);
    EXPECT_EQ(keeper::Keeper::load(folder()).defaults, defaults);
}

TEST_F(FramesLibraryProgram, AFailedSyncIsOneLineAndTheStartGoesOn) {
    ship("home_cards", "cards v1");
    ship("wheel", "wheel v1");
    spill(library() / "home_cards", "a file where the copy belongs");
    auto daemon = start_with_frames();
    EXPECT_TRUE(daemon->wait_err("the frames that come with Tarnwick: creating " + (library() / "home_cards").string() +
                                 ": Not a directory\n"))
        << daemon->err();
    stop(*daemon);
    EXPECT_EQ(slurp(library() / "home_cards"), "a file where the copy belongs");
    EXPECT_FALSE(fs::exists(library() / "wheel")) << "the sync ends at its first failure";
    EXPECT_FALSE(home_folder().empty()) << "the program started all the same";
}

}  // namespace
}  // namespace tarnwick::testing::frames_library_program_test

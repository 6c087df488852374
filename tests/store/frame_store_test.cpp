/*
 * Checks the path and name rules of the store kept inside a frame's folder. Folders are judged by
 * their path components alone, a name must pass name_ok before a folder counts as a frame, and a
 * refusal travels as a forbidden I/O error whose message stays unaltered.
 */
#include "store/frame_store.hpp"

#include <gtest/gtest.h>

namespace tarnwick::store::framestore::frame_store_test {
namespace {

namespace fs = std::filesystem;

TEST(FrameStore, PathsLieInTheDataFolder) {
    const Paths p = paths("/p/frames/notes");
    EXPECT_EQ(p.log, fs::path("/p/frames/notes/data/store.jsonl"));
    EXPECT_EQ(p.meta, fs::path("/p/frames/notes/data/store.meta.json"));
}

TEST(FrameStore, Names) {
    // Lower-case letters, digits and underscores pass, up to 64 bytes; 65 fail. The NUL case needs
    // the explicit length 3, since a plain literal would end at "a" and read as a good name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"notes", true},          {"my_app_2", true},     {std::string(64, 'z'), true},
        {"", false},              {std::string(65, 'a'), false}, {"Notes", false},
        {"my-app", false},        {"my.app", false},      {"caf\u00e9", false},
        {"a b", false},           {std::string("a\0b", 3), false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(name_ok(name), ok) << name;
}

TEST(FrameStore, FrameOfTheLibrary) {
    const fs::path r = "/home/u/.tarnwick/p1";
    const std::vector<std::pair<fs::path, std::optional<std::string>>> cases = {
        {r / "frames/notes", "notes"},
        {r / "frames/notes/data", std::nullopt},
        {r / "frames/Notes", std::nullopt},
        {r / "other/notes", std::nullopt},
        {r / "frames", std::nullopt},
        {r / "frames//notes", "notes"},  // the same components
        {r / "frames/notes/", "notes"},
        {r / "frames/my-app", std::nullopt},
        {fs::path("frames/notes"), std::nullopt},
    };
    for (const auto& [folder, want] : cases) EXPECT_EQ(frame_of(r, folder), want) << folder;
    // A relative root works as long as the folder is relative to the same place.
    EXPECT_EQ(frame_of("rel", "rel/frames/x"), "x");
}

TEST(FrameStore, RefusalShowsTheMessage) {
    const StoreError e = refused("not a frame of the library");
    EXPECT_EQ(e.kind, StoreError::Io);
    EXPECT_EQ(e.io.kind, ErrorKind::forbidden);
    EXPECT_EQ(e.text(), "not a frame of the library");
    EXPECT_EQ(e.to_error().message, "not a frame of the library");
}

}  // namespace
}  // namespace tarnwick::store::framestore::frame_store_test

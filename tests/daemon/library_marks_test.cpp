/*
 * Checks when the library's fingerprints are computed anew and when a cached set is handed back, a
 * choice resting on marks made from two modification times per frame. The fixture writes frames
 * and sets those times by hand; mark_library then returns the marks with a map of fingerprints,
 * and takes an earlier result as its second argument. Tests tell reuse from recomputing by
 * planting a sentinel in the cached map, which survives only if the map was not rebuilt. Writing
 * an entry moves its folder's time, so times are set after the files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/temp_folder.hpp"
#include "daemon/own_rows/library_marks.hpp"
#include "frames/fingerprint.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::library_marks_test {
namespace {

namespace fs = std::filesystem;
using testing::spill;

// Sets a path's modification time exactly, so that no mark depends on
// how fast the test wrote its files.
void touch_at(const fs::path& path, std::int64_t sec, long nsec) {
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The members are public because the change functions in the last test reach them through a
// LibraryMarks reference, which protected access would not allow from a derived test class.
class LibraryMarks : public ::testing::Test {
public:
    testing::TempFolder profile;
    fs::path frames = profile.path() / "frames";

    fs::path frame(const std::string& id, const std::string& manifest, std::int64_t sec) {
        const auto folder = frames / id;
        spill(folder / "frame.json", manifest);
        spill(folder / "index.html", "<p>" + id + "</p>");
        // The nanoseconds differ on purpose. With equal times the XOR would be 0, the same mark a
        // missing folder gets.
        touch_at(folder / "frame.json", sec, 7);
        touch_at(folder, sec, 11);
        return folder;
    }
};

TEST_F(LibraryMarks, MarkIsTheXorOfTwoTimesInNanoseconds) {
    const auto folder = frame("a", "{}", 0);
    touch_at(folder, 2, 5);
    touch_at(folder / "frame.json", 3, 1);
    EXPECT_EQ(folder_mark(folder), FolderMark{2'000'000'005} ^ FolderMark{3'000'000'001});

    // Past 2^63 nanoseconds (the year 2445, near the file system's last
    // time) still counts whole; a missing frame.json counts 0.
    fs::remove(folder / "frame.json");
    // Set again because removing frame.json moved the folder's time. 15,000,000,000 seconds make
    // 1.5e19 nanoseconds, above 2^63 (about 9.2e18) but below 2^64 (about 1.8e19), so only
    // unsigned 64-bit arithmetic holds it.
    touch_at(folder, 15'000'000'000, 3);
    EXPECT_EQ(folder_mark(folder), FolderMark{15'000'000'000} * 1'000'000'000u + 3u);

    // A time before the epoch, or a missing folder, counts 0.
    touch_at(folder, -5, 0);
    EXPECT_EQ(folder_mark(folder), FolderMark{0});
    EXPECT_EQ(folder_mark(profile.path() / "missing"), FolderMark{0});
}

TEST_F(LibraryMarks, MapsInstalledFramesWithCatalogAndFingerprint) {
    // No frame has been written yet, so the frames folder does not exist; the map is then an empty
    // object, not null.
    EXPECT_EQ(mark_library(profile.path(), std::nullopt).map, json::object());

    const auto a = frame("a", R"({"name":"Zed","catalog_source":"https://cat/","catalog_item_id":"it-1"})", 100);
    // An empty catalog_source and an absent catalog_item_id both come out as null in the map.
    const auto b = frame("b", R"({"name":"Alpha","catalog_source":""})", 200);
    const auto marked = mark_library(profile.path(), std::nullopt);
    ASSERT_EQ(marked.marks.size(), 2u);
    // The listing's order (by name), not the ids'.
    EXPECT_EQ(marked.marks[0].first, "b");
    EXPECT_EQ(marked.marks[1].first, "a");
    EXPECT_EQ(to_compact(marked.map),
              R"({"a":{"catalog":"https://cat/","fingerprint":")" + updates::fingerprint(a) +
                  R"(","item":"it-1"},"b":{"catalog":null,"fingerprint":")" + updates::fingerprint(b) +
                  R"(","item":null}})");
}

TEST_F(LibraryMarks, EqualMarksGiveTheCachedPairWithoutFingerprinting) {
    frame("a", "{}", 100);
    const auto first = mark_library(profile.path(), std::nullopt);
    MarkedLibrary cached = first;
    cached.map = {{"sentinel", true}};  // never computed from disk
    EXPECT_EQ(mark_library(profile.path(), cached), cached);

    // A file of a subfolder rewritten in place moves neither mark: the old
    // fingerprint stays.
    spill(frames / "a" / "sub" / "x.js", "1");
    // Creating sub moved the folder's time; putting it back to the fixture's 100 s and 11 ns keeps
    // the mark at its earlier value.
    touch_at(frames / "a", 100, 11);
    const auto before = mark_library(profile.path(), std::nullopt);
    spill(frames / "a" / "sub" / "x.js", "2");
    EXPECT_EQ(mark_library(profile.path(), before), before);
    EXPECT_NE(updates::fingerprint(frames / "a"), before.map["a"]["fingerprint"]);
}

TEST_F(LibraryMarks, AnyChangedMarkRecomputesEveryFingerprint) {
    struct Case {
        const char* what;
        std::function<void(LibraryMarks&)> change;
    };
    const Case cases[] = {
        {"frame.json rewritten", [](LibraryMarks& t) { touch_at(t.frames / "a" / "frame.json", 500, 7); }},
        {"a frame added", [](LibraryMarks& t) { t.frame("c", "{}", 100); }},
        {"a frame removed", [](LibraryMarks& t) { fs::remove_all(t.frames / "b"); }},
        {"a frame renamed", [](LibraryMarks& t) {
             // A rename keeps frame.json's time and the folder gets its old one back, so the
             // mark's number is unchanged and only the id beside it differs.
             fs::rename(t.frames / "b", t.frames / "d");
             touch_at(t.frames / "d", 200, 11);
         }},
        {"the listing reordered", [](LibraryMarks& t) {
             // Zed becomes Aaa, which now sorts before Bee. With the old time restored both marks
             // keep their numbers, and only their order in the list tells the change.
             spill(t.frames / "a" / "frame.json", R"({"name":"Aaa"})");
             touch_at(t.frames / "a" / "frame.json", 100, 7);
         }},
    };
    // Every case starts from the same two frames, since the changes add, remove or rename folders.
    for (const auto& c : cases) {
        fs::remove_all(frames);
        frame("a", R"({"name":"Zed"})", 100);
        frame("b", R"({"name":"Bee"})", 200);
        MarkedLibrary cached = mark_library(profile.path(), std::nullopt);
        cached.map = {{"sentinel", true}};
        c.change(*this);
        const auto next = mark_library(profile.path(), cached);
        EXPECT_NE(next.marks, cached.marks) << c.what;
        EXPECT_FALSE(next.map.contains("sentinel")) << c.what;
        // Covers the untouched frames too: one changed mark rebuilds the whole map, not a single
        // entry.
        for (const auto& [id, entry] : next.map.items())
            EXPECT_EQ(entry["fingerprint"], updates::fingerprint(frames / id)) << c.what << " " << id;
    }
}

}  // namespace
}  // namespace tarnwick::daemon::library_marks_test

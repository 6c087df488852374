/*
 * Rebuilds by hand the byte stream that a frame folder's digest is taken over, and compares its
 * hash with what fingerprint returns. The fixture writes a small frame under a temporary folder,
 * and record supplies the expected bytes for each file in it. A table of edits then tells changes
 * that must alter the fingerprint from those that must not, each applied to a freshly written
 * frame. The last test also calls walk directly to see which files are listed.
 */
#include "frames/fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/temp_folder.hpp"
#include "util/blake3.hpp"

namespace tarnwick::updates::fingerprint_test {
namespace {

namespace fs = std::filesystem;
using testing::TempFolderTest;

// One record of the digest's input, built by hand: the path, its content's
// length as eight little-endian bytes, the content.
std::string record(std::string_view path, std::string_view content) {
    std::string out(path);
    std::uint64_t n = content.size();
    // Shifting takes the low byte first whatever the machine's byte order. For "a.b" holding "dot"
    // the record is three path bytes, 03, seven zero bytes and three content bytes, 14 in all.
    for (int i = 0; i < 8; ++i, n >>= 8) out.push_back(static_cast<char>(n & 0xff));
    out += content;
    return out;
}

class FingerprintTest : public TempFolderTest {
protected:
    fs::path frame() const { return temp() / "frame"; }

    // A small frame whose paths sort differently component by component
    // than as whole texts ("a/b" before "a.b").
    void make_frame() const {
        // The spaces and the two catalog members are there to be dropped: the expected stream
        // holds this file as {"name":"Notes"}.
        spill(frame() / "frame.json", R"({"name": "Notes", "catalog_source": "bundled", "installed_hash": "b3:00"})");
        spill(frame() / "a.b", "dot");
        spill(frame() / "a" / "b", "slash");
    }
};

TEST_F(FingerprintTest, DigestsPathsLengthsAndContentsInComponentOrder) {
    make_frame();
    // As whole texts "a.b" would sort first, since '.' is below '/'. By component "a" is compared
    // with "a.b" and, being shorter, comes first.
    const std::string stream =
        record("a/b", "slash") + record("a.b", "dot") + record("frame.json", R"({"name":"Notes"})");
    EXPECT_EQ(fingerprint(frame()), "b3:" + blake3_hex(as_bytes(stream)));
}

TEST_F(FingerprintTest, UnparsableManifestAndEmptyFolderAreDigestedAsTheyAre) {
    fs::create_directories(frame());
    EXPECT_EQ(fingerprint(frame()), "b3:" + blake3_hex({}));
    // A missing folder gives the digest of no input, the same as an empty one, and not an error.
    EXPECT_EQ(fingerprint(temp() / "missing"), "b3:" + blake3_hex({}));

    // With no JSON to normalize, the raw bytes of the file are digested.
    spill(frame() / "frame.json", "{not json");
    EXPECT_EQ(fingerprint(frame()), "b3:" + blake3_hex(as_bytes(record("frame.json", "{not json"))));
}

// One row of the table: a label for failure output, the edit to make on the frame's folder, and
// whether the fingerprint must differ afterwards.
struct Edit {
    const char* what;
    std::function<void(const fs::path&)> apply;
    bool changes;
};

TEST_F(FingerprintTest, OnlyChangesToTheFrameItselfCount) {
    const Edit edits[] = {
        {"a catalog mark rewritten",
         [](const fs::path& f) {
             testing::spill(f / "frame.json", R"({"name":"Notes","catalog_version":"2026-01-01","modified_by_user":true})");
         },
         false},
        {"frame.json respaced with its members reordered",
         [](const fs::path& f) { testing::spill(f / "frame.json", "{\n  \"installed_hash\": \"x\",\n  \"name\": \"Notes\"\n}"); },
         false},
        {"a data folder and a .git file added",
         [](const fs::path& f) {
             // The names are skipped below the top level too, and "data" is skipped both as a
             // folder and as a plain file.
             testing::spill(f / "data" / "notes.txt", "mine");
             testing::spill(f / "a" / ".git", "gitdir: elsewhere");
             testing::spill(f / "a" / "data", "a file named data");
         },
         false},
        {"a link added", [](const fs::path& f) { fs::create_symlink(f / "a.b", f / "link"); }, false},
        {"one byte changed", [](const fs::path& f) { testing::spill(f / "a.b", "doT"); }, true},
        {"a member of the frame's own changed",
         [](const fs::path& f) { testing::spill(f / "frame.json", R"({"name":"Notes!"})"); },
         true},
        {"a file renamed", [](const fs::path& f) { fs::rename(f / "a.b", f / "a.c"); }, true},
        {"an empty file added", [](const fs::path& f) { testing::spill(f / "empty", ""); }, true},
        {"a nested frame.json keeps its marks",
         [](const fs::path& f) { testing::spill(f / "a" / "frame.json", R"({"catalog_source":"bundled"})"); },
         true},
        {"bytes moved between two files",
         [](const fs::path& f) {
             // "slash" and "dot" become "slashd" and "ot": the contents joined together are still
             // "slashdot", so only the split between the files has changed.
             testing::spill(f / "a" / "b", "slashd");
             testing::spill(f / "a.b", "ot");
         },
         true},
    };
    make_frame();
    const std::string before = fingerprint(frame());
    ASSERT_TRUE(before.starts_with("b3:"));
    ASSERT_EQ(before.size(), 3u + 64u);
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        // Edits add and rename files, so the folder is cleared first; otherwise a leftover from
        // one row would change the result of the next.
        fs::remove_all(frame());
        make_frame();
        edit.apply(frame());
        EXPECT_EQ(fingerprint(frame()) != before, edit.changes);
    }
}

TEST_F(FingerprintTest, LinksAreNotFollowedIntoOtherFolders) {
    make_frame();
    const std::string before = fingerprint(frame());
    spill(temp() / "outside" / "secret", "not the frame's");
    fs::create_directory_symlink(temp() / "outside", frame() / "outside");
    EXPECT_EQ(fingerprint(frame()), before);

    std::vector<fs::path> listed;
    walk(frame(), frame(), listed);
    // Sorting makes the check independent of the order in which walk finds files. The listed paths
    // are relative to the frame, and neither the link nor the file behind it appears.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<fs::path>{"a/b", "a.b", "frame.json"}));
}

}  // namespace
}  // namespace tarnwick::updates::fingerprint_test

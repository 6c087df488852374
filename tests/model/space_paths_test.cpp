/*
 * Checks how path text from outside becomes relative paths, which of them are hidden or refused,
 * and where a space keeps its bookkeeping. The parsers give no value for a refused path, and
 * accepted ones are compared through wire_path, so the tables hold plain text with forward
 * slashes. Most checks work on text alone; the MakeWithin tests create real folders in a temporary
 * root.
 */
#include "model/space_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_folder.hpp"

namespace tarnwick::space::space_paths_test {
namespace {

namespace fs = std::filesystem;

TEST(SpacePaths, SafePath) {
    struct Case {
        std::string text;
        std::optional<std::string> wire;  // none: refused
    };
    // `_meta` is refused only as the first name, after `.` parts are dropped, and with case and
    // trailing dots or blanks ignored. `_meta x` is another name, since its blank is not trailing.
    // The text with a NUL needs its length given, or it would end at `a`.
    const std::vector<Case> cases = {
        {"../x", std::nullopt},
        {"a/../b", std::nullopt},
        {"_meta", std::nullopt},
        {"_Meta./x", std::nullopt},
        {"_META /x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"/a/./b", "a/b"},
        {"a/_meta", "a/_meta"},
        {"_metadata/x", "_metadata/x"},
        {"_meta x/y", "_meta x/y"},
        {".hidden/x", ".hidden/x"},
        {"a//b/", "a/b"},
        {"./_meta", std::nullopt},
        {"", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        const auto path = safe_path(c.text);
        // Asserts that both sides agree on having a value, so `c.wire` can be read below whenever
        // `path` is set.
        ASSERT_EQ(path.has_value(), c.wire.has_value()) << c.text;
        if (path) {
            // Joining an absolute path to a folder with `/` would replace the folder, so a leading
            // slash must not survive.
            EXPECT_FALSE(path->is_absolute()) << c.text;
            EXPECT_EQ(wire_path(*path), *c.wire) << c.text;
        }
    }
}

TEST(SpacePaths, SafeRelativeKeepsEveryNameButDotsAndRefusesParents) {
    struct Case {
        std::string text;
        std::optional<std::string> wire;  // none: refused
    };
    // Shares the cleaning of slashes and dots and the refusal of `..` and NUL with safe_path, but
    // puts no name off limits.
    const std::vector<Case> cases = {
        {"", ""},
        {"/a/./b/", "a/b"},
        {"_meta/x", "_meta/x"},  // the door's rule knows nothing of `_meta`
        {".git/x", ".git/x"},
        {"a\\b", "a\\b"},  // a backslash is part of a name here
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {std::string("a/\0", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = door::safe_relative(c.text);
        ASSERT_EQ(path.has_value(), c.wire.has_value()) << c.text;
        if (path) {
            EXPECT_EQ(wire_path(*path), *c.wire) << c.text;
        }
    }
}

TEST(SpacePaths, VisiblePathHidesWhatIsNeverServed) {
    struct Case {
        std::string text;
        std::optional<std::string> wire;
    };
    // Stricter than safe_path: the check covers names at any depth, and the empty path is refused
    // as well. Names are compared whole, so `_libraryx` and `_metadata` pass.
    const std::vector<Case> cases = {
        {"a/b.txt", "a/b.txt"},
        {"/docs//notes.md", "docs/notes.md"},
        {"_metadata/x", "_metadata/x"},
        {"a/_libraryx", "a/_libraryx"},
        {"a/_library", std::nullopt},  // no name along the path may be `_library`
        {"a/.git/x", std::nullopt},
        {"a/_meta/x", std::nullopt},
        {"a/_META. /x", std::nullopt},
        {"_library/x", std::nullopt},
        {"_library", std::nullopt},
        {"x/.env", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"../x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = visible_path(c.text);
        ASSERT_EQ(path.has_value(), c.wire.has_value()) << c.text;
        if (path) {
            EXPECT_EQ(wire_path(*path), *c.wire) << c.text;
        }
    }
}

TEST(SpacePaths, HiddenNames) {
    // A leading dot hides a name, and so does `_meta` in any case, with any run of dots and blanks
    // after it.
    for (const std::string_view name : {".env", ".", "..", "_META", "_meta..", "_meta ", "_Meta. ."})
        EXPECT_TRUE(is_hidden(name)) << name;
    // `_library` is not hidden by this function, though visible_path refuses it; that is a
    // separate rule, and changing one does not change the other.
    for (const std::string_view name : {"_metadata", "", "_meta x", "meta", "a.", "_library"})
        EXPECT_FALSE(is_hidden(name)) << name;
}

TEST(SpacePaths, UnderAndFrameData) {
    struct Case {
        std::string_view path, folder;
        bool under;
    };
    // A folder contains itself, and the empty folder contains everything. Matching stops at whole
    // names: `ab` is not in `a`, nor `a/bc` in `a/b`, although the text begins alike.
    const Case cases[] = {
        {"a/b", "", true}, {"", "", true},     {"a", "a", true},   {"a/b", "a", true},
        {"ab", "a", false}, {"a", "a/b", false}, {"", "a", false}, {"a/bc", "a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
    for (const std::string_view path : {"_fdata", "_fdata/x", "_fdata/x/y"}) EXPECT_TRUE(in_frame_data(path)) << path;
    // The first name has to be exactly `_fdata`; deeper in the path or in another case it does not
    // count.
    for (const std::string_view path : {"_fdatax", "x/_fdata", "", "_FDATA/x", "_fdat"})
        EXPECT_FALSE(in_frame_data(path)) << path;
}

TEST(SpacePaths, WirePathReplacesInvalidBytes) {
    // The byte 0xff never occurs in valid UTF-8; it is replaced by U+FFFD, whose three bytes are
    // EF BF BD.
    EXPECT_EQ(wire_path(fs::path("a") / "b\xff" / "c"), "a/b\xEF\xBF\xBD/c");
    EXPECT_EQ(wire_path(fs::path("x/y/")), "x/y");
}

TEST(SpacePaths, SessionDirTakesOnlyValidSessionIds) {
    EXPECT_EQ(session_dir("/p/spaces/s", "abc"), fs::path("/p/spaces/s/_meta/sessions/abc"));
    const std::string longest(64, 'Z');
    EXPECT_EQ(session_dir("/p/spaces/s", longest), fs::path("/p/spaces/s/_meta/sessions") / longest);
    // Ids come from other devices' rows: none may lead out of `sessions`.
    const std::vector<std::string> refused = {"..", "../..", "a/b", "", "/etc", ".", "a b", std::string(65, 'a')};
    for (const auto& id : refused) {
        const auto dir = session_dir("/p/spaces/s", id);
        ASSERT_FALSE(dir) << id;
        EXPECT_EQ(dir.error().message, "a session id is 1–64 of A-Z, a-z, 0-9 and _");
    }
}

// Where the bookkeeping lies is an on-disk format: spelled out here, not
// rebuilt from the constants.
TEST(SpacePaths, MetaPlaces) {
    EXPECT_EQ(meta_dir("/s"), fs::path("/s/_meta"));
    EXPECT_EQ(record_file("/s"), fs::path("/s/_meta/space.json"));
    EXPECT_EQ(tables_dir("/s"), fs::path("/s/_meta/tables"));
    EXPECT_EQ(sync_dir("/s"), fs::path("/s/_meta/sync"));
}

TEST(SpacePaths, LibraryRest) {
    struct Case {
        const char* path;
        std::optional<std::string_view> rest;
    };
    // An empty rest means the library folder itself, with or without the slash, while no value
    // means the path is not in the library. The name must come first and match in case.
    const Case cases[] = {
        {"_library", ""},
        {"_library/", ""},
        {"_library/notes/index.html", "notes/index.html"},
        {"_libraryx/a", std::nullopt},
        {"_librar", std::nullopt},
        {"a/_library/b", std::nullopt},
        {"_Library/a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(library_rest(c.path), c.rest) << c.path;
}

class MakeWithin : public tarnwick::testing::TempFolderTest {
protected:
    // The temporary folder already exists, which make_within requires of its root.
    const fs::path root = temp();
};

TEST_F(MakeWithin, CreatesEachMissingLevel) {
    ASSERT_TRUE(make_within(root, root / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    // Repeating the call shows that it can be made without first checking whether the folders are
    // there.
    ASSERT_TRUE(make_within(root, root / "a" / "b" / "c")) << "existing levels are fine";
    ASSERT_TRUE(make_within(root, root)) << "nothing to create";
}

TEST_F(MakeWithin, NeverCreatesTheRoot) {
    const fs::path gone = root / "space";
    // The root itself is missing, so the call reports not_found and creates nothing, not even the
    // levels above the target.
    auto r = make_within(gone, gone / "_meta" / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::not_found);
    EXPECT_FALSE(fs::exists(gone));
}

TEST_F(MakeWithin, RefusesFoldersOutsideTheRoot) {
    struct Case {
        fs::path folder;
    };
    // The second folder shares the root's text as a prefix but is a sibling, so comparing strings
    // would let it in. The third starts with the root's own parts and then climbs out through
    // `..`.
    const std::vector<Case> cases = {{root.parent_path() / "elsewhere"},
                                     {fs::path(root.string() + "x") / "y"},
                                     {root / ".." / "y"},
                                     {"relative/y"}};
    for (const auto& c : cases) {
        auto r = make_within(root, c.folder);
        ASSERT_FALSE(r) << c.folder;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, c.folder.string() + " is not inside " + root.string());
    }
    // Refusal has to come before any folder is made, not after.
    EXPECT_FALSE(fs::exists(root.parent_path() / "elsewhere"));
}

TEST_F(MakeWithin, OtherErrorsAreReturned) {
    // A plain file stands where a folder is needed. The target is inside the root, so the failure
    // is an io error, not `invalid`.
    spill(root / "file", "x");
    auto r = make_within(root, root / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::io);
}

}  // namespace
}  // namespace tarnwick::space::space_paths_test

/*
 * Follows the way from a list of words to a store's files. sync_shelf picks a Shelf from the words
 * or answers with a refusal text, shelf_paths turns a Shelf into the paths of a log and a meta
 * file, and presented gives the prefix that readers see. The limits on table names are tested
 * directly through table_path_ok and again through sync_shelf. The tests compare values and create
 * no files, so the folders they name need not exist.
 */
#include <gtest/gtest.h>

#include "store/shelf.hpp"

namespace tarnwick::door::shelf_test {
namespace {

namespace fs = std::filesystem;

// A table's log lies in the space under the table's own path, while its meta file repeats that
// path under `_meta/tables`. A leading underscore moves the log of `_s` beside its meta file, but
// `_a/b` stays in the space: an underscore on the folder part is not enough.
TEST(ShelfPaths, EachShelfHasItsFiles) {
    const fs::path s = "/p/spaces/x";
    struct Case {
        Shelf shelf;
        fs::path log;
        fs::path meta;
    };
    const std::vector<Case> cases = {
        {Shelf{Shelf::Rows{}}, s / "_meta/space.jsonl", s / "_meta/space.meta.json"},
        {Shelf{Shelf::Table{"tasks"}}, s / "tasks.table.jsonl", s / "_meta/tables/tasks.meta.json"},
        {Shelf{Shelf::Table{"notes/2026"}}, s / "notes/2026.table.jsonl", s / "_meta/tables/notes/2026.meta.json"},
        {Shelf{Shelf::Table{"_s"}}, s / "_meta/tables/_s.table.jsonl", s / "_meta/tables/_s.meta.json"},
        {Shelf{Shelf::Table{"_a/b"}}, s / "_a/b.table.jsonl", s / "_meta/tables/_a/b.meta.json"},
        {Shelf{Shelf::Own{"abc"}}, s / "_meta/sessions/abc/state.jsonl", s / "_meta/sessions/abc/state.meta.json"},
        {Shelf{Shelf::OwnTable{"abc", "_t"}}, s / "_meta/sessions/abc/tables/_t.table.jsonl",
         s / "_meta/sessions/abc/tables/_t.meta.json"},
    };
    for (const auto& c : cases) {
        auto paths = shelf_paths(s, c.shelf);
        ASSERT_TRUE(paths) << c.log;
        EXPECT_EQ(paths->log, c.log);
        EXPECT_EQ(paths->meta, c.meta);
    }
}

// The id becomes a folder name under `_meta/sessions`, so `..` or `../x` would lead out of it and
// an empty id would name that folder itself. Both shelf kinds that carry an id must refuse.
TEST(ShelfPaths, ASessionIdThatNamesNoFolderIsRefused) {
    for (const std::string_view id : {"..", "../x", ""}) {
        EXPECT_FALSE(shelf_paths("/s", Shelf{Shelf::Own{std::string(id)}})) << id;
        EXPECT_FALSE(shelf_paths("/s", Shelf{Shelf::OwnTable{std::string(id), "_t"}})) << id;
    }
}

TEST(ShelfPaths, FrameDataIsNeverOpenedHere) {
    auto paths = shelf_paths("/s", Shelf{Shelf::FrameData{"abc"}});
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().kind, ErrorKind::internal);
    EXPECT_EQ(paths.error().message, "internal error: entered unreachable code: a frame's store is opened by its space");
}

// The limits are 8 segments, 64 characters in a segment and 256 bytes in the whole path.
TEST(TablePath, SegmentsAndLengthsAreChecked) {
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += (i ? "/s" : "s");
    // Each character here takes two bytes, which tells a limit in characters from one in bytes:
    // cutting two bytes off the 130 leaves 64 characters, still accepted at 128 bytes.
    std::string sixty_five_chars;
    for (int i = 0; i < 65; ++i) sixty_five_chars += "\u00e9";
    // The longest accepted path adds up as 64 + 1 + 64 + 1 + 64 + 1 + 61 = 256, slashes included.
    // `_meta` is refused in a later segment too, and `x/_Meta.` shows that other case and a
    // trailing dot do not get it through, while other names with an underscore pass.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"tasks", true},
        {"notes/tasks", true},
        {"a b", true},
        {nine.substr(0, nine.size() - 2), true},  // 8 segments
        {nine, false},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {sixty_five_chars.substr(0, sixty_five_chars.size() - 2), true},  // 64 characters, 128 bytes
        {sixty_five_chars, false},
        {std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c') + "/" +
             std::string(61, 'd'),
         true},  // 256 bytes
        {std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c') + "/" +
             std::string(62, 'd'),
         false},  // 257 bytes
        {"", false},
        {"a//b", false},
        {"a/", false},
        {".hidden", false},
        {"a/..", false},
        {"_meta", false},
        {"x/_Meta.", false},
        {" padded", false},  // the name check would change it
        {"a\\b", false},
        {"_scores", true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(table_path_ok(name), ok) << name;
}

// Words that start with neither `t:` nor `o:` are passed over, even `t` and `tx`. The first that
// does settles the result, so a bad one is refused and not skipped.
TEST(SyncShelf, TheFirstTableOrSessionWordDecides) {
    using Words = std::vector<std::string_view>;
    struct Case {
        Words words;
        std::optional<Shelf> shelf;
        // Compared whole, and used when shelf is empty. It repeats the word as it was given,
        // except that a bad session id is quoted without the table part: `o:/_x` is refused as
        // `o:`.
        std::string refusal;
    };
    const std::string nine = "t:s/s/s/s/s/s/s/s/s";
    // Without its `t:` the name is 64 + 1 + 64 + 1 + 64 + 1 + 62 = 257 bytes, one over the limit;
    // the two bytes of the prefix do not count.
    const std::string long_name = "t:" + std::string(64, 'a') + "/" + std::string(64, 'b') + "/" +
                                  std::string(64, 'c') + "/" + std::string(62, 'd');
    const std::string id65 = "o:" + std::string(65, 'a');
    const Case cases[] = {
        {{}, Shelf{Shelf::Rows{}}, ""},
        {{"s:tok", "x", "t", "tx"}, Shelf{Shelf::Rows{}}, ""},
        {{"x", "t:"}, std::nullopt, "t: names a table"},  // two bytes decide, and name nothing
        {{"t:a%20b"}, Shelf{Shelf::Table{"a b"}}, ""},
        {{"o:abc", "t:x"}, Shelf{Shelf::Own{"abc"}}, ""},
        {{"t:x", "o:abc"}, Shelf{Shelf::Table{"x"}}, ""},
        {{"o:abc/_notes"}, Shelf{Shelf::OwnTable{"abc", "_notes"}}, ""},
        {{"o:abc/notes"}, std::nullopt, "o:abc/notes names a session's own table"},
        {{"o:abc/"}, std::nullopt, "o:abc/ names a session's own table"},
        {{"o:a-b"}, std::nullopt, "o:a-b names a session"},
        {{"o:/_x"}, std::nullopt, "o: names a session"},
        {{id65}, std::nullopt, id65 + " names a session"},
        {{nine}, std::nullopt, nine + " names a table"},
        {{long_name}, std::nullopt, long_name + " names a table"},
        {{"t:_meta"}, std::nullopt, "t:_meta names a table"},
    };
    for (const auto& c : cases) {
        auto got = sync_shelf(c.words);
        if (c.shelf) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.shelf);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.refusal);
        }
    }
}

TEST(ShelfPresented, ThePrefixReadersSee) {
    EXPECT_EQ(Shelf{Shelf::Rows{}}.presented(), "");
    EXPECT_EQ(Shelf{Shelf::Own{"abc"}}.presented(), "");
    // The slash and the percent sign inside the name are encoded, so the name stays one segment of
    // the prefix and can be decoded without doubt.
    EXPECT_EQ(Shelf{Shelf::Table{"a/b%c"}}.presented(), "t/a%2Fb%25c/");
    // The extra parentheses are needed because braces do not shield a comma from the macro, which
    // would otherwise see three arguments. The session id does not appear in the prefix.
    EXPECT_EQ((Shelf{Shelf::OwnTable{"abc", "_notes"}}.presented()), "t/_notes/");
    EXPECT_EQ(Shelf{Shelf::FrameData{"abc"}}.presented(), "d/");
}

}  // namespace
}  // namespace tarnwick::door::shelf_test

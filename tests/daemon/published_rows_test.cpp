// Publish rows as this device writes them: the generation a write starts
// from, what writes nothing, the refused word, and rows carried along by
// moves and deletions without their keys.

#include <gtest/gtest.h>

#include <regex>

#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/rows/rows.hpp"
#include "rows/published.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::published_rows_test {
namespace {

// Checks what put_published and move_published leave in a space's store. Tests note the number of
// rows and the feed's change count, make one call or a few, and look at both again, which shows a
// write and a notice to the spaces separately. row() then gives the value that stands for a key.
// put_raw() brings in what another device might have stored, so it has to run before those counts
// are taken.
class PublishedRows : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("pub", 1);
    }
    // The row's value, "(deleted)" for a deletion, none when never written.
    std::optional<std::string> row(const std::string& key) const {
        const auto op = last(rows_of("pub"), key);
        if (!op) return std::nullopt;
        return op->value ? *op->value : std::string("(deleted)");
    }
    // Counts writes, not live keys: replacing a value adds one row, and so does a deletion.
    std::size_t row_count() const { return rows_of("pub").size(); }
    // A row as another device may have written it, past this device's checks.
    void put_raw(const std::string& key, const std::string& value) {
        // Goes to the store itself under another writer's name. The value is not looked at, so it
        // can hold marks that put_published would never write.
        auto store = store_on_disk(*d, address, door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE((*store)->lock()->put("owner:did:dht:other", key, value));
    }
    std::uint64_t told() const { return d->feed().change_seq.load(); }

    std::string address;
};

// "link:2" and its key, or the value as it stands when it is no keyed mark.
std::pair<std::string, std::string> keyed(const std::optional<std::string>& value) {
    // A key is 32 bytes, which makes 43 characters of unpadded URL-safe base64. A mark without
    // one, such as "link:3", does not match and comes back whole with an empty key.
    static const std::regex form("^((?:link|members):[0-9]+):([A-Za-z0-9_-]{43})$");
    std::smatch m;
    if (!value || !std::regex_match(*value, m, form)) return {value.value_or("none"), ""};
    return {m[1].str(), m[2].str()};
}

TEST_F(PublishedRows, TheGenerationFollowsTheStoredMarkAndEveryWriteDrawsAFreshKey) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // written first, as another device may have
        std::optional<std::string_view> reach;
        bool rotate;
        std::optional<std::string> wanted;  // the mark without its key; none: nothing written
    };
    // A stored link or members mark hands on its generation; with no such mark it starts at 1, and
    // a rotation adds one to either. So nothing stored gives 1, or 2 when rotated at once, link:3
    // asked for members stays at 3, and members:3 rotated becomes 4. A value that does not parse
    // counts as nothing stored.
    const Case cases[] = {
        {"first link", std::nullopt, "link", false, "link:1"},
        {"first link, rotated at once", std::nullopt, "link", true, "link:2"},
        {"link to members keeps the generation", "link:3:" + std::string(43, 'A'), "members", false, "members:3"},
        {"a rotation raises it", "members:3:" + std::string(43, 'A'), "members", true, "members:4"},
        {"from open starts again", "open", "link", false, "link:1"},
        {"to open", "link:3:" + std::string(43, 'A'), "open", false, "open"},
        {"unpublishing", "link:3:" + std::string(43, 'A'), std::nullopt, false, "(deleted)"},
        {"the same link again", "link:5:" + std::string(43, 'A'), "link", false, std::nullopt},
        {"open asked of open, rotated", "open", "open", true, std::nullopt},
        {"the old open mark", "1", "open", false, std::nullopt},
        {"unpublishing what was never published", std::nullopt, std::nullopt, false, std::nullopt},
        {"a zero generation is no mark", "link:0", "link", false, "link:1"},
        {"nor a word for one", "link:x", "link", false, "link:1"},
        {"an open mark with a key is no mark", "open:abc", "link", false, "link:1"},
        {"nor an unknown word", "everyone", "members", false, "members:1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A key for each case, so that the mark left by one cannot set the generation of the next.
        const std::string key = "publish/files/case" + std::to_string(n++);
        if (c.stored) put_raw(key, *c.stored);
        // Taken after put_raw(), or the other device's row would pass for a write of this one.
        const std::size_t before = row_count();
        const std::uint64_t seq = told();
        ASSERT_TRUE(put_published(*d, address, key, c.reach, c.rotate)) << c.name;
        EXPECT_GT(told(), seq) << c.name << ": spaces told in every case";
        // Nothing is written when the stored reach is asked for again without a rotation, so
        // people keep a working link. Open over open writes nothing even when rotated, as it has
        // no key to replace, and a stored "1" counts as open.
        if (!c.wanted) {
            EXPECT_EQ(row_count(), before) << c.name;
            continue;
        }
        ASSERT_EQ(row_count(), before + 1) << c.name;
        const auto [mark, fragment] = keyed(row(key));
        EXPECT_EQ(mark, *c.wanted) << c.name;
        const bool has_key = c.wanted->starts_with("link") || c.wanted->starts_with("members");
        EXPECT_EQ(fragment.size(), has_key ? 43u : 0u) << c.name;
        if (has_key) {
            // The stored marks all carry a key of 43 times "A", so finding it again would mean
            // that it was copied over.
            EXPECT_NE(fragment, std::string(43, 'A')) << c.name << ": the old key is not kept";
        }
    }
}

TEST_F(PublishedRows, AWordThatIsNoReachIsRefusedQuotedAndWritesNothing) {
    const std::size_t before = row_count();
    const std::uint64_t seq = told();
    // The words are matched exactly, capitals included. An empty word is refused like any unknown
    // one and is not taken for a withdrawal, which is nullopt.
    for (const std::string_view word : {"Open", "everyone", ""}) {
        const auto refused = put_published(*d, address, "publish/files/a", word, false);
        ASSERT_FALSE(refused) << word;
        EXPECT_EQ(refused.error().message,
                  "a published thing reaches open, link or members, not \"" + std::string(word) + "\"");
    }
    EXPECT_EQ(row_count(), before);
    EXPECT_EQ(told(), seq) << "a refusal tells nothing";
    // The reach is a valid one here, so the refusal comes from the ".." in the path.
    EXPECT_EQ(publish_path(*d, address, "docs/../x", "open").error().message, "bad path");
}

TEST_F(PublishedRows, MovesCarryTheRowsUnderAPathWithoutTheirKeys) {
    const std::string key = std::string(43, 'B');
    // Four rows around the edge of the move: the path itself, a file below it, a sibling whose
    // name merely begins the same, and a frame of the same name. Only the first two belong to
    // "docs"; matching by bare prefix would carry docs2 along.
    ASSERT_TRUE(write_row(*d, address, "publish/files/docs", "link:3:" + key));
    ASSERT_TRUE(write_row(*d, address, "publish/files/docs/x.md", "open"));
    ASSERT_TRUE(write_row(*d, address, "publish/files/docs2", "members:2:" + key));
    ASSERT_TRUE(write_row(*d, address, "publish/frames/docs", "open"));

    std::uint64_t seq = told();
    ASSERT_TRUE(move_published(*d, address, "docs", std::string_view("notes")));
    EXPECT_GT(told(), seq);
    EXPECT_EQ(row("publish/files/docs"), "(deleted)");
    EXPECT_EQ(row("publish/files/docs/x.md"), "(deleted)");
    EXPECT_EQ(row("publish/files/notes"), "link:3") << "the generation stays, the key goes";
    EXPECT_EQ(row("publish/files/notes/x.md"), "open");
    EXPECT_EQ(row("publish/files/docs2"), "members:2:" + key) << "a sibling sharing the prefix is left alone";
    EXPECT_EQ(row("publish/frames/docs"), "open");
    const auto published = published_of(*d, address);
    // Asked for by the row's key without its leading "publish/". A mark that lost its key still
    // parses, but it yields no secret.
    EXPECT_FALSE(published.secret_of("files/notes")) << "the moved thing reaches nobody until keyed again";

    // Without a destination the same call deletes, here both rows that the first move brought
    // under "notes".
    ASSERT_TRUE(move_published(*d, address, "notes", std::nullopt));
    EXPECT_EQ(row("publish/files/notes"), "(deleted)");
    EXPECT_EQ(row("publish/files/notes/x.md"), "(deleted)");

    // Nothing published under the path: nothing is written, nor told (the
    // caller tells of its own change to the path).
    const std::size_t before = row_count();
    seq = told();
    // docs2 and the frame are still published, so each call has something it could wrongly take.
    // An empty path does not stand for everything, "notes" has only deleted rows left, and "doc"
    // is the beginning of a name but no path of its own.
    ASSERT_TRUE(move_published(*d, address, "", std::string_view("elsewhere")));
    ASSERT_TRUE(move_published(*d, address, "notes", std::nullopt));
    ASSERT_TRUE(move_published(*d, address, "doc", std::string_view("elsewhere")));
    EXPECT_EQ(row_count(), before) << "an empty path, or one with nothing under it, moves nothing";
    EXPECT_EQ(told(), seq);
}

TEST_F(PublishedRows, ASpaceWhoseFolderIsGonePublishesNothing) {
    ASSERT_TRUE(write_row(*d, address, "publish/files/a", "open"));
    // Shows that the row is read while the folder exists, so the empty result below can only come
    // from its removal.
    EXPECT_EQ(published_of(*d, address).files.size(), 1u);
    std::filesystem::remove_all(folder_of("pub"));
    const auto gone = published_of(*d, address);
    EXPECT_TRUE(gone.files.empty() && gone.frames.empty() && gone.secrets.empty());
}

}  // namespace
}  // namespace tarnwick::daemon::published_rows_test

/*
 * Checks how the files of a session's folder are shared through rows in its store. name_local
 * writes a row for a file that is new, changed or gone, and a seen map remembers the digest last
 * dealt with for each path. On the receiving side want lists the named files that are missing
 * here, take stores bytes that match their row, and apply_deletes removes files named as deleted.
 * Hidden paths, links and session ids that lead elsewhere are kept out along the way.
 */
#include "store/own_files.hpp"

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "util/blake3.hpp"

namespace tarnwick::store::ownfiles::own_files_test {
namespace {

namespace fs = std::filesystem;

class OwnFilesTest : public sync::testing::SpaceFolderTest {
protected:
    void SetUp() override {
        SpaceFolderTest::SetUp();
        session_ = space_ / "_meta/sessions/s1";
        files_ = session_ / "files";
        fs::create_directories(files_);
        // The store lies beside the files folder, not in it, so its own log is never taken for a
        // file to share.
        auto opened = Store::open_at(session_ / "state.jsonl", session_ / "state.meta.json", "replica-here");
        ASSERT_TRUE(opened) << opened.error().text();
        store_.emplace(std::move(*opened));
    }

    // A row as another device writes it.
    void named_elsewhere(const std::string& path, const Named& value) {
        // Writes the row alone. No file and no seen entry go with it, so the folder is behind its
        // store, as it is after a sync.
        ASSERT_TRUE(store_->put("frame:s1", std::string(k_row_prefix) + path, value.to_text()));
    }

    static Named of(std::string_view bytes) { return Named{blake3_hex(as_bytes(bytes)), bytes.size(), false}; }

    // Counting ops shows whether a call wrote anything, which the current rows cannot tell when
    // the same value is written twice.
    std::size_t op_count() const { return store_->ops().size(); }

    fs::path session_;
    fs::path files_;
    std::optional<Store> store_;
};

TEST_F(OwnFilesTest, NamingWritesOneRowPerChangeOnly) {
    spill(files_ / "a/b.txt", "hello");
    spill(files_ / ".cache/x", "hidden");
    spill(files_ / "a/.tmp", "hidden");
    fs::create_symlink(outside_, files_ / "link");
    ASSERT_TRUE(name_local(*store_, space_, "s1"));
    // Of the four entries made above, only a/b.txt is named: a hidden folder, a hidden file and a
    // link give no row.
    ASSERT_EQ(op_count(), 1u);
    const auto row = store_->get("_ownfiles/a/b.txt");
    ASSERT_NE(row, std::nullopt);
    EXPECT_EQ(row->value, "{\"h\":\"" + blake3_hex(as_bytes("hello")) + "\",\"n\":5}");
    EXPECT_EQ(row->writer, "frame:s1");
    EXPECT_EQ(load_seen(space_, "s1"), (SeenMap{{"a/b.txt", blake3_hex(as_bytes("hello"))}}));
    EXPECT_EQ(slurp(session_ / "files.seen.json"), "{\"a/b.txt\":\"" + blake3_hex(as_bytes("hello")) + "\"}");

    ASSERT_TRUE(name_local(*store_, space_, "s1"));
    EXPECT_EQ(op_count(), 1u);

    // The file was seen before and is now gone, so naming turns its row into a deletion. The
    // digest is empty then and is left out of the text.
    fs::remove(files_ / "a/b.txt");
    ASSERT_TRUE(name_local(*store_, space_, "s1"));
    EXPECT_EQ(store_->get("_ownfiles/a/b.txt")->value, R"({"n":0,"del":true})");
    EXPECT_TRUE(load_seen(space_, "s1").empty());
}

TEST_F(OwnFilesTest, HiddenPathsAreNeitherWantedNorServedNorTaken) {
    for (const std::string path : {".cache/x", "a/.tmp"}) {
        named_elsewhere(path, of("x"));
        // Digest and size match the row here, so only the hidden path can be the reason. A refusal
        // is a plain false, not an error.
        EXPECT_EQ(take(*store_, space_, "s1", path, as_bytes("x")), false) << path;
        spill(files_ / path, "x");
        EXPECT_FALSE(read_named(*store_, space_, "s1", path)) << path;
    }
    EXPECT_TRUE(want(*store_, space_, "s1").empty());
}

TEST_F(OwnFilesTest, TakeChecksTheDigestAndThePath) {
    named_elsewhere("docs/new/n.txt", of("content"));
    named_elsewhere("gone.txt", Named{"", 0, true});
    named_elsewhere("a//b", of("double"));
    // "a//b" is listed as wanted although take turns it down below; it is still in the list after
    // the other file has arrived.
    EXPECT_EQ(want(*store_, space_, "s1"), (std::vector<std::string>{"a//b", "docs/new/n.txt"}));

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"docs/new/n.txt", "tampered"},  // digest differs
        {"unnamed.txt", "x"},            // no row
        {"gone.txt", ""},                // named as deleted
        {"a//b", "double"},              // not in its accepted form
    };
    for (const auto& [path, bytes] : refused) {
        auto taken = take(*store_, space_, "s1", path, as_bytes(bytes));
        // Two answers are checked: the call itself worked, and it stored nothing.
        ASSERT_TRUE(taken) << path;
        EXPECT_FALSE(*taken) << path;
    }
    // Refused bytes must not leave so much as an empty docs/new folder behind.
    EXPECT_TRUE(tree(files_).empty());

    auto taken = take(*store_, space_, "s1", "docs/new/n.txt", as_bytes("content"));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    EXPECT_EQ(slurp(files_ / "docs/new/n.txt"), "content");
    // take records the digest as seen. Without that, the next name_local would regard the file as
    // a local change and write a row for it.
    EXPECT_EQ(load_seen(space_, "s1").at("docs/new/n.txt"), blake3_hex(as_bytes("content")));
    EXPECT_EQ(want(*store_, space_, "s1"), std::vector<std::string>{"a//b"});
    EXPECT_EQ(read_named(*store_, space_, "s1", "docs/new/n.txt"), to_bytes("content"));
    // Naming afterwards sees nothing new.
    const auto before = op_count();
    ASSERT_TRUE(name_local(*store_, space_, "s1"));
    EXPECT_EQ(op_count(), before);
}

TEST_F(OwnFilesTest, TakeNeverFollowsALinkOutOfTheFolder) {
    fs::create_directory_symlink(outside_, files_ / "out");
    named_elsewhere("out/x.txt", of("evil"));
    auto taken = take(*store_, space_, "s1", "out/x.txt", as_bytes("evil"));
    // Either an error or a false will do; what matters is that nothing appears behind the link.
    EXPECT_FALSE(taken && *taken);
    EXPECT_TRUE(tree(outside_).empty());
}

TEST_F(OwnFilesTest, DeletionsRemoveOnlyUnchangedFiles) {
    spill(files_ / "keep.txt", "v1");
    spill(files_ / "drop.txt", "v1");
    // Must run before the edit below: it records v1 as seen for both files, and that digest is
    // what tells an edited file from an untouched one.
    ASSERT_TRUE(name_local(*store_, space_, "s1"));
    spill(files_ / "keep.txt", "edited here");
    named_elsewhere("keep.txt", Named{"", 0, true});
    named_elsewhere("drop.txt", Named{"", 0, true});
    named_elsewhere("never.txt", Named{"", 0, true});
    // A path named as deleted is not served, even while its file is still on disk.
    EXPECT_FALSE(read_named(*store_, space_, "s1", "keep.txt"));
    ASSERT_TRUE(apply_deletes(*store_, space_, "s1"));
    EXPECT_FALSE(fs::exists(files_ / "drop.txt"));
    EXPECT_EQ(slurp(files_ / "keep.txt"), "edited here");
    // keep.txt stays in the map with the digest of v1. The file now differs from it, which lets
    // the next name_local notice the edit.
    EXPECT_EQ(load_seen(space_, "s1"), (SeenMap{{"keep.txt", blake3_hex(as_bytes("v1"))}}));
    // The edited file is named again, so the others want it back.
    ASSERT_TRUE(name_local(*store_, space_, "s1"));
    EXPECT_EQ(named(*store_).at("keep.txt"), of("edited here"));
}

TEST_F(OwnFilesTest, NamedFileMissingHere) {
    spill(files_ / "m.txt", "m");
    ASSERT_TRUE(name_local(*store_, space_, "s1"));
    // Removed without naming afterwards, so the row still names the content and the file is wanted
    // back. Calling name_local first would have turned the removal into a deletion.
    fs::remove(files_ / "m.txt");
    EXPECT_EQ(want(*store_, space_, "s1"), std::vector<std::string>{"m.txt"});
    named_elsewhere("m.txt", Named{"", 0, true});
    EXPECT_TRUE(want(*store_, space_, "s1").empty());
    ASSERT_TRUE(apply_deletes(*store_, space_, "s1"));
    // With no file left to remove, applying the deletion still has to clear the seen entry.
    EXPECT_TRUE(load_seen(space_, "s1").empty());
}

TEST_F(OwnFilesTest, UnreadableRowsArePassedOver) {
    ASSERT_TRUE(store_->put("frame:x", "_ownfiles/dup", R"({"h":"a","h":"b","n":1})"));
    ASSERT_TRUE(store_->put("frame:x", "_ownfiles/bad", R"({"n":"one"})"));
    ASSERT_TRUE(store_->put("frame:x", "_ownfiles/ok", R"({"n":2,"extra":true})"));
    // The repeated member and the mistyped one drop out without failing the others. In the row
    // that stays, the unknown member is ignored and the missing digest reads as empty.
    EXPECT_EQ(named(*store_), (NamedMap{{"ok", Named{"", 2, false}}}));
    auto dup = Named::parse(R"({"h":"a","h":"b","n":1})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `h`");
    EXPECT_EQ(Named::parse("{}"), (Named{}));
}

TEST_F(OwnFilesTest, PathsOnDiskListEveryRegularFile) {
    EXPECT_TRUE(paths_on_disk(space_, "none").empty());
    spill(files_ / "a/b.txt", "1");
    spill(files_ / ".hidden", "2");
    fs::create_symlink(outside_, files_ / "link");
    // Hidden files are listed here, unlike in naming, while links are left out. The result is
    // sorted before comparing because no order is promised.
    auto paths = paths_on_disk(space_, "s1");
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<fs::path>{files_ / ".hidden", files_ / "a/b.txt"}));
}

TEST_F(OwnFilesTest, ASessionIdThatNamesNoFolderReadsNothingAndWritesNothing) {
    // "../../.." from the space's sessions folder is the space's parent.
    const std::string up = "../../..";
    // This is just where the files folder of such a session would be, so a call that failed to
    // check the id would find a real file.
    spill(space_.parent_path() / "files" / "x", "outside");
    // The row matches that file's bytes, so the refusals below can only come from the session id.
    named_elsewhere("x", of("outside"));
    EXPECT_FALSE(root(space_, up));
    EXPECT_FALSE(name_local(*store_, space_, up));
    EXPECT_TRUE(want(*store_, space_, up).empty());
    EXPECT_FALSE(read_named(*store_, space_, up, "x"));
    EXPECT_FALSE(take(*store_, space_, up, "x", as_bytes("outside")));
    EXPECT_FALSE(apply_deletes(*store_, space_, up));
    EXPECT_TRUE(paths_on_disk(space_, up).empty());
    EXPECT_TRUE(load_seen(space_, up).empty());
    EXPECT_FALSE(save_seen(space_, up, {}));
    EXPECT_EQ(slurp(space_.parent_path() / "files" / "x"), "outside");
}

TEST(OwnFilePath, AcceptedForms) {
    // The result is the cleaned path: doubled and leading slashes go, so "a//b" becomes "a/b". Dot
    // components and names with a leading dot are refused, not resolved.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a/b.txt", "a/b.txt"}, {"a//b", "a/b"},        {"/a", "a"},           {".cache/x", std::nullopt},
        {"a/.tmp", std::nullopt}, {"a/../b", std::nullopt}, {"./a", std::nullopt}, {"_meta/x", std::nullopt},
        {"", std::nullopt},     {"/", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(path_ok(path), want) << path;
}

}  // namespace
}  // namespace tarnwick::store::ownfiles::own_files_test

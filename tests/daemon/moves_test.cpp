// Moving a file or folder inside a space with what is bound to its path,
// and copying a file or folder of this computer into a space.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/door_here.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/entries.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "spaces_fixture.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::daemon::moves_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

// Drives move_path and copy_in against a space folder on disk and checks the files together with
// what hangs on their paths: rows in the files table, publish and pin rows, link rows and the
// paths that open sessions hold. The fixture makes the space "files" with two sessions before each
// test. Files are put on disk directly, without a row, so the rows a test finds in the files table
// come from the daemon calls it made. Refusals are compared by their message text, with success
// turned into "ok". The last test sends both calls through the daemon's link instead.
class Moves : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        // The two sessions differ in one point: "photos/sub" lies below photos, while "photosx"
        // merely begins with the same letters. Moving photos has to change the first and leave the
        // second, which a prefix check that ignores the slash would get wrong.
        address = own("files", 1, [](space::Space& record) {
            space::Session open;
            open.id = "s1";
            open.frame = "maps";
            open.open = "photos/sub";
            space::Session elsewhere;
            elsewhere.id = "s2";
            elsewhere.frame = "maps";
            elsewhere.open = "photosx";
            record.sessions = {open, elsewhere};
        });
        folder = folder_of("files");
        me = "owner:" + d->user_did();
    }
    // Gives the ops of the log, deletions included, so a test can count what a call appended.
    std::vector<store::Op> file_rows() const { return ops_in(folder / "_meta" / "tables" / "_files.table.jsonl"); }
    // Makes the parent folders first, because an ofstream does not create them. No row is logged
    // for the file.
    void put_file(const std::string& path, const std::string& bytes) const {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << bytes;
    }
    // Takes any result type, since move_path gives JSON and copy_in a string. The value is lost
    // here, so tests that need it keep the result itself.
    std::string message(const auto& result) const { return result ? std::string("ok") : result.error().message; }
    // A key without an op and a key whose last op has no value both give nullopt. A test for a
    // removed row therefore has to write that row first.
    std::optional<std::string> row(const std::string& key) const {
        auto op = last(rows_of("files"), key);
        return op ? op->value : std::nullopt;
    }

    std::string address;
    fs::path folder;
    std::string me;
};

TEST_F(Moves, RefusalsChangeNothing) {
    put_file("notes.txt", "n");
    put_file("a/x.txt", "x");
    put_file("_fdata/maps/d.json", "{}");
    // The inner folder "in" exists, so the cases that go through Linked cannot be refused for a
    // missing folder.
    fs::create_directories(temp() / "elsewhere" / "in");
    fs::create_directory_symlink(temp() / "elsewhere", folder / "Linked");
    // far.txt gets a row but no file on disk. The row alone must make the name count as taken.
    ASSERT_TRUE(log_file_op(*d, address, folder, "far.txt", sync::FileHash{std::string(64, 'a'), 1}, me));
    // Counted after far.txt is logged, so that row is part of the number compared at the end.
    const auto rows_before = file_rows().size();
    // One character above the limit of 128.
    const std::string long_name(129, 'n');
    // Some cases also fix how paths are read. "a//x.txt" is taken as a/x.txt, so it is the same
    // place and not a bad name, and "/" as a source means the space itself, just as "" does. A
    // leading slash in a destination is still refused as a bad name.
    const struct {
        std::string from, to, want;
    } cases[] = {
        {"notes.txt", "notes.txt", "that is where it already is"},
        {"a/x.txt", "a//x.txt", "that is where it already is"},
        {"a", "a/b", "a folder cannot move into itself"},
        {"", "b", "the space itself does not move"},
        {"/", "b", "the space itself does not move"},
        {"notes.txt", "", "a destination has a name"},
        {"_fdata", "data", "the frame data folder stays where it is: frames find their data there"},
        {"notes.txt", "_fdata", "the frame data folder stays where it is: frames find their data there"},
        {"notes.txt", "a/../b", "a name is one plain segment: no slashes, and it does not start with a dot"},
        {"notes.txt", "./b", "a name is one plain segment: no slashes, and it does not start with a dot"},
        {"notes.txt", "/b", "a name is one plain segment: no slashes, and it does not start with a dot"},
        {"notes.txt", ".x", "a name is one plain segment: no slashes, and it does not start with a dot"},
        {"notes.txt", long_name, "a name is 1..128 characters"},
        {"Linked/in", "out", "a linked folder is its owner's: nothing moves into or out of one"},
        {"notes.txt", "Linked/in/notes.txt", "a linked folder is its owner's: nothing moves into or out of one"},
        {"_library/x", "y", "_library is a name home keeps for the library"},
        {"notes.txt", "_library", "_library is a name home keeps for the library"},
        {"missing", "y", "nothing called missing"},
        {"notes.txt", "a/x.txt", "there is already something called a/x.txt"},
        {"notes.txt", "far.txt", "there is already something called far.txt"},
        {"notes.txt", "nofolder/n.txt", "no folder to move it into"},
    };
    // The cases share one folder, so a move that wrongly succeeds would also upset later cases
    // that start from notes.txt.
    for (const auto& c : cases)
        EXPECT_EQ(message(move_path(*d, address, c.from, c.to, me)), c.want) << c.from << " -> " << c.to;
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(folder / "a" / "x.txt"));
    EXPECT_TRUE(fs::exists(folder / "_fdata"));
    // A refusal has to come before anything is logged, not just before the files are moved.
    EXPECT_EQ(file_rows().size(), rows_before);
}

TEST_F(Moves, AFolderMovesWithItsRowsPublishingPinsAndOpenSessions) {
    put_file("photos/a.jpg", "a");
    // The hidden file travels with its folder on disk but gets no row, which the count of four
    // below depends on.
    put_file("photos/.hidden", "h");
    put_file("photos/sub/b.jpg", "b");
    ASSERT_TRUE(write_row(*d, address, "publish/files/photos/a.jpg", "open"));
    // A neighbour that shares the letters of photos without lying in it; its row must keep its
    // key.
    ASSERT_TRUE(write_row(*d, address, "publish/files/photosx", "open"));
    ASSERT_TRUE(write_row(*d, address, "settings/pinfile/photos", "1"));
    auto moved = move_path(*d, address, "photos", "pictures", me);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->dump(), R"({"from":"photos","to":"pictures"})");
    EXPECT_FALSE(fs::exists(folder / "photos"));
    EXPECT_TRUE(fs::exists(folder / "pictures" / "sub" / "b.jpg"));
    EXPECT_TRUE(fs::exists(folder / "pictures" / ".hidden"));

    // Later ops overwrite earlier ones, so the map ends with the last state of each path.
    std::map<std::string, std::string> logged;
    for (const auto& op : file_rows()) logged[op.key] = op.value.value_or("");
    // Two visible files, each with a deletion at the old path and a row at the new one, make 2 x 2
    // = 4. The size is checked first because operator[] below would add a missing key.
    ASSERT_EQ(logged.size(), 4u);
    // The old path is logged as deleted although it had no row before the move.
    EXPECT_EQ(logged["photos/a.jpg"], R"({"n":0,"del":true})");
    EXPECT_EQ(logged["photos/sub/b.jpg"], R"({"n":0,"del":true})");
    EXPECT_TRUE(logged["pictures/a.jpg"].find(R"("n":1)") != std::string::npos) << logged["pictures/a.jpg"];
    EXPECT_TRUE(logged.contains("pictures/sub/b.jpg"));

    EXPECT_EQ(row("publish/files/photos/a.jpg"), std::nullopt);
    EXPECT_EQ(row("publish/files/pictures/a.jpg"), "open");
    EXPECT_EQ(row("publish/files/photosx"), "open");
    EXPECT_EQ(row("settings/pinfile/photos"), std::nullopt);
    EXPECT_EQ(row("settings/pinfile/pictures"), "1");

    // The record is fetched again after the move, so this sees what the daemon kept and not the
    // values from SetUp.
    auto kept = space_any(*d, address);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->record.sessions.size(), 2u);
    // Just the moved front of the path is replaced: photos/sub becomes pictures/sub.
    EXPECT_EQ(kept->record.sessions[0].open, "pictures/sub");
    EXPECT_EQ(kept->record.sessions[1].open, "photosx");
}

TEST_F(Moves, NeighboursAndFrameDataMoveFreely) {
    put_file("a/x.txt", "x");
    put_file("_fdata/maps/d.json", "{}");
    // "ab" starts with "a" but does not lie in it, so this is no move of a folder into itself,
    // unlike "a" to "a/b".
    EXPECT_EQ(message(move_path(*d, address, "a", "ab", me)), "ok");
    EXPECT_TRUE(fs::exists(folder / "ab" / "x.txt"));
    // The rule for _fdata holds for that folder itself; a folder below it may leave.
    EXPECT_EQ(message(move_path(*d, address, "_fdata/maps", "maps-data", me)), "ok");
    EXPECT_TRUE(fs::exists(folder / "maps-data" / "d.json"));
}

TEST_F(Moves, ALinkedFolderRootTakesItsLinkRowAlong) {
    fs::create_directories(temp() / "elsewhere");
    std::ofstream(temp() / "elsewhere" / "keep.txt") << "mine";
    fs::create_directory_symlink(temp() / "elsewhere", folder / "Photos");
    ASSERT_TRUE(note_link(*d, address, "Photos", space::Link{true, 0, {}, {}}));
    // Paths that go through a link are refused, but the link itself may be renamed inside the
    // space.
    ASSERT_EQ(message(move_path(*d, address, "Photos", "Pictures", me)), "ok");
    EXPECT_TRUE(fs::is_symlink(folder / "Pictures"));
    // The move touches the link, and the folder it points to stays where it was with its files.
    EXPECT_TRUE(fs::exists(temp() / "elsewhere" / "keep.txt"));
    const auto links = links_of(*d, address);
    // One row under the new name means that the row for Photos is gone, not merely joined by a
    // second one.
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links.contains("Pictures"));
    // Files behind a link get no rows in this space's files table, neither for the old name nor
    // the new.
    EXPECT_TRUE(file_rows().empty());
}

TEST_F(Moves, CopiesComeInWholeUnderAFreeName) {
    const fs::path outside = temp() / "outside";
    fs::create_directories(outside / "album" / "sub");
    std::ofstream(outside / "album" / "a.jpg") << "a";
    std::ofstream(outside / "album" / "sub" / "b.jpg") << "b";
    std::ofstream(outside / "report.pdf") << "pdf";
    fs::create_directory_symlink(profile(), outside / "album" / "profile");

    // Without a given name the copy takes the last part of the source path.
    auto file = copy_in(*d, address, (outside / "report.pdf").string(), std::nullopt);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(*file, "report.pdf");
    // The spaces around a given name are trimmed, and the returned name is the one used on disk.
    auto album = copy_in(*d, address, (outside / "album").string(), std::string(" Album "));
    ASSERT_TRUE(album) << album.error().message;
    EXPECT_EQ(*album, "Album");
    EXPECT_TRUE(fs::exists(folder / "Album" / "sub" / "b.jpg"));
    // A link inside the copied folder is not followed into the profile.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Album" / "profile")));
    EXPECT_TRUE(fs::exists(outside / "album" / "a.jpg"));

    // A taken name is refused; the copy neither overwrites the file nor picks another name.
    EXPECT_EQ(message(copy_in(*d, address, (outside / "report.pdf").string(), std::nullopt)),
              "there is already something called report.pdf");
    EXPECT_EQ(message(copy_in(*d, address, "relative/path", std::nullopt)), "a path on this machine is absolute");
    EXPECT_EQ(message(copy_in(*d, address, folder.string(), std::nullopt)), "that is this profile's own data");
    // A folder around the data is refused before it could copy into itself.
    EXPECT_EQ(message(copy_in(*d, address, temp().string(), std::string("all"))),
              "that folder holds this profile's own data");
    // The refusal comes before the target folder is made, so no half copy is left behind.
    EXPECT_FALSE(fs::exists(folder / "all"));
}

TEST_F(Moves, ASpaceReadOnlyTakesNoCopy) {
    copy("theirs", "someone-elses-space", [](space::Space& record) { record.replica->role = roles::Role::viewer; });
    std::ofstream(temp() / "note.txt") << "n";
    // The source file exists and its name is free, so the viewer role is what stands in the way.
    const std::string said = message(copy_in(*d, "someone-elses-space", (temp() / "note.txt").string(), std::nullopt));
    EXPECT_TRUE(said.starts_with("you only read ")) << said;
    EXPECT_FALSE(fs::exists(folder_of("theirs") / "note.txt"));
}

TEST_F(Moves, TheDoorsLinkReachesBoth) {
    // lock() gives a pointer that may be null, so it is checked before use and then held for the
    // rest of the test.
    const auto link = daemon_link(*d).lock();
    ASSERT_TRUE(link);
    put_file("a.txt", "a");
    auto moved = link->move_path(address, "a.txt", "b.txt", me);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->dump(), R"({"from":"a.txt","to":"b.txt"})");
    EXPECT_TRUE(fs::exists(folder / "b.txt"));
    std::ofstream(temp() / "c.txt") << "c";
    auto copied = link->copy_in(address, (temp() / "c.txt").string(), std::nullopt);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, "c.txt");
    EXPECT_TRUE(fs::exists(folder / "c.txt"));
}

}  // namespace
}  // namespace tarnwick::daemon::moves_test

// File rows of a space's `_files` table: logged once per content, the sync
// state's `seen` and `applied` in step with what was logged, paths that get
// no row, rows read back, the daemon's note of its own writes, and table
// meta files following their logs without ever leaving `_meta/tables`.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "files_space_fixture.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::daemon::file_rows_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

// A hash of the right shape, 64 lowercase hex digits, that belongs to no bytes written here. The
// log calls below take the hash they are given, so a row can carry it while the file on disk holds
// something else.
const std::string k_hash_a(64, 'a');

// The modification time of a name in milliseconds, links not followed.
std::uint64_t mtime_ms(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // The seconds are widened before the multiplication and the nanoseconds are cut, not rounded:
    // 12 s and 345,678,901 ns give 12345. The checks compare times exactly, so this has to cut the
    // way the daemon does.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}
const std::string k_hash_b(64, 'b');

// Helpers over one space of the fixture's daemon. The log and the sync state are read from disk
// again on every call, so a check sees what the call before it really saved and nothing held in
// memory.
class FileRows : public testing::FilesSpaceTest {
protected:
    // Takes the space as an argument so that a test with a second space can read that one's log
    // too; files() is the same for the fixture's own space.
    std::vector<store::Op> files_in(const fs::path& space) const {
        return ops_in(space / "_meta" / "tables" / "_files.table.jsonl");
    }
    std::vector<store::Op> files() const { return files_in(folder); }
    sync::State state() const { return sync::State::load(folder); }
    // Looks for the file itself, because an empty loaded state would not tell whether a call had
    // saved one.
    bool state_saved() const { return fs::exists(sync::State::file(folder)); }
    void put_file(const fs::path& at, const std::string& bytes) {
        fs::create_directories(at.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the bytes are on
        // disk before a caller reads the file's size or time.
        std::ofstream(at, std::ios::binary) << bytes;
    }
    // A missing content means the path was deleted, and an empty author stands for this device.
    // The result is true when a row was appended, false when the call left the log as it was.
    Result<bool> log(const std::string& path, std::optional<FileContent> content, const std::string& author = {}) {
        return log_file_as(*d, address, folder, path, content, author.empty() ? me : author);
    }
};

TEST_F(FileRows, AContentIsLoggedOnceAndSeenFollowsEveryCall) {
    put_file(folder / "notes" / "plan.md", "hello");
    EXPECT_EQ(log("notes/plan.md", FileContent{k_hash_a, 5, 1000}), true);
    EXPECT_EQ(log("notes/plan.md", FileContent{k_hash_a, 6, 2000}), false);  // same hash: the size is not compared
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(files()[0].key, "notes/plan.md");
    EXPECT_EQ(files()[0].writer, me);
    // The row carries the hash and the size but not the time 1000 given above, which is kept in
    // this device's sync state.
    EXPECT_EQ(files()[0].value, R"({"h":")" + k_hash_a + R"(","n":5})");
    // The size 6 and time 2000 come from the second call, which appended nothing. Without this
    // update the state would go on holding the older size and time for a file whose content is
    // known.
    EXPECT_EQ(state().seen.at("notes/plan.md"), (sync::Seen{k_hash_a, 6, 2000}));

    // Without a time, what the file has on disk now.
    EXPECT_EQ(log("notes/plan.md", FileContent{k_hash_b, 5, std::nullopt}), true);
    // The hash stays as the caller gave it, though it is not that of "hello"; the time is the
    // file's own, in whole milliseconds.
    EXPECT_EQ(state().seen.at("notes/plan.md"), (sync::Seen{k_hash_b, 5, mtime_ms(folder / "notes" / "plan.md")}));

    // A deletion always appends, and the path is no longer seen.
    EXPECT_EQ(log("notes/plan.md", std::nullopt), true);
    EXPECT_EQ(log("notes/plan.md", std::nullopt), true);
    // Two contents and two deletions. The repeated hash is the one call of the five that left no
    // row.
    ASSERT_EQ(files().size(), 4u);
    EXPECT_EQ(files().back().value, R"({"n":0,"del":true})");
    EXPECT_FALSE(state().seen.contains("notes/plan.md"));
}

TEST_F(FileRows, PathsThatDoNotSyncAsContentGetNoRowAndTheStateStaysAsItWas) {
    // Photos is a link by the daemon's note alone, with nothing of that name on disk, while Linked
    // below is a symbolic link that no note mentions. Either one has to be enough to keep a path
    // out.
    ASSERT_TRUE(note_link(*d, address, "Photos", space::Link{true, 10, {}, {}}));
    fs::create_directories(temp() / "elsewhere");
    fs::create_directory_symlink(temp() / "elsewhere", folder / "Linked");
    // The names cover separate reasons: `_meta` itself and a spelling that differs in case and a
    // trailing dot, a hidden name at the top and below it, a path under each kind of link, the
    // noted link's own name, and a table whose name begins with an underscore.
    for (const std::string path : {"_meta/x", "_META./x", ".env", "notes/.draft", "Photos/a.jpg", "Photos",
                                   "Linked/b.txt", "_x.table.jsonl"})
        EXPECT_EQ(log(path, FileContent{k_hash_a, 1, 1}), false) << path;
    EXPECT_EQ(log_table(*d, address, folder, "_x", true), false);
    EXPECT_TRUE(files().empty());
    // A refused path must not even cause an empty state to be saved, so the test asks for the file
    // and not for its contents.
    EXPECT_FALSE(state_saved());
}

// One batch, its paths sharing folders: a link met on the way down to one
// path, or at the path itself, keeps that path's row out and no other's.
TEST_F(FileRows, InOneBatchALinkKeepsOutOnlyThePathsBelowIt) {
    fs::create_directories(temp() / "elsewhere");
    put_file(folder / "plain" / "a.txt", "a");
    put_file(folder / "plain" / "b.txt", "b");
    // This link points at a file of the same space, which does have a row of its own. It is kept
    // out for being a link, wherever it leads.
    fs::create_symlink(folder / "plain" / "a.txt", folder / "plain" / "link.txt");
    fs::create_directory_symlink(temp() / "elsewhere", folder / "Linked");
    fs::create_directories(folder / "deep");
    fs::create_directory_symlink(temp() / "elsewhere", folder / "deep" / "Linked");
    put_file(folder / "deep" / "d.txt", "d");
    // Refused and accepted paths alternate under shared folders. What is remembered about `Linked`
    // or `plain/link.txt` must not spill over to `plain/b.txt`, and the link inside `deep` must
    // not condemn `deep/d.txt`.
    const std::vector<std::string> paths = {"plain/link.txt", "plain/a.txt", "Linked/a.txt", "deep/Linked/c.txt",
                                            "plain/b.txt",    "Linked/b.txt", "deep/d.txt"};
    std::vector<FileChange> changes;
    for (const auto& path : paths) changes.push_back(FileChange{path, FileContent{k_hash_a, 1, 1}});
    // Three of the seven paths are logged, and the check below also holds their rows to the order
    // of the batch.
    ASSERT_EQ(log_files_as(*d, address, folder, changes, me), 3u);
    std::vector<std::string> logged;
    for (const auto& op : files()) logged.push_back(op.key);
    EXPECT_EQ(logged, (std::vector<std::string>{"plain/a.txt", "plain/b.txt", "deep/d.txt"}));
}

TEST_F(FileRows, InAnotherPersonsSpaceOnlyRowsByOthersAreWritten) {
    copy("theirs", "theiraddress");
    const fs::path theirs = folder_of("theirs");
    // Three writers that act for this user: the device, the user as a member, and a frame. In a
    // space owned by someone else none of them may append a content row; a member with another
    // identity may, as the next call shows.
    for (const std::string& author : {me, "member:" + d->user_did(), std::string("frame:gallery")})
        EXPECT_EQ(log_file_as(*d, "theiraddress", theirs, "a.txt", FileContent{k_hash_a, 1, 1}, author), false)
            << author;
    EXPECT_EQ(log_file_as(*d, "theiraddress", theirs, "a.txt", FileContent{k_hash_a, 1, 1}, "member:did:dht:ann"),
              true);
    ASSERT_EQ(files_in(theirs).size(), 1u);
    EXPECT_EQ(files_in(theirs)[0].writer, "member:did:dht:ann");
    // A table log is logged whoever logs it.
    EXPECT_EQ(log_table(*d, "theiraddress", theirs, "tasks", true), true);
}

TEST_F(FileRows, ATablesRowsAndItsAppliedMark) {
    const std::string path = "a/b.table.jsonl";
    EXPECT_EQ(log_table(*d, address, folder, "a/b", true), true);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(files()[0].key, path);
    EXPECT_EQ(files()[0].writer, me);
    // A table's row has neither a hash nor a size of its own, so n stays 0 and the flag tells it
    // from a file's content.
    EXPECT_EQ(files()[0].value, R"({"n":0,"table":true})");
    // The mark is the clock value of the row just written, which ties it to that row and not
    // merely to the path.
    EXPECT_EQ(state().applied.at(path), files()[0].hlc);

    EXPECT_EQ(log_table(*d, address, folder, "a/b", true), false);
    EXPECT_EQ(state().applied.at(path), files()[0].hlc);  // an unchanged row moves no mark

    EXPECT_EQ(log_table(*d, address, folder, "a/b", false), true);
    // Unlike a file's deletion, which is appended each time it is logged, a table's deletion is
    // logged once while the row before it says the same.
    EXPECT_EQ(log_table(*d, address, folder, "a/b", false), false);
    ASSERT_EQ(files().size(), 2u);
    EXPECT_EQ(files()[1].value, R"({"n":0,"del":true,"table":true})");
    EXPECT_EQ(state().applied.at(path), files()[1].hlc);
    // Tables are tracked in `applied` alone; an entry in `seen` would treat the log as file
    // content.
    EXPECT_TRUE(state().seen.empty());
}

TEST_F(FileRows, ABatchLogsEveryChangeAndTheStateHoldsThemAll) {
    // An empty FileContent on a table's path means that the table is there. The hidden path sits
    // between good ones to show that a refusal ends neither the batch nor the saving of its state.
    const std::vector<FileChange> batch = {
        {"a.txt", FileContent{k_hash_a, 1, 10}},
        {".hidden", FileContent{k_hash_a, 1, 10}},
        {"t.table.jsonl", FileContent{}},
        {"b.txt", FileContent{k_hash_b, 2, 20}},
    };
    EXPECT_EQ(log_files_as(*d, address, folder, batch, me), 3u);
    const auto after = state();
    EXPECT_EQ(after.seen.size(), 2u);
    EXPECT_EQ(after.seen.at("b.txt"), (sync::Seen{k_hash_b, 2, 20}));
    EXPECT_TRUE(after.applied.contains("t.table.jsonl"));
    // The same batch again finds three unchanged rows and one refused path, so it appends nothing.
    EXPECT_EQ(log_files_as(*d, address, folder, batch, me), 0u);
}

TEST_F(FileRows, RowsReadBackLeaveOutWhatDoesNotReadAndSayItOnce) {
    EXPECT_TRUE(file_rows(*d, address, folder).empty());
    EXPECT_FALSE(fs::exists(folder / "_meta" / "tables"));  // reading creates nothing
    ASSERT_TRUE(log("a.txt", FileContent{k_hash_a, 3, 1}));
    ASSERT_TRUE(log_table(*d, address, folder, "tasks", true));
    {
        auto files = store_on_disk(*d, address, door::Shelf{door::Shelf::Table{"_files"}});
        ASSERT_TRUE(files);
        // Put straight into the store as another member's row, because the logging calls write
        // well-formed values and could not produce this one.
        ASSERT_TRUE((*files)->lock()->put("member:did:dht:ann", "b.txt", "not json"));
    }
    ::testing::internal::CaptureStderr();
    // Read twice within one capture: the expected text holds the message a single time, so the
    // second read has to stay silent about the same bad row.
    const auto rows = file_rows(*d, address, folder);
    (void)file_rows(*d, address, folder);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), address + ": the file row b.txt does not read\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "a.txt");
    EXPECT_EQ(rows[0].op.h, k_hash_a);
    EXPECT_EQ(rows[1].path, "tasks.table.jsonl");
    EXPECT_TRUE(rows[1].op.table);
    // Index 1 fits both lists, since the unreadable row was put last: the log holds a.txt, the
    // table, then b.txt.
    EXPECT_EQ(rows[1].hlc, files()[1].hlc);
}

TEST_F(FileRows, ALiveSpaceLogsIntoTheStoreItKeepsOpen) {
    auto live = raise(address);
    ASSERT_TRUE(log("a.txt", FileContent{k_hash_a, 1, 1}));
    // This asks for the store that is already open and gives nothing when there is none. Finding
    // the row in it shows that the log call went through the live space's store and not through a
    // second one beside it.
    const auto kept = live->shelf_open(door::Shelf{door::Shelf::Table{"_files"}});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->lock()->winner("a.txt"));
}

TEST_F(FileRows, TheDaemonNotesWhatItWroteWithoutFollowingALink) {
    put_file(folder / "a.txt", "four");
    note_written(*d, address, folder, "a.txt");
    fs::create_symlink(folder / "a.txt", folder / "link.txt");
    note_written(*d, address, folder, "link.txt");
    note_written(*d, address, folder, "gone.txt");
    const auto spaces = d->turns().written.copy();
    ASSERT_EQ(spaces.size(), 1u);
    const auto& written = spaces.at(address);
    EXPECT_EQ(written.at("a.txt"), (Written{4, mtime_ms(folder / "a.txt")}));
    // The size noted for a link is the length of its target's path, as lstat gives it, and not the
    // 4 bytes of the file it points at.
    EXPECT_EQ(written.at("link.txt").size, fs::read_symlink(folder / "link.txt").string().size());
    // A name that is gone by the time it is noted leaves no entry and does not disturb the others.
    EXPECT_FALSE(written.contains("gone.txt"));
}

class TableMetaFiles : public FileRows {
protected:
    // Asks the daemon's own path rule where a table's meta file lies. The result is dereferenced
    // unchecked, so pass only names that are valid for a table.
    fs::path meta_of(const std::string& table) const {
        return door::shelf_paths(folder, door::Shelf{door::Shelf::Table{table}})->meta;
    }
    fs::path tables() const { return folder / "_meta" / "tables"; }
};

TEST_F(TableMetaFiles, AMetaFileFollowsItsLogOrGoesWithIt) {
    auto live = raise(address);
    ASSERT_TRUE(live->shelf(door::Shelf{door::Shelf::Table{"a/t"}}));
    ASSERT_TRUE(live->shelf_open(door::Shelf{door::Shelf::Table{"a/t"}}));
    put_file(meta_of("a/t"), "{}");
    // The paths are relative to the space and the call is told of a move that has been made; it
    // does not need the log to exist, and here none is put at the new place.
    table_file_moved(*d, address, folder, "a/t.table.jsonl", std::optional<std::string_view>("b/u.table.jsonl"));
    EXPECT_FALSE(live->shelf_open(door::Shelf{door::Shelf::Table{"a/t"}}));  // the live space let it go
    EXPECT_FALSE(fs::exists(meta_of("a/t")));
    // Spells the layout out once, since meta_of alone would agree with any rule the daemon used.
    EXPECT_EQ(meta_of("b/u"), tables() / "b" / "u.meta.json");
    EXPECT_TRUE(fs::exists(meta_of("b/u")));

    // A log moved to a name that is no table's: its meta file goes.
    table_file_moved(*d, address, folder, "b/u.table.jsonl", std::optional<std::string_view>("b/u.txt"));
    EXPECT_FALSE(fs::exists(meta_of("b/u")));

    // A folder of tables takes its meta folder along; a deletion removes it.
    put_file(tables() / "x" / "y.meta.json", "{}");
    // Nothing named z exists yet, so the folder above the new place has to be made on the way.
    table_file_moved(*d, address, folder, "x", std::optional<std::string_view>("z/x"));
    EXPECT_TRUE(fs::exists(tables() / "z" / "x" / "y.meta.json"));
    table_file_moved(*d, address, folder, "z", std::nullopt);
    EXPECT_FALSE(fs::exists(tables() / "z"));
    // Clearing out the last table's folder stops below the tables folder, which stays even when it
    // is empty.
    EXPECT_TRUE(fs::exists(tables()));
}

// Paths deleted in one batch: each one's meta files go, whatever else the
// batch holds under the same first name or beside it.
TEST_F(TableMetaFiles, ADeletedBatchTakesEachPathsMetaFiles) {
    put_file(meta_of("a/t"), "{}");
    put_file(meta_of("a/kept"), "{}");
    put_file(tables() / "x" / "y.meta.json", "{}");
    put_file(tables() / "m" / "n" / "o.meta.json", "{}");
    put_file(tables() / "m" / "p.meta.json", "{}");
    // The batch mixes a table's log, whole folders, plain files and a table without meta files.
    // `a/f.bin` and `m/other.bin` share a folder with meta files that must stay, so going by the
    // first name alone would remove too much or too little.
    const std::vector<std::string_view> gone = {"plain/f.bin", "a/f.bin", "a/t.table.jsonl", "m/other.bin",
                                                "m/n", "x", "plain/g.bin", "q/r.table.jsonl"};
    table_files_gone(*d, address, folder, gone);
    EXPECT_FALSE(fs::exists(meta_of("a/t")));
    EXPECT_FALSE(fs::exists(tables() / "x"));
    EXPECT_FALSE(fs::exists(tables() / "m" / "n"));
    EXPECT_TRUE(fs::exists(meta_of("a/kept")));
    EXPECT_TRUE(fs::exists(tables() / "m" / "p.meta.json"));
    EXPECT_FALSE(fs::exists(tables() / "plain"));  // nothing is made
    EXPECT_FALSE(fs::exists(tables() / "q"));
}

TEST_F(TableMetaFiles, PathsThatLeaveTheTablesFolderOrFollowALinkTouchNothing) {
    put_file(folder / "outside", "mine");
    put_file(tables() / "a" / "t.meta.json", "{}");
    put_file(temp() / "victim" / "t.meta.json", "theirs");
    fs::create_directory_symlink(temp() / "victim", tables() / "evil");
    // An absent `to` is a deletion, while an empty string is a destination, and one that is
    // refused.
    struct Move {
        std::string from;
        std::optional<std::string> to;
    };
    // These are paths that climb out, are absolute or empty, hold an empty, `.` or `..` part, name
    // `_meta`, or pass through the link `evil`. The moves of `a` have a good source and a bad
    // destination, so both ends have to be checked before anything is touched.
    const std::vector<Move> refused = {
        {"../../outside", std::nullopt}, {"/outside", std::nullopt},    {"", std::nullopt},
        {"/", std::nullopt},            {"a//t.meta.json", std::nullopt}, {"./a", std::nullopt},
        {"a/..", std::nullopt},          {"_meta", std::nullopt},         {"a", "../../escape"},
        {"a", ""},                       {"a", "/abs"},                   {"evil/t.table.jsonl", std::nullopt},
        {"evil/t.meta.json", std::nullopt}, {"a", "evil/a"},
    };
    for (const auto& move : refused) {
        const std::optional<std::string_view> to =
            move.to ? std::optional<std::string_view>(*move.to) : std::nullopt;
        table_file_moved(*d, address, folder, move.from, to);
        // All three files are checked after each move, so a failure names the path that caused it.
        EXPECT_TRUE(fs::exists(folder / "outside")) << move.from;
        EXPECT_TRUE(fs::exists(tables() / "a" / "t.meta.json")) << move.from;
        EXPECT_TRUE(fs::exists(temp() / "victim" / "t.meta.json")) << move.from;
    }
    EXPECT_FALSE(fs::exists(folder / "escape"));
    EXPECT_FALSE(fs::exists(temp() / "victim" / "a"));
    // The link itself is a name in the tables folder: removing it leaves
    // what it points at.
    table_file_moved(*d, address, folder, "evil", std::nullopt);
    EXPECT_FALSE(fs::is_symlink(tables() / "evil"));
    EXPECT_TRUE(fs::exists(temp() / "victim" / "t.meta.json"));
}

}  // namespace
}  // namespace tarnwick::daemon::file_rows_test

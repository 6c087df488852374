// Editing a space's files from this device: whole files kept (with local
// edits that sync never saw set aside first), uploads placed, files and
// folders dropped with the rows bound to them, names checked, folders made.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/editing/editing.hpp"
#include "daemon/entries.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/identity_mark.hpp"
#include "files_space_fixture.hpp"
#include "store/staging.hpp"
#include "daemon/sync/turns.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon::editing_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

// Runs the editing calls against a space folder on disk and checks what they leave in three
// places: the files, the log of file rows under _meta, and the saved sync state. The daemon, the
// space's address, its folder and the writer come from the base fixture. Sync state is loaded
// afresh from the folder at each check, so the tests compare what was saved and not what a caller
// still holds in memory.
class Editing : public testing::FilesSpaceTest {
protected:
    // Gives the logged ops, not the files that exist: a deletion shows up as a row of its own,
    // with n 0 and del true, and not as a missing row.
    std::vector<store::Op> file_rows() const { return ops_in(folder / "_meta" / "tables" / "_files.table.jsonl"); }
    // Writes straight to disk, past the daemon, so no row is logged and the sync state learns
    // nothing: this is how the tests make a local edit that sync never saw. Parent folders are
    // made first because a stream does not create them. The stream is a temporary, so the bytes
    // are flushed and the file closed before the next statement reads it.
    void put_file(const std::string& path, const std::string& bytes) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << bytes;
    }
    // The names in the space folder that begin with `stem`.
    std::vector<std::string> named(const std::string& stem) const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(stem)) out.push_back(entry.path().filename().string());
        // Directory order is unspecified, and tests index into the result. A space sorts before a
        // dot, so "notes (conflict, ...).txt" comes ahead of "notes.txt".
        std::sort(out.begin(), out.end());
        return out;
    }
    // Folds success into "ok", so one table of strings can hold both allowed and refused cases.
    // The auto parameter lets it take results with different value types.
    std::string message(const auto& result) const { return result ? std::string("ok") : result.error().message; }
};

TEST_F(Editing, KeepingAFileWritesLogsAndNeverSetsAsideItsOwnWrite) {
    auto kept = keep_file(*d, address, "notes.txt", "hello", me);
    ASSERT_TRUE(kept) << kept.error().message;
    // The answer is ordered JSON, so comparing the dump pins the key order too: bytes come first
    // here, while a staged upload answers with the path first.
    EXPECT_EQ(kept->dump(), R"({"bytes":5,"path":"notes.txt"})");
    EXPECT_EQ(read("notes.txt"), "hello");
    ASSERT_EQ(file_rows().size(), 1u);
    EXPECT_EQ(file_rows()[0].value, R"({"h":")" + blake3_hex(as_bytes("hello")) + R"(","n":5})");
    // The file on disk differs from the new bytes, but it is exactly what the last row logged. It
    // must therefore be overwritten without a conflict copy, which the "notes" stem below would
    // also catch.
    ASSERT_TRUE(keep_file(*d, address, "notes.txt", "hello again", me));
    EXPECT_EQ(named("notes"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(sync::State::load(folder).conflicts, 0u);
}

TEST_F(Editing, ALocalEditIsSetAsideBeforeItIsOverwritten) {
    ASSERT_TRUE(keep_file(*d, address, "notes.txt", "v1", me));
    // The log still describes "v1" while the disk now holds other bytes. That mismatch is what
    // tells the next write that an edit would be lost.
    put_file("notes.txt", "edited in another program");
    ASSERT_TRUE(keep_file(*d, address, "notes.txt", "v2", me));
    const auto names = named("notes");
    ASSERT_EQ(names.size(), 2u);
    // The copy sorts first, ahead of notes.txt itself.
    const std::string copy = names[0];
    EXPECT_TRUE(copy.starts_with("notes (conflict, " + mark::of_did(d->user_did()) + ", ")) << copy;
    EXPECT_TRUE(copy.ends_with(").txt")) << copy;
    EXPECT_EQ(read(copy), "edited in another program");
    EXPECT_EQ(read("notes.txt"), "v2");
    // The count is kept in the saved state as well as being visible as a file.
    EXPECT_EQ(sync::State::load(folder).conflicts, 1u);
    // The second such edit on the same day gets the next free name.
    put_file("notes.txt", "edited again");
    ASSERT_TRUE(keep_file(*d, address, "notes.txt", "v3", me));
    EXPECT_EQ(named("notes").size(), 3u);
    // With the same mark and day the two copies differ only after the closing bracket, where "
    // 2.txt" sorts before ".txt", so the newer copy is at index 0.
    EXPECT_TRUE(named("notes")[0].ends_with(") 2.txt")) << named("notes")[0];
    // An edit that already holds what is written is not set aside; a hidden
    // file never is.
    put_file("notes.txt", "same");
    // The disk differs from the logged "v3" but equals the bytes being written, so overwriting
    // loses nothing. The three names stay notes.txt and its two copies.
    ASSERT_TRUE(keep_file(*d, address, "notes.txt", "same", me));
    EXPECT_EQ(named("notes").size(), 3u);
    put_file(".env", "secret");
    // The hash passed is of other content, so the exemption for equal bytes cannot apply here: the
    // file stays in place because its name starts with a dot.
    EXPECT_EQ(message(set_aside_unlogged(*d, address, folder, ".env", blake3_hex(as_bytes("other")))), "ok");
    EXPECT_EQ(named(".env"), std::vector<std::string>{".env"});
}

TEST_F(Editing, RefusalsChangeNothing) {
    // "docs/.." climbs back to the space itself, so it is refused like an empty name.
    const std::pair<std::string, std::string> cases[] = {
        {"", "a file has a name"},
        {"/", "a file has a name"},
        {"docs/..", "a file has a name"},
        {"_library/x", "_library is a name home keeps for the library"},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(message(keep_file(*d, address, path, "x", me)), want) << path;
        // The staged path does not exist, yet the refusal must be about the name: the name is
        // checked before the upload is touched.
        EXPECT_EQ(message(keep_staged(*d, address, path, folder / "none", std::string(64, 'a'), 1, me)), want) << path;
    }
    EXPECT_EQ(message(drop_file(*d, address, "", me)), "the space itself is not a file");
    EXPECT_EQ(message(drop_file(*d, address, "/", me)), "the space itself is not a file");
    EXPECT_EQ(message(drop_file(*d, address, "_library/x", me)), "_library is a name home keeps for the library");
    EXPECT_EQ(message(drop_file(*d, address, "missing", me)), "nothing at " + (folder / "missing").string());
    // This has to come before the last call, which succeeds and logs a row.
    EXPECT_TRUE(file_rows().empty());
    // The reserved name is compared as a whole segment: _libraryx merely begins with it and is
    // allowed.
    EXPECT_EQ(message(keep_file(*d, address, "_libraryx", "x", me)), "ok");
}

TEST_F(Editing, AnUploadIsPlacedAndLogged) {
    // The hash of the whole content both picks the staging folder and is handed to keep_staged
    // with the length, here 5 bytes.
    const std::string h = blake3_hex(as_bytes("parts"));
    const auto staged = sync::staging(folder, h);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(sync::stage_part(*staged, 0, as_bytes("parts")));
    auto kept = keep_staged(*d, address, "in/up.txt", *staged, h, 5, me);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->dump(), R"({"path":"in/up.txt","bytes":5})");
    EXPECT_EQ(read("in/up.txt"), "parts");
    // Placing an upload also clears its staging folder, so no parts are left behind.
    EXPECT_FALSE(fs::exists(*staged));
    ASSERT_EQ(file_rows().size(), 1u);
    EXPECT_EQ(file_rows()[0].key, "in/up.txt");
    // The sync state holds the write as seen: no note of it is kept apart.
    EXPECT_TRUE(sync::State::load(folder).seen.contains("in/up.txt"));
    const auto notes = d->turns().written.copy();
    // Either no notes exist for the space or none for this path. The first test guards the lookup,
    // since at() throws on an absent key.
    EXPECT_TRUE(!notes.contains(address) || !notes.at(address).contains("in/up.txt"));
}

// The person who linked a folder in writes inside it from this device:
// through that one link, into folders not there yet as well, and with no
// file rows (a linked folder is never synced). No other link is followed,
// and a link into the data root is never written through.
TEST_F(Editing, TheLinkerWritesInsideTheFolderItLinkedIn) {
    testing::TempFolder outside;  // away from the data root
    testing::TempFolder other;
    ASSERT_EQ(message(link_in(*d, address, outside.path().string(), std::string("Linked"))), "ok");
    // This second link is made by hand inside the linked folder and never noted, so writes must
    // stop at it.
    fs::create_directory_symlink(other.path(), outside.path() / "hand");
    EXPECT_EQ(message(keep_file(*d, address, "Linked/a.txt", "a", me)), "ok");
    EXPECT_EQ(message(keep_file(*d, address, "Linked/new/deeper/b.txt", "b", me)), "ok");
    const std::string h = blake3_hex(as_bytes("parts"));
    const fs::path staged = *sync::staging(folder, h);
    ASSERT_TRUE(sync::stage_part(staged, 0, as_bytes("parts")));
    EXPECT_EQ(message(keep_staged(*d, address, "Linked/up.txt", staged, h, 5, me)), "ok");
    EXPECT_EQ(testing::slurp(outside.path() / "a.txt"), "a");
    EXPECT_EQ(testing::slurp(outside.path() / "new" / "deeper" / "b.txt"), "b");
    EXPECT_EQ(testing::slurp(outside.path() / "up.txt"), "parts");
    EXPECT_FALSE(fs::exists(staged));
    // Three writes succeeded by now, and none may have logged a row.
    EXPECT_TRUE(file_rows().empty());

    EXPECT_EQ(message(keep_file(*d, address, "Linked", "x", me)), "Linked is a linked folder, not a file");
    EXPECT_FALSE(keep_file(*d, address, "Linked/hand/x.txt", "x", me));
    // A refusal alone would not prove that nothing went through the link first, so the target is
    // checked as well.
    EXPECT_TRUE(fs::is_empty(other.path()));
    // The path is one the linker could write; only the writer differs.
    EXPECT_EQ(message(keep_file(*d, address, "Linked/c.txt", "c", "member:did:dht:someone")),
              "only the person who linked this in changes it");

    // Beside this profile lie the others, with their vaults and keys: a link
    // into them is refused when it is made, and never written through when
    // it is there.
    const fs::path data = d->dir().parent_path();
    fs::create_directories(data / "other");
    EXPECT_EQ(message(link_in(*d, address, (data / "other").string(), std::string("Data"))),
              "that is this program's own data");
    EXPECT_EQ(message(link_in(*d, address, d->dir().string(), std::string("Own"))), "that is this profile's own data");
    // link_in refuses such a target, so the link is placed on disk and noted by hand. That is the
    // only way here to reach the separate check made at write time.
    fs::create_directory_symlink(data, folder / "Keys");
    ASSERT_TRUE(note_link(*d, address, "Keys", space::Link{true, 0, {}, {}}));
    EXPECT_EQ(message(keep_file(*d, address, "Keys/x.txt", "x", me)), "Keys leads into this device's own data");
    EXPECT_FALSE(fs::exists(data / "x.txt"));
}

// A file written where a folder of its name stands, or below a file: a
// folder of empty folders makes way, what sync never saw is set aside whole
// under a conflict name, and what sync knows unchanged keeps the write out
// (the writer has yet to see it deleted).
TEST_F(Editing, AFileMeetsAFolderOfItsNameOrAFileAboveIt) {
    // One case: what stands at "t" beforehand, what is then written, and either the refusal or the
    // content expected in the conflict copy.
    struct Case {
        const char* what;
        std::vector<std::string> folders;                          // made first, empty
        std::vector<std::pair<std::string, std::string>> unlogged;  // made beside the daemon
        std::vector<std::pair<std::string, std::string>> logged;    // kept through the daemon
        std::string path;                                           // then written
        bool in_parts;
        std::string refusal;                             // empty: written
        std::vector<std::pair<std::string, std::string>> aside;  // below the conflict copy of "t"
    };
    // The first string of each aside pair is appended to the copy's name: "/new" is a file inside
    // a folder set aside whole, and "" is the copy itself when a single file was moved.
    const Case cases[] = {
        {"a folder of empty folders", {"t/a/b", "t/c"}, {}, {}, "t", false, "", {}},
        {"the same, in parts", {"t/a"}, {}, {}, "t", true, "", {}},
        {"a folder holding a file sync knows", {}, {}, {{"t/k", "known"}}, "t", false,
         "t holds files here that have not been deleted yet", {}},
        {"a folder holding what sync never saw", {"t/empty"}, {{"t/new", "new"}, {"t/.hidden", "h"}}, {}, "t", false, "",
         {{"/new", "new"}, {"/.hidden", "h"}}},
        {"a file above that sync knows", {}, {}, {{"t", "known"}}, "t/y", false,
         "t is a file here that has not been deleted yet", {}},
        {"a file above that sync never saw", {}, {{"t", "never logged"}}, {}, "t/y", false, "", {{"", "never logged"}}},
        {"the same, in parts", {}, {{"t", "never logged"}}, {}, "t/y", true, "", {{"", "never logged"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the files are reset between cases; the log and the sync state carry over.
        fs::remove_all(folder / "t");
        for (const auto& made : c.folders) fs::create_directories(folder / made);
        for (const auto& [path, bytes] : c.unlogged) put_file(path, bytes);
        for (const auto& [path, bytes] : c.logged) ASSERT_TRUE(keep_file(*d, address, path, bytes, me));
        // The name is asked for before the write, while it is still free. Once the copy exists
        // that name is taken.
        const std::string copy = sync::conflict_name(folder, "t", mark::of_did(d->user_did()), d->env());
        // The count runs on across cases, so each is measured against its own starting value.
        const auto conflicts = sync::State::load(folder).conflicts;
        const std::string h = blake3_hex(as_bytes("the file"));
        // A result needs a value or an error from the start; both branches below replace this one.
        Result<ordered_json> written = fail(ErrorKind::internal, "not written");
        if (c.in_parts) {
            const auto staged = sync::staging(folder, h);
            ASSERT_TRUE(staged);
            ASSERT_TRUE(sync::stage_part(*staged, 0, as_bytes("the file")));
            // 8 is the length of "the file", matching the part staged above.
            written = keep_staged(*d, address, c.path, *staged, h, 8, me);
        } else {
            written = keep_file(*d, address, c.path, "the file", me);
        }
        if (!c.refusal.empty()) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().kind, ErrorKind::conflict);
            EXPECT_EQ(written.error().message, c.refusal);
            // A refused write must leave the known files as they were, with no copy made.
            for (const auto& [path, bytes] : c.logged) EXPECT_EQ(read(path), bytes);
            EXPECT_FALSE(fs::exists(folder / copy));
            continue;
        }
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(read(c.path), "the file");
        EXPECT_TRUE(std::ranges::any_of(file_rows(), [&](const store::Op& op) { return op.key == c.path; }));
        // A folder set aside counts once however much it holds: the case with new and .hidden adds
        // 1, not 2.
        EXPECT_EQ(sync::State::load(folder).conflicts, conflicts + (c.aside.empty() ? 0 : 1));
        EXPECT_EQ(fs::exists(folder / copy), !c.aside.empty());
        for (const auto& [below, bytes] : c.aside) EXPECT_EQ(read(copy + below), bytes) << below;
        // Frees the conflict name for the next case.
        if (!c.aside.empty()) fs::remove_all(folder / copy);
    }
}

TEST_F(Editing, DroppingWithdrawsWhatIsBoundToThePath) {
    put_file("docs/a.txt", "a");
    put_file("docs/sub/b.txt", "b");
    // A neighbour that shares the prefix "docs" but lies outside the folder; it and its publish
    // row must survive the drop.
    put_file("docsx", "x");
    ASSERT_TRUE(write_row(*d, address, "publish/files/docs/a.txt", "open"));
    ASSERT_TRUE(write_row(*d, address, "publish/files/docsx", "open"));
    auto dropped = drop_file(*d, address, "docs", me);
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(dropped->dump(), R"({"dropped":true,"path":"docs"})");
    EXPECT_FALSE(fs::exists(folder / "docs"));
    EXPECT_TRUE(fs::exists(folder / "docsx"));
    // Dropping the folder logs a single deletion under the folder's own name, not one for each
    // file that was in it.
    ASSERT_EQ(file_rows().size(), 1u);
    EXPECT_EQ(file_rows()[0].key, "docs");
    EXPECT_EQ(file_rows()[0].value, R"({"n":0,"del":true})");
    auto published = cells(*d, address, "publish/files/");
    ASSERT_TRUE(published);
    ASSERT_EQ(published->size(), 1u);
    EXPECT_EQ((*published)[0].key, "publish/files/docsx");
}

TEST_F(Editing, DroppingALinkedFolderLeavesItsFiles) {
    fs::create_directories(temp() / "elsewhere");
    std::ofstream(temp() / "elsewhere" / "keep.txt") << "mine";
    fs::create_directory_symlink(temp() / "elsewhere", folder / "Photos");
    ASSERT_TRUE(note_link(*d, address, "Photos", space::Link{true, 0, {}, {}}));
    ASSERT_TRUE(drop_file(*d, address, "Photos", me));
    // symlink_status looks at the link itself. A plain exists would follow it, and would also
    // report false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Photos")));
    EXPECT_TRUE(fs::exists(temp() / "elsewhere" / "keep.txt"));
    EXPECT_TRUE(links_of(*d, address).empty());
    EXPECT_TRUE(file_rows().empty());
}

TEST_F(Editing, NamesAreTakenOnDiskByLinksAndInTheLog) {
    put_file("here.txt", "x");
    // Only the link's row is written and nothing is put on disk, so the refusal of Photos/2024
    // must come from the noted links.
    ASSERT_TRUE(note_link(*d, address, "Photos", space::Link{true, 0, {}, {}}));
    // Logged but absent from disk, as a file that has not arrived here would be: the log alone
    // must hold the name.
    ASSERT_TRUE(log_file_op(*d, address, folder, "far/away.txt", sync::FileHash{std::string(64, 'a'), 1}, me));
    ASSERT_TRUE(log_file_op(*d, address, folder, "gone.txt", sync::FileHash{std::string(64, 'a'), 1}, me));
    // An op without a hash logs the deletion, which frees the name again.
    ASSERT_TRUE(log_file_op(*d, address, folder, "gone.txt", std::nullopt, me));
    // "far" is taken because a logged file lies below it, while "fa" is free: paths are matched by
    // whole segments, not by leading letters.
    const std::pair<std::string, std::string> cases[] = {
        {"here.txt", "there is already something called here.txt"},
        {"Photos/2024", "Photos/2024 is inside the linked folder Photos: change it there"},
        {"far", "there is already something called far"},
        {"far/away.txt", "there is already something called far/away.txt"},
        {"gone.txt", "ok"},
        {"fa", "ok"},
        {"new", "ok"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(message(name_free(*d, address, folder, path)), want) << path;
}

TEST_F(Editing, FoldersAreMadeUnderTheEntryRule) {
    // Missing parents are made along the way, but the last segment must be new, as the repeated
    // call shows.
    EXPECT_EQ(message(make_folder(*d, address, "a/b/c")), "ok");
    EXPECT_TRUE(fs::is_directory(folder / "a" / "b" / "c"));
    EXPECT_EQ(message(make_folder(*d, address, "a/b/c")), "there is already something called a/b/c");
    EXPECT_EQ(message(make_folder(*d, address, "")), "bad name");
    EXPECT_EQ(message(make_folder(*d, address, "_meta/x")), "bad name");
    // The rule holds for later segments too, not only for the first.
    EXPECT_EQ(message(make_folder(*d, address, "a/.hidden")),
              "a name is one plain segment: no slashes, and it does not start with a dot");
}

}  // namespace
}  // namespace tarnwick::daemon::editing_test

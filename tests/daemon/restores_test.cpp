// Putting snapshots back: which item of a space snapshot goes where, the
// choice of paths, a space restored whole and in part (files, removals,
// rows), the door's entry with its refusals, one file out of a profile
// snapshot, and a frame's history and restore.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/backups/restores.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "fault_env.hpp"
#include "spaces_fixture.hpp"
#include "store/shelf.hpp"

namespace tarnwick::daemon::restores_test {
namespace {

namespace fs = std::filesystem;
using backup::Kind;
using backup::Restored;
using testing::slurp;
using testing::spill;

// Builds a record in memory only, so the placing rules can be checked without a daemon or a folder
// on disk. Each id becomes one session; the ids are moved out of the by-value vector.
space::Space with_sessions(std::vector<std::string> ids) {
    space::Space record = space::Space::make(1, "s", Env::system());
    for (auto& id : ids) {
        space::Session session;
        session.id = std::move(id);
        session.frame = "notes";
        record.sessions.push_back(std::move(session));
    }
    return record;
}

// Checks place_of as a plain function of a path and a space record. The record matters for the
// session paths: s1 is in it and its logs have a place, while the same paths under "gone" have
// none. Both the kind and the shelf are compared, so a log sent to the wrong table fails too.
TEST(RestorePlaces, EachItemOfASpaceSnapshotGoesToItsOwnPlace) {
    using K = ItemPlace::Kind;
    using door::Shelf;
    const space::Space record = with_sessions({"s1"});
    struct Case {
        const char* path;
        ItemPlace place;
    };
    const auto log = [](Shelf shelf) { return ItemPlace{K::log, std::move(shelf)}; };
    const ItemPlace file{K::file, std::nullopt};
    // A default ItemPlace is the answer for an item that goes nowhere. It differs from a file
    // place, which also has no shelf, by its kind.
    const ItemPlace none{};
    const Case cases[] = {
        {"a.txt", file},
        {"deep/er/b.bin", file},
        {"_metadata.txt", file},  // only the folder `_meta/` is the space's own
        {"notes.table.jsonl", log(Shelf{Shelf::Table{"notes"}})},
        {"docs/plans.table.jsonl", log(Shelf{Shelf::Table{"docs/plans"}})},
        {"docs/_plans.table.jsonl", log(Shelf{Shelf::Table{"docs/_plans"}})},
        {"_hidden.table.jsonl", none},  // a hidden table's log lies under _meta
        {".table.jsonl", none},
        {"../up.table.jsonl", none},
        {"_meta/space.jsonl", log(Shelf{Shelf::Rows{}})},
        {"_meta/space.json", none},
        {"_meta/state.jsonl", none},
        {"_meta/tables/_hidden.table.jsonl", none},
        {"_meta/sessions/s1/state.jsonl", log(Shelf{Shelf::Own{"s1"}})},
        {"_meta/sessions/gone/state.jsonl", none},  // no longer in the record
        {"_meta/sessions/s1/tables/scores.table.jsonl", log(Shelf{Shelf::OwnTable{"s1", "scores"}})},
        {"_meta/sessions/s1/tables/a/b.table.jsonl", log(Shelf{Shelf::OwnTable{"s1", "a/b"}})},
        // The first "/tables/" after the prefix ends the session id.
        {"_meta/sessions/s1/tables/x/tables/y.table.jsonl", log(Shelf{Shelf::OwnTable{"s1", "x/tables/y"}})},
        {"_meta/sessions/gone/tables/scores.table.jsonl", none},
        {"_meta/sessions/s1/tables/../../escape.table.jsonl", none},
        {"_meta/sessions/s1/other.jsonl", none},
    };
    // The path is streamed into the failure message, since one assertion serves the whole table.
    for (const auto& c : cases) EXPECT_EQ(place_of(c.path, record), c.place) << c.path;
}

// Covers the two steps of choosing paths. Cleaning strips slashes at both ends and drops what
// becomes empty, so "//a//" gives "a" and "/" gives nothing. Matching then takes an equal path or
// one that continues with a slash: "docs" selects docs/a.txt but not docs2/a.txt or a/docs/x.
TEST(RestoreSelection, SlashesAreCleanedAndAPathChoosesItselfAndWhatIsBeneathIt) {
    using V = std::vector<std::string>;
    EXPECT_EQ(clean_selection({"/docs/", "//a//", "/", "", "b"}), (V{"docs", "a", "b"}));
    // A selection that cleans down to nothing equals no selection, and the first row of the table
    // below shows that this selects every path.
    EXPECT_TRUE(clean_selection({"/", "///"}).empty());  // a whole restore
    struct Case {
        const char* path;
        V chosen;
        bool selected;
    };
    const Case cases[] = {
        {"anything/at/all", {}, true}, {"docs", {"docs"}, true},         {"docs/a.txt", {"docs"}, true},
        {"docs2/a.txt", {"docs"}, false}, {"doc", {"docs"}, false},       {"a/docs/x", {"docs"}, false},
        {"x.txt", {"docs", "x.txt"}, true}, {"x.txt.old", {"x.txt"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_selected(c.path, c.chosen), c.selected) << c.path;
}

class Restores : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        // The session has to be in the record, because a session's log is put back only while its
        // id is listed there. Its frame, "counter", is also the one the frame tests below work on.
        address = own("notes", 1, [](space::Space& r) {
            space::Session session;
            session.id = "s1";
            session.frame = "counter";
            r.sessions.push_back(session);
        });
        folder = folder_of("notes");
    }
    // Asks the daemon in d anew on each call, so the helpers built on it keep working after a test
    // has replaced d with another daemon.
    backup::Backups store() { return backups_of(*d); }
    // Takes a snapshot of the test's space and waits for it. The clock moves ten seconds before
    // and after, which keeps its time apart from snapshots taken earlier or later. A failure is
    // reported and yields an empty Snapshot, because a helper that returns a value cannot use
    // ASSERT.
    backup::Snapshot snapshot() {
        clock.advance(std::chrono::seconds(10));
        auto taken = snapshot_space(*d, address, "kept").wait();
        EXPECT_TRUE(taken) << taken.error().message;
        clock.advance(std::chrono::seconds(10));
        return taken ? *taken : backup::Snapshot{};
    }
    // Writes one row of the space's own store, or deletes it when the value is nullopt. The view
    // points into the by-value parameter, which outlives the call. ASSERT leaves only this helper
    // when it fails, not the calling test.
    void row(const std::string& key, std::optional<std::string> value) {
        std::optional<std::string_view> v;
        if (value) v = *value;
        ASSERT_TRUE(write_row(*d, address, key, v)) << key;
    }
    // Writes to a named shelf, which row() cannot choose, with the person of this daemon as the
    // writer.
    void shelf_row(const door::Shelf& shelf, const std::string& key, const std::string& value) {
        ASSERT_TRUE(put_shelved(*d, address, shelf, key, value, "owner:" + d->user_did(), {})) << key;
    }
    // The live rows of one shelf: key -> value.
    std::map<std::string, std::string> rows(const door::Shelf& shelf) {
        std::map<std::string, std::string> out;
        // A store that cannot be opened gives an empty map, so callers that expect rows fail at
        // their own comparison or at().
        auto opened = store_on_disk(*d, address, shelf);
        if (!opened) return out;
        // The lock is held for the whole listing, and keys and values are copied into the map so
        // that the result can be used after it is released.
        auto held = (*opened)->lock();
        for (const auto& op : held->list("")) out.emplace(std::string(op.key), std::string(*op.value));
        return out;
    }
    // Every file of the space folder outside `_meta`, path -> bytes.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        // The iterator does not enter linked directories by default. Table logs lie outside
        // `_meta` and are therefore part of the result; a caller that compares two states has to
        // take them out.
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), folder).generic_string();
            if (rel == "_meta") {
                // Without this the walk would skip the `_meta` entry itself but still go down into
                // it.
                it.disable_recursion_pending();
                continue;
            }
            // is_regular_file follows a link to its target, so links need the second check to be
            // left out.
            if (it->is_regular_file() && !it->is_symlink()) out.emplace(rel, slurp(it->path()));
        }
        return out;
    }
    // Empties the receiver without blocking and returns the notices in the order they came.
    // Anything that is not a string ends the loop.
    std::vector<std::string> told_since(Broadcast<std::string>::Receiver& rx) {
        std::vector<std::string> out;
        while (true) {
            auto got = rx.try_receive();
            if (!std::holds_alternative<std::string>(got)) return out;
            out.push_back(std::get<std::string>(got));
        }
    }
    // Relies on the list having the newest snapshot first. It gives an empty label when there are
    // none, so a missing safety snapshot shows as a failed comparison.
    std::string newest_label() {
        const auto listed = store().list();
        return listed.empty() ? "" : listed.front().label;
    }

    std::string address;
    fs::path folder;
};

const door::Shelf k_rows{door::Shelf::Rows{}};
const door::Shelf k_notes{door::Shelf::Table{"notes"}};

// Keeps one state of files, links, rows, a table and a session's store, changes each of them, adds
// things that did not exist, and restores the whole space. The counts, the files and each shelf
// are then checked separately, so that a wrong count cannot hide behind a right result.
TEST_F(Restores, AWholeSpaceComesBackFilesRowsAndTablesWhileReservedRowsAndOwnFilesStay) {
    spill(folder / "a.txt", "alpha");
    spill(folder / "empty.txt", "");
    spill(folder / "dir" / "deep" / "b.txt", "beta");
    fs::create_symlink("a.txt", folder / "link.txt");
    row("plain/changed", "old");
    row("plain/deleted", "there");
    // A reserved row, in the same log as the plain rows. It is changed after the snapshot as they
    // are, so the restore has to tell the two apart within one store.
    row("settings/name", "\"before\"");
    shelf_row(k_notes, "r1", R"({"n":1})");
    shelf_row(door::Shelf{door::Shelf::Own{"s1"}}, "count", "1");
    // Taken before the snapshot, as the state that the files must match at the end.
    const auto files_then = files();
    const auto kept = snapshot();

    spill(folder / "a.txt", "ALPHA changed");
    fs::remove(folder / "dir" / "deep" / "b.txt");
    spill(folder / "dir" / "added.txt", "new");
    spill(folder / "added.txt", "new");
    fs::remove(folder / "link.txt");
    // This file, the table log and the one under `_meta` are absent from the snapshot just like
    // added.txt, yet all three must survive the restore.
    spill(folder / ".hidden", "mine");
    spill(folder / "fresh.table.jsonl", "");
    spill(folder / "_meta" / "mine.txt", "mine");
    row("plain/changed", "new");
    row("plain/deleted", std::nullopt);
    row("plain/added", "1");
    row("settings/name", "\"after\"");
    shelf_row(k_notes, "r1", R"({"n":2})");
    shelf_row(k_notes, "r2", R"({"n":3})");
    shelf_row(door::Shelf{door::Shelf::Own{"s1"}}, "count", "9");

    // Subscribed only after the changes above, so that notices caused by those writes cannot pass
    // for the restore's own.
    auto rx = d->feed().changes.subscribe();
    auto done = restore_backup(*d, kept.id, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    // a.txt and b.txt written; dir/added.txt and added.txt removed; the rows:
    // plain/changed, plain/deleted, plain/added, r1, r2 and count.
    EXPECT_EQ(*done, (Restored{2, 2, 6}));
    // The restore first takes a snapshot of the state it is about to replace, and its label says
    // what was put back.
    EXPECT_EQ(newest_label(), "before putting back the space");

    auto now = files();
    // An erase that returns 1 proves the file is still there and also removes it from the map,
    // which would otherwise differ from the earlier state.
    EXPECT_EQ(now.erase(".hidden"), 1u);  // hidden files and table logs are never removed
    EXPECT_EQ(now.erase("fresh.table.jsonl"), 1u);
    for (auto it = now.begin(); it != now.end();)  // the table's log was rewritten with new rows
        it = it->first.ends_with(".table.jsonl") ? now.erase(it) : std::next(it);
    auto then = files_then;
    std::erase_if(then, [](const auto& kv) { return kv.first.ends_with(".table.jsonl"); });
    // One comparison covers the changed, the deleted, the added and the untouched files, including
    // empty.txt with its zero bytes.
    EXPECT_EQ(now, then);
    // symlink_status looks at the link itself, so even a link with a missing target would be
    // noticed here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link.txt")));  // links are not recreated
    EXPECT_TRUE(fs::exists(folder / "_meta" / "mine.txt"));
    EXPECT_TRUE(fs::is_directory(folder / "dir"));

    const auto space_rows = rows(k_rows);
    EXPECT_EQ(space_rows.at("plain/changed"), "old");
    EXPECT_EQ(space_rows.at("plain/deleted"), "there");
    EXPECT_FALSE(space_rows.contains("plain/added"));
    EXPECT_EQ(space_rows.at("settings/name"), "\"after\"");  // reserved: not rolled back
    // The whole map is compared: r1 must have its old value, and r2, written after the snapshot,
    // must be gone.
    EXPECT_EQ(rows(k_notes), (std::map<std::string, std::string>{{"r1", R"({"n":1})"}}));
    EXPECT_EQ(rows(door::Shelf{door::Shelf::Own{"s1"}}).at("count"), "1");
    // Every row put back is the person's, as "owner:".
    const auto log = store_on_disk(*d, address, k_rows);
    ASSERT_TRUE(log);
    auto held = (*log)->lock();
    EXPECT_EQ(held->get("plain/changed")->writer, "owner:" + d->user_did());

    const auto notices = told_since(rx);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "spaces"), notices.end());
    EXPECT_TRUE(fs::is_empty(store().root() / "tmp"));  // the logs' copies are gone
}

// A restore compares before it writes: equal files and rows are not counted. The safety snapshot
// and the "spaces" notice do not depend on there being a difference. The empty list of paths
// passed here means the whole space, as nullopt does.
TEST_F(Restores, AnUnchangedSpaceRestoredOverItselfChangesNothingButIsStillKeptAndTold) {
    spill(folder / "a.txt", "alpha");
    row("plain/x", "1");
    shelf_row(k_notes, "r1", "1");
    const auto kept = snapshot();
    const auto count = store().list().size();
    auto rx = d->feed().changes.subscribe();
    auto done = restore_backup(*d, kept.id, std::vector<std::string>{});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, (Restored{0, 0, 0}));
    EXPECT_EQ(store().list().size(), count + 1);
    EXPECT_EQ(newest_label(), "before putting back the space");
    const auto notices = told_since(rx);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "spaces"), notices.end());
}

// Removal is the risky half of a partial restore. A file added since the snapshot goes only when
// it lies beneath a chosen path that is a folder at the time of the restore; choosing a single
// file removes nothing beside it.
TEST_F(Restores, ChosenPathsRemoveOnlyBeneathAChosenFolderThatExistsNow) {
    spill(folder / "docs" / "a.txt", "a");
    spill(folder / "docs" / "sub" / "b.txt", "b");
    spill(folder / "top.txt", "t");
    const auto kept = snapshot();
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        Restored counts;
        const char* label;
        std::vector<std::string> gone;
        std::vector<std::string> stay;
    };
    // All three snapshot files are changed and four are added before each case. "/docs/" writes
    // a.txt and sub/b.txt and removes the two new files beneath docs, giving 2, 2, 0. "/" cleans
    // to no selection, so all 3 are written and all 4 removed. The label keeps the path as it was
    // given, slashes included.
    const Case cases[] = {
        {"a folder written with slashes", {"/docs/"}, {2, 2, 0}, "before putting back /docs/",
         {"docs/new.txt", "docs/sub/new.txt"}, {"top.txt", "other/new.txt", "top-new.txt"}},
        {"one file of the folder", {"docs/a.txt"}, {1, 0, 0}, "before putting back docs/a.txt", {},
         {"docs/new.txt", "docs/sub/new.txt", "top-new.txt"}},
        {"a lone slash is the whole space", {"/"}, {3, 4, 0}, "before putting back /",
         {"docs/new.txt", "docs/sub/new.txt", "other/new.txt", "top-new.txt"}, {}},
    };
    for (const auto& c : cases) {
        spill(folder / "docs" / "a.txt", "changed");
        spill(folder / "docs" / "sub" / "b.txt", "changed");
        spill(folder / "top.txt", "changed");
        for (const auto* added : {"docs/new.txt", "docs/sub/new.txt", "other/new.txt", "top-new.txt"})
            spill(folder / added, "added");
        auto done = restore_backup(*d, kept.id, c.paths);
        ASSERT_TRUE(done) << c.what << ": " << done.error().message;
        EXPECT_EQ(*done, c.counts) << c.what;
        EXPECT_EQ(newest_label(), c.label) << c.what;
        for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(folder / path)) << c.what << ": " << path;
        for (const auto& path : c.stay) EXPECT_TRUE(fs::exists(folder / path)) << c.what << ": " << path;
        EXPECT_EQ(slurp(folder / "docs" / "a.txt"), "a") << c.what;
        // Some of these are already gone, depending on the case; remove returns false for a
        // missing file and does not throw.
        for (const auto* added : {"docs/new.txt", "docs/sub/new.txt", "other/new.txt", "top-new.txt"})
            fs::remove(folder / added);
        // Back to the snapshot's state for the next case.
        ASSERT_TRUE(restore_backup(*d, kept.id, std::nullopt));
    }
    // A folder that does not exist now removes nothing: its files come back.
    fs::remove_all(folder / "docs");
    // Lies outside the chosen folder and is not in the snapshot, so it would be lost if a missing
    // "docs" were taken for the whole space.
    spill(folder / "extra.txt", "stays");
    auto done = restore_backup(*d, kept.id, std::vector<std::string>{"docs"});
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (Restored{2, 0, 0}));
    EXPECT_TRUE(fs::exists(folder / "extra.txt"));
}

// The link leads to a folder outside the space. A restore that followed it would overwrite
// keep.txt and delete added.txt there, so both are changed on the far side and must stay changed.
TEST_F(Restores, AFolderLinkedInFromTheDiskIsNeitherEnteredNorRemovedNorRecreated) {
    fs::create_directories(temp() / "elsewhere");
    spill(temp() / "elsewhere" / "keep.txt", "mine");
    fs::create_directory_symlink(temp() / "elsewhere", folder / "Photos");
    // The link is also noted in the space, besides being made on disk.
    ASSERT_TRUE(note_link(*d, address, "Photos", space::Link{true, 0, {}, {}}));
    spill(folder / "a.txt", "alpha");
    const auto kept = snapshot();
    spill(temp() / "elsewhere" / "added.txt", "added since");
    spill(temp() / "elsewhere" / "keep.txt", "changed since");
    auto done = restore_backup(*d, kept.id, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, (Restored{0, 0, 0}));
    EXPECT_EQ(slurp(temp() / "elsewhere" / "added.txt"), "added since");
    EXPECT_EQ(slurp(temp() / "elsewhere" / "keep.txt"), "changed since");
    EXPECT_TRUE(fs::is_symlink(folder / "Photos"));

    // Chosen, the link's own item is there but puts nothing back; gone, it
    // is not made again.
    auto chosen = restore_backup(*d, kept.id, std::vector<std::string>{"Photos"});
    // Success matters here as well as the zero counts: a chosen path that the snapshot lacks is
    // refused, and the link's own item is what keeps "Photos" from being refused.
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(*chosen, (Restored{0, 0, 0}));
    // Removes the link, not the folder it leads to.
    fs::remove(folder / "Photos");
    ASSERT_TRUE(restore_backup(*d, kept.id, std::nullopt));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Photos")));
}

// The session's log is in the snapshot and its row has changed since, but with s1 out of the
// record the log has no place to go. No rows are counted as put back.
TEST_F(Restores, ASessionNoLongerInTheRecordKeepsItsStore) {
    const door::Shelf own{door::Shelf::Own{"s1"}};
    shelf_row(own, "count", "1");
    const auto kept = snapshot();
    shelf_row(own, "count", "2");
    // The record is changed on disk, behind the running daemon, so the restore has to judge by the
    // record as it is now and not as it was when the snapshot was taken.
    auto record = space::Space::load(folder);
    ASSERT_TRUE(record);
    record->sessions.clear();
    ASSERT_TRUE(record->save(folder, clock));
    auto done = restore_backup(*d, kept.id, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->rows, 0u);
    auto again = space::Space::load(folder);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->sessions.empty());  // the space record is never put back
}

// Each refusal in the table must come before the safety snapshot, which is why the number of
// snapshots and the contents of a.txt are checked after the loop. a.txt is changed first, so that
// a restore that ran by mistake would show.
TEST_F(Restores, RefusalsComeBeforeAnythingIsTouchedAndTheirSentencesAreExact) {
    spill(folder / "a.txt", "alpha");
    const auto kept = snapshot();
    spill(folder / "a.txt", "changed");
    const std::string other = own("other", 2);
    clock.advance(std::chrono::seconds(10));
    auto theirs = snapshot_space(*d, other, "").wait();
    ASSERT_TRUE(theirs);
    clock.advance(std::chrono::seconds(10));
    auto profile_snapshot = back_up_profile(*d, "daily").wait();
    ASSERT_TRUE(profile_snapshot);
    // Only a header is written for this snapshot, with no list of items: asking for paths out of a
    // frame is refused on the kind alone.
    backup::Snapshot framed;
    framed.id = "framed";
    framed.at = 1;
    framed.kind = Kind::frame;
    framed.of = "counter";
    spill(store().header_path(framed.id), framed.to_text());
    // A copy of a good snapshot, header and list, with another id and space. That leaves the
    // unknown space as the only reason to refuse it.
    backup::Snapshot nowhere = kept;
    nowhere.id = "nowhere";
    nowhere.of = "nowherenowherenowherenowherenowherenowherenowhere123";
    spill(store().header_path(nowhere.id), nowhere.to_text());
    fs::copy_file(store().list_path(kept.id), store().list_path(nowhere.id));

    // Counted after the handmade headers are in place, so that they do not look like safety
    // snapshots.
    const auto before = store().list().size();
    using P = std::vector<std::string>;
    struct Case {
        const char* what;
        bool door;
        std::string id;
        P paths;
        std::string sentence;
    };
    // Through the door, a snapshot of another space, of a frame and of the whole profile without
    // paths all get the same sentence, so the answer does not reveal which of them exists.
    const Case cases[] = {
        {"an id of nothing", false, "nothing", {}, "no such backup"},
        {"an id with a slash", true, "../x", {}, "no such backup"},
        {"a profile snapshot", false, profile_snapshot->id, {}, std::string(k_profile_elsewhere)},
        {"a frame with paths", false, framed.id, {"a"}, "a frame comes back whole"},
        {"a space kept nowhere", false, nowhere.id, {}, "this device did not join " + nowhere.of},
        {"the door: another space", true, theirs->id, {}, "no such snapshot of this space"},
        {"the door: a frame", true, framed.id, {}, "no such snapshot of this space"},
        {"the door: a whole profile", true, profile_snapshot->id, {}, "no such snapshot of this space"},
    };
    for (const auto& c : cases) {
        auto done = c.door ? restore_into_space(*d, address, c.id, c.paths) : restore_backup(*d, c.id, c.paths);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().message, c.sentence) << c.what;
    }
    EXPECT_EQ(store().list().size(), before);  // no safety snapshot for any of them
    EXPECT_EQ(slurp(folder / "a.txt"), "changed");

    // After the safety snapshot: a path the snapshot lacks.
    auto missing = restore_backup(*d, kept.id, P{"/nothere/"});
    // This refusal comes later than the ones above, so one more snapshot is expected. The label
    // has the path as given, "/nothere/", while the sentence has it cleaned, "nothere".
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "nothere is not in this snapshot");
    EXPECT_EQ(store().list().size(), before + 1);
    EXPECT_EQ(newest_label(), "before putting back /nothere/");
    EXPECT_EQ(slurp(folder / "a.txt"), "changed");
}

// A profile snapshot reaches past this one space, so the door takes only named files of the space
// from it. Logs are refused with a pointer to a snapshot of the space, where they come back as
// rows.
TEST_F(Restores, TheDoorPutsSingleFilesBackOutOfAProfileSnapshotAndNothingElse) {
    spill(folder / "docs" / "a.txt", "alpha");
    spill(folder / "b.txt", "beta");
    clock.advance(std::chrono::seconds(10));
    auto daily = back_up_profile(*d, "daily").wait();
    ASSERT_TRUE(daily) << daily.error().message;
    spill(folder / "docs" / "a.txt", "changed");
    spill(folder / "b.txt", "changed");
    spill(folder / "docs" / "new.txt", "new");

    // Paths are given relative to the space, not to the profile. Nothing is removed in this way of
    // restoring: docs/new.txt stays. With several paths the label names the first.
    auto done = restore_into_space(*d, address, daily->id, {"docs/a.txt", "b.txt"});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, (Restored{2, 0, 0}));
    EXPECT_EQ(slurp(folder / "docs" / "a.txt"), "alpha");
    EXPECT_EQ(slurp(folder / "b.txt"), "beta");
    EXPECT_TRUE(fs::exists(folder / "docs" / "new.txt"));
    EXPECT_EQ(newest_label(), "before putting back docs/a.txt");

    using P = std::vector<std::string>;
    struct Case {
        P paths;
        std::string sentence;
    };
    // docs/new.txt was made after the snapshot and is simply missing from it. The length is passed
    // for the path with a NUL because the string would otherwise end at "a".
    const Case cases[] = {
        {{"notes.table.jsonl"}, "notes.table.jsonl comes back from a snapshot of the space, as rows"},
        {{"_meta/space.jsonl"}, "_meta/space.jsonl comes back from a snapshot of the space, as rows"},
        {{"docs/new.txt"}, "docs/new.txt is not in this copy"},
        // Hostile paths name nothing kept: no stored path climbs or holds a NUL.
        {{"../../person.json"}, "../../person.json is not in this copy"},
        {{"/etc/passwd"}, "/etc/passwd is not in this copy"},
        {{std::string("a\0b", 3)}, std::string("a\0b", 3) + " is not in this copy"},
    };
    for (const auto& c : cases) {
        auto refused = restore_into_space(*d, address, daily->id, c.paths);
        ASSERT_FALSE(refused) << c.paths.front();
        EXPECT_EQ(refused.error().message, c.sentence);
    }
    // An empty list of paths is no file of a profile snapshot.
    auto empty = restore_into_space(*d, address, daily->id, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "no such snapshot of this space");
}

// Polls `done` until it holds, within a minute.
template <class Done>
bool soon_true(Done done) {
    // Uses the real clock, since the fixture's clock moves only when a test advances it, while the
    // work waited for runs on other threads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        // Returns false at the deadline and leaves the failure to the caller, which may still have
        // threads to release and join.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Brings a restore and a sweep to overlap at a known point. While a log is being copied into tmp/,
// the sweep must see that work is in flight and leave the folder alone. The order is: hold
// flushes, start the copy, start the sweep, look into tmp/, release.
TEST_F(Restores, ALogCopiedAsideCountsAsATakeInFlightForTheSweep) {
    row("plain/x", "1");
    const auto kept = snapshot();
    auto items = store().items(kept.id);
    ASSERT_TRUE(items);
    std::optional<std::string> log_hash;
    // restore_shelf takes the hash of the kept log, so it is looked up among the snapshot's items
    // by path.
    for (const auto& item : *items)
        if (item.p == "_meta/space.jsonl") log_hash = item.h;
    ASSERT_TRUE(log_hash);
    row("plain/x", "2");

    // The daemon again, over files whose flushes below backups/ the test holds.
    d.reset();
    testing::FaultEnv files(profile() / "backups", 1, clock);
    d = daemon::Daemon::make(profile(), daemon::ListenAddress{"127.0.0.1", 41000}, {}, files).value();
    // Switched on only once the daemon is up, so that its start cannot get stuck at a held flush.
    files.hold_syncs(true);
    // Written by the thread below and read only after the join, so it needs no lock.
    Result<std::uint64_t> rewritten = 0;
    // Runs on its own thread because the call blocks at the held flush until the test lets it go.
    // Until the join the checks are EXPECT and not ASSERT: leaving the test early would destroy a
    // joinable thread, which ends the program.
    std::thread restoring([&] { rewritten = restore_shelf(*d, address, k_rows, *log_hash); });
    // The copy waits at its flush, inside its folder in tmp/; the sweep
    // beside it at the flush of its figures, after its removals.
    EXPECT_TRUE(soon_true([&] { return files.syncs_at_hold() >= 1; }));
    auto sweeping = sweep_backups(*d);
    EXPECT_TRUE(soon_true([&] { return files.syncs_at_hold() >= 2; }));
    // Looked up while both are held and checked only after the join. With the sweep already past
    // its removals, a "shelf-" folder still there shows that it was spared.
    bool copy_there = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store().root() / "tmp", ec))
        copy_there = copy_there || entry.path().filename().string().starts_with("shelf-");
    // Must come before the join, or the restore would wait at its flush and the test would wait
    // for the restore.
    files.hold_syncs(false);
    restoring.join();
    ASSERT_TRUE(std::move(sweeping).wait());
    EXPECT_TRUE(copy_there) << "the sweep emptied tmp/ under the copy";
    ASSERT_TRUE(rewritten) << rewritten.error().message;
    EXPECT_EQ(*rewritten, 1u);
    EXPECT_EQ(rows(k_rows).at("plain/x"), "1");
    EXPECT_TRUE(fs::is_empty(store().root() / "tmp"));
    // The daemon was built over the local `files`, so it has to be gone before that object is
    // destroyed at the end of the test.
    d.reset();
}

// Adds a frame folder to the profile, under the id that the session s1 already runs. The space and
// its helpers from the base fixture stay available.
class FrameRestores : public Restores {
protected:
    void SetUp() override {
        Restores::SetUp();
        frame = profile() / "frames" / "counter";
        spill(frame / "frame.json", R"({"name":"Counter","kind":"space"})");
        spill(frame / "public" / "index.html", "<p>one</p>");
    }
    // Picks this frame's snapshots out of the common list and keeps its order, so the front is the
    // newest.
    std::vector<backup::Snapshot> history() {
        std::vector<backup::Snapshot> out;
        for (auto& s : store().list())
            if (s.kind == Kind::frame && s.of == "counter") out.push_back(std::move(s));
        return out;
    }
    fs::path frame;
};

// A call has three outcomes: an error, success with a snapshot, and success with no value when the
// frame is as it was last kept. The label passed in is used when frame.json has no prompts;
// otherwise the last prompt is.
TEST_F(FrameRestores, HistoryKeepsOneSnapshotPerStateLabelledByTheLastPrompt) {
    auto first = keep_frame_history(*d, "counter", "you", false);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_value());  // the first always stays
    EXPECT_EQ((*first)->label, "you");
    clock.advance(std::chrono::seconds(1));
    auto second = keep_frame_history(*d, "counter", "you", false);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(history().size(), 1u);

    // Longer than a label may be: of its 200 characters the label keeps the first 160.
    const std::string prompt(200, 'p');
    spill(frame / "frame.json",
          R"({"name":"Counter","conjure":{"prompts":[{"prompt":"first"},{"prompt":")" + prompt + R"("}]}})");
    clock.advance(std::chrono::seconds(1));
    auto third = keep_frame_history(*d, "counter", "an update from its catalog", true);
    ASSERT_TRUE(third && third->has_value());
    EXPECT_EQ((*third)->label, std::string(160, 'p'));
    EXPECT_TRUE((*third)->automatic);
    EXPECT_EQ(history().size(), 2u);

    // An unusable id must give an error and not the empty success that means "unchanged".
    for (const auto* refused : {"built-in-nothing", "../frames/counter"})
        EXPECT_FALSE(keep_frame_history(*d, refused, "you", false)) << refused;
}

// Shows which files of a frame a restore owns. Files of the frame itself are written and removed,
// while data/, hidden files, files ending in .writing and links are left as they are now.
TEST_F(FrameRestores, AFrameComesBackWholeAndItsDataAndHiddenFilesStay) {
    fs::create_symlink("index.html", frame / "public" / "link.html");
    spill(frame / "data" / "store.jsonl", "mine");
    auto kept = keep_frame_history(*d, "counter", "you", false);
    ASSERT_TRUE(kept && kept->has_value());

    // Over an unchanged folder: nothing written, no new snapshot, still told.
    auto rx = d->feed().changes.subscribe();
    // The clock moves on, so a snapshot taken by mistake would have its own time and show up in
    // the history count.
    clock.advance(std::chrono::seconds(1));
    auto same = restore_backup(*d, (*kept)->id, std::nullopt);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(*same, (Restored{0, 0, 0}));
    EXPECT_EQ(history().size(), 1u);
    const auto notices = told_since(rx);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "frames"), notices.end());

    // Of the changes below only two count: index.html is written back and added.js is removed,
    // which gives 1, 1, 0. The rest must neither be touched nor counted.
    spill(frame / "public" / "index.html", "<p>two</p>");
    spill(frame / "public" / "added.js", "x");
    spill(frame / "data" / "store.jsonl", "changed");
    spill(frame / "data" / "added", "x");
    spill(frame / ".hidden", "x");
    spill(frame / "public" / "part.writing", "x");
    fs::remove(frame / "public" / "link.html");
    fs::create_symlink("index.html", frame / "public" / "other-link.html");
    clock.advance(std::chrono::seconds(1));
    auto back = restore_backup(*d, (*kept)->id, std::vector<std::string>{});
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, (Restored{1, 1, 0}));
    EXPECT_EQ(slurp(frame / "public" / "index.html"), "<p>one</p>");
    EXPECT_FALSE(fs::exists(frame / "public" / "added.js"));
    EXPECT_EQ(slurp(frame / "data" / "store.jsonl"), "changed");
    EXPECT_TRUE(fs::exists(frame / "data" / "added"));
    EXPECT_TRUE(fs::exists(frame / ".hidden"));
    EXPECT_TRUE(fs::exists(frame / "public" / "part.writing"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(frame / "public" / "link.html")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(frame / "public" / "other-link.html")));
    const auto kept_now = history();
    ASSERT_EQ(kept_now.size(), 2u);  // the state before the restore
    // frame.json has no prompts, so the snapshot of the state before the restore is labelled
    // "you".
    EXPECT_EQ(kept_now.front().label, "you");

    // A list whose files are gone fails before any history is kept.
    fs::remove(store().list_path((*kept)->id));
    // The header is still there, so the snapshot is found, but without its list there is nothing
    // to restore from. The history stays at two.
    EXPECT_FALSE(restore_backup(*d, (*kept)->id, std::nullopt));
    EXPECT_EQ(history().size(), 2u);
}

// Two spaces each have a session of the same frame, the one from the base fixture and a second one
// made here, so stopping after the first match would be noticed.
TEST_F(FrameRestores, SessionsOfTheFrameAreReloadedInEverySpaceThatRunsIt) {
    const std::string second = own("second", 2, [](space::Space& r) {
        space::Session session;
        session.id = "s2";
        session.frame = "counter";
        r.sessions.push_back(session);
    });
    // A reload tells "spaces" for a space served here.
    const auto one = raise(address);
    const auto two = raise(second);
    // Subscribes anew for each count, so that notices from raising the spaces or from an earlier
    // reload are not included.
    auto count_spaces = [&](std::string_view frame_id) {
        auto rx = d->feed().changes.subscribe();
        reload_frame_sessions(*d, frame_id);
        const auto notices = told_since(rx);
        return std::count(notices.begin(), notices.end(), "spaces");
    };
    EXPECT_EQ(count_spaces("counter"), 2);  // one reload each, each telling "spaces"
    // A frame that no session runs must not cause a reload, and so tells nothing.
    EXPECT_EQ(count_spaces("in-no-session"), 0);
    unserve_live(*d, address);
    unserve_live(*d, second);
}

}  // namespace
}  // namespace tarnwick::daemon::restores_test

// Putting the whole profile back in-process: the refusals that touch
// nothing, the safety snapshot that must come first, what is written,
// deleted, marked and told, and a failure halfway that leaves the spaces
// closed with the profile as it was kept aside.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/feed.hpp"
#include "model/space_folders.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::restore_profile_test {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spill;

// The notices a finished restore sends last, in this order. They are compared position by
// position, so moving a name here changes what the tests demand.
const std::vector<std::string> k_seven = {"spaces", "frames", "joined", "display", "devices", "tools", "backups"};

class RestoreProfile : public testing::SpacesTest {
protected:
    backup::Backups store() { return backups_of(*d); }
    // Waits for the backup to finish, so files changed after the call are not in it. On failure
    // the expectation is recorded and an empty id comes back.
    std::string snapshot() {
        auto taken = back_up_profile(*d, "kept").wait();
        EXPECT_TRUE(taken) << taken.error().message;
        return taken ? taken->id : "";
    }
    // Drains what has arrived and stops at the first answer that holds no string, so a second call
    // returns only newer notices.
    static std::vector<std::string> told(Broadcast<std::string>::Receiver& rx) {
        std::vector<std::string> out;
        while (true) {
            auto got = rx.try_receive();
            if (!std::holds_alternative<std::string>(got)) return out;
            out.push_back(std::get<std::string>(got));
        }
    }
    // Looks at the last seven alone, because other notices may come before them, as when the
    // spaces close. The size check comes first so that the iterator is not moved past the
    // beginning.
    static bool ends_with_seven(const std::vector<std::string>& notices) {
        return notices.size() >= k_seven.size() &&
               std::equal(k_seven.begin(), k_seven.end(), notices.end() - static_cast<long>(k_seven.size()));
    }
    // The profile's files as a restore sees them: path -> bytes, or the
    // link's target marked "->".
    std::map<std::string, std::string> files() {
        // A link is recorded by its target and not by the bytes behind it, so a link to a file
        // with equal contents still differs from that file. Paths that profile_skip leaves out are
        // not in the map, and tests that care about them read them separately.
        std::map<std::string, std::string> out;
        for (const auto& walked : backup::walk(profile(), backup::profile_skip))
            out[walked.path] = walked.info.kind == FileKind::link
                                   ? "-> " + fs::read_symlink(profile() / walked.path).string()
                                   : slurp(profile() / walked.path);
        return out;
    }
    // Found by its label, which carries the id of the snapshot being put back, so the safety
    // snapshots of two different restores are not mixed up.
    std::optional<backup::Snapshot> safety_of(std::string_view id) {
        for (auto& s : store().list())
            if (s.label == "before putting back " + std::string(id)) return s;
        return std::nullopt;
    }
};

TEST_F(RestoreProfile, RefusalsTouchNothingAndCloseNothing) {
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "a.txt", "alpha");
    spill(folder_of("notes") / "b.txt", "beta");
    const std::string profile_id = snapshot();
    auto space_taken = snapshot_space(*d, address, "").wait();
    ASSERT_TRUE(space_taken);
    const std::string damaged = snapshot();
    // Two blobs gone from a later snapshot: the first in path order is named.
    spill(folder_of("notes") / "a.txt", "alpha 2");
    spill(folder_of("notes") / "b.txt", "beta 2");
    const std::string missing = snapshot();
    auto items = store().items(missing);
    ASSERT_TRUE(items);
    std::string first_missing;
    for (const auto& item : *items)
        if (item.h && (item.p.ends_with("/a.txt") || item.p.ends_with("/b.txt"))) {
            if (first_missing.empty()) first_missing = item.p;
            // Blobs are found by hash, and the new contents have hashes of their own, so only the
            // latest snapshot loses bytes.
            fs::remove(store().blob_path(*item.h));
        }
    ASSERT_TRUE(first_missing.ends_with("/a.txt")) << first_missing;
    (void)damaged;

    // Raised before files() is read, since an open space has logs of its own, and subscribed to
    // after that. The baseline and the notices then show only what the refusals cause.
    auto live = raise(address);
    const auto before = files();
    const auto listed = store().list().size();
    auto rx = d->feed().changes.subscribe();
    struct Case {
        const char* what;
        std::string id;
        std::string sentence;
    };
    // The space snapshot does exist and is refused for its kind, while `../x` is answered like an
    // id that is not there.
    const Case cases[] = {
        {"no such snapshot", "nosuchsnapshot", "no such backup"},
        {"a malformed id", "../x", "no such backup"},
        {"a space snapshot", space_taken->id, "not a backup of the whole profile"},
        {"a blob missing", missing, "this backup is missing the bytes of " + first_missing},
    };
    for (const auto& c : cases) {
        auto restored = restore_profile(*d, c.id);
        ASSERT_FALSE(restored) << c.what;
        EXPECT_EQ(restored.error().message, c.sentence) << c.what;
        EXPECT_EQ(store().list().size(), listed) << c.what << ": no safety snapshot";
        // Compares with the object raised above, so a space that was closed and then opened again
        // would not pass for one left open.
        EXPECT_EQ(live_space(*d, address), live) << c.what << ": the space stays open";
        EXPECT_TRUE(told(rx).empty()) << c.what;
    }
    EXPECT_EQ(files(), before);
    (void)profile_id;
}

TEST_F(RestoreProfile, NothingIsWrittenOutsideTheProfileOrIntoWhatIsLeftOut) {
    raise(own("notes", 1));
    spill(folder_of("notes") / "a.txt", "alpha");
    const std::string id = snapshot();
    auto items = store().items(id);
    ASSERT_TRUE(items);
    // The hash of a real blob, lent to the planted entries below. With its bytes present they get
    // past the check for missing bytes, and only their paths can keep them from being written.
    std::string hash;
    for (const auto& item : *items)
        if (item.p.ends_with("notes/a.txt")) hash = *item.h;
    ASSERT_FALSE(hash.empty());
    // Left empty, so that an entry written over it would show as the five bytes of `alpha`.
    spill(profile() / "vault.lock", "");
    const std::string vault_lock = slurp(profile() / "vault.lock");
    const std::string list_text = slurp(store().list_path(id));
    // Three paths lead out of the profile or start at the root: a/../../b.txt climbs one level
    // above the profile and ends beside it. Three name what snapshots leave out, and the last
    // holds a backslash.
    const std::vector<std::string> hostile = {"../escape.txt", "/abs.txt", "a/../../b.txt", "backups/planted",
                                              "vault.lock", "spaces/_try/x", "n\\ul"};
    std::string edited = list_text;
    for (const auto& p : hostile) {
        backup::Item item;
        item.p = p;
        item.h = hash;
        item.n = 5;
        edited += item.to_text() + "\n";
    }
    spill(store().list_path(id), edited);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto restored = restore_profile(*d, id);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(restored) << restored.error().message;
    // The planted entries are passed over: they neither make the restore fail nor count. Nothing a
    // snapshot holds has changed since it was taken, so the counts stay at zero.
    EXPECT_EQ(*restored, (backup::Restored{0, 0, 0}));
    EXPECT_FALSE(fs::exists(profile().parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(profile() / "abs.txt"));
    EXPECT_FALSE(fs::exists(profile().parent_path() / "b.txt"));
    EXPECT_FALSE(fs::exists(store().root() / "planted"));
    EXPECT_FALSE(fs::exists(profile() / "spaces" / "_try" / "x"));
    EXPECT_EQ(slurp(profile() / "vault.lock"), vault_lock);

    // A link where a folder was is not written through.
    spill(folder_of("notes") / "sub" / "c.txt", "gamma");
    const std::string with_sub = snapshot();
    const fs::path outside = temp() / "outside";
    spill(outside / "c.txt", "outside");
    fs::remove_all(folder_of("notes") / "sub");
    // notes/sub now leads to a folder outside the profile with a c.txt of its own, so a write to
    // notes/sub/c.txt that followed the link would turn `outside` into `gamma` there.
    fs::create_directory_symlink(outside, folder_of("notes") / "sub");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto through = restore_profile(*d, with_sub);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(through) << through.error().message;
    EXPECT_EQ(slurp(outside / "c.txt"), "outside");
    // The link has given way to a real folder, which is what lets c.txt come back at its own path.
    EXPECT_FALSE(fs::is_symlink(folder_of("notes") / "sub"));
    EXPECT_EQ(slurp(folder_of("notes") / "sub" / "c.txt"), "gamma");

    // A hash that is no blob's name is missing bytes, refused up front.
    backup::Item named;
    named.p = "zz.txt";
    named.h = "../../../person";
    // Built on the list as first written, so the planted lines above play no part in this refusal.
    spill(store().list_path(id), list_text + named.to_text() + "\n");
    auto refused = restore_profile(*d, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this backup is missing the bytes of zz.txt");
}

TEST_F(RestoreProfile, AFailedSafetySnapshotEndsItBeforeAnythingIsClosed) {
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "a.txt", "alpha");
    const std::string id = snapshot();
    spill(folder_of("notes") / "a.txt", "changed");
    auto live = raise(address);
    // A file where the temporary folder should be: no snapshot can be written.
    fs::remove_all(store().root() / "tmp");
    spill(store().root() / "tmp", "in the way");
    auto rx = d->feed().changes.subscribe();
    auto restored = restore_profile(*d, id);
    ASSERT_FALSE(restored);
    // Still the object raised above, so the restore stopped before closing it. Had it gone on
    // without the safety snapshot, there would be no copy of `changed` to return to.
    EXPECT_EQ(live_space(*d, address), live);
    EXPECT_EQ(slurp(folder_of("notes") / "a.txt"), "changed");
    // Other notices are allowed here; only the closing seven would say that a restore took place.
    EXPECT_FALSE(ends_with_seven(told(rx)));
}

TEST_F(RestoreProfile, PutsTheProfileBackAsKeptAndTheSafetySnapshotPutsItBackAgain) {
    raise(own("notes", 1));
    own("gone", 2);
    copy("theirs", "yxcopyofsomeoneelsespaceyyyyyyyyyyyyyyyyyyyyyyyyyyyyy");
    spill(folder_of("theirs") / "shared.txt", "shared");
    spill(folder_of("notes") / "a.txt", "alpha");
    spill(folder_of("notes") / "deep" / "er" / "b.txt", "beta");
    spill(folder_of("notes") / "empty.txt", "");
    spill(folder_of("notes") / "linked.txt", "linked bytes");
    spill(folder_of("gone") / "kept.txt", "kept");
    // files() lists this as `-> a.txt`, so it has to come back as a link with the same relative
    // target and not as a copy of a.txt.
    fs::create_symlink("a.txt", folder_of("notes") / "ln");
    spill(profile() / "lan-cert.pem", "cert");
    spill(profile() / "tarnwick.log", "log 1\n");
    clock.advance(std::chrono::seconds(10));
    const std::string id = snapshot();
    const auto kept = files();
    // The marks as they stand before the restore, by folder name, so that a space which never went
    // away can be shown to keep its own.
    std::map<fs::path, std::uint64_t> backs;
    for (const auto& [folder, record] : space::all(profile())) backs[folder.filename()] = record.back;

    // Changes since: person.json, a file changed, one added, a folder
    // added, a link where a file was (to the same bytes), a space gone and
    // a new one.
    ASSERT_TRUE(set_backup_settings(*d, backup::Settings{false, 7, 10}));
    spill(folder_of("notes") / "a.txt", "alpha changed");
    spill(folder_of("notes") / "new.txt", "new");
    spill(folder_of("notes") / "newdir" / "x.txt", "x");
    spill(profile() / "linked-target", "linked bytes");
    fs::remove(folder_of("notes") / "linked.txt");
    // The bytes behind the link equal those of the kept file, so a comparison that followed links
    // would see nothing to restore here.
    fs::create_symlink(profile() / "linked-target", folder_of("notes") / "linked.txt");
    fs::remove_all(folder_of("gone"));
    fs::remove_all(folder_of("theirs"));
    raise(own("fresh", 3));
    spill(folder_of("fresh") / "f.txt", "f");
    spill(profile() / "lan-cert.pem", "cert 2");
    spill(profile() / "tarnwick.log", "log 1\nlog 2\n");
    const auto before = files();
    // The counts are worked out from the two listings and not written down, because the profile
    // holds more files than this test names. A kept path that is now missing or different counts
    // as restored, and a path present now but not kept counts as removed.
    backup::Restored expected;
    for (const auto& [path, bytes] : kept)
        if (!before.contains(path) || before.at(path) != bytes) ++expected.restored;
    for (const auto& [path, bytes] : before)
        if (!kept.contains(path)) ++expected.removed;
    ASSERT_GE(expected.restored, 6u);  // a.txt, linked.txt, gone's two and the copy's two
    ASSERT_GE(expected.removed, 5u);   // new.txt, x.txt, linked-target and fresh's two

    // Moves the clock on, so that a mark of `at` cannot be confused with one made earlier.
    clock.advance(std::chrono::seconds(100));
    const std::uint64_t at = clock.now_ms() / 1000;
    auto rx = d->feed().changes.subscribe();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto restored = restore_profile(*d, id);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(restored) << restored.error().message;

    // Byte for byte, but for the `back` that marks "gone" and the copy as come back.
    auto now = files();
    auto unmarked_kept = kept;
    // Both sides lose the two files whose mark changes, which keeps the comparison exact for the
    // rest. The marks get their own check below.
    for (auto* map : {&now, &unmarked_kept}) {
        map->erase("spaces/gone/_meta/space.json");
        map->erase("spaces/theirs/_meta/space.json");
    }
    EXPECT_EQ(now, unmarked_kept);
    EXPECT_EQ(*restored, expected);
    // Files are removed but these folders stay. `fresh` is left as a plain folder, no longer a
    // space once its space.json is gone.
    EXPECT_TRUE(fs::is_directory(folder_of("notes") / "newdir"));
    EXPECT_TRUE(fs::is_directory(folder_of("fresh")));
    EXPECT_FALSE(fs::exists(folder_of("fresh") / "_meta" / "space.json"));
    EXPECT_FALSE(fs::is_symlink(folder_of("notes") / "linked.txt"));
    // What snapshots leave out keeps its bytes.
    EXPECT_EQ(slurp(profile() / "lan-cert.pem"), "cert 2");
    EXPECT_EQ(slurp(profile() / "tarnwick.log"), "log 1\nlog 2\n");
    // A space whose folder was missing when the restore began is marked with the restore's time.
    // `gone` was deleted and gets `at`; `notes` was there throughout and keeps its old value.
    for (const auto& [folder, record] : space::all(profile()))
        EXPECT_EQ(record.back, folder.filename() == "gone" ? at : backs.at(folder.filename())) << folder;
    // The copy was deleted too and is marked by the same rule, but it is listed apart from the
    // person's own spaces.
    const auto copies = space::replicas(profile());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].second.back, at);
    EXPECT_TRUE(backup_settings(*d).on) << "person.json read again";
    EXPECT_TRUE(ends_with_seven(told(rx)));

    // Taken before the first write, it holds the profile as `before` lists it, which is what makes
    // the undo below possible.
    const auto safety = safety_of(id);
    ASSERT_TRUE(safety);
    EXPECT_TRUE(safety->automatic);
    EXPECT_EQ(safety->kind, backup::Kind::profile);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto undone = restore_profile(*d, safety->id);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(undone) << undone.error().message;
    // Byte for byte, but for the `back` that marks "fresh" as come back.
    auto again = files();
    // Compared with `before` and not with `kept`, since the undo must bring the later changes
    // back. `fresh` lost its space.json in the first restore, so it now counts as come back and
    // its mark differs.
    auto unmarked = before;
    for (auto* map : {&again, &unmarked}) map->erase("spaces/fresh/_meta/space.json");
    EXPECT_EQ(again, unmarked);
    for (const auto& [folder, record] : space::all(profile()))
        if (folder.filename() == "fresh") {
            EXPECT_EQ(record.back, clock.now_ms() / 1000);
        }
    // Off again, as it was set between the first snapshot and the first restore.
    EXPECT_FALSE(backup_settings(*d).on);
}

TEST_F(RestoreProfile, AnUnchangedProfileWritesNothingYetClosesOpensAndTellsAll) {
    // Raised, as a running daemon's spaces are: their logs are there.
    raise(own("notes", 1));
    spill(folder_of("notes") / "a.txt", "alpha");
    const std::string id = snapshot();
    const auto kept = files();
    auto rx = d->feed().changes.subscribe();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto restored = restore_profile(*d, id);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(*restored, (backup::Restored{0, 0, 0}));
    EXPECT_EQ(files(), kept);
    const auto notices = told(rx);
    EXPECT_TRUE(ends_with_seven(notices));
    // The closing seven hold `spaces` once, so the second one must have come before them.
    EXPECT_GE(std::count(notices.begin(), notices.end(), "spaces"), 2) << "closed and opened again";
    // The safety snapshot is taken even when nothing turns out to differ.
    EXPECT_TRUE(safety_of(id));
}

TEST_F(RestoreProfile, ALinkThatCannotComeBackIsOnlySaid) {
    raise(own("notes", 1));
    spill(folder_of("notes") / "a.txt", "alpha");
    fs::create_directories(folder_of("notes") / "dir");
    // The target is read from the link's own folder, so it means notes/a.txt.
    fs::create_symlink("../a.txt", folder_of("notes") / "dir" / "ln");
    const std::string id = snapshot();
    // A file where the link's folder was: the link has nowhere to go.
    fs::remove_all(folder_of("notes") / "dir");
    spill(folder_of("notes") / "dir", "a file now");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto restored = restore_profile(*d, id);
    (void)::testing::internal::GetCapturedStdout();
    // Kept, where other tests throw it away, because this is where the trouble shows: the call
    // succeeds and no count speaks of the link.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(*restored, (backup::Restored{0, 1, 0}));  // the file in the way goes; the link is not counted
    // The check ends at the colon after the path, which leaves the wording of the reason free.
    EXPECT_NE(err.find("backup: spaces/notes/dir/ln: "), std::string::npos) << err;
}

TEST_F(RestoreProfile, AFailureWhileWritingLeavesTheSpacesClosedAndTellsNothing) {
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "a.txt", "alpha");
    const std::string id = snapshot();
    spill(folder_of("notes") / "a.txt", "changed");
    auto items = store().items(id);
    ASSERT_TRUE(items);
    // The blob stays in place with bad contents, so the check for missing bytes passes and the
    // failure comes only when the bytes are unpacked, after the spaces are closed.
    for (const auto& item : *items)
        if (item.p.ends_with("notes/a.txt")) spill(store().blob_path(*item.h), "not gzip at all");
    auto live = raise(address);
    const std::string theirs = "yxcopyofsomeoneelsespaceyyyyyyyyyyyyyyyyyyyyyyyyyyyyy";
    copy("theirs", theirs);
    // A copy is raised as well, because the restore has to close copies and own spaces alike.
    raise(theirs);
    auto rx = d->feed().changes.subscribe();
    ::testing::internal::CaptureStdout();
    auto restored = restore_profile(*d, id);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(restored);
    // Unlike a refusal, a failure after the closing does not open the spaces again, so none of
    // them runs on a profile that may be half written.
    EXPECT_EQ(live_space(*d, address), nullptr);
    EXPECT_EQ(live_space(*d, theirs), nullptr) << "the copy is down too";
    // Bytes that cannot be unpacked do not touch the file they were meant to replace.
    EXPECT_EQ(slurp(folder_of("notes") / "a.txt"), "changed");
    EXPECT_FALSE(ends_with_seven(told(rx)));
    // This is the way back after such a failure: the safety snapshot was finished before the
    // writing began and is still listed.
    EXPECT_TRUE(safety_of(id));
}

}  // namespace
}  // namespace tarnwick::daemon::restore_profile_test

// The daemon's backups: when the daily profile snapshot is due, the loop's
// period, the backup thread, the settings, snapshots of the profile and of
// a space, and dropping one.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/feed.hpp"
#include "fault_env.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::backups_test {
namespace {

namespace fs = std::filesystem;
using backup::Kind;
using backup::Snapshot;
using testing::slurp;
using testing::spill;

// The due rule takes the time as an argument, so its table can be plain arithmetic around a fixed
// second, with no daemon or clock involved.
constexpr std::uint64_t k_now = 1'700'000'000;

Snapshot header(Kind kind, std::uint64_t at, std::string id) {
    Snapshot s;
    s.id = std::move(id);
    s.at = at;
    s.kind = kind;
    return s;
}

// A snapshot is due when backups are on and either no profile snapshot exists or the newest is at
// least 86,400 seconds old. The boundary belongs to "due": an age of 86,399 is not enough, 86,400
// is.
TEST(BackupDue, OnlyTheNewestProfileSnapshotAndTheSettingsDecide) {
    backup::Settings on;
    backup::Settings off;
    off.on = false;
    struct Case {
        const char* what;
        backup::Settings settings;
        std::vector<Snapshot> newest_first;
        std::uint64_t now;
        bool due;
    };
    // The set-back cases have a snapshot 3,600 seconds in the future. These times are unsigned, so
    // a bare `now - at` would wrap to a huge age and make a snapshot due at once; instead it
    // becomes due a full day after the recorded time, at k_now + 90,000.
    const Case cases[] = {
        {"nothing taken yet", on, {}, k_now, true},
        {"off, nothing taken", off, {}, k_now, false},
        {"a day less a second", on, {header(Kind::profile, k_now - 86'399, "b")}, k_now, false},
        {"a day to the second", on, {header(Kind::profile, k_now - 86'400, "b")}, k_now, true},
        {"off, a day old", off, {header(Kind::profile, k_now - 86'400, "b")}, k_now, false},
        {"the clock set back", on, {header(Kind::profile, k_now + 3'600, "b")}, k_now, false},
        {"set back, not yet a day past it", on, {header(Kind::profile, k_now + 3'600, "b")}, k_now + 3'600 + 86'399,
         false},
        {"set back, a day past it", on, {header(Kind::profile, k_now + 3'600, "b")}, k_now + 3'600 + 86'400, true},
        {"space and frame snapshots of today do not count",
         on,
         {header(Kind::space, k_now, "c"), header(Kind::frame, k_now - 1, "b"),
          header(Kind::profile, k_now - 86'400, "a")},
         k_now,
         true},
        {"an older profile snapshot does not count",
         on,
         {header(Kind::profile, k_now - 10, "b"), header(Kind::profile, k_now - 200'000, "a")},
         k_now,
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(backup_due_at(c.settings, c.newest_first, c.now), c.due) << c.what;
}

TEST(BackupPeriod, ShortenedOnlyInTestMode) {
    struct Case {
        bool test_mode;
        std::optional<std::string> text;
        std::chrono::seconds period;
    };
    // The text counts in test mode alone, and then as a whole number of seconds from 1 to 300.
    // Zero, a number above 300, trailing letters as in "5s" and no text at all end at the usual
    // 300.
    const Case cases[] = {
        {false, "5", std::chrono::seconds(300)}, {true, "5", std::chrono::seconds(5)},
        {true, "300", std::chrono::seconds(300)}, {true, "301", std::chrono::seconds(300)},
        {true, "0", std::chrono::seconds(300)},   {true, "5s", std::chrono::seconds(300)},
        {true, std::nullopt, std::chrono::seconds(300)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backup_period(c.test_mode, c.text), c.period) << c.test_mode << " " << c.text.value_or("(unset)");
}

// What the thread a job runs on says of itself.
std::string described() {
    // Linux limits a thread's name to 16 bytes, the closing zero included.
    char name[16] = {};
    (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
    errno = 0;
    // On Linux a zero id here, and in the ioprio_get call below, means the calling thread, since
    // both priorities belong to a thread and not to the whole process. That lets one test compare
    // the job's thread with its caller.
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    const long io = ::syscall(SYS_ioprio_get, 1, 0);
    return std::string(name) + " nice " + std::to_string(nice) + " io " + std::to_string(io);
}

TEST(BackupThread, RunsEachJobOnAThreadOfItsOwnAtTheLowestPriority) {
    const std::string caller = described();
    auto seen = on_a_thread<std::string>([]() -> Result<std::string> { return described(); }).wait();
    ASSERT_TRUE(seen) << seen.error().message;
    // Linux keeps the I/O class above the low 13 bits, and class 3 is idle, so the number expected
    // is 24576. 19 is the weakest nice value.
    EXPECT_EQ(*seen, "backup nice 19 io " + std::to_string(3 << 13));
    EXPECT_EQ(described(), caller);  // the caller's thread is left as it was
}

TEST(BackupThread, AJobThatEndsWithoutAResultIsTheThreadStopped) {
    // The exception stays on the job's thread. The waiting side gets an ordinary error with a
    // fixed message, and the text "broken" is not passed on.
    auto stopped = on_a_thread<int>([]() -> Result<int> { throw std::runtime_error("broken"); }).wait();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the backup thread stopped");

    // A continuation hears the result on the job's thread, without anyone
    // waiting for it; one handed over afterwards hears it at once.
    std::mutex mutex;
    std::condition_variable heard;
    std::optional<std::string> where;
    auto [sender, receiver] = OneShot<int>::channel();
    std::move(receiver).then([&](Result<int> got) {
        std::lock_guard lock(mutex);
        where = got ? described().substr(0, 6) : got.error().message;
        // Notifying with the lock still held keeps the test from waking, finishing and destroying
        // the condition variable while this call is using it.
        heard.notify_all();
    });
    // The sender sits behind a shared pointer, so copies of the lambda would still send on the
    // same channel. The continuation runs inside send(), which is how it comes to see the name
    // "backup". The job's own result, 0, is discarded.
    on_a_thread<int>([held = std::make_shared<OneShot<int>::Sender>(std::move(sender))]() -> Result<int> {
        held->send(7);
        return 0;
    }).then([](Result<int>) {});
    {
        std::unique_lock lock(mutex);
        // The predicate covers the case where the job has already sent its value before the wait
        // begins; the notice alone would then be missed.
        heard.wait(lock, [&] { return where.has_value(); });
    }
    EXPECT_EQ(*where, "backup");
    int now = 0;
    OneShot<int>::ready(3).then([&now](Result<int> got) { now = *got; });
    // Readable with no lock or wait, because a continuation given to a finished result runs before
    // then() returns.
    EXPECT_EQ(now, 3);
}

// Fixture for tests against a running daemon: store() shows what is on disk, while told() and
// count() show what the feed's subscribers heard. Most tests check both, since a change on disk
// has to be announced and a refusal must stay silent.
class Backups : public testing::SpacesTest {
protected:
    backup::Backups store() { return backups_of(*d); }
    // Every notice the feed carried since `rx` subscribed.
    static std::vector<std::string> told(Broadcast<std::string>::Receiver& rx) {
        std::vector<std::string> out;
        while (true) {
            // Notices are taken off the receiver as they are read, so a second call returns just
            // those that came after the first. Anything other than a string ends the reading.
            auto got = rx.try_receive();
            if (!std::holds_alternative<std::string>(got)) return out;
            out.push_back(std::get<std::string>(got));
        }
    }
    static std::size_t count(const std::vector<std::string>& notices, std::string_view topic) {
        return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), topic));
    }
};

TEST_F(Backups, DueReadsTheHeadersOnDiskAgainstTheDaemonsClock) {
    EXPECT_TRUE(backup_due(*d));
    const std::uint64_t now = clock.now_ms() / 1000;
    // The daemon's clock counts milliseconds and headers count seconds, hence the division above.
    // One second short of a day is not yet due, and the single second added below makes it due.
    auto planted = header(Kind::profile, now - 86'399, "planted");
    spill(store().header_path(planted.id), planted.to_text());
    EXPECT_FALSE(backup_due(*d));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(backup_due(*d));
}

TEST_F(Backups, SettingsAreTheDefaultsUntilSavedAndStayWhenASaveFails) {
    EXPECT_EQ(backup_settings(*d), backup::Settings{});
    EXPECT_TRUE(backup_due(*d));
    const backup::Settings off{false, 7, 10};
    ASSERT_TRUE(set_backup_settings(*d, off));
    EXPECT_EQ(backup_settings(*d), off);
    EXPECT_NE(slurp(profile() / "person.json").find(R"("backups")"), std::string::npos);
    EXPECT_FALSE(backup_due(*d));

    // Nothing can be renamed over a folder in person.json's place.
    fs::remove(profile() / "person.json");
    // This makes person.json a folder with a file in it. Renaming a file over a folder fails
    // whatever the user's rights, so the save fails even when the tests run as root.
    spill(profile() / "person.json" / "x", "x");
    EXPECT_FALSE(set_backup_settings(*d, backup::Settings{}));
    // The answer is neither the rejected settings nor the defaults, although person.json can no
    // longer be read as a file: the last saved settings stay in force.
    EXPECT_EQ(backup_settings(*d), off);
}

TEST_F(Backups, AProfileSnapshotKeepsItsLabelAsGivenWritesTheIndexAndSweeps) {
    spill(profile() / "notes" / "a.txt", "alpha");
    auto rx = d->feed().changes.subscribe();
    // 134 characters with blanks at both ends. A profile snapshot neither trims its label nor
    // applies the limit of 120 that a space snapshot has.
    const std::string label = "  " + std::string(130, 'x') + "  ";
    auto taken = back_up_profile(*d, label).wait();
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->kind, Kind::profile);
    EXPECT_EQ(taken->label, label);
    EXPECT_FALSE(taken->automatic);
    EXPECT_TRUE(store().index().contains("notes/a.txt"));
    EXPECT_TRUE(fs::exists(store().root() / "stats.json"));  // the sweep ran
    // One notice for the snapshot and one for the sweep that follows it.
    EXPECT_EQ(count(told(rx), "backups"), 2u);
    EXPECT_FALSE(backup_due(*d));
}

TEST_F(Backups, ASpaceSnapshotTakesItsFolderUnderATrimmedLabel) {
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "todo.txt", "milk");
    const std::string index_before = slurp(store().root() / "index.json");
    auto rx = d->feed().changes.subscribe();

    // 240 bytes in UTF-8, so a limit counted in bytes would refuse this label.
    std::string e120;  // 120 characters of two bytes each
    for (int i = 0; i < 120; ++i) e120 += "é";
    struct Case {
        const char* what;
        std::string label;
        std::optional<std::string> kept;  // none: refused
    };
    // Trimming comes before counting: the first label has 123 characters as given and 120 once the
    // blanks are off. U+3000, the ideographic space, is trimmed as well, so white space is not
    // limited to ASCII.
    const Case cases[] = {
        {"120 characters, white space around", " \t" + e120 + "\u3000", e120},
        {"121 characters", e120 + "é", std::nullopt},
        {"white space only", " \n ", ""},
    };
    for (const auto& c : cases) {
        const auto before = store().list().size();
        auto taken = snapshot_space(*d, address, c.label).wait();
        if (!c.kept) {
            ASSERT_FALSE(taken) << c.what;
            EXPECT_EQ(taken.error().message, "a label is at most 120 characters") << c.what;
            EXPECT_EQ(store().list().size(), before) << c.what;
            EXPECT_EQ(count(told(rx), "backups"), 0u) << c.what;
            continue;
        }
        ASSERT_TRUE(taken) << c.what << ": " << taken.error().message;
        EXPECT_EQ(taken->kind, Kind::space);
        EXPECT_EQ(taken->of, address);
        EXPECT_EQ(taken->label, *c.kept) << c.what;
        EXPECT_FALSE(taken->automatic);
        const std::string text = slurp(store().header_path(taken->id));
        // An empty label is left out of the header altogether, not written as an empty string.
        EXPECT_EQ(text.find(R"("label")") != std::string::npos, !c.kept->empty()) << text;
        auto items = store().items(taken->id);
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 2u);  // the space's record and the file
        EXPECT_EQ(items->back().p, "todo.txt");
        // Once for the snapshot, once for the sweep after it.
        EXPECT_EQ(count(told(rx), "backups"), 2u) << c.what;
    }
    EXPECT_EQ(slurp(store().root() / "index.json"), index_before);  // only profile snapshots write it
    EXPECT_TRUE(backup_due(*d));                                      // nor do they count as the daily one
}

TEST_F(Backups, TheSafetySnapshotIsAutomaticAndCopiesCountToo) {
    const std::string other = "yxcopyofsomeoneelsespaceyyyyyyyyyyyyyyyyyyyyyyyyyyyyy";
    copy("theirs", other);
    spill(folder_of("theirs") / "shared.txt", "theirs");
    auto rx = d->feed().changes.subscribe();
    ASSERT_TRUE(keep_before(*d, other, "shared.txt").wait());
    const auto listed = store().list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].label, "before putting back shared.txt");
    EXPECT_TRUE(listed[0].automatic);
    EXPECT_EQ(listed[0].of, other);
    // A space snapshot asked for by hand gives two notices; here the second is absent because no
    // sweep runs. This read also empties the receiver, so the zero at the end speaks for the two
    // refusals alone.
    EXPECT_EQ(count(told(rx), "backups"), 1u);  // no sweep follows

    const std::string nowhere = "nowherenowherenowherenowherenowherenowherenowhere123";
    // The label is too long as well, so the message about the address shows which check comes
    // first.
    auto refused = snapshot_space(*d, nowhere, std::string(200, 'x')).wait();  // the address is asked first
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this device did not join " + nowhere);
    auto unsafe = keep_before(*d, nowhere, "x").wait();
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().message, "this device did not join " + nowhere);
    EXPECT_EQ(store().list().size(), 1u);
    EXPECT_EQ(count(told(rx), "backups"), 0u);
}

TEST_F(Backups, DroppingTellsOnlyWhenTheIdIsWellFormed) {
    const std::string address = own("notes", 1);
    auto taken = snapshot_space(*d, address, "").wait();
    ASSERT_TRUE(taken);
    auto rx = d->feed().changes.subscribe();
    auto malformed = drop_backup(*d, "a.b");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message, "no such backup");
    EXPECT_EQ(count(told(rx), "backups"), 0u);
    // A well-formed id that names nothing still succeeds and is announced, so of the two notices
    // counted below one is for this call and one for the real drop. The id with a dot was refused
    // before any notice.
    ASSERT_TRUE(drop_backup(*d, "nothing-of-that-name"));
    ASSERT_TRUE(drop_backup(*d, taken->id));
    EXPECT_TRUE(store().list().empty());
    EXPECT_EQ(count(told(rx), "backups"), 2u);
}

// Polls `done` until it holds, within a minute.
template <class Done>
bool soon_true(Done done) {
    // Real time, not the test's clock, which moves just when a test advances it and would leave
    // this loop without an end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The daemon again, over files whose flushes below backups/ the test holds.
class HeldBackups : public Backups {
protected:
    void SetUp() override {
        Backups::SetUp();
        // The first daemon has to be gone before a second one is started over the same profile.
        d.reset();
        fs::create_directories(profile() / "backups");
        files.emplace(profile() / "backups", 1, clock);
        d = daemon::Daemon::make(profile(), daemon::ListenAddress{"127.0.0.1", 41000}, {}, *files).value();
    }
    void TearDown() override {
        // Opening the hold first lets a job still waiting at a flush go on, also when a failed
        // assertion ended the test early. The daemon then goes before `files`, which it uses:
        // members of this class are destroyed before those of its base, so leaving `d` to its own
        // destructor would reverse that.
        files->hold_syncs(false);
        d.reset();
        Backups::TearDown();
    }
    std::optional<testing::FaultEnv> files;
};

TEST_F(HeldBackups, ASweepBesideASpaceSnapshotLeavesWhatTheSnapshotIsWriting) {
    // The snapshot waits at its first blob's flush, the sweep beside it at
    // its figures'.
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "todo.txt", "milk");

    files->hold_syncs(true);
    auto taking = snapshot_space(*d, address, "");
    ASSERT_TRUE(soon_true([&] { return files->syncs_at_hold() >= 1; }));
    auto sweeping = sweep_backups(*d);
    // With both held, the snapshot has content that no header names yet and the sweep has got as
    // far as its figures. A sweep that took unnamed content for leftovers would have deleted it by
    // this point.
    ASSERT_TRUE(soon_true([&] { return files->syncs_at_hold() >= 2; }));
    files->hold_syncs(false);

    auto swept = std::move(sweeping).wait();
    ASSERT_TRUE(swept) << swept.error().message;
    auto taken = std::move(taking).wait();
    ASSERT_TRUE(taken) << taken.error().message;
    auto items = store().items(taken->id);
    ASSERT_TRUE(items);
    // A listed item proves just that its hash was recorded. Reading each one shows that the
    // content behind it outlived the sweep.
    for (const auto& item : *items) EXPECT_TRUE(store().read(*item.h)) << item.p;
}

}  // namespace
}  // namespace tarnwick::daemon::backups_test

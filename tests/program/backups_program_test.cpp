// The real program's backup loop, shortened to a tick a second: the daily
// profile snapshot at the first tick and not again that day, again once the
// newest one is a day old, never while the person turned it off; a take
// that fails is said on standard error and tried again at the next tick;
// and the thread a snapshot runs on, seen from outside.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "backup/backups.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "temp_folder.hpp"
#include "model/keeper.hpp"

namespace tarnwick::testing::backups_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "3434343434343434343434343434343434343434343434343434343434343434";

// Polls what the program leaves on disk until `done` holds, within patience.
template <class Done>
bool until(Done done, std::chrono::seconds patience = k_patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class BackupLoop : public ProgramTest {
protected:
    BackupLoop() : ProgramTest(k_key) {}

    // `lowered`: the backup thread at the lowest priority, as a person's
    // program runs it (the other cases keep the program's own).
    std::unique_ptr<Running> start_fast(bool lowered = false) {
        auto environment = env();
        environment["TARNWICK1_TEST_MODE"] = "1";
        environment["TARNWICK1_TEST_BACKUP_SECS"] = "1";
        if (lowered) environment["TARNWICK1_TEST_BACKUP_PRIORITY"] = std::nullopt;
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, environment);
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    backup::Backups store() const { return backup::Backups(folder() / "backups"); }
    std::vector<backup::Snapshot> profile_snapshots() const {
        std::vector<backup::Snapshot> out;
        for (auto& s : store().list())
            if (s.kind == backup::Kind::profile) out.push_back(std::move(s));
        return out;
    }
    // Moves a header's `at` back, as a day gone by would leave it.
    void age(const backup::Snapshot& snapshot, std::uint64_t by) const {
        auto older = snapshot;
        older.at -= by;
        spill(store().header_path(older.id), older.to_text());
    }
    void set_backups_on(bool on) const {
        auto record = keeper::Keeper::load(folder());
        record.backups = backup::Settings{};
        record.backups->on = on;
        ASSERT_TRUE(record.save(folder()));
    }
};

// Counts the times the header at `path` is opened: every check of the loop
// reads it while backups are on.
class Opens {
public:
    explicit Opens(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~Opens() { ::close(fd_); }
    std::size_t of(const std::string& name) {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0)
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name == event->name) ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        return count_;
    }

private:
    int fd_;
    std::size_t count_ = 0;
};

TEST_F(BackupLoop, TakesTheProfileSnapshotOnceADayWhileItIsOn) {
    auto daemon = start_fast();
    ASSERT_TRUE(until([&] { return !profile_snapshots().empty() && fs::exists(store().root() / "stats.json"); }))
        << daemon->err();
    const auto first = profile_snapshots().front();
    EXPECT_EQ(first.label, "");
    EXPECT_FALSE(first.automatic);
    // Three more checks read the header and find nothing due.
    Opens opens(store().root() / "snapshots");
    ASSERT_TRUE(until([&] { return opens.of(first.id + ".json") >= 3; })) << daemon->err();
    EXPECT_EQ(profile_snapshots().size(), 1u);
    stop(*daemon);

    // A day later, as far as the headers tell.
    age(first, 86'400);
    daemon = start_fast();
    ASSERT_TRUE(until([&] { return profile_snapshots().size() == 2; })) << daemon->err();
    stop(*daemon);

    // Turned off, nothing is due however old the newest snapshot is. No
    // check reads anything then, so the wait is for ten of its ticks.
    for (const auto& s : profile_snapshots()) age(s, 86'400);
    set_backups_on(false);
    daemon = start_fast();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_EQ(profile_snapshots().size(), 2u);
    EXPECT_EQ(daemon->err().find("backup: "), std::string::npos) << daemon->err();
    stop(*daemon);
}

TEST_F(BackupLoop, AFailedTakeIsSaidAndTriedAgainAtTheNextTick) {
    // A file where the temporary folder should be: no blob can be written.
    spill(folder() / "backups" / "tmp", "in the way");
    spill(folder() / "notes" / "a.txt", "alpha");
    auto daemon = start_fast();
    // Lines of standard error that say a backup failed.
    auto said = [&daemon] {
        std::vector<std::string> lines;
        std::istringstream err(daemon->err());
        for (std::string line; std::getline(err, line);)
            if (line.starts_with("backup: ")) lines.push_back(line);
        return lines;
    };
    ASSERT_TRUE(until([&] { return said().size() >= 2; })) << daemon->err();
    // The path of the file that could not be kept, then the system's reason.
    const std::string line = said().front();
    EXPECT_NE(line.find(": ", 8), std::string::npos) << line;
    EXPECT_TRUE(profile_snapshots().empty());
    stop(*daemon);
}

// The comm and nice value of each thread of the process from its
// /proc/<pid>/task/<tid>/stat; the nice value is its 19th field.
std::optional<std::pair<pid_t, int>> backup_thread_of(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const std::string stat = slurp(task.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != "backup") continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {}
        return std::pair{static_cast<pid_t>(std::stoi(task.path().filename().string())), std::stoi(field)};
    }
    return std::nullopt;
}

TEST_F(BackupLoop, TheSnapshotRunsOnAThreadNamedBackupAtTheLowestPriority) {
    // A large file of holes keeps the first snapshot busy for a while
    // without taking room on the disk.
    fs::create_directories(folder());
    {
        std::ofstream(folder() / "holes.bin");
        ASSERT_EQ(::truncate((folder() / "holes.bin").c_str(), 64LL << 30), 0);
    }
    auto daemon = start_fast(true);
    std::optional<std::pair<pid_t, int>> seen;
    ASSERT_TRUE(until([&] { return (seen = backup_thread_of(daemon->pid())).has_value(); })) << daemon->err();
    EXPECT_EQ(seen->second, 19);
    EXPECT_EQ(::syscall(SYS_ioprio_get, 1, seen->first), 3 << 13);  // the idle class
    EXPECT_TRUE(profile_snapshots().empty());  // still taking it
    // Stopped while the thread runs, the program still ends cleanly.
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::backups_program_test

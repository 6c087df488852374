// Whole files from many writers at once, placed together: every file that
// arrives is on disk, logged and in the sync state; a file that cannot be
// placed fails alone; a local edit met in the batch is set aside and
// counted.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/editing/editing.hpp"
#include "daemon/sync/turns.hpp"
#include "daemon/daemon.hpp"
#include "model/identity_mark.hpp"
#include "files_space_fixture.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon::placing_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

class Placing : public testing::FilesSpaceTest {
protected:
    // Files being written, anywhere in the space: under hidden names, or
    // open here with no name yet (which the process's own descriptors tell
    // as "<folder>/#<inode> (deleted)").
    std::size_t staged() const {
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().filename().string().ends_with(".syncing")) ++n;
        std::error_code ec;
        for (const auto& open : fs::directory_iterator("/proc/self/fd", ec)) {
            const std::string target = fs::read_symlink(open.path(), ec).string();
            if (!ec && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) ++n;
        }
        return n;
    }
};

// The writers wait behind a filing turn the test holds, so that all but the
// first are placed as one batch once it is let go. Among them: a target that
// is a folder holding a file sync knows (it stays), and a file edited here
// that sync never saw.
TEST_F(Placing, WritersPlacedTogetherEachGetTheirOwnAnswer) {
    struct Case {
        std::string path;
        std::string bytes;
        bool arrives;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 12; ++i)
        cases.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", "bytes " + std::to_string(i),
                         true});
    cases.push_back({"taken", "into a folder", false});
    cases.push_back({"edited.txt", "from the door", true});
    fs::create_directories(folder / "taken" / "inside");
    {
        std::ofstream(folder / "taken" / "inside" / "kept.txt") << "known to sync";
        std::ofstream(folder / "edited.txt") << "edited here, never logged";
    }
    ASSERT_TRUE(sync::update_state(folder, [&](sync::State& s) {
        sync::note_seen(s, folder, "taken/inside/kept.txt", blake3_hex(as_bytes(std::string_view("known to sync"))));
    }));

    std::vector<std::optional<Result<ordered_json>>> answers(cases.size());
    {
        auto turn = filing_turn(d->turns(), address)->lock_blocking();
        std::vector<std::thread> writers;
        for (std::size_t i = 0; i < cases.size(); ++i)
            writers.emplace_back([&, i] { answers[i] = keep_file(*d, address, cases[i].path, cases[i].bytes, me); });
        // Every writer has its bytes on disk in a file of its own before it
        // waits to be placed.
        while (staged() < cases.size()) std::this_thread::yield();
        turn.release();
        for (auto& w : writers) w.join();
    }

    const sync::State state = sync::State::load(folder);
    const auto rows = ops_in(folder / "_meta" / "tables" / "_files.table.jsonl");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(answers[i]);
        EXPECT_EQ(answers[i]->has_value(), c.arrives) << (answers[i]->has_value() ? "" : answers[i]->error().message);
        const auto row = std::ranges::find_if(rows, [&](const store::Op& op) { return op.key == c.path; });
        EXPECT_EQ(row != rows.end(), c.arrives);
        EXPECT_EQ(state.seen.contains(c.path), c.arrives);
        if (!c.arrives) continue;
        EXPECT_EQ(read(c.path), c.bytes);
        EXPECT_EQ(state.seen.at(c.path).h, blake3_hex(as_bytes(c.bytes)));
        EXPECT_EQ(*row->value, R"({"h":")" + blake3_hex(as_bytes(c.bytes)) + R"(","n":)" +
                                   std::to_string(c.bytes.size()) + "}");
    }
    EXPECT_EQ(read("taken/inside/kept.txt"), "known to sync");
    EXPECT_EQ(staged(), 0u) << "no file being written is left behind, placed or not";
    EXPECT_EQ(state.conflicts, 1u);
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("edited (conflict, " + mark::of_did(d->user_did()) + ", ")) continue;
        ++copies;
        std::ifstream in(entry.path());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "edited here, never logged");
    }
    EXPECT_EQ(copies, 1u);
}

// A placed file's note of the daemon's own write goes once the sync state
// holds the write as seen; the state alone then tells the daemon's own file
// from a person's edit: the next write replaces the first without a copy
// aside, and an edit made here since is set aside.
TEST_F(Placing, ThePlacedFilesNoteGoesAndTheStateTellsItsOwnWriteFromAnEdit) {
    const auto notes = [&] {
        const auto spaces = d->turns().written.copy();
        const auto in = spaces.find(address);
        return in == spaces.end() ? std::size_t{0} : in->second.size();
    };
    const auto conflicts = [&] { return sync::State::load(folder).conflicts; };
    ASSERT_TRUE(keep_file(*d, address, "a.txt", "one", me));
    EXPECT_EQ(notes(), 0u);
    ASSERT_TRUE(keep_file(*d, address, "a.txt", "the second", me));
    EXPECT_EQ(read("a.txt"), "the second");
    EXPECT_EQ(conflicts(), 0u);
    std::ofstream(folder / "a.txt", std::ios::trunc) << "edited here by hand";
    ASSERT_TRUE(keep_file(*d, address, "a.txt", "three", me));
    EXPECT_EQ(read("a.txt"), "three");
    EXPECT_EQ(conflicts(), 1u);
    EXPECT_EQ(notes(), 0u);
}

// Holds the staging of one file until the test lets it go, and counts the
// saves of the sync state.
class GateEnv : public EnvWrapper {
public:
    explicit GateEnv(Env& target) : EnvWrapper(target) {}

    Result<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, tarnwick::OpenMode how,
                                                        mode_t mode) override {
        // A save writes the state file whole or appends to its log.
        if (path.filename().string().starts_with("state.json.") ||
            (path.filename() == "state.log" && how == tarnwick::OpenMode::append_existing))
            saves.fetch_add(1);
        return EnvWrapper::open_writable(path, how, mode);
    }
    Result<std::unique_ptr<Folder>> open_folder(const fs::path& path) override {
        return gated(EnvWrapper::open_folder(path));
    }
    void wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

    std::atomic<int> saves{0};

private:
    // Files are staged through folders: each one opened is watched.
    class GatedFolder : public FolderWrapper {
    public:
        GatedFolder(GateEnv& env, std::unique_ptr<Folder> inner) : FolderWrapper(std::move(inner)), env_(env) {}
        Result<std::unique_ptr<WritableFile>> create_file(std::string_view name, mode_t mode) override {
            if (name.starts_with(".slow.txt.") && name.ends_with(".syncing")) env_.hold();
            return target().create_file(name, mode);
        }

    protected:
        std::unique_ptr<Folder> wrap(std::unique_ptr<Folder> opened) override {
            return std::make_unique<GatedFolder>(env_, std::move(opened));
        }

    private:
        GateEnv& env_;
    };

    Result<std::unique_ptr<Folder>> gated(Result<std::unique_ptr<Folder>> opened) {
        if (!opened) return opened;
        return std::make_unique<GatedFolder>(*this, std::move(*opened));
    }
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, let_go_ = false;
};

class PlacingWithAGate : public Placing {
protected:
    void SetUp() override {
        Placing::SetUp();
        d.reset();
        auto made = Daemon::make(profile(), ListenAddress{"127.0.0.1", 41000}, Reaches{}, gate);
        ASSERT_TRUE(made) << made.error().message;
        d = *made;
    }
    GateEnv gate{clock};
};

// A writer that finds no one placing waits for the writers still writing
// their bytes when it came, and places their files with its own: one save
// of the state for both, however the writes were timed.
TEST_F(PlacingWithAGate, AWriterStillWritingItsBytesIsPlacedWithTheFirst) {
    std::optional<Result<ordered_json>> slow, fast;
    std::thread slow_writer([&] { slow = keep_file(*d, address, "slow.txt", "slow bytes", me); });
    gate.wait_held();
    const int before = gate.saves.load();
    std::thread fast_writer([&] { fast = keep_file(*d, address, "fast.txt", "fast bytes", me); });
    // The fast writer's bytes are staged before the slow one's are let go.
    while (staged() < 1) std::this_thread::yield();
    gate.let_go();
    slow_writer.join();
    fast_writer.join();
    ASSERT_TRUE(slow && *slow) << (slow && !*slow ? slow->error().message : "");
    ASSERT_TRUE(fast && *fast) << (fast && !*fast ? fast->error().message : "");
    EXPECT_EQ(gate.saves.load() - before, 1);
    EXPECT_EQ(read("slow.txt"), "slow bytes");
    EXPECT_EQ(read("fast.txt"), "fast bytes");
    const sync::State state = sync::State::load(folder);
    EXPECT_TRUE(state.seen.contains("slow.txt") && state.seen.contains("fast.txt"));
}

// Every folder of the space flushes but those named "broken", whose flush
// fails; the flushes of folders are counted.
class BrokenFlushEnv : public EnvWrapper {
public:
    explicit BrokenFlushEnv(Env& target) : EnvWrapper(target) {}
    Result<std::unique_ptr<Folder>> open_folder(const fs::path& path) override {
        auto opened = EnvWrapper::open_folder(path);
        if (!opened) return opened;
        return std::make_unique<Flushing>(*this, std::move(*opened));
    }
    // How often each folder, by its name, was flushed.
    std::map<std::string, int> flushed() {
        std::lock_guard lock(mutex_);
        return flushed_;
    }

private:
    void count(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        ++flushed_[folder.filename().string()];
    }
    std::mutex mutex_;
    std::map<std::string, int> flushed_;

    class Flushing : public FolderWrapper {
    public:
        Flushing(BrokenFlushEnv& env, std::unique_ptr<Folder> inner) : FolderWrapper(std::move(inner)), env_(env) {}
        Result<void> sync() override {
            env_.count(path());
            if (path().filename() == "broken") return fail(ErrorKind::io, "the disk refused the flush");
            return target().sync();
        }

    protected:
        std::unique_ptr<Folder> wrap(std::unique_ptr<Folder> opened) override {
            return std::make_unique<Flushing>(env_, std::move(opened));
        }

    private:
        BrokenFlushEnv& env_;
    };
};

class PlacingWithBrokenFlushes : public Placing {
protected:
    void SetUp() override {
        Placing::SetUp();
        d.reset();
        auto made = Daemon::make(profile(), ListenAddress{"127.0.0.1", 41000}, Reaches{}, broken);
        ASSERT_TRUE(made) << made.error().message;
        d = *made;
    }
    BrokenFlushEnv broken{clock};
};

// Batches over many folders, flushed side by side: each folder once per
// batch, not once per file (the first writer may be placed alone, the rest
// together), and the files of the folder that did not flush fail alone,
// neither logged nor in the state, while every other file arrives.
TEST_F(PlacingWithBrokenFlushes, AFolderThatDoesNotFlushFailsItsOwnFilesAlone) {
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) paths.push_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt");
    for (int i = 0; i < 5; ++i) paths.push_back("broken/f" + std::to_string(i) + ".txt");
    std::vector<std::optional<Result<ordered_json>>> answers(paths.size());
    std::map<std::string, int> before;
    {
        auto turn = filing_turn(d->turns(), address)->lock_blocking();
        std::vector<std::thread> writers;
        for (std::size_t i = 0; i < paths.size(); ++i)
            writers.emplace_back([&, i] { answers[i] = keep_file(*d, address, paths[i], "bytes of " + paths[i], me); });
        while (staged() < paths.size()) std::this_thread::yield();
        before = broken.flushed();
        turn.release();
        for (auto& w : writers) w.join();
    }
    const sync::State state = sync::State::load(folder);
    const auto rows = ops_in(folder / "_meta" / "tables" / "_files.table.jsonl");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const bool arrives = !paths[i].starts_with("broken/");
        ASSERT_TRUE(answers[i]);
        EXPECT_EQ(answers[i]->has_value(), arrives);
        if (!arrives) {
            EXPECT_EQ(answers[i]->error().message, "the disk refused the flush");
        }
        EXPECT_EQ(state.seen.contains(paths[i]), arrives);
        EXPECT_EQ(std::ranges::any_of(rows, [&](const store::Op& op) { return op.key == paths[i]; }), arrives);
        if (arrives) {
            EXPECT_EQ(read(paths[i]), "bytes of " + paths[i]);
        }
    }
    const auto after = broken.flushed();
    for (const std::string name : {"d0", "d3", "d9", "broken"})
        EXPECT_LE(after.at(name) - before[name], 2) << name << " holds five files, flushed once per batch";
}

}  // namespace
}  // namespace tarnwick::daemon::placing_test

#pragma once
// Environments for tests: a clock that stands still until moved, and a file
// system that remembers what was made durable and can lose the rest, as a
// power cut does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "util/env.hpp"

namespace tarnwick::testing {

// The real file system with a wall clock the test sets.
class ClockEnv : public EnvWrapper {
public:
    explicit ClockEnv(std::uint64_t now_ms, Env& target = Env::system()) : EnvWrapper(target), now_(now_ms) {}
    std::uint64_t now_ms() override { return now_; }
    void set(std::uint64_t now_ms) { now_ = now_ms; }
    void advance(std::uint64_t ms) { now_ += ms; }

private:
    std::uint64_t now_;
};

// The real file system with both clocks standing still until the test
// moves them: expiry and windows are checked to the exact instant. Thread
// safe, so a clock moved by the test is read right by the code's threads.
class TickEnv : public EnvWrapper {
public:
    explicit TickEnv(std::uint64_t now_ms = 1'700'000'000'000, Env& target = Env::system())
        : EnvWrapper(target), wall_ms_(now_ms) {}
    std::uint64_t now_ms() override { return wall_ms_.load(); }
    std::chrono::steady_clock::time_point steady_now() override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
    }
    // Moves both clocks on.
    void advance(std::chrono::steady_clock::duration by) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
        steady_ns_ += ns;
        wall_ms_ += static_cast<std::uint64_t>(ns / 1'000'000);
    }
    // Moves the wall clock alone, as a clock set by hand does.
    void set_wall(std::uint64_t now_ms) { wall_ms_ = now_ms; }

private:
    std::atomic<std::uint64_t> wall_ms_;
    // Far from zero, so that "no instant yet" never looks like a real one.
    std::atomic<std::int64_t> steady_ns_{1'000'000'000'000};
};

// The real file system, with a call made before each folder is listed: a
// test's way to know another thread has reached a walk. `on_list` is set
// before that thread starts.
class ListingEnv : public EnvWrapper {
public:
    explicit ListingEnv(Env& target = Env::system()) : EnvWrapper(target) {}
    Result<std::vector<Listed>> list(const std::filesystem::path& path, Follow follow) override {
        if (on_list) on_list(path);
        return EnvWrapper::list(path, follow);
    }
    std::function<void(const std::filesystem::path&)> on_list;
};

// The real file system with failures planted in it, for the error paths a
// full disk or a failing device takes. Files are picked by the end of their
// path; a plan stays until the test changes it.
class FlakyEnv : public EnvWrapper {
public:
    struct Plan {
        std::string ending;                            // of the paths it touches; empty: none
        std::optional<std::size_t> write_lands;        // bytes of each write that land before it fails
        bool sync_fails = false;                       // flushing such a file fails
        bool rename_fails = false;                     // renaming onto such a path fails
        bool folder_sync_fails = false;                // flushing any folder fails
    };
    explicit FlakyEnv(Env& target = Env::system()) : EnvWrapper(target) {}
    Plan plan;

    bool touches(const std::filesystem::path& path) const {
        return !plan.ending.empty() && path.string().ends_with(plan.ending);
    }
    Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, OpenMode how,
                                                        mode_t mode) override;
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void> sync_folder(const std::filesystem::path& path) override;
};

// The real file system below `root`, watched. It keeps, per file, the bytes
// that were flushed (data up to the last sync of that file) and, per folder,
// the names that were flushed (as of the last sync of that folder). A power
// cut rewrites the tree below `root` to just that: files created, renamed or
// removed since their folder's last flush are undone, and data written since
// a file's last flush is lost, or with `Tails::some` partly kept, as a disk
// may have written some of it back.
//
// `cut_after(n)` makes the n-th call that changes the disk (opening for
// writing, writing, flushing, cutting, renaming, removing, making folders)
// and every later one fail, as if the machine stopped there; a write at the
// cut may land in part. Calls from outside `root` pass through untouched.
//
// Safe to use from several threads at once, as writers sharing one log do.
// A test can make flushes of watched files fail, or stop each at a hold
// until it lets it by, so that it knows which writes one flush covers.
class FaultEnv : public EnvWrapper {
public:
    enum class Tails { none, some };

    FaultEnv(std::filesystem::path root, std::uint64_t seed, Env& target = Env::system());
    ~FaultEnv() override;

    void cut_after(std::uint64_t calls);
    bool is_cut() const { return cut_; }
    // Calls that changed (or would have changed) the disk so far.
    std::uint64_t calls() const { return calls_; }
    // Brings the tree back to what was durable and starts watching afresh.
    void power_cut(Tails tails);

    // While set, each flush of a watched file fails and makes nothing durable.
    void fail_syncs(bool fail);
    // While held, each flush of a watched file waits before it does anything
    // until `pass_syncs` lets it by; letting go of the hold lets all by.
    void hold_syncs(bool hold);
    void pass_syncs(std::size_t count);
    // Flushes that came to the hold so far.
    std::uint64_t syncs_at_hold() const;
    // Waits until `done` (asked under this Env's lock) holds; it is asked
    // again whenever a flush or a write happens here, or `wake` is called.
    void wait_for(const std::function<bool()>& done);
    void wake();
    // Waits until `count` writes to watched files were made since watching began.
    void wait_writes(std::uint64_t count);
    // Flushes of watched files that went past the hold, failed ones included.
    std::uint64_t syncs() const;
    std::uint64_t writes() const;
    // What a power cut now would leave of the file at `path` ("" for one
    // never flushed or not watched).
    std::string durable_of(const std::filesystem::path& path) const;

    Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, OpenMode how,
                                                        mode_t mode) override;
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void> make_link(const std::filesystem::path& path, const std::filesystem::path& content) override;
    Result<void> remove(const std::filesystem::path& path) override;
    Result<bool> make_folder(const std::filesystem::path& path, mode_t mode) override;
    Result<void> remove_folder(const std::filesystem::path& path) override;
    Result<void> sync_folder(const std::filesystem::path& path) override;
    Result<std::unique_ptr<Folder>> open_folder(const std::filesystem::path& path) override;

    // For the wrapped files and folders.
    struct Node;
    Result<void> step(const std::filesystem::path& path);
    bool watched(const std::filesystem::path& path) const;
    enum class Opened { created, truncated, existing };
    Node* node_for(const WritableFile& file, Opened how);
    void note_write(Node* node, std::string_view bytes);
    void note_write_at(Node* node, std::uint64_t offset, std::string_view bytes);
    void note_truncate(Node* node, std::uint64_t size);
    void note_sync(Node* node);
    void note_folder_sync(const std::filesystem::path& folder);
    // How much of a write at the cut lands.
    std::size_t torn_length(std::size_t size);
    // A flush of one watched file: the hold, the planted failure, the account.
    Result<void> file_sync(Node* node, const std::filesystem::path& path);
    // Every call into this Env and its files holds this lock.
    std::recursive_mutex& lock() const { return mutex_; }

    struct Node {
        std::string current;  // what the file holds now
        std::string durable;  // what a power cut leaves of it
    };
    struct Name {
        bool folder = false;
        Node* node = nullptr;  // files only
    };

private:
    void watch_afresh();
    void rebuild(const std::filesystem::path& folder, Tails tails);

    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    bool fail_syncs_ = false;
    bool hold_syncs_ = false;
    std::size_t passes_ = 0;
    std::uint64_t at_hold_ = 0;
    std::uint64_t syncs_ = 0;
    std::uint64_t writes_ = 0;
    std::filesystem::path root_;
    std::mt19937_64 rng_;
    // Atomic, so that removals may run on several threads at once.
    std::atomic<std::uint64_t> calls_ = 0;
    std::uint64_t cut_at_ = 0;
    std::atomic<bool> cut_ = false;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Node*> live_;  // (device, inode) -> node
    std::map<std::filesystem::path, std::map<std::string, Name>> durable_names_;
};

}  // namespace tarnwick::testing

#pragma once
// A person's edits noticed when they happen: the folders of each open
// space are watched through inotify, and a change in one starts that
// space's run after a short quiet time that folds a burst into one run.
// The run is the folder scan and the touch, as the sync tick runs them, so
// what is found and synced is the scan's alone; the tick goes on as before
// and is all a space has when its folders could not be watched.
//
// What starts nothing: anything inside a `_meta` folder, hidden names (a
// leading "."), and the temporaries this program writes beside a file
// (`.<name>.<n>.syncing`, `<name>.<pid>.<n>.writing`), nor this program's
// own placements: the rename of a `.syncing` temporary into its name, and a
// folder made that holds no file yet (as the placing makes the folders on a
// file's way); nor its own removals noted with `note_own_removals`. Symbolic links are not followed. A folder made or moved in
// is watched as it appears (with every folder inside it); its files are
// the scan's to find.
//
// Watches are bounded by the kernel's limit per user: a space whose watch
// is refused with it gives back every watch it held and falls back to the
// tick, said once on standard error with the setting to raise.
//
// `FolderWatch` is thread-safe (one std::mutex, never held across a hook
// but the walk that adds a new folder's watches). Its reader thread waits
// on the kernel until `stop`; tests call `pump` instead and drive the
// quiet time through their own pacer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/inotify.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// How long a space's folder stays quiet after a change before its run
// starts: changes meanwhile join the same run.
inline constexpr std::chrono::milliseconds k_watch_quiet{200};

// Whether a changed name in a watched folder starts nothing: a name the
// walks skip (hidden, or `_meta` in any of the forms a file system may take
// for it, at any depth), or a temporary of this program's.
bool unwatched_name(std::string_view name);

// This program's own removals of files, noted just before they are made
// by whoever records them (a batch of deletions at a door): their events
// start nothing. A note whose event does not come within a few seconds
// (the removal failed, or the folder is not watched) is forgotten.
// Thread-safe; process-wide, as the watch is.
void note_own_removals(std::span<const std::filesystem::path> files);

class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
public:
    using Pacer = std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;
    struct Hooks {
        // Runs the job after the wait (the runtime's timer; a test's hand).
        Pacer pacer;
        // A space's run, once its quiet time is over.
        std::function<void(const std::string& address)> changed;
        // Watches past this many are refused as the kernel refuses them
        // past its limit; none: only the kernel's limit.
        std::optional<std::size_t> cap;
        // The kernel's limit as the line names it.
        std::function<std::string()> limit = inotify_watch_limit;
        std::ostream* log = nullptr;
    };

    static Result<std::shared_ptr<FolderWatch>> make(Hooks hooks);
    FolderWatch(Inotify inotify, Hooks hooks);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the space's folder and the folders below it, replacing what
    // the address watched before. Blocking (walks the folder). False when
    // the space fell back to the tick.
    bool watch(const std::string& address, const std::filesystem::path& folder);
    void unwatch(std::string_view address);
    bool watching(std::string_view address) const;
    // A stamp of the tables a watched space may hold: it moves with every
    // event that could bring or take away a table's log (a name of one made,
    // moved or removed, a folder moved or removed, a folder made that holds
    // one when its watches are set, events lost), so tables found while it
    // stood still stand. None while the space is not watched.
    std::optional<std::uint64_t> tables_stamp(std::string_view address) const;
    // How many folders are watched, over every space.
    std::size_t watches() const;

    // Reads and handles the events queued now, without waiting; how many.
    std::size_t pump();
    // Starts the reader thread, which pumps whenever events are queued
    // until `stop`. Once. The thread holds the watch while it runs.
    void start();
    // Ends the reader thread (waits for it, but from its own thread) and
    // watches nothing more. Any thread; more than once is fine.
    void stop();

private:
    struct Dir {
        std::string address;
        std::string rel;  // the folder's path in the space, "" for its top
    };
    struct Watched {
        std::filesystem::path folder;
        std::map<std::string, int> wds;  // by the folder's path in the space
        std::uint64_t tables_stamp = 0;
    };

    // Under the mutex. False when the space fell back meanwhile.
    // `holds_files`, when given, is set when the tree holds a name that is
    // not unwatched (below a folder that is); `holds_tables`, when it holds
    // a table's log there.
    bool add_tree(const std::string& address, const std::string& rel, bool* holds_files = nullptr,
                  bool* holds_tables = nullptr);
    bool add_one(const std::string& address, Watched& space, const std::string& rel);
    void drop_tree(const std::string& address, const std::string& rel);
    void drop_space(const std::string& address);
    void fall_back(const std::string& address);
    void handle(const Inotify::Event& event, std::set<std::string>& poked);
    void poke(const std::string& address);

    Inotify inotify_;
    Hooks hooks_;
    mutable std::mutex mutex_;
    std::map<int, Dir> dirs_;
    std::map<std::string, Watched, std::less<>> spaces_;
    std::set<std::string> said_;                     // spaces whose fallback was said
    std::set<std::string, std::less<>> pending_;     // spaces in their quiet time
    // Cookies of renames out of a placing temporary whose second half has
    // not come yet; bounded, since a half may never come (the target
    // folder not watched).
    static constexpr std::size_t k_own_moves_kept = 4096;
    std::set<std::uint32_t> own_moves_;
    std::atomic<bool> stopped_{false};
    std::thread reader_;
};

// The daemon's watch, made on first use and stopped with the daemon; `on`
// once the sync loop runs, since what a watched change starts is that
// loop's work done sooner.
struct HeldWatch {
    HeldWatch() = default;
    HeldWatch(const HeldWatch&) = delete;
    HeldWatch& operator=(const HeldWatch&) = delete;
    ~HeldWatch();
    std::atomic<bool> on{false};
    Locked<std::shared_ptr<FolderWatch>> watch;
};

// The daemon's side, called where a space is raised and where it stops
// being served: nothing until the sync loop starts the watch (on the
// caller's runtime), which watches every live space then. Blocking: walks
// the folders. A trial space is not watched (the tick does not scan it).
void start_watch(Daemon& d);
void watch_space(Daemon& d, std::string_view address, const std::filesystem::path& folder);
void unwatch_space(Daemon& d, std::string_view address);
// The watch's `tables_stamp` of a space; none when it is not watched.
std::optional<std::uint64_t> watched_tables_stamp(Daemon& d, std::string_view address);

// A watched space's run: the folder scan of a space served here and the
// touch when it logged rows; for a copy kept here, unless the quiet check
// finds it level with nothing changed, the touch that brings it level with
// its doors, whose exchange sends what changed here. Blocking.
void follow_folder(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon

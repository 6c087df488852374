// The watch of open spaces' folders and the run a change starts.

#include "daemon/sync/watch.hpp"

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/door_here.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/loop.hpp"
#include "daemon/sync/scan.hpp"
#include "daemon/sync/touched.hpp"
#include "daemon/sync/turns.hpp"
#include "daemon/sync/ways.hpp"
#include "model/space_paths.hpp"
#include "door/live_space.hpp"
#include "store/walk.hpp"
#include "util/log.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

namespace {

// A file written and closed, a name made, removed or moved, a file's times
// or mode changed: what a person's edit leaves. A write still under way
// shows at its close, so a half-written file starts no scan.
constexpr std::uint32_t k_watch_mask =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

// Stamps are drawn from one count, so that a space watched again never
// shows a stamp it showed before.
std::atomic<std::uint64_t> g_tables_stamps{0};

std::uint64_t next_tables_stamp() { return ++g_tables_stamps; }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "<name>.<pid>.<n>.writing", as `write_whole` names its temporary.
bool whole_write_temporary(std::string_view name) {
    constexpr std::string_view tail = ".writing";
    if (!name.ends_with(tail)) return false;
    name.remove_suffix(tail.size());
    for (int part = 0; part < 2; ++part) {
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || !all_digits(name.substr(dot + 1))) return false;
        name = name.substr(0, dot);
    }
    return true;
}

// ".<name>.<n>.syncing", as the staging names a file's bytes before they
// are renamed into place: whoever placed them records the file in its sync
// state, so the rename starts nothing.
bool placing_temporary(std::string_view name) {
    constexpr std::string_view tail = ".syncing";
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(tail)) return false;
    name.remove_suffix(tail.size());
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && all_digits(name.substr(dot + 1));
}

// A file with no name yet that was written in a watched folder (the placing
// writes its bytes so) tells its closing under "#<inode>", which names
// nothing there: its name, once it has one, comes by an event of its own.
bool unnamed_file_closed(const fs::path& folder, std::string_view name) {
    if (name.size() < 2 || name.front() != '#' || !all_digits(name.substr(1))) return false;
    std::error_code ec;
    return fs::symlink_status(folder / std::string(name), ec).type() == fs::file_type::not_found;
}

std::string joined(const std::string& rel, std::string_view name) {
    return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

bool inside(const std::string& rel, const std::string& top) {
    return rel == top || (rel.size() > top.size() && rel.starts_with(top) && rel[top.size()] == '/');
}

// Own removals noted and not met yet, by path, with when they were noted.
constexpr auto k_own_removal_life = std::chrono::seconds(5);
std::mutex g_own_guard;
std::map<std::string, std::chrono::steady_clock::time_point> g_own_removals;
std::atomic<bool> g_own_any{false};

// Whether the removal of `file` was noted (and forgets the note).
bool own_removal(const fs::path& file) {
    if (!g_own_any.load()) return false;
    std::lock_guard lock(g_own_guard);
    const auto found = g_own_removals.find(file.lexically_normal().string());
    if (found == g_own_removals.end()) return false;
    const bool fresh = std::chrono::steady_clock::now() - found->second < k_own_removal_life;
    g_own_removals.erase(found);
    g_own_any.store(!g_own_removals.empty());
    return fresh;
}

}  // namespace

void note_own_removals(std::span<const fs::path> files) {
    if (files.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_own_guard);
    for (auto it = g_own_removals.begin(); it != g_own_removals.end();)
        it = now - it->second >= k_own_removal_life ? g_own_removals.erase(it) : std::next(it);
    for (const auto& file : files) g_own_removals[file.lexically_normal().string()] = now;
    g_own_any.store(true);
}

bool unwatched_name(std::string_view name) {
    // The walks skip hidden and `_meta` names at any depth, the file step's
    // `.<name>.<n>.syncing` among them: a change there is nobody's to find.
    if (name.empty() || space::is_hidden(name)) return true;
    return whole_write_temporary(name);
}

Result<std::shared_ptr<FolderWatch>> FolderWatch::make(Hooks hooks) {
    Inotify inotify = TRY(Inotify::open());
    return std::make_shared<FolderWatch>(std::move(inotify), std::move(hooks));
}

FolderWatch::FolderWatch(Inotify inotify, Hooks hooks) : inotify_(std::move(inotify)), hooks_(std::move(hooks)) {}

FolderWatch::~FolderWatch() { stop(); }

void FolderWatch::start() {
    if (reader_.joinable()) return;
    reader_ = std::thread([self = shared_from_this()] {
        while (!self->stopped_.load() && self->inotify_.wait()) self->pump();
    });
}

void FolderWatch::stop() {
    stopped_.store(true);
    inotify_.wake();
    {
        std::lock_guard lock(mutex_);
        while (!spaces_.empty()) drop_space(spaces_.begin()->first);
    }
    if (!reader_.joinable()) return;
    // A hook on the reader's own thread may let the daemon go, and with it
    // the watch: that thread ends by itself at its next look at `stopped_`.
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
}

HeldWatch::~HeldWatch() {
    if (const auto held = watch.copy()) held->stop();
}

bool FolderWatch::watch(const std::string& address, const fs::path& folder) {
    std::lock_guard lock(mutex_);
    drop_space(address);
    Watched& space = spaces_[address];
    space.folder = folder;
    space.tables_stamp = next_tables_stamp();
    return add_tree(address, "");
}

void FolderWatch::unwatch(std::string_view address) {
    std::lock_guard lock(mutex_);
    drop_space(std::string(address));
}

bool FolderWatch::watching(std::string_view address) const {
    std::lock_guard lock(mutex_);
    return spaces_.contains(address);
}

std::optional<std::uint64_t> FolderWatch::tables_stamp(std::string_view address) const {
    std::lock_guard lock(mutex_);
    const auto found = spaces_.find(address);
    if (found == spaces_.end()) return std::nullopt;
    return found->second.tables_stamp;
}

std::size_t FolderWatch::watches() const {
    std::lock_guard lock(mutex_);
    return dirs_.size();
}

bool FolderWatch::add_one(const std::string& address, Watched& space, const std::string& rel) {
    const fs::path path = rel.empty() ? space.folder : space.folder / fs::path(rel);
    std::expected<int, int> wd = std::unexpected(ENOSPC);
    if (!hooks_.cap || dirs_.size() < *hooks_.cap) wd = inotify_.add(path, k_watch_mask);
    if (!wd) {
        if (wd.error() == ENOSPC) return false;
        return true;  // gone meanwhile, or not readable: the tick finds what it can
    }
    // One folder reached twice (a bind mount) keeps its first name.
    if (dirs_.emplace(*wd, Dir{address, rel}).second) space.wds[rel] = *wd;
    return true;
}

bool FolderWatch::add_tree(const std::string& address, const std::string& rel, bool* holds_files, bool* holds_tables) {
    const auto found = spaces_.find(address);
    if (found == spaces_.end()) return false;
    Watched& space = found->second;
    if (!add_one(address, space, rel)) {
        fall_back(address);
        return false;
    }
    const fs::path top = rel.empty() ? space.folder : space.folder / fs::path(rel);
    std::error_code ec;
    fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kind;
        if (entry.is_symlink(kind) || !entry.is_directory(kind)) {
            // Only a new folder's walk asks: a space's first walk names no file.
            if (holds_files || holds_tables) {
                const std::string name = entry.path().filename().string();
                if (holds_files && !unwatched_name(name)) *holds_files = true;
                if (holds_tables && name.ends_with(store::sync::k_table_log_suffix)) *holds_tables = true;
            }
            continue;
        }
        const std::string child = entry.path().lexically_relative(space.folder).generic_string();
        if (unwatched_name(entry.path().filename().string())) {
            it.disable_recursion_pending();
            continue;
        }
        if (!add_one(address, space, child)) {
            fall_back(address);
            return false;
        }
    }
    return true;
}

void FolderWatch::drop_tree(const std::string& address, const std::string& rel) {
    const auto found = spaces_.find(address);
    if (found == spaces_.end()) return;
    auto& wds = found->second.wds;
    for (auto it = wds.lower_bound(rel); it != wds.end() && inside(it->first, rel);) {
        inotify_.remove(it->second);
        dirs_.erase(it->second);
        it = wds.erase(it);
    }
}

void FolderWatch::drop_space(const std::string& address) {
    const auto found = spaces_.find(address);
    if (found == spaces_.end()) return;
    for (const auto& [rel, wd] : found->second.wds) {
        inotify_.remove(wd);
        dirs_.erase(wd);
    }
    spaces_.erase(found);
}

void FolderWatch::fall_back(const std::string& address) {
    drop_space(address);
    if (!said_.insert(address).second || !hooks_.log) return;
    *hooks_.log << "watch " << address << ": the system's limit of watched folders ("
                << (hooks_.limit ? hooks_.limit() : std::string("unknown"))
                << ") is reached, so this space's changes are found by the sync tick alone, every "
                << k_tick_period.count() << " s; raise /proc/sys/fs/inotify/max_user_watches to have them seen at once\n"
                << std::flush;
}

void FolderWatch::handle(const Inotify::Event& event, std::set<std::string>& poked) {
    if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: every watched space may have changed.
        for (auto& [address, space] : spaces_) {
            space.tables_stamp = next_tables_stamp();
            poked.insert(address);
        }
        return;
    }
    const auto found = dirs_.find(event.wd);
    if (found == dirs_.end()) return;
    const Dir dir = found->second;
    if (event.mask & IN_IGNORED) {
        // The folder went (or its watch was removed): forget it.
        dirs_.erase(found);
        if (auto space = spaces_.find(dir.address); space != spaces_.end()) {
            auto at = space->second.wds.find(dir.rel);
            if (at != space->second.wds.end() && at->second == event.wd) space->second.wds.erase(at);
        }
        return;
    }
    // Whatever else it starts: a table's log, or a folder that may hold
    // some, came or went. A watched folder made here moves it below, only
    // when the walk that sets its watches finds a table's log in it: a first
    // sync makes folders all along, and each would send every push on a
    // walk of the whole space.
    const auto move_stamp = [&] {
        if (auto space = spaces_.find(dir.address); space != spaces_.end())
            space->second.tables_stamp = next_tables_stamp();
    };
    constexpr std::uint32_t names_changed = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    const bool watched_folder_made = (event.mask & IN_CREATE) && (event.mask & IN_ISDIR) && !unwatched_name(event.name);
    if ((event.mask & names_changed) && !watched_folder_made &&
        ((event.mask & IN_ISDIR) || event.name.ends_with(store::sync::k_table_log_suffix)))
        move_stamp();
    // This program's own placements start nothing: the rename of a placing
    // temporary into its name (one rename, so both halves come in one
    // read, the first half first) and a folder it made on the way, which
    // holds no file yet. Their files are recorded by whoever placed them;
    // a run for each would walk the whole space over and over while a
    // burst of files arrives.
    if ((event.mask & IN_MOVED_FROM) && event.cookie != 0 && placing_temporary(event.name)) {
        if (own_moves_.size() >= k_own_moves_kept) own_moves_.clear();
        own_moves_.insert(event.cookie);
        return;
    }
    if ((event.mask & IN_MOVED_TO) && event.cookie != 0 && own_moves_.erase(event.cookie) > 0) return;
    if (unwatched_name(event.name)) return;
    const auto folder_of = [&]() -> std::optional<fs::path> {
        const auto space = spaces_.find(dir.address);
        if (space == spaces_.end()) return std::nullopt;
        return dir.rel.empty() ? space->second.folder : space->second.folder / fs::path(dir.rel);
    };
    if ((event.mask & IN_DELETE) && !(event.mask & IN_ISDIR))
        if (const auto folder = folder_of(); folder && own_removal(*folder / event.name)) return;
    if (event.mask == IN_CLOSE_WRITE)
        if (const auto folder = folder_of(); folder && unnamed_file_closed(*folder, event.name)) return;
    if (event.mask & IN_ISDIR) {
        const std::string child = joined(dir.rel, event.name);
        if (event.mask & (IN_MOVED_FROM | IN_DELETE)) drop_tree(dir.address, child);
        if (event.mask & IN_MOVED_TO) (void)add_tree(dir.address, child);
        if (event.mask & IN_CREATE) {
            // A file made in it before its watch was set is seen by the walk
            // that sets the watches; one made later, by the watch.
            bool holds_files = false;
            bool holds_tables = false;
            const bool added = add_tree(dir.address, child, &holds_files, &holds_tables);
            // A table's log made in it after its watch was set moves the stamp by its own event.
            if (holds_tables) move_stamp();
            if (added && !holds_files) return;
        }
    }
    poked.insert(dir.address);
}

std::size_t FolderWatch::pump() {
    std::vector<Inotify::Event> events;
    std::set<std::string> poked;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = inotify_.read(events);
        for (const auto& event : events) handle(event, poked);
    }
    for (const auto& address : poked) poke(address);
    return count;
}

void FolderWatch::poke(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        if (!pending_.insert(address).second) return;  // within its quiet time already
    }
    std::weak_ptr<FolderWatch> weak = weak_from_this();
    hooks_.pacer(k_watch_quiet, [weak, address] {
        const auto me = weak.lock();
        if (!me) return;
        {
            std::lock_guard lock(me->mutex_);
            me->pending_.erase(address);
        }
        me->hooks_.changed(address);
    });
}

// ---- the daemon's side ----

namespace {

// Under `TARNWICK1_TEST_MODE=1` only, `TARNWICK1_TEST_WATCHES` (a whole
// number) bounds the watches as the kernel's limit would, so that a test
// reaches the limit without changing the machine's.
std::optional<std::size_t> test_cap() {
    if (!vault::is_test_mode()) return std::nullopt;
    const auto text = env_text("TARNWICK1_TEST_WATCHES");
    if (!text || !all_digits(*text) || text->size() > 9) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(*text));
}

// Each space's runs, one at a time on the blocking pool: a change during a
// run asks for one more run after it.
struct Gates {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<OneAtATime>, std::less<>> by_space;
};

std::shared_ptr<FolderWatch> daemon_watch(Daemon& d) {
    return d.turns().folder_watch.watch.with([&](std::shared_ptr<FolderWatch>& held) -> std::shared_ptr<FolderWatch> {
        if (held) return held;
        Runtime* runtime = Runtime::current();
        if (!runtime) return nullptr;
        auto gates = std::make_shared<Gates>();
        FolderWatch::Hooks hooks;
        // A daemon that is stopping (or gone) starts no run: its runtime
        // may be going with it.
        hooks.pacer = [runtime, weak = d.me()](std::chrono::steady_clock::duration wait, std::function<void()> job) {
            const auto held = weak.lock();
            if (held && !held->stopping.load()) runtime->after(wait, std::move(job));
        };
        hooks.changed = [runtime, gates, weak = d.me()](const std::string& address) {
            std::shared_ptr<OneAtATime> gate;
            {
                std::lock_guard lock(gates->mutex);
                auto& slot = gates->by_space[address];
                if (!slot)
                    slot = std::make_shared<OneAtATime>(
                        [runtime](std::function<void()> job) { runtime->blocking(std::move(job)); });
                gate = slot;
            }
            gate->beat([weak, address] {
                const auto held = weak.lock();
                if (held && !held->stopping.load()) follow_folder(*held, address);
            });
        };
        hooks.cap = test_cap();
        hooks.log = &std::cerr;
        auto made = FolderWatch::make(std::move(hooks));
        if (!made) {
            diag("watch", made.error().message + "; changes are found by the sync tick alone");
            return nullptr;
        }
        held = std::move(*made);
        held->start();
        return held;
    });
}

}  // namespace

void start_watch(Daemon& d) {
    d.turns().folder_watch.on.store(true);
    // A space raised from now on watches itself; those live already are
    // watched here (one raised meanwhile may be watched twice, the second
    // replacing the first).
    std::vector<std::pair<std::string, fs::path>> live;
    d.door_here().live.with([&](const DoorHere::LiveMap& map) {
        for (const auto& [address, space] : map)
            if (!space->space.read([](const space::Space& record) { return record.trial; }))
                live.emplace_back(address, space->folder);
    });
    for (const auto& [address, folder] : live) watch_space(d, address, folder);
}

void watch_space(Daemon& d, std::string_view address, const fs::path& folder) {
    if (!d.turns().folder_watch.on.load()) return;
    if (const auto watch = daemon_watch(d)) (void)watch->watch(std::string(address), folder);
}

void unwatch_space(Daemon& d, std::string_view address) {
    const auto watch = d.turns().folder_watch.watch.copy();
    if (watch) watch->unwatch(address);
}

std::optional<std::uint64_t> watched_tables_stamp(Daemon& d, std::string_view address) {
    const auto watch = d.turns().folder_watch.watch.copy();
    return watch ? watch->tables_stamp(address) : std::nullopt;
}

void follow_folder(Daemon& d, std::string_view address) {
    const auto found = space_any(d, address);
    if (!found || found->record.trial || !live_space(d, address)) return;
    if (found->record.replica) {
        // Files this program placed there show as changes too; a copy that
        // is level and whose walk finds nothing needs no exchange.
        if (quiet_with(d, address, found->folder)) return;
    } else {
        const auto logged = scan_space(d, address);
        if (!logged) {
            diag("scan " + std::string(address), logged.error().message);
            return;
        }
        if (*logged == 0) return;
    }
    // The quiet time folded the burst already.
    if (auto done = touched(d, address, Exchange::yes, Push::yes, Folded::yes); !done)
        diag(std::string(address), "touched: " + done.error().message);
}

}  // namespace tarnwick::daemon

// Files and folders dropped from a space, many at once. A folder removed on
// another device arrives as one deletion per file, many in flight together;
// filing each alone would write and flush the whole sync state once per
// file, which grows with the space and so slows down as the burst goes on.
// Instead, whoever finds no one dropping drops every deletion waiting at
// that moment, and those that come while it removes them, under one
// filing turn: the removals, one flush per folder touched, the deletion
// rows in one append, one save of the state. Each
// deletion still gets its own row and its own answer, and its caller is
// answered only after all of that reached the disk.
//
// The folder is flushed before the rows and the state say the file is gone:
// a removal lost to a power cut after the state forgot the file would bring
// the file back as a new one at the next walk, and send it everywhere again.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/editing/dropping.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/async_mutex.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;
namespace sync = store::sync;

namespace {

// One deletion on its way.
struct Drop {
    std::string wire;
    std::string writer;
    std::optional<Result<void>> result;  // set by whoever dropped the batch
};

// Gives deletions that came since the batch was taken, at most `most`.
using MoreDrops = std::function<std::vector<Drop*>(std::size_t most)>;
using DropAll = std::function<void(std::vector<Drop*>&, const MoreDrops&)>;

// The most deletions one batch takes in while it removes.
constexpr std::size_t k_batch_most = 1024;

// The deletions of one space folder waiting. Whoever finds no one dropping
// drops every one waiting, its own among them; the others wait for their
// answer, and one of those still waiting when it ends drops next. The
// batch is taken once the filing turn is held, so that the deletions that
// came while a scan or a file step held it go together.
class DropQueue {
public:
    Result<void> drop(Drop& job, AsyncMutex& turn, const DropAll& drop_all) {
        std::unique_lock lock(mutex_);
        waiting_.push_back(&job);
        while (!job.result) {
            if (dropping_) {
                done_.wait(lock);
                continue;
            }
            dropping_ = true;
            lock.unlock();
            std::optional<AsyncMutex::Guard> held;
            std::vector<Drop*> batch;
            try {
                held.emplace(turn.lock_blocking());
                lock.lock();
                batch.swap(waiting_);
                lock.unlock();
                drop_all(batch, [this](std::size_t most) {
                    std::lock_guard more(mutex_);
                    const auto n = static_cast<std::ptrdiff_t>(std::min(most, waiting_.size()));
                    std::vector<Drop*> came(waiting_.begin(), waiting_.begin() + n);
                    waiting_.erase(waiting_.begin(), waiting_.begin() + n);
                    return came;
                });
            } catch (const std::exception& e) {
                for (Drop* j : batch)
                    if (!j->result) j->result = fail(ErrorKind::io, std::string("dropping files: ") + e.what());
            }
            held.reset();
            lock.lock();
            dropping_ = false;
            done_.notify_all();
        }
        return std::move(*job.result);
    }

    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Drop*> waiting_;
    bool dropping_ = false;
};

std::shared_ptr<DropQueue> drop_queue_of(const fs::path& folder) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<DropQueue>> queues;
    std::lock_guard lock(guard);
    auto& slot = queues[folder.lexically_normal().string()];
    if (!slot) slot = std::make_shared<DropQueue>();
    return slot;
}

constexpr std::size_t k_removing = 8;  // removals at once

// Removes what is at the path, as `info` found it: a file or link through
// the Env (what a power cut keeps of it is its folder's flush), a folder
// whole.
Result<void> remove_one(Env& env, const fs::path& disk, const Result<FileInfo>& info) {
    if (!info || !info->exists()) return fail(ErrorKind::not_found, "nothing at " + disk.string());
    if (info->kind == FileKind::folder) return remove_at(disk);
    auto removed = env.remove(disk);
    // The same path twice in one batch: whichever came second finds nothing.
    if (!removed)
        if (const auto now = env.info(disk, Follow::no_links); now && !now->exists())
            return fail(ErrorKind::not_found, "nothing at " + disk.string());
    return removed;
}

// Removes `batch[from..]`, several at once: a removal waits on the file
// system's journal far longer than on its folder.
void remove_from(Env& env, const fs::path& folder, std::span<Drop* const> batch, std::size_t from,
                 std::vector<char>& links, std::vector<std::optional<Result<void>>>& removals) {
    links.resize(batch.size(), 0);
    removals.resize(batch.size());
    // Recorded below: the folder's watch need not find them again.
    std::vector<fs::path> disks;
    disks.reserve(batch.size() - from);
    for (std::size_t i = from; i < batch.size(); ++i) disks.push_back(space::disk(folder, batch[i]->wire));
    note_own_removals(disks);
    std::atomic<std::size_t> next{from};
    const auto work = [&] {
        for (std::size_t i = next++; i < batch.size(); i = next++) {
            const fs::path& disk = disks[i - from];
            const auto info = env.info(disk, Follow::no_links);
            links[i] = info && info->kind == FileKind::link;
            removals[i].emplace(remove_one(env, disk, info));
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < std::min(k_removing, batch.size() - from); ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
}

// The batch, under the filing turn.
void drop_all(Daemon& d, std::string_view address, const fs::path& folder, std::vector<Drop*>& batch,
              const MoreDrops& more) {
    Env& env = d.env();

    // Removed, then flushed folder by folder: a deletion whose folder did
    // not flush has not happened as far as anyone is told.
    struct Removed {
        Drop* job;
        bool link;
    };
    // The deletions that came while these were removed join them, until
    // none came: the many in flight of a folder removed elsewhere reach
    // here one by one, and the first of them, found alone, would otherwise
    // pay the flushes and the state's save by itself while the rest wait.
    std::vector<char> links;
    std::vector<std::optional<Result<void>>> removals;
    for (std::size_t from = 0; from < batch.size();) {
        remove_from(env, folder, batch, from, links, removals);
        from = batch.size();
        if (batch.size() >= k_batch_most) break;
        const std::vector<Drop*> came = more(k_batch_most - batch.size());
        batch.insert(batch.end(), came.begin(), came.end());
    }
    std::map<fs::path, std::vector<Removed>> by_folder;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!*removals[i]) {
            batch[i]->result = std::unexpected(removals[i]->error());
            continue;
        }
        by_folder[space::disk(folder, batch[i]->wire).parent_path()].push_back(Removed{batch[i], links[i] != 0});
    }
    std::vector<Drop*> files, gone_links;
    for (const auto& [path, removed] : by_folder) {
        const auto flushed = env.sync_folder(path);
        for (const Removed& r : removed) {
            if (!flushed) r.job->result = std::unexpected(flushed.error());
            else (r.link ? gone_links : files).push_back(r.job);
        }
    }

    // The deletion rows in the order the deletions came, one batch per
    // writer in a row, and the state saved once for them all.
    std::vector<Drop*> logged;
    {
        auto state_lock = sync::lock_state(folder);
        sync::State state = sync::State::take(folder, env);
        for (std::size_t at = 0; at < files.size();) {
            std::size_t end = at;
            std::vector<FileChange> changes;
            std::vector<std::string_view> wires;
            while (end < files.size() && files[end]->writer == files[at]->writer) {
                wires.push_back(files[end]->wire);
                changes.push_back(FileChange{files[end++]->wire, std::nullopt});
            }
            table_files_gone(d, address, folder, wires);
            const FilesLogged rows = log_files_into(d, address, folder, changes, files[at]->writer, state);
            for (std::size_t i = at; i < end; ++i) {
                if (i - at < rows.done) logged.push_back(files[i]);
                else if (rows.error) files[i]->result = std::unexpected(*rows.error);
                else files[i]->result = fail(ErrorKind::io, "logging the deletion of " + files[i]->wire + " stopped");
            }
            at = end;
        }
        if (auto saved = std::move(state).keep(folder, env); !saved)
            for (Drop* job : logged) job->result = std::unexpected(saved.error());
    }
    // A link row goes with its link only; then the rows bound to each path.
    const space::Links linked = gone_links.empty() ? space::Links{} : links_of(d, address);
    for (Drop* job : gone_links)
        if (linked.contains(job->wire))
            if (auto noted = note_link(d, address, job->wire, std::nullopt); !noted)
                job->result = std::unexpected(noted.error());
    logged.insert(logged.end(), gone_links.begin(), gone_links.end());
    for (Drop* job : logged) {
        if (job->result) continue;
        if (auto moved = move_published(d, address, job->wire, std::nullopt); !moved) {
            job->result = std::unexpected(moved.error());
            continue;
        }
        if (auto moved = move_path_rows(d, address, job->wire, std::nullopt); !moved) {
            job->result = std::unexpected(moved.error());
            continue;
        }
        job->result.emplace();
    }
    if (!by_folder.empty()) tell_changed(d, "spaces", std::nullopt);
}

}  // namespace

Result<void> drop_together(Daemon& d, std::string_view address, const fs::path& folder, std::string_view wire,
                          std::string_view writer) {
    Drop job{std::string(wire), std::string(writer), std::nullopt};
    const std::string at(address);
    const auto turn = filing_turn(d.turns(), address);
    return drop_queue_of(folder)->drop(job, *turn, [&d, at, folder](std::vector<Drop*>& batch, const MoreDrops& more) {
        drop_all(d, at, folder, batch, more);
    });
}

std::size_t drops_waiting(const fs::path& folder) { return drop_queue_of(folder)->waiting(); }

}  // namespace tarnwick::daemon

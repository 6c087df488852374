// Whole files written into a space, many at once. Each writer writes and
// flushes its bytes beside the target on its own thread; the placing that
// follows (the check for an unlogged local edit, the rename, the folder
// flush, the row and the sync state) is done for every writer waiting at
// that moment by one of them, under one filing turn, with one flush per
// folder touched, one flush of the file rows and one save of the state. A
// file counts as arrived, and its writer is answered, only after all of
// that reached the disk.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/editing/placing.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;
namespace sync = store::sync;

namespace {

// One writer's file on its way.
struct Job {
    std::string wire;
    std::string hash;
    std::uint64_t n = 0;
    std::string writer;
    std::optional<sync::Staged> staged;
    std::optional<Result<void>> result;  // set by whoever placed the batch
};

using PlaceAll = std::function<void(std::span<Job* const>)>;

// The writers of one space folder waiting to be placed. Whoever finds no
// one placing places every job waiting, its own among them; the others wait
// for their answer, and one of those waiting when it ends places next.
//
// Before it takes the batch, a placer waits for the writers that were
// still writing their bytes when it came (each places a whole state
// file): writers answered together come back together, and the first of
// them back would otherwise place its file alone, the rest after it.
// Writers that begin later are not waited for, so the wait ends.
class Queue {
public:
    // A writer's bytes are on their way: `place` or `gave_up` follows.
    void begin() {
        std::lock_guard lock(mutex_);
        ++begun_;
    }
    void gave_up() {
        std::lock_guard lock(mutex_);
        ++settled_;
        settled_cv_.notify_all();
    }

    Result<void> place(Job& job, const PlaceAll& place_all) {
        std::unique_lock lock(mutex_);
        waiting_.push_back(&job);
        ++settled_;
        settled_cv_.notify_all();
        while (!job.result) {
            if (placing_) {
                done_.wait(lock);
                continue;
            }
            placing_ = true;
            const std::uint64_t coming = begun_;
            settled_cv_.wait(lock, [&] { return settled_ >= coming; });
            std::vector<Job*> batch;
            batch.swap(waiting_);
            lock.unlock();
            try {
                place_all(batch);
            } catch (const std::exception& e) {
                for (Job* j : batch)
                    if (!j->result) j->result = fail(ErrorKind::io, std::string("placing files: ") + e.what());
            }
            lock.lock();
            placing_ = false;
            done_.notify_all();
        }
        return std::move(*job.result);
    }

private:
    std::mutex mutex_;
    // Apart, so that each writer that comes wakes only the placer waiting
    // for it, not every writer waiting for its batch (sixty-four writers
    // woke each other thousands of times per batch).
    std::condition_variable settled_cv_;  // the placer waits here for the writers still writing
    std::condition_variable done_;        // the others wait here for a batch to end
    std::vector<Job*> waiting_;
    bool placing_ = false;
    std::uint64_t begun_ = 0;    // writers that began writing their bytes
    std::uint64_t settled_ = 0;  // of those, the ones waiting here or gone
};

std::shared_ptr<Queue> queue_of(const fs::path& folder) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<Queue>> queues;
    std::lock_guard lock(guard);
    auto& slot = queues[folder.lexically_normal().string()];
    if (!slot) slot = std::make_shared<Queue>();
    return slot;
}

void place_all(Daemon& d, std::string_view address, const fs::path& folder, std::span<Job* const> batch) {
    auto turn = filing_turn(d.turns(), address)->lock_blocking();
    // The state is read once for the batch and saved once, under its lock
    // throughout, so that no other writer's change between is lost.
    auto state_lock = sync::lock_state(folder);
    sync::State state = sync::State::take(folder, d.env());
    std::uint64_t conflicts = 0;

    // Local edits set aside, files renamed into place.
    std::vector<Job*> landed;
    for (Job* job : batch) {
        // A folder of the file's name goes, or is set aside, or keeps it out.
        if (in_the_way(d.env(), folder, job->wire) == InTheWay::folder_here) {
            auto cleared = clear_for_file(d, address, folder, job->wire, state);
            if (!cleared) {
                job->result = std::unexpected(cleared.error());
                continue;
            }
            if (*cleared) ++conflicts;
        }
        auto aside = aside_if_unlogged(d, address, folder, job->wire, job->hash, state);
        if (!aside) {
            job->result = std::unexpected(aside.error());
            continue;
        }
        if (*aside) ++conflicts;
        if (auto put = job->staged->land(); !put) {
            job->result = std::unexpected(put.error());
            continue;
        }
        landed.push_back(job);
    }
    // One flush per folder: a file whose folder did not flush has not
    // arrived, however its bytes stand.
    std::map<fs::path, std::vector<Job*>> by_folder;
    for (Job* job : landed) by_folder[job->staged->folder().path()].push_back(job);
    std::vector<Job*> arrived;
    for (auto& [path, jobs] : by_folder) {
        auto flushed = jobs.front()->staged->folder().sync();
        for (Job* job : jobs) {
            if (flushed) arrived.push_back(job);
            else job->result = std::unexpected(flushed.error());
        }
    }
    // Rows in the order the writers came, one batch per writer in a row.
    std::vector<Job*> logged;
    std::vector<std::pair<std::string, Written>> noted;
    for (std::size_t at = 0; at < arrived.size();) {
        std::size_t end = at;
        std::vector<FileChange> changes;
        while (end < arrived.size() && arrived[end]->writer == arrived[at]->writer) {
            Job* job = arrived[end++];
            if (auto written = note_written(d, address, folder, job->wire)) noted.emplace_back(job->wire, *written);
            table_file_moved(d, address, folder, job->wire, std::nullopt);
            changes.push_back(FileChange{job->wire, FileContent{job->hash, job->n, std::nullopt}});
        }
        const FilesLogged rows = log_files_into(d, address, folder, changes, arrived[at]->writer, state);
        for (std::size_t i = at; i < end; ++i) {
            if (i - at < rows.done) logged.push_back(arrived[i]);
            else if (rows.error) arrived[i]->result = std::unexpected(*rows.error);
            else arrived[i]->result = fail(ErrorKind::io, "logging " + arrived[i]->wire + " stopped");
        }
        at = end;
    }
    state.conflicts += conflicts;
    // The notes whose write the state now holds as seen are not needed
    // once it is saved; the others (a row not logged, a file changed after
    // it landed) stay.
    std::erase_if(noted, [&](const auto& note) { return !seen_holds(state, note.first, note.second); });
    auto saved = std::move(state).keep(folder, d.env());
    if (saved) forget_written(d, address, noted);
    for (Job* job : logged) {
        if (saved) job->result.emplace();
        else job->result = std::unexpected(saved.error());
    }
    if (!landed.empty()) tell_changed(d, "spaces", std::nullopt);
}

}  // namespace

Result<Placement> placement_of(Daemon& d, std::string_view address, const fs::path& folder, std::string_view wire) {
    const auto over = space::link_over(links_of(d, address), wire);
    if (!over) return Placement{folder, std::string(wire)};
    const fs::path link = space::disk(folder, over->first);
    const auto info = d.env().info(link, Follow::no_links);
    // A folder linked in on another device is not here to write into.
    if (!info || info->kind != FileKind::link) return Placement{folder, std::string(wire)};
    if (wire.size() <= over->first.size()) return fail(ErrorKind::invalid, over->first + " is a linked folder, not a file");
    std::error_code lands_ec, kept_ec;
    const fs::path lands = fs::weakly_canonical(link, lands_ec);
    const fs::path kept_out = fs::weakly_canonical(own_data_of(d.dir()), kept_ec);
    if (lands_ec || kept_ec || path_holds(kept_out, lands))
        return fail(ErrorKind::forbidden, over->first + " leads into this device's own data");
    return Placement{link, std::string(wire.substr(over->first.size() + 1))};
}

Result<void> place_whole(Daemon& d, std::string_view address, const fs::path& folder, std::string_view wire,
                         ByteView bytes, std::string_view writer) {
    Job job{std::string(wire), blake3_hex(bytes), bytes.size(), std::string(writer), std::nullopt, std::nullopt};
    // The bytes are written beside the file: a file above it is met first.
    if (in_the_way(d.env(), folder, wire) == InTheWay::file_above) {
        auto turn = filing_turn(d.turns(), address)->lock_blocking();
        if (TRY(clear_for_file(d, address, folder, wire, sync::State::load(folder, d.env()))))
            TRY(sync::update_state(folder, [](sync::State& state) { ++state.conflicts; }));
    }
    const auto queue = queue_of(folder);
    queue->begin();
    {
        // However the write ends short of the queue, a placer waiting for it
        // is told.
        struct Settle {
            Queue& queue;
            bool staged = false;
            ~Settle() {
                if (!staged) queue.gave_up();
            }
        } settle{*queue};
        const Placement at = TRY(placement_of(d, address, folder, wire));
        job.staged.emplace(TRY(sync::stage_write(at.root, at.rest, bytes, d.env())));
        settle.staged = true;
    }
    const std::string at(address);
    return queue->place(job, [&d, at, folder](std::span<Job* const> batch) {
        place_all(d, at, folder, batch);
    });
}

}  // namespace tarnwick::daemon

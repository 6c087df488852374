#include "daemon/sync/room.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/turns.hpp"
#include "model/space_folders.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

constexpr std::string_view k_library = "_library";

bool in_library(std::string_view path) {
    return path == k_library || (path.starts_with(k_library) && path.size() > k_library.size() &&
                                 path[k_library.size()] == '/');
}

struct Candidate {
    std::uint64_t opened = 0;
    std::string path;
    std::uint64_t size = 0;
    auto operator<=>(const Candidate&) const = default;
};

std::vector<Candidate> candidates(const fs::path& folder, const sync::State& state, Env& env) {
    std::vector<Candidate> out;
    for (const auto& [path, seen] : state.seen) {
        if (in_library(path)) continue;
        const auto info = env.info(space::disk(folder, path), Follow::links);
        if (!info || info->kind != FileKind::file) continue;
        if (sync::edited_here(folder, path, sync::FileMeta::of(*info), state, env)) continue;
        const auto opened = state.opened.find(path);
        out.push_back(Candidate{opened == state.opened.end() ? 0 : opened->second, path, seen.n});
    }
    std::sort(out.begin(), out.end());
    return out;
}

void say(std::string_view address, std::string_view error) {
    diag("replica " + std::string(address), "letting go of kept files: " + std::string(error));
}

}  // namespace

Result<LetGo> let_go_of(const fs::path& folder, std::uint64_t excess, Env& env) {
    const auto held = sync::lock_state(folder);
    sync::State state = sync::State::load(folder, env);
    LetGo done;
    std::optional<Error> failed;
    for (const auto& candidate : candidates(folder, state, env)) {
        if (excess == 0) break;
        if (auto removed = env.remove(space::disk(folder, candidate.path)); !removed) {
            failed = removed.error();
            break;
        }
        state.seen.erase(candidate.path);
        state.opened.erase(candidate.path);
        excess -= std::min(excess, candidate.size);
        ++done.files;
        done.bytes += candidate.size;
    }
    // Saved after a failed removal too: the files already removed must not
    // stay recorded as present, or the next push would delete them at
    // every other door.
    if (done.files > 0) TRY(state.save(folder, env));
    if (failed) return std::unexpected(*failed);
    return done;
}

void evict_kept(Daemon& d, std::string_view address) {
    const StorageState use = storage_state(d);
    evict_kept_over(d, address, StorageUse{use.used, use.limit});
}

void evict_kept_over(Daemon& d, std::string_view address, StorageUse use) {
    if (!on_demand(d, address)) return;
    auto kept = space(d, address);
    if (!kept) kept = replica_dir(d, address);
    if (kept && kept->record.chat) return;
    if (use.used <= use.budget) return;

    auto turn = exchange_turn(d.turns(), address)->lock_blocking();
    // Looked up under the turn, so that a copy left meanwhile is not used.
    const auto copy = replica_dir(d, address);
    if (!copy) return say(address, copy.error().message);
    const auto done = let_go_of(copy->folder, use.used - use.budget, d.env());
    if (!done) return say(address, done.error().message);
    // The next copy weighs its room on what is left now.
    if (done->files > 0) storage_changed(d);
}

std::vector<Waiting> unsynced(Daemon& d) {
    std::vector<Waiting> out;
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) {
        if (!record.replica) continue;
        const auto state = sync::State::load(folder, d.env());
        if (state.over.empty()) continue;
        Waiting waiting{record.name, record.replica->address, {}, 0};
        for (const auto& [path, size] : state.over) {
            waiting.paths.push_back(path);
            waiting.bytes += size;
        }
        out.push_back(std::move(waiting));
    }
    return out;
}

}  // namespace tarnwick::daemon

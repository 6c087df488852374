// Sweeping the backups folder: by age, by share of the disk, and of blobs
// no snapshot names any more.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backup/backups.hpp"
#include "backup/backups_util.hpp"
#include "diag/volume.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::backup {

namespace fs = std::filesystem;

namespace {

// What the folder listing told about one blob: its size as stored, compressed, and its time in
// whole seconds, with a time before 1970 held as 0.
struct BlobFacts {
    std::uint64_t size = 0;
    std::uint64_t mtime_s = 0;
};

// Stops at zero: a time ahead of the clock counts as brand new. Plain unsigned subtraction would
// wrap to a huge age and make a new snapshot or blob look long expired.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Space snapshots that were not automatic stay whatever their age or the cap, and so does the one
// profile snapshot given by id. Both passes below, by age and by cap, ask here.
bool removable(const Snapshot& s, const std::string& kept_profile) {
    return !(s.kind == Kind::space && !s.automatic) && s.id != kept_profile;
}

}  // namespace

Result<Stats> Backups::sweep(std::uint32_t days, std::uint64_t now_s, std::optional<std::uint64_t> cap) const {
    std::vector<Snapshot> list = this->list();

    std::unordered_map<std::string, std::vector<std::string>> hashes;  // id -> hashes of its items
    // Read before anything is removed: a list that cannot be read ends the sweep here, as the
    // blobs it names would otherwise look unnamed.
    for (const auto& s : list) {
        auto& of = hashes[s.id];
        for (auto& item : TRY(items(s.id)))
            if (item.h) of.push_back(std::move(*item.h));
    }

    std::unordered_map<std::string, BlobFacts> blobs;
    // A blobs folder that cannot be listed leaves the table empty; nothing is then removed as a
    // blob, and the cap is not applied.
    if (auto folders = env_->list(root_ / "blobs", Follow::no_links)) {
        for (const auto& folder : *folders) {
            if (folder.info.kind != FileKind::folder) continue;
            auto listed = env_->list(root_ / "blobs" / folder.name, Follow::no_links);
            if (!listed) continue;
            for (const auto& entry : *listed) {
                if (entry.info.kind != FileKind::file || !utf8_valid(entry.name)) continue;
                blobs[entry.name] =
                    BlobFacts{entry.info.size, entry.info.mtime_s > 0 ? static_cast<std::uint64_t>(entry.info.mtime_s) : 0};
            }
        }
    }

    std::string kept_profile;
    // The first profile snapshot in list order is spared, so a sweep leaves at least one if there
    // was one.
    for (const auto& s : list)
        if (s.kind == Kind::profile) {
            kept_profile = s.id;
            break;
        }

    std::vector<std::string> drops;
    const std::uint64_t limit = static_cast<std::uint64_t>(days) * k_day_s;
    std::erase_if(list, [&](const Snapshot& s) {
        // A snapshot exactly at the limit stays. With 0 days the limit is 0, so one taken this
        // very second stays and one a second old goes.
        if (!removable(s, kept_profile) || age(now_s, s.at) <= limit) return false;
        drops.push_back(s.id);
        return true;
    });

    // Worked out anew from what is left in the list at each call, so a blob shared by two
    // snapshots stays named until both are gone.
    auto referenced = [&] {
        std::unordered_set<std::string> out;
        for (const auto& s : list)
            for (const auto& h : hashes[s.id]) out.insert(h);
        return out;
    };

    bool over = false;
    if (cap) {
        for (;;) {
            const auto named = referenced();
            std::uint64_t total = 0;
            // Each blob counts once however many snapshots share it. With a cap of 100, A naming x
            // (60) and y (30), and B naming y and z (40), the total is 130; giving up B frees only
            // z and leaves 90.
            for (const auto& h : named)
                if (auto it = blobs.find(h); it != blobs.end()) total += it->second.size;
            over = !blobs.empty() && !named.empty() && total > *cap;
            if (!over || list.empty()) break;
            // Searched from the end of the list, one victim per round, since what a snapshot frees
            // depends on which others still share its blobs.
            auto victim = std::find_if(list.rbegin(), list.rend(),
                                       [&](const Snapshot& s) { return removable(s, kept_profile); });
            // Only spared snapshots are left: the total stays above the cap, and `over` stays true
            // for the stats.
            if (victim == list.rend()) break;
            drops.push_back(victim->id);
            // A reverse iterator's base() is one element further on: for a victim at index 3 it is
            // 4, so the next one's base() is the victim itself.
            list.erase(std::next(victim).base());
        }
    }

    // Snapshots go before their blobs. A failure here ends the sweep with the blobs untouched, so
    // no remaining list loses one.
    for (const auto& id : drops) TRY(drop(id));

    {
        // Takes starting now wait until the removals are done; those in
        // flight keep `tmp/` and every blob written or named since they began.
        std::unique_lock<std::mutex> quiet;
        // The lock `settle` holds while it looks for a blob and then stamps or renames it, so a
        // blob cannot be removed between that look and the stamp.
        if (takes_) quiet = std::unique_lock(takes_->removing_);
        const std::optional<std::uint64_t> since = takes_ ? takes_->oldest() : std::nullopt;
        const auto named = referenced();
        for (const auto& [name, facts] : blobs) {
            // The grace time also covers a blob already in place whose list is not there yet.
            if (named.contains(name) || age(now_s, facts.mtime_s) <= k_blob_grace_s) continue;
            const fs::path path = blob_path(name);
            if (takes_) {
                // The table is from before the drops: a take since (in
                // flight, or done after this sweep listed the snapshots) may
                // have named this blob again and freshened it.
                auto fresh = env_->info(path, Follow::no_links);
                if (!fresh || fresh->kind != FileKind::file) continue;
                const std::uint64_t mtime = fresh->mtime_s > 0 ? static_cast<std::uint64_t>(fresh->mtime_s) : 0;
                // Equality keeps the blob because both are whole seconds: a take begun at 1000.2
                // and a blob stamped at 1000.7 both read 1000.
                if ((since && mtime >= *since) || age(now_s, mtime) <= k_blob_grace_s) continue;
            }
            (void)env_->remove(path);
        }
        if (!since) (void)detail::remove_all(root_ / "tmp", *env_);
    }

    std::unordered_map<std::string, Kind> kind_of;
    for (const auto& s : list)
        for (const auto& h : hashes[s.id]) {
            // A blob named by several kinds is counted under the kind with the lowest enum value,
            // whatever order the snapshots come in, so the three sums never count it twice.
            auto [it, added] = kind_of.emplace(h, s.kind);
            if (!added && static_cast<int>(s.kind) < static_cast<int>(it->second)) it->second = s.kind;
        }
    Stats stats;
    stats.at = now_s;
    for (const auto& [h, kind] : kind_of) {
        const auto it = blobs.find(h);
        // A named blob that was not in the listing adds nothing.
        const std::uint64_t size = it == blobs.end() ? 0 : it->second.size;
        (kind == Kind::profile ? stats.profile : kind == Kind::frame ? stats.frame : stats.space) += size;
    }
    stats.cap = cap;
    stats.over = over;

    TRY(make_folders(root_, *env_));
    WriteOptions options;
    options.mode = 0666;
    TRY(write_whole(root_ / "stats.json", to_compact(stats.serialize()), options, *env_));
    return stats;
}

Result<Stats> sweep_job(const fs::path& folder, const Settings& settings, Takes* takes, Env& env) {
    (void)make_folders(folder, env);
    std::optional<std::uint64_t> cap;
    // A share of the volume's whole size, not of what is free. Without volume figures the cap
    // stays empty and snapshots go by age alone.
    if (const auto space = volume_space(folder)) cap = space->total / 100 * settings.cap_pct;
    return Backups(folder, env, takes).sweep(settings.days, env.now_ms() / 1000, cap);
}

// Best effort: both results are ignored. Nothing here restores the old priority, so the calling
// thread stays slow for whatever it does next.
void lower_this_thread() {
    // On Linux both address the calling thread when "who" is 0. The disk's
    // class first: at nice 19 on a busy machine the next call may wait long.
    constexpr int k_who_process = 1;
    // The class sits above the low 13 bits, which hold the level within it; the idle class is 3
    // and its level is left at 0.
    constexpr int k_idle_class = 3 << 13;
    (void)::syscall(SYS_ioprio_set, k_who_process, 0, k_idle_class);
    (void)::setpriority(PRIO_PROCESS, 0, 19);
}

}  // namespace tarnwick::backup

/*
 * Finds the spaces of a profile by loading the record in each folder under its spaces and chats,
 * and makes, removes and retires such folders. Inside a KeptListing scope the listing is held in
 * memory and brought up to date from a log of changes, so that mostly just the saved records are
 * loaded again; outside one, each call reads the disk. Saves must report through record_saved and
 * removals through listing_changed, or a kept listing can stay stale. Picking a new index builds
 * on the same listing.
 */
#include "model/space_folders.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "model/folder_names.hpp"
#include "substrate/capability.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace fs = std::filesystem;

namespace {

// Nanoseconds since the Unix epoch, 0 before it: names leftovers apart.
std::string nanos_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return std::to_string(ns < 0 ? 0 : ns);
}

// The UTC date of a wall-clock time as eight digits, YYYYMMDD.
std::string utc_day(std::uint64_t ms) {
    // Floors to whole days: 86399999 ms still falls on day 0 of the epoch, 86400000 on day 1.
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::milliseconds>(
        std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
    const std::chrono::year_month_day date{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

void list_into(std::vector<Found>& out, const fs::path& folder, Env& env) {
    const auto entries = env.list(folder, Follow::links);
    if (!entries) return;
    for (const auto& entry : *entries) {
        const fs::path path = folder / entry.name;
        auto record = Space::load(path, env);
        if (record) {
            out.emplace_back(path, std::move(*record));
            continue;
        }
        // A folder without a record file is passed over in silence; a record that is there but
        // cannot be loaded is logged, and the other folders are still listed.
        const auto file = env.info(record_file(path), Follow::links);
        if (file && file->exists()) diag("space at " + path.string(), record.error().message);
    }
}

// A fresh random 32-byte key's first eight bytes; the key is wiped after.
std::uint64_t random_candidate() {
    const hail::CapabilityKey key = hail::CapabilityKey::generate();
    return index_candidate(ByteView(key.bytes().data(), 8));
}

// The changes to records made in this process: a count, and the latest
// changes with the count each made, by folder (empty: a folder removed or
// retired, which any listing must read again).
struct Changes {
    std::mutex mutex;
    std::uint64_t count = 0;
    // The counts run without gaps from front to back, which every() relies on to tell whether a
    // change it needs has been dropped.
    std::deque<std::pair<std::uint64_t, std::string>> latest;
};
constexpr std::size_t k_changes_kept = 4096;

Changes& changes() {
    static Changes kept;
    return kept;
}

void note_change(std::string folder) {
    Changes& c = changes();
    std::lock_guard lock(c.mutex);
    c.latest.emplace_back(++c.count, std::move(folder));
    if (c.latest.size() > k_changes_kept) c.latest.pop_front();
}

// The kept listings, by profile and env, with the count of changes they
// reflect: shared by every thread in a scope, and dropped when the last
// scope ends.
struct Kept {
    bool read = false;
    std::uint64_t changes = 0;
    std::vector<Found> found;
};
struct KeptListings {
    std::mutex mutex;
    std::size_t scopes = 0;
    std::map<std::pair<std::string, const Env*>, Kept> kept;
};
KeptListings& kept_listings() {
    static KeptListings kept;
    return kept;
}
// Depth of nested scopes on this thread. Only the outermost one counts in `scopes`, so a scope
// must end on the thread that began it.
thread_local std::size_t t_scopes = 0;

std::vector<Found> read_every(const fs::path& profile, Env& env) {
    std::vector<Found> out;
    list_into(out, profile / k_spaces, env);
    list_into(out, profile / k_chats, env);
    return out;
}

}  // namespace

KeptListing::KeptListing() : outer_(t_scopes++ == 0) {
    if (!outer_) return;
    KeptListings& all = kept_listings();
    std::lock_guard lock(all.mutex);
    ++all.scopes;
}

KeptListing::~KeptListing() {
    --t_scopes;
    if (!outer_) return;
    KeptListings& all = kept_listings();
    std::lock_guard lock(all.mutex);
    if (--all.scopes == 0) all.kept.clear();
}

void listing_changed() { note_change({}); }

// Normalised because every() compares it with the normalised paths of its listing.
void record_saved(const fs::path& folder) { note_change(folder.lexically_normal().string()); }

std::vector<Found> every(const fs::path& profile, Env& env) {
    if (t_scopes == 0) return read_every(profile, env);
    KeptListings& all = kept_listings();
    // Held while the listing is brought up to date: threads that would
    // read the same records wait for them instead.
    std::lock_guard held(all.mutex);
    Kept& kept = all.kept[{profile.string(), &env}];
    // The folders saved since the listing was read; none when it must be
    // read again whole (a folder gone, or more changes than are kept).
    std::optional<std::set<std::string>> saved;
    std::uint64_t now = 0;
    {
        Changes& c = changes();
        std::lock_guard lock(c.mutex);
        // The count is taken before any record is read: a save noted during the reading gets a
        // higher count, so the next call loads it again instead of missing it.
        now = c.count;
        if (kept.read) {
            saved.emplace();
            // A listing at 10 with `now` at 13 needs changes 11 to 13. A front of 11 or less still
            // covers them; a front of 12 means 11 was dropped, so everything is read again.
            if (now != kept.changes && (c.latest.empty() || c.latest.front().first > kept.changes + 1)) saved.reset();
            // Walks from the newest change back to the first one the listing already reflects; the
            // set makes a folder saved many times load once.
            for (auto it = c.latest.rbegin(); saved && it != c.latest.rend() && it->first > kept.changes; ++it) {
                if (it->second.empty()) saved.reset();
                else saved->insert(it->second);
            }
        }
    }
    // A saved folder the listing holds is read alone; one it lacks is new.
    for (const std::string& folder : saved ? *saved : std::set<std::string>{}) {
        auto at = std::ranges::find_if(kept.found, [&](const Found& f) { return f.first.lexically_normal() == folder; });
        if (at == kept.found.end()) {
            // The conditional in the loop head yields a copy of the set, so resetting `saved` here
            // does not destroy what the loop walks.
            saved.reset();
            break;
        }
        auto record = Space::load(at->first, env);
        if (!record) {
            saved.reset();
            break;
        }
        at->second = std::move(*record);
    }
    if (!saved) kept.found = read_every(profile, env);
    kept.read = true;
    kept.changes = now;
    // Returned as a copy, so all() and replicas() can filter and sort it without touching the kept
    // one.
    return kept.found;
}

std::vector<Found> all(const fs::path& profile, Env& env) {
    std::vector<Found> out = every(profile, env);
    std::erase_if(out, [](const Found& f) { return f.second.replica.has_value(); });
    std::ranges::stable_sort(out, [](const Found& a, const Found& b) {
        // `created` holds seconds, so two spaces may share it; the index then decides, and (100,
        // 9) comes before (100, 12).
        return std::pair(a.second.created, a.second.index) < std::pair(b.second.created, b.second.index);
    });
    return out;
}

std::vector<Found> replicas(const fs::path& profile, Env& env) {
    std::vector<Found> out = every(profile, env);
    std::erase_if(out, [](const Found& f) { return !f.second.replica.has_value(); });
    return out;
}

Result<fs::path> fresh_dir_in(const fs::path& parent, std::string_view under, std::string_view free_name, Env& env) {
    return remix::fresh_dir(parent / under, utc_day(env.now_ms()) + "_" + std::string(free_name), env);
}

Result<fs::path> fresh_dir(const fs::path& profile, std::string_view free_name, Env& env) {
    return fresh_dir_in(profile, k_spaces, free_name, env);
}

Result<void> remove(const fs::path& profile, const fs::path& folder, Env& env) {
    listing_changed();
    // The new name lies directly in the profile, outside the folders that are listed, so one
    // rename hides the space however long the deletion takes. What a failed deletion leaves there
    // is found by sweep_removed through the same prefix. If the rename itself fails, the tree is
    // deleted in place and that result is returned.
    const fs::path moved = profile / (std::string(k_removing) + nanos_now());
    if (!env.rename(folder, moved)) return remove_tree(folder);
    (void)remove_tree(moved);
    return {};
}

void sweep_removed(const fs::path& profile, Env& env) {
    const auto entries = env.list(profile, Follow::links);
    if (!entries) return;
    for (const auto& entry : *entries)
        if (entry.name.starts_with(k_removing)) (void)remove_tree(profile / entry.name);
}

Result<fs::path> retire(const fs::path& base, const fs::path& folder, Env& env) {
    listing_changed();
    const fs::path retired = base / k_retired;
    TRY(make_folders(retired, env));
    fs::path own = folder;
    // For "a/b/" the filename is empty, and the retired folder would lose its name.
    if (!own.has_filename()) own = own.parent_path();
    const std::string name = utf8_replace_bad_bytes(own.filename().string());
    fs::path target = retired / name;
    // A folder retired earlier keeps its name and the newcomer gets a time suffix.
    if (TRY(env.info(target, Follow::no_links)).exists()) target = retired / (name + "-" + nanos_now());
    TRY(env.rename(folder, target));
    return target;
}

std::uint64_t index_candidate(ByteView eight) {
    std::uint64_t n = 0;
    // The first byte is the lowest, and missing bytes count as zero. Dropping 12 bits keeps the
    // result below 2^52: bytes 00 10 followed by zeros make 4096, which gives 1.
    for (std::size_t i = 0; i < 8 && i < eight.size(); ++i) n |= std::uint64_t{eight[i]} << (8 * i);
    return n >> 12;
}

Result<std::uint64_t> next_index(const HeldNames& vault, const fs::path& profile, Env& env) {
    return next_index_drawn(vault, profile, random_candidate, env);
}

Result<std::uint64_t> next_index_drawn(const HeldNames& vault, const fs::path& profile,
                                       const std::function<std::uint64_t()>& draw, Env& env) {
    std::set<std::uint64_t> used;
    // Replicas count as well, since every() lists both kinds.
    for (const auto& found : every(profile, env)) used.insert(found.second.index);
    while (true) {
        const std::uint64_t candidate = draw();
        // A refused number is simply drawn again, so `draw` must vary.
        if (candidate == 0 || used.contains(candidate)) continue;
        const std::string n = std::to_string(candidate);
        // A vault that fails to answer ends the search with its error rather than passing the
        // number as free.
        if (TRY(vault.holds("space_key/" + n))) continue;
        if (TRY(vault.holds("cap/" + n))) continue;
        return candidate;
    }
}

}  // namespace tarnwick::space

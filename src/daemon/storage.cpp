/*
 * Measures how much disk the profile's content takes and sets it against the share of the disk it
 * may use. Walking the folders is costly, so the total is cached with its time under one mutex,
 * adjusted when bytes are added and thrown away when it no longer holds. The share lives in the
 * keeper and the limit is worked out again on each reading. The view for display adds free space
 * and the files still waiting to sync.
 */
#include "daemon/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/sync/sync.hpp"
#include "diag/volume.hpp"
#include "model/keeper.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// Walks the folders on the stack, the last pushed first. The type of an
// entry comes from the listing where the file system gives it and from
// lstat otherwise, so a link is never followed; only a regular file is
// asked for its size.
std::uint64_t walk(std::vector<std::string> stack) {
    // Sums file lengths, not allocated blocks, so a sparse file counts in full and a file with two
    // hard links counts twice.
    std::uint64_t total = 0;
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        // A folder that is missing or cannot be read adds nothing, and the walk goes on with the
        // rest.
        if (!dir) continue;
        const int fd = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            struct stat st {};
            bool stated = false;
            // Unknown entries are stated for their type and regular files for their size; a known
            // folder or link needs no call.
            if (type == DT_UNKNOWN || type == DT_REG) {
                // Fails, for one, when the entry was deleted since it was listed; it is then left
                // out.
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                stated = true;
                // A link ends up as unknown here, so it is neither counted nor entered.
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_REG && stated) {
                total += static_cast<std::uint64_t>(st.st_size);
            } else if (type == DT_DIR) {
                std::string inner = folder;
                inner += '/';
                inner += name;
                // Pushed for later instead of entered now, so one folder is open at a time however
                // deep the tree goes.
                stack.push_back(std::move(inner));
            }
        }
        ::closedir(dir);
    }
    return total;
}

}  // namespace

namespace storage {

std::uint64_t measure(const fs::path& profile) {
    return walk({(profile / "spaces").string(), (profile / "chats").string(), (profile / "frames").string()});
}

}  // namespace storage

std::uint64_t dir_bytes(const fs::path& folder) { return walk({folder.string()}); }

StorageState storage_state(Daemon& d) {
    StorageState out;
    const std::uint64_t now = now_secs(d);
    {
        StorageCache& cache = d.caches().storage;
        std::lock_guard lock(cache.mutex);
        const auto& m = cache.measured;
        // `now` was read before the lock, so another thread may have stored a later time
        // meanwhile. With `at` 1000 and `now` 998 the age is 0, where the unsigned subtraction
        // would wrap to a huge number.
        const std::uint64_t age = m && now > m->at ? now - m->at : 0;
        if (m && age < storage::k_measured_for_secs) {
            out.used = m->bytes;
        } else {
            // Walks with the cache locked: others who ask meanwhile wait and then reuse this total
            // instead of walking too.
            out.used = storage::measure(d.dir());
            cache.measured = StorageCache::Measured{now, out.used};
        }
    }
    d.read_keeper([&](const keeper::Keeper& k) { out.pct = k.storage_pct.value_or(storage::k_default_pct); });
    if (const auto volume = backup::volume_space(d.dir())) out.disk = volume->total;
    out.limit = storage::limit_of(out.pct, out.disk);
    return out;
}

void storage_took(Daemon& d, std::uint64_t bytes) {
    StorageCache& cache = d.caches().storage;
    std::lock_guard lock(cache.mutex);
    // Keeps the time of measuring, so additions do not put off the next walk: 5000 measured and
    // 300 taken read as 5300 until then. With nothing measured there is nothing to adjust, as the
    // next walk counts the files itself.
    if (cache.measured) cache.measured->bytes += bytes;
}

void storage_changed(Daemon& d) {
    StorageCache& cache = d.caches().storage;
    std::lock_guard lock(cache.mutex);
    cache.measured.reset();
}

Result<void> set_storage_pct(Daemon& d, std::uint32_t pct) {
    if (pct < storage::k_min_pct || pct > storage::k_max_pct)
        return fail(ErrorKind::invalid, "a share is 1 to 90 percent");
    // Through the keeper's saving edit: a share that cannot be written is
    // not kept in memory either, and no device is told of it.
    TRY(edit_keeper(d, [pct](keeper::Keeper& k) {
        // The default is kept as no value, which `storage_state` reads back as the default.
        if (pct == storage::k_default_pct) k.storage_pct.reset();
        else k.storage_pct = pct;
    }));
    storage_changed(d);
    return {};
}

json storage_view(Daemon& d) {
    const StorageState state = storage_state(d);
    json out = json::object();
    out["default_pct"] = storage::k_default_pct;
    out["disk"] = state.disk;
    const auto volume = backup::volume_space(d.dir());
    // Null tells a volume that could not be read from one with 0 bytes free.
    out["free"] = volume ? json(volume->free) : json(nullptr);
    out["limit"] = state.limit;
    out["pct"] = state.pct;
    json copies = json::array();
    for (Waiting& copy : unsynced(d)) {
        std::sort(copy.paths.begin(), copy.paths.end());
        // Counted before the list is cut, so `files` gives the full number. Sorting first makes
        // the paths that remain the first in order: were the cap 3, five paths would give `files`
        // 5 and the first three.
        const std::size_t files = copy.paths.size();
        if (copy.paths.size() > storage::k_paths_shown) copy.paths.resize(storage::k_paths_shown);
        copies.push_back(json{{"address", copy.address}, {"bytes", copy.bytes}, {"files", files},
                              {"paths", copy.paths}, {"space", copy.name}});
    }
    out["unsynced"] = std::move(copies);
    out["used"] = state.used;
    return out;
}

}  // namespace tarnwick::daemon

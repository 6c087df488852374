// The backups page and the versions of a space's files, read from the
// backups folder as it stands.

#include "daemon/backups/views.hpp"

#include <set>
#include <system_error>

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/spaces/spaces.hpp"
#include "diag/volume.hpp"
#include "model/space_paths.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

namespace {

// Each frame of a frame snapshot mapped to what its own source says now.
ordered_json frames_now(Daemon& d, const std::vector<backup::Snapshot>& listed) {
    std::map<std::string, std::string> now;
    for (const auto& snapshot : listed) {
        // A frame whose source was read is not read again for its further snapshots; one without a
        // source or a text is left out of the result.
        if (snapshot.kind != backup::Kind::frame || now.contains(snapshot.of)) continue;
        auto folder = own_source(d, snapshot.of);
        if (!folder) continue;
        if (auto said = backup::said(*folder, d.env())) now.emplace(snapshot.of, std::move(*said));
    }
    ordered_json out = ordered_json::object();
    for (auto& [frame, text] : now) out[frame] = std::move(text);
    return out;
}

// The cap recorded in the stats comes first; without one it is worked out from the size of the
// volume, and null tells that neither could be had.
ordered_json byte_cap(Daemon& d, const backup::Stats& stats, const backup::Settings& settings) {
    if (stats.cap) return *stats.cap;
    const fs::path root = backups_root(d);
    std::error_code ignored;
    fs::create_directories(root, ignored);
    // Dividing first keeps the product no larger than `total` for a percentage up to 100, so it
    // cannot overflow.
    if (const auto volume = backup::volume_space(root)) return volume->total / 100 * settings.cap_pct;
    return nullptr;
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // Follows links in the part of the path that exists and tidies the rest as text, so a folder
    // not yet created still gets an answer.
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// "/a/b//" becomes "a/b" and "///" becomes empty; slashes inside stay. The result is a view into
// the caller's text.
std::string_view trim_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The folder the space at the address is kept in here.
Result<fs::path> space_folder(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) return std::move(own->folder);
    auto copy = TRY(replica_dir(d, address));
    return std::move(copy.folder);
}

// The hash of the file on disk now, when it can be had.
std::optional<std::string> hash_now(Daemon& d, const fs::path& folder, std::string_view path) {
    const auto rel = backup::safe_rel(path);
    if (!rel) return std::nullopt;
    auto hashed = store::sync::hash_file(folder / *rel, d.env());
    if (!hashed) return std::nullopt;
    return std::move(hashed->hex);
}

}  // namespace

ordered_json backups_info(Daemon& d) {
    const backup::Settings settings = backup_settings(d);
    const backup::Backups store = backups_of(d);
    const backup::Stats stats = store.stats();
    const std::vector<backup::Snapshot> listed = store.list();

    // Keys are added in alphabetical order, which `ordered_json` keeps as written.
    ordered_json page = ordered_json::object();
    page["cap"] = byte_cap(d, stats, settings);
    page["cap_pct"] = settings.cap_pct;
    page["days"] = settings.days;
    page["now"] = frames_now(d, listed);
    page["on"] = settings.on;
    page["over"] = stats.over;
    ordered_json snapshots = ordered_json::array();
    for (const auto& snapshot : listed) snapshots.push_back(snapshot.serialize());
    page["snapshots"] = std::move(snapshots);
    page["used"] = ordered_json{{"at", stats.at}, {"frame", stats.frame}, {"profile", stats.profile}, {"space", stats.space}};
    return page;
}

// Matches snapshots taken of this very address, in the store's order; a profile snapshot is not
// listed even when it holds the space's files.
std::vector<backup::Snapshot> space_snapshots(Daemon& d, std::string_view address) {
    std::vector<backup::Snapshot> out;
    for (auto& snapshot : backups_of(d).list())
        if (snapshot.kind == backup::Kind::space && snapshot.of == address) out.push_back(std::move(snapshot));
    return out;
}

std::optional<std::string> snapshot_path(const Daemon& d, backup::Kind kind, const fs::path& folder,
                                         std::string_view rel) {
    switch (kind) {
        case backup::Kind::space:
            return std::string(rel);
        case backup::Kind::frame:
            return std::nullopt;
        case backup::Kind::profile:
            break;
    }
    // Resolved, so that a space folder linked in from elsewhere counts as
    // elsewhere: a profile snapshot keeps the link, not what it points at.
    const fs::path inside = resolved(folder).lexically_relative(resolved(d.dir()));
    // Empty means no relative path exists, "." that the folder is the profile itself, ".." that it
    // lies outside. With the profile at /p and the folder at /p/x/s, "a.txt" becomes "x/s/a.txt",
    // and an empty `rel` gives "x/s/", the prefix `versions_under` builds on.
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return space::wire_path(inside) + "/" + std::string(rel);
}

ordered_json Version::to_json() const {
    return ordered_json{{"at", at}, {"h", h}, {"id", id}, {"kind", backup::kind_name(kind)}, {"label", label}, {"n", n}};
}

ordered_json versions_json(const Versions& versions) {
    ordered_json out = ordered_json::array();
    for (const auto& version : versions) out.push_back(version.to_json());
    return out;
}

ordered_json versions_json(const FolderVersions& versions) {
    ordered_json out = ordered_json::object();
    for (const auto& [path, found] : versions) out[path] = versions_json(found);
    return out;
}

Result<FolderVersions> versions_under(Daemon& d, std::string_view address, std::string_view folder) {
    const fs::path root = TRY(space_folder(d, address));
    const std::string_view dir = trim_slashes(folder);
    if (!dir.empty() && !backup::safe_rel(dir)) return fail(ErrorKind::invalid, std::string(k_bad_path));

    const backup::Backups store = backups_of(d);
    FolderVersions found;
    std::map<std::string, std::set<std::string>, std::less<>> seen;  // path -> contents met
    for (const auto& snapshot : store.list()) {
        const bool taken = snapshot.kind == backup::Kind::profile ||
                           (snapshot.kind == backup::Kind::space && snapshot.of == address);
        if (!taken) continue;
        const auto base = snapshot_path(d, snapshot.kind, root, "");
        if (!base) continue;
        std::string prefix = *base;
        // The closing slash keeps "docs2/a.md" out when the folder is "docs".
        if (!dir.empty()) prefix.append(dir).push_back('/');
        // One snapshot whose items cannot be read fails the whole answer.
        const auto items = TRY(store.items(snapshot.id));
        for (const auto& item : items) {
            if (!item.h || !item.p.starts_with(prefix)) continue;
            const std::string_view rest = std::string_view(item.p).substr(prefix.size());
            // Direct children only: under "docs", "docs/a.md" stays and "docs/sub/b.md" is passed
            // over.
            if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
            std::string path = dir.empty() ? std::string(rest) : std::string(dir) + "/" + std::string(rest);
            if (!store::sync::is_blob(path)) continue;
            auto at = seen.find(path);
            if (at == seen.end()) {
                std::set<std::string> start;
                // Hashing waits until a snapshot holds the path and happens once per path.
                // Starting the set with the present contents leaves out versions equal to the file
                // on disk; a file that is gone starts with an empty set, so all its contents are
                // listed.
                if (auto now = hash_now(d, root, path)) start.insert(std::move(*now));
                at = seen.emplace(path, std::move(start)).first;
            }
            // The first snapshot in list order to hold some contents stands for them: with C on
            // disk and C, B, B, A listed, the result is the first B and then A.
            if (!at->second.insert(*item.h).second) continue;
            found[path].push_back(Version{snapshot.id, snapshot.at, snapshot.label, snapshot.kind, *item.h, item.n});
        }
    }
    return found;
}

Result<Versions> file_versions(Daemon& d, std::string_view address, std::string_view path) {
    if (!backup::safe_rel(path)) return fail(ErrorKind::invalid, std::string(k_bad_path));
    const auto slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    // Builds the versions of the whole parent folder and picks one, so neighbours found in
    // snapshots are hashed too; "docs/a.md" looks under "docs", "a.md" under the space's root.
    auto under = TRY(versions_under(d, address, dir));
    const auto at = under.find(std::string(path));
    // A file no snapshot holds, or whose snapshots all equal the file on disk, gets an empty list
    // and no error.
    if (at == under.end()) return Versions{};
    return std::move(at->second);
}

}  // namespace tarnwick::daemon

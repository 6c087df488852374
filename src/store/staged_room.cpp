/*
 * Gives each writer a staging folder of its own, counts what it holds there, and sweeps out files
 * left untouched too long. A file's modification time is the sole record of its last use, so
 * touch_staged postpones its removal by the sweep. The byte count from staged_by is meant for
 * staging_fits, which decides whether an upload may go on.
 */
#include "store/staged_room.hpp"

#include <string>
#include <vector>

#include "model/space_paths.hpp"
#include "store/staging.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::store::sync {
namespace fs = std::filesystem;

namespace {

// writer_dir builds folder names with this prefix and the sweep enters only folders that carry it,
// so both depend on the same text.
constexpr std::string_view k_writer_prefix = "w-";
constexpr std::string_view k_record_suffix = ".ranges";

fs::path parts_dir(const fs::path& space_folder) { return space::sync_dir(space_folder) / "parts"; }

fs::path writer_dir(const fs::path& space_folder, std::string_view writer) {
    // Hashing turns a writer name of any length or characters into one folder name of 34
    // characters.
    return parts_dir(space_folder) / (std::string(k_writer_prefix) + blake3_hex(as_bytes(writer)).substr(0, 32));
}

std::int64_t mtime_ms(const FileInfo& info) { return info.mtime_s * 1000 + info.mtime_ns / 1'000'000; }

bool stale(const FileInfo& info, std::uint64_t now_ms) {
    const std::int64_t touched = mtime_ms(info);
    // A time before 1970 is negative and would become huge in the cast, so it counts as not stale.
    // Adding the keep time to the stamp avoids a subtraction that could wrap below zero. A file
    // exactly 24 hours old is stale.
    return touched >= 0 && static_cast<std::uint64_t>(touched) + k_staged_keep_ms <= now_ms;
}

// Removes the stale files of one folder; the count removed and whether any
// name is left in it.
std::pair<std::size_t, bool> sweep_folder(const fs::path& folder, std::uint64_t now_ms, Env& env) {
    auto listed = env.list(folder, Follow::no_links);
    // Reported as not empty, so the caller does not try to remove a folder it could not look into.
    if (!listed) return {0, true};
    std::size_t removed = 0;
    bool left = false;
    // The records of what staged files hold go with their files, after them.
    std::vector<std::string> records;
    for (const auto& entry : *listed) {
        const fs::path at = folder / entry.name;
        if (entry.info.kind == FileKind::file && entry.name.ends_with(k_record_suffix)) {
            records.push_back(entry.name);
            continue;
        }
        if (entry.info.kind == FileKind::folder && entry.name.starts_with(k_writer_prefix)) {
            const auto [inside, more] = sweep_folder(at, now_ms, env);
            removed += inside;
            if (more || !env.remove_folder(at)) left = true;
            continue;
        }
        // A fresh file, a failed removal and an entry of any other kind all fall through to left,
        // which keeps the folder.
        if (entry.info.kind == FileKind::file && stale(entry.info, now_ms) && env.remove(at)) {
            ++removed;
            continue;
        }
        left = true;
    }
    for (const auto& name : records) {
        const fs::path staged = folder / name.substr(0, name.size() - k_record_suffix.size());
        const auto info = env.info(staged, Follow::no_links);
        // A record goes only when its file is known to be gone; if the lookup fails, it stays. Its
        // own age plays no part, and it is not counted.
        if (info && !info->exists() && env.remove(folder / name)) continue;
        left = true;
    }
    return {removed, left};
}

}  // namespace

Result<fs::path> writer_staging(const fs::path& space_folder, std::string_view writer, std::string_view name) {
    // Checked before the path is built, so the name cannot add folders to it.
    if (!staged_name_ok(name))
        return fail(ErrorKind::invalid, "a staged file is named by 64 lower-case hexadecimal characters");
    return writer_dir(space_folder, writer) / std::string(name);
}

std::uint64_t staged_by(const fs::path& space_folder, std::string_view writer, Env& env) {
    auto listed = env.list(writer_dir(space_folder, writer), Follow::no_links);
    if (!listed) return 0;
    std::uint64_t sum = 0;
    // Staged files only: the records of what each holds are not bytes held.
    for (const auto& entry : *listed)
        if (entry.info.kind == FileKind::file && staged_name_ok(entry.name)) sum += entry.info.size;
    return sum;
}

bool staging_fits(std::uint64_t held, std::uint64_t has, std::uint64_t n, std::uint64_t bound) {
    // The file's present bytes are taken out of the total, as `n` covers the whole upload. With
    // bound 100, held 80 and has 30, the others hold 50, so 50 bytes fit and 51 do not. Comparing
    // with the difference avoids a sum that could overflow.
    const std::uint64_t others = held > has ? held - has : 0;
    return others <= bound && n <= bound - others;
}

void touch_staged(const fs::path& staged, Env& env) {
    // A stamp that fails leaves the system's own time, which is as recent.
    (void)env.set_mtime(staged, env.now_ms());
}

std::size_t sweep_staging(const fs::path& space_folder, Env& env) {
    return sweep_folder(parts_dir(space_folder), env.now_ms(), env).first;
}

}  // namespace tarnwick::store::sync

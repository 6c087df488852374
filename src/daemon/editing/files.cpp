// Whole files written, uploads placed, files and folders dropped, and the
// setting aside of local edits that sync never saw.

#include <array>
#include <filesystem>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/editing/dropping.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/editing/placing.hpp"
#include "daemon/feed.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "model/identity_mark.hpp"
#include "model/listing.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "rows/published.hpp"
#include "store/staged_room.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;
namespace sync = store::sync;

namespace {

// Carries out whole-file edits in a space: bytes or a staged upload placed at a path, a path
// dropped, a staging name made. Paths from callers are first turned into a checked wire form, and
// the disk is touched only after that. Before a file is placed, whatever holds its name is judged
// against the sync state: edits sync has not seen are renamed to a conflict copy, while content it
// knows is overwritten or, where it blocks the path, refused. Placing runs under the filing turn,
// and deletions are handed to the batching queue.
constexpr std::string_view k_publish_files = "publish/files/";

// The wire form of a path that names a file or folder, or `refusal`.
Result<std::string> named(std::string_view path, std::string_view refusal) {
    // An empty result would name the space folder itself, so it is refused along with unsafe
    // paths. The caller supplies the sentence because writing and dropping word it differently.
    auto safe = door::safe_relative(path);
    if (!safe || safe->empty()) return fail(ErrorKind::invalid, std::string(refusal));
    return space::wire_path(*safe);
}

Result<void> outside_library(bool home, std::string_view wire, std::string_view said) {
    if (!home && space::library_rest(wire)) return fail(ErrorKind::invalid, std::string(said));
    return {};
}

constexpr std::string_view k_library_kept = "_library is a name home keeps for the library";

}  // namespace

// True means the file was renamed away, and the caller must then raise the conflict count in the
// state. False means it stayed where it was, for whichever reason; an error means the rename
// failed.
Result<bool> aside_if_unlogged(Daemon& d, std::string_view address, const fs::path& folder, std::string_view path,
                               std::string_view hash, const sync::State& state) {
    const fs::path file = space::disk(folder, path);
    const auto info = d.env().info(file, Follow::no_links);
    if (!info || info->kind != FileKind::file) return false;
    if (!sync::is_blob(path)) return false;
    if (space::linked_on_disk(folder, path)) return false;
    // Size and modification time in milliseconds stand in for the content, so the common case
    // needs no hashing.
    const Written now{info->size, sync::millis(info->mtime_s, info->mtime_ns)};
    const auto last = d.turns().written.with([&](auto& spaces) -> std::optional<Written> {
        const auto in = spaces.find(address);
        if (in == spaces.end()) return std::nullopt;
        const auto found = in->second.find(path);
        if (found == in->second.end()) return std::nullopt;
        return found->second;
    });
    // The file is still exactly as the daemon wrote it, so it is no local edit even if the state
    // does not hold it yet.
    if (last && *last == now) return false;
    if (!sync::edited_here(folder, path, sync::FileMeta::of(*info), state, d.env())) return false;
    // Hashing reads the whole file, so it comes last. Content equal to what is about to be written
    // loses nothing by being overwritten. A file that cannot be hashed counts as different and is
    // set aside.
    if (auto held = sync::hash_file(file, d.env()); held && held->hex == hash) return false;
    const std::string copy = sync::conflict_name(folder, path, mark::of_did(d.user_did()), d.env());
    std::error_code ec;
    fs::rename(file, space::disk(folder, copy), ec);
    if (ec) return fail(ErrorKind::io, "setting " + std::string(path) + " aside: " + ec.message());
    return true;
}

// For "a/b/c" this looks at "a", then "a/b", then the full path. A missing parent ends the search,
// since nothing can lie below it. Links are not followed, so a link among the parents counts as
// file_above, just as a file does.
InTheWay in_the_way(Env& env, const fs::path& folder, std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const auto info = env.info(space::disk(folder, path.substr(0, slash)), Follow::no_links);
        if (!info || !info->exists()) return InTheWay::nothing;
        if (info->kind != FileKind::folder) return InTheWay::file_above;
    }
    const auto info = env.info(space::disk(folder, path), Follow::no_links);
    return info && info->kind == FileKind::folder ? InTheWay::folder_here : InTheWay::nothing;
}

// Makes room where a file stands in place of a parent folder, or a folder stands at the path
// itself. True means something moved to a conflict copy and the caller must count it; false means
// nothing was moved aside. The conflict error leaves the blocking entry in place.
Result<bool> clear_for_file(Daemon& d, std::string_view address, const fs::path& folder, std::string_view path,
                            const sync::State& state) {
    Env& env = d.env();
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string above(path.substr(0, slash));
        const auto info = env.info(space::disk(folder, above), Follow::no_links);
        if (!info || !info->exists()) return false;
        if (info->kind == FileKind::folder) continue;
        // A link on the way is refused by the write itself.
        if (info->kind != FileKind::file) return false;
        // Only an edit sync has not seen may be moved. Once it has moved, nothing is left at that
        // name, so the deeper parents need no look.
        if (TRY(aside_if_unlogged(d, address, folder, above, {}, state))) return true;
        return fail(ErrorKind::conflict, above + " is a file here that has not been deleted yet");
    }
    const fs::path disk = space::disk(folder, path);
    const auto info = env.info(disk, Follow::no_links);
    if (!info || info->kind != FileKind::folder) return false;
    bool unlogged = false;
    // One unedited file that sync carries is enough to refuse the whole folder, so the loop must
    // finish before anything is renamed.
    for (const auto& [below, meta] : sync::held_below(disk, std::string(path), env)) {
        const bool travels = meta.kind == FileKind::file && sync::ok_path(below) && sync::is_blob(below);
        if (travels && !sync::edited_here(folder, below, sync::FileMeta::of(meta), state, env))
            return fail(ErrorKind::conflict, std::string(path) + " holds files here that have not been deleted yet");
        // Reached by edited files and by entries that do not travel, such as links. They exist
        // only here, so the folder is kept as a conflict copy and not removed.
        unlogged = true;
    }
    // Nothing was held below, so only empty folders can be in the way. Removing them frees the
    // name without a conflict to count.
    if (!unlogged) {
        TRY(sync::remove_empty_folders(disk, env));
        return false;
    }
    const std::string copy = sync::conflict_name(folder, path, mark::of_did(d.user_did()), env);
    TRY(env.rename(disk, space::disk(folder, copy)));
    return true;
}

Result<void> set_aside_unlogged(Daemon& d, std::string_view address, const fs::path& folder, std::string_view path,
                                std::string_view hash) {
    const fs::path file = space::disk(folder, path);
    const auto info = d.env().info(file, Follow::no_links);
    // Most writes make a new file: no state to read for them.
    if (!info || info->kind != FileKind::file) return {};
    const sync::State state = sync::State::load(folder, d.env());
    if (!TRY(aside_if_unlogged(d, address, folder, path, hash, state))) return {};
    // Counted only after the rename succeeded, and through update_state, because the state loaded
    // above served only for the comparison.
    return sync::update_state(folder, [](sync::State& kept) { ++kept.conflicts; });
}

Result<ordered_json> keep_file(Daemon& d, std::string_view address, std::string_view path, std::string_view bytes,
                               std::string_view writer) {
    const KeptSpace kept = TRY(space_written(d, address));
    const std::string wire = TRY(named(path, "a file has a name"));
    TRY(outside_library(kept.record.home, wire, k_library_kept));
    TRY(may_write_path(d, address, wire, writer));
    TRY(place_whole(d, address, kept.folder, wire, as_bytes(bytes), writer));
    return ordered_json{{"bytes", bytes.size()}, {"path", std::string(path)}};
}

Result<ordered_json> keep_staged(Daemon& d, std::string_view address, std::string_view path, const fs::path& staged,
                                 std::string_view h, std::uint64_t n, std::string_view writer) {
    const KeptSpace kept = TRY(space_written(d, address));
    const std::string wire = TRY(named(path, "a file has a name"));
    TRY(outside_library(kept.record.home, wire, k_library_kept));
    TRY(may_write_path(d, address, wire, writer));
    // Held until the function returns, so no other holder of the turn can change the path between
    // the checks, the placing and the log row.
    auto turn = filing_turn(d.turns(), address)->lock_blocking();
    // The state is loaded only when something blocks the path; an ordinary upload skips this.
    if (in_the_way(d.env(), kept.folder, wire) != InTheWay::nothing)
        if (TRY(clear_for_file(d, address, kept.folder, wire, sync::State::load(kept.folder, d.env()))))
            TRY(sync::update_state(kept.folder, [](sync::State& state) { ++state.conflicts; }));
    // Handles a plain file already at the path, which in_the_way does not report. It must run
    // before place_file, which would replace that file.
    TRY(set_aside_unlogged(d, address, kept.folder, wire, h));
    const Placement at = TRY(placement_of(d, address, kept.folder, wire));
    TRY(sync::place_file(at.root, at.rest, staged, d.env()));
    const auto noted = note_written(d, address, kept.folder, wire);
    table_file_moved(d, address, kept.folder, wire, std::nullopt);
    TRY(log_file_op(d, address, kept.folder, wire, sync::FileHash{std::string(h), n}, writer));
    // The note is dropped only once the kept state holds this very write. Until then
    // aside_if_unlogged needs it to tell the daemon's own file from a local edit. A failed log
    // returns earlier and leaves the note standing.
    if (noted && seen_holds(*sync::State::shared_when_kept(kept.folder, d.env()), wire, *noted))
        forget_written(d, address, std::array{std::pair{wire, *noted}});
    tell_changed(d, "spaces", std::nullopt);
    return ordered_json{{"path", std::string(path)}, {"bytes", n}};
}

Result<fs::path> upload_staging(Daemon& d, std::string_view address) {
    const KeptSpace kept = TRY(space_written(d, address));
    std::array<std::uint8_t, 32> name{};
    random_fill(name);
    // The name is 32 random bytes in hex, 64 characters, so uploads running together do not meet.
    // Only the parent folders are made here, not the file.
    const fs::path file = TRY(sync::writer_staging(kept.folder, "owner:" + d.user_did(), hex_encode(name)));
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ErrorKind::io, "making " + file.parent_path().string() + ": " + ec.message());
    return file;
}

Result<void> move_published(Daemon& d, std::string_view address, std::string_view from,
                             std::optional<std::string_view> to) {
    // A moved link or members row goes without its key: what was handed out
    // for the old path does not open the new one, which reaches nobody until
    // it is given a key again.
    std::vector<std::pair<std::string, space::Reach>> rows_under;
    if (!from.empty()) {
        // The slash keeps siblings out: from "a/b", the row "a/b/c" matches but "a/bc" does not.
        const std::string below = std::string(from) + "/";
        for (const auto& [path, reach] : published_of(d, address).files)
            if (path == from || path.starts_with(below)) rows_under.emplace_back(path, reach);
    }
    for (const auto& [path, reach] : rows_under) {
        TRY(write_row(d, address, std::string(k_publish_files) + path, std::nullopt));
        if (to) {
            // With `from` "a/b" and `to` "x", the row "a/b/c" keeps "/c" and becomes "x/c"; the
            // row "a/b" itself becomes "x".
            const std::string moved = std::string(*to) + path.substr(from.size());
            TRY(write_row(d, address, std::string(k_publish_files) + moved, reach.row()));
        }
    }
    // Nothing published under the path: nothing here changed, and the
    // caller tells of the move or removal itself. A batch of deletions
    // would otherwise start a pass of the person's devices per path.
    if (!rows_under.empty()) tell_changed(d, "spaces", std::nullopt);
    return {};
}

Result<void> remove_at(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, not its target. A link to a folder therefore takes the plain
    // remove below and the target's contents stay.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return fail(ErrorKind::not_found, "nothing at " + path.string());
    if (fs::is_directory(status)) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    // A folder removal that fails midway may already have deleted some of its contents.
    if (ec) return fail(ErrorKind::io, path.string() + ": " + ec.message());
    return {};
}

Result<ordered_json> drop_file(Daemon& d, std::string_view address, std::string_view path, std::string_view writer) {
    const KeptSpace kept = TRY(space_any(d, address));
    return drop_file_in(d, address, kept.folder, kept.record.home, path, writer);
}

Result<ordered_json> drop_file_in(Daemon& d, std::string_view address, const fs::path& folder, bool home,
                                  std::string_view path, std::string_view writer) {
    const std::string wire = TRY(named(path, "the space itself is not a file"));
    TRY(outside_library(home, wire, k_library_kept));
    // Blocks until the batch holding this deletion has finished. The checks above come first so
    // that a refused path never joins a batch.
    TRY(drop_together(d, address, folder, wire, writer));
    return ordered_json{{"dropped", true}, {"path", std::string(path)}};
}

}  // namespace tarnwick::daemon

#include "store/staging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "model/space.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/part_buffers.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store::sync {
namespace fs = std::filesystem;

namespace {

// One counter for every whole write of the process, so that two writes of
// the same file at once never share a temporary file.
std::atomic<std::uint64_t> g_sync_counter{0};

// Appends to one staged file are serialised; files share a lock when their
// paths hash alike, which only costs a little waiting.
constexpr std::size_t k_stage_locks = 64;
std::array<std::mutex, k_stage_locks> g_stage_locks;

// A running digest per staged file, fed with the parts this process
// appended from its first byte on: the part that completes a large upload
// then needs no second read of the whole file. Bounded; a digest that
// falls out or misses a part only costs that read.
struct Running {
    std::uint64_t length = 0;
    std::unique_ptr<Blake3> digest;
};
constexpr std::size_t k_running_max = 64;
std::mutex g_running_guard;
std::map<std::string, Running> g_running;

// The running digest for a part at `offset` of the staged file `key`,
// taken out of the table (so that uploads of other files do not wait while
// it hashes); under that file's stage lock. A fresh one for the first
// part; none when a part before this one went uncounted.
std::optional<Running> take_running(const std::string& key, std::uint64_t offset) {
    std::optional<Running> running;
    {
        std::lock_guard lock(g_running_guard);
        if (auto it = g_running.find(key); it != g_running.end()) {
            running = std::move(it->second);
            g_running.erase(it);
        }
    }
    if (offset == 0) return Running{0, std::make_unique<Blake3>()};
    if (!running || running->length != offset) return std::nullopt;
    return running;
}

void keep_running(const std::string& key, Running running) {
    std::lock_guard lock(g_running_guard);
    if (g_running.size() >= k_running_max) g_running.erase(g_running.begin());
    g_running.insert_or_assign(key, std::move(running));
}

// A part at least this long is hashed on a thread of its own while it is
// written: each takes milliseconds, and the door's answer waits for both.
constexpr std::size_t k_hash_beside = 1024 * 1024;

std::string staged_key(const fs::path& staged) { return fs::absolute(staged).lexically_normal().string(); }

// Parts waiting for their turn, per staged file: how many wait, and the
// lowest offset at or past the file's end of a part that ended without
// being appended. A part waiting past that offset waits in vain: the part
// its turn needs will not come (until its sender sends it again, after it
// heard every answer). Kept for a few files; one that falls out only costs
// its waiters their full wait.
struct Turns {
    std::uint64_t waiting = 0;
    std::optional<std::uint64_t> missed;
};
constexpr std::size_t k_turns_kept = 64;
std::mutex g_turn_guard;
std::condition_variable g_turn_changed;
std::map<std::string, Turns> g_turns;

// A part of the staged file `key` ended: appended (the file's length now
// `grown_to`), or not, at `missed_at`.
void part_ended(const std::string& key, std::optional<std::uint64_t> missed_at,
                std::optional<std::uint64_t> grown_to = std::nullopt) {
    {
        std::lock_guard lock(g_turn_guard);
        auto it = g_turns.find(key);
        if (it == g_turns.end()) {
            if (!missed_at) return;
            if (g_turns.size() >= k_turns_kept)
                for (auto old = g_turns.begin(); old != g_turns.end(); ++old)
                    if (old->second.waiting == 0) {
                        g_turns.erase(old);
                        break;
                    }
            it = g_turns.emplace(key, Turns{}).first;
        }
        Turns& turns = it->second;
        if (missed_at) turns.missed = std::min(turns.missed.value_or(*missed_at), *missed_at);
        if (grown_to && turns.missed && *turns.missed < *grown_to) turns.missed.reset();
        if (turns.waiting == 0 && !turns.missed) g_turns.erase(it);
    }
    g_turn_changed.notify_all();
}

struct Parent {
    std::unique_ptr<Folder> dir;
    std::string name;  // the target's own name inside `dir`
    std::string shown; // the target's path, for messages
};

bool plain_segment(std::string_view segment) {
    return !segment.empty() && segment != "." && segment != ".." && segment.find('\0') == std::string_view::npos;
}

// Resolves the folder that holds the target of a relative path below a root,
// creating missing folders one level at a time (0777 before the umask, the
// level above flushed so the new one outlives a power cut) and never passing
// through a symbolic link or leaving the root.
Result<Parent> open_parent_beneath(const fs::path& root, std::string_view relative, Env& env) {
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        const auto slash = relative.find('/', start);
        const auto segment =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!plain_segment(segment)) return fail(ErrorKind::invalid, "refused path " + escape_controls(relative));
        segments.emplace_back(segment);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    auto dir = TRY(env.open_folder(root));
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (TRY(dir->make_folder(segments[i], 0777))) TRY(dir->sync());
        dir = TRY(dir->open_folder(segments[i]));
    }
    std::string shown = (dir->path() / segments.back()).string();
    return Parent{std::move(dir), segments.back(), std::move(shown)};
}

// The root and the path below it at which a space path is placed: the space
// folder, or the frames library for `_library/...` of the home.
Result<std::pair<fs::path, std::string>> placement(const fs::path& space_folder, std::string_view space_path,
                                                   Env& env) {
    auto checked = ok_path(space_path);
    if (!checked) return fail(ErrorKind::invalid, "refused path " + escape_controls(space_path));
    std::string rest = std::move(*checked);
    if (const auto below = space::library_rest(rest)) {
        auto record = space::Space::load(space_folder);
        auto frames = space::library_of(space_folder);
        if (record && record->home && frames) {
            if (below->empty()) return fail(ErrorKind::invalid, "refused path " + std::string(space::k_library));
            // The library folder itself is made on first use, like any other
            // missing folder on the way; the profile folder above it never is.
            if (TRY(env.make_folder(*frames, 0777))) TRY(env.sync_folder(frames->parent_path()));
            return std::make_pair(*frames, std::string(*below));
        }
    }
    return std::make_pair(space_folder, std::move(rest));
}

Result<Parent> open_parent(const fs::path& space_folder, std::string_view space_path, Env& env) {
    auto [root, rest] = TRY(placement(space_folder, space_path, env));
    return open_parent_beneath(root, rest, env);
}

// The hidden name beside a target under which its bytes are written,
// `.<name>.<n>.syncing`; a long name is cut so that it keeps under the
// file system's limit.
std::string temporary_name(std::string_view name) {
    const std::uint64_t n = g_sync_counter.fetch_add(1);
    return short_name(".", utf8_replace_bad_bytes(name), "." + std::to_string(n) + ".syncing");
}

// The bytes reach the disk before the rename and the name after it, so a
// file placed here is whole after a power cut: the sync state that records
// it must never be ahead of the file itself.
Result<void> write_into(Parent& parent, ByteView bytes) {
    const std::string temporary = temporary_name(parent.name);
    auto written = [&]() -> Result<void> {
        auto file = TRY(parent.dir->create_file(temporary, 0666));
        TRY(write_all(*file, tarnwick::as_text(bytes)));
        TRY(file->sync());
        TRY(file->close());
        return parent.dir->rename(temporary, *parent.dir, parent.name);
    }();
    if (!written) {
        (void)parent.dir->remove(temporary);
        return written;
    }
    return parent.dir->sync();
}

std::string utc_date(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

bool exists_at(const fs::path& space_folder, const std::string& space_path, Env& env) {
    const auto info = env.info(space::disk(space_folder, space_path), Follow::no_links);
    return info && info->exists();
}

}  // namespace

bool staged_name_ok(std::string_view name) {
    if (name.size() != 64) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<fs::path> staging(const fs::path& space_folder, std::string_view name) {
    if (!staged_name_ok(name))
        return fail(ErrorKind::invalid, "a staged file is named by 64 lower-case hexadecimal characters");
    return space::sync_dir(space_folder) / "parts" / std::string(name);
}

Result<std::uint64_t> stage_part(const fs::path& staged, std::uint64_t offset, ByteView bytes, Env& env) {
    if (staged.has_parent_path()) TRY(make_folders(staged.parent_path(), env));
    const std::string key = staged_key(staged);
    std::lock_guard lock(g_stage_locks[std::hash<std::string>{}(key) % k_stage_locks]);
    const auto info = TRY(env.info(staged, Follow::no_links));
    const std::uint64_t length = info.exists() ? info.size : 0;
    if (bytes.empty()) return length;
    if (offset != length) {
        // A part ahead that is not appended: the parts after it wait in vain.
        if (offset > length) part_ended(key, offset);
        return length;
    }
    std::optional<Running> running = take_running(key, offset);
    const auto hash = [&running, bytes] {
        running->digest->update(bytes);
        running->length += bytes.size();
    };
    std::future<void> hashed;
    if (running && bytes.size() >= k_hash_beside) {
        try {
            hashed = std::async(std::launch::async, hash);
        } catch (const std::system_error&) {
            hash();  // no thread to be had: hashed here
        }
    } else if (running) {
        hash();
    }
    auto appended = [&]() -> Result<void> {
        auto file = TRY(env.open_writable(staged, OpenMode::append, 0666));
        if (auto wrote = write_all(*file, tarnwick::as_text(bytes)); !wrote) {
            // Cut back to the last whole part: a later part is appended at
            // the file's end, and a torn one would sit inside it unseen.
            (void)file->truncate(offset);
            return wrote;
        }
        // The part goes to disk while the next ones come: the flush before
        // the placement then waits for the last part, not for the file.
        file->start_writeback(offset, bytes.size());
        return {};
    }();
    if (hashed.valid()) hashed.wait();
    // A part that failed leaves the digest out: the completing part then
    // reads the file.
    if (!appended) {
        part_ended(key, offset);
        return std::unexpected(appended.error());
    }
    if (running) keep_running(key, std::move(*running));
    part_ended(key, std::nullopt, offset + bytes.size());
    return offset + bytes.size();
}

std::uint64_t wait_for_turn(const fs::path& staged, std::uint64_t offset, Env& env, std::uint64_t ahead,
                            std::chrono::milliseconds wait) {
    const auto length_now = [&]() -> std::uint64_t {
        const auto info = env.info(staged, Follow::no_links);
        return info && info->exists() ? info->size : 0;
    };
    // Only a part at a part's boundary waits: the parts before it are what
    // it waits for. Any other offset past the end is a sender's mistake.
    // (The length may be a part's append half done: only its distance counts.)
    const auto waits = [&](std::uint64_t length) {
        return offset % k_part_max == 0 && offset > length && offset - length <= ahead * k_part_max;
    };
    std::uint64_t length = length_now();
    if (!waits(length)) return length;
    const std::string key = staged_key(staged);
    const auto until = env.steady_now() + wait;
    std::unique_lock lock(g_turn_guard);
    ++g_turns[key].waiting;
    for (;;) {
        length = length_now();
        if (!waits(length)) break;
        const Turns& turns = g_turns[key];
        const bool gap_stays = turns.missed && *turns.missed >= length && *turns.missed < offset;
        if (gap_stays || env.steady_now() >= until) break;
        // Woken by every part that ends; the slice bounds a wake missed
        // between the look at the length and the wait, and lets an
        // injected clock be seen moving.
        g_turn_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (auto it = g_turns.find(key); it != g_turns.end() && --it->second.waiting == 0 && !it->second.missed)
        g_turns.erase(it);
    return length;
}

void part_missed(const fs::path& staged, std::uint64_t offset) { part_ended(staged_key(staged), offset); }

std::uint64_t parts_waiting(const fs::path& staged) {
    std::lock_guard lock(g_turn_guard);
    const auto it = g_turns.find(staged_key(staged));
    return it == g_turns.end() ? 0 : it->second.waiting;
}

std::optional<std::string> staged_digest(const fs::path& staged, std::uint64_t length) {
    std::lock_guard lock(g_running_guard);
    const auto it = g_running.find(staged_key(staged));
    if (it == g_running.end()) return std::nullopt;
    std::optional<std::string> out;
    if (it->second.length == length) out = hex_encode(it->second.digest->finish());
    g_running.erase(it);
    return out;
}

Result<Bytes> read_part(const fs::path& file, std::uint64_t offset, std::uint64_t length, Env& env) {
    auto reader = TRY(env.open_readable(file));
    const auto want = static_cast<std::size_t>(std::min(length, k_part_max));
    Bytes out = want >= parts::k_kept_from ? parts::take_bytes(want) : Bytes();
    out.resize(want);
    const std::size_t got = TRY(reader->read_at(offset, reinterpret_cast<char*>(out.data()), out.size()));
    out.resize(got);
    return out;
}

Result<void> place_file(const fs::path& space_folder, std::string_view space_path, const fs::path& staged, Env& env) {
    Parent parent = TRY(open_parent(space_folder, space_path, env));
    {
        // Parts are appended without a flush; the whole file reaches the
        // disk before its name does.
        auto file = TRY(env.open_writable(staged, OpenMode::append_existing, 0666));
        TRY(file->sync());
    }
    auto from = TRY(env.open_folder(staged.parent_path().empty() ? fs::path(".") : staged.parent_path()));
    if (auto moved = from->rename(staged.filename().string(), *parent.dir, parent.name); !moved) {
        const std::string& why = moved.error().message;
        const auto colon = why.find(": ");
        return fail(moved.error().kind,
                    "placing " + parent.shown + (colon == std::string::npos ? "" : why.substr(colon)));
    }
    return parent.dir->sync();
}

Result<void> write_file(const fs::path& space_folder, std::string_view space_path, ByteView bytes, Env& env) {
    Parent parent = TRY(open_parent(space_folder, space_path, env));
    return write_into(parent, bytes);
}

Staged::Staged(std::unique_ptr<Folder> dir, std::string name, std::string temporary)
    : dir_(std::move(dir)), name_(std::move(name)), temporary_(std::move(temporary)) {}

Staged::~Staged() {
    if (dir_ && !landed_) (void)dir_->remove(temporary_);
}

Result<void> Staged::land() {
    TRY(dir_->rename(temporary_, *dir_, name_));
    landed_ = true;
    return {};
}

Result<Staged> stage_write(const fs::path& space_folder, std::string_view space_path, ByteView bytes, Env& env) {
    Parent parent = TRY(open_parent(space_folder, space_path, env));
    std::string temporary = temporary_name(parent.name);
    Staged staged(std::move(parent.dir), std::move(parent.name), temporary);
    // Made before the file, so that a failed write takes the file away.
    auto file = TRY(staged.folder().create_file(temporary, 0666));
    TRY(write_all(*file, tarnwick::as_text(bytes)));
    TRY(file->sync());
    TRY(file->close());
    return staged;
}

Result<void> write_beneath(const fs::path& root, std::string_view relative, ByteView bytes, Env& env) {
    Parent parent = TRY(open_parent_beneath(root, relative, env));
    return write_into(parent, bytes);
}

Result<void> remove_beneath(const fs::path& root, std::string_view relative, Env& env) {
    Parent parent = TRY(open_parent_beneath(root, relative, env));
    return parent.dir->remove(parent.name);
}

std::string conflict_name_at(const fs::path& space_folder, std::string_view space_path,
                             std::string_view device_label, std::chrono::system_clock::time_point now, Env& env) {
    const auto slash = space_path.rfind('/');
    const std::size_t segment_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = space_path.rfind('.');
    std::string_view stem = space_path;
    std::string_view extension;
    if (dot != std::string_view::npos && dot > segment_start) {
        stem = space_path.substr(0, dot);
        extension = space_path.substr(dot);
    }
    const std::string suffix = " (conflict, " + std::string(device_label) + ", " + utc_date(now) + ")";
    // A long name is cut before the suffix, so that the copy's name, with
    // room for a number, keeps under the file system's limit.
    constexpr std::size_t k_number_room = 5;
    const std::size_t stem_name = stem.size() - segment_start;
    if (stem_name + suffix.size() + extension.size() + k_number_room > k_name_max) {
        if (suffix.size() + extension.size() + k_number_room >= k_name_max) {
            stem = space_path;
            extension = {};
        }
        const std::size_t fixed = suffix.size() + extension.size() + k_number_room;
        const std::size_t room = fixed < k_name_max ? k_name_max - fixed : 0;
        stem = stem.substr(0, segment_start + utf8_prefix_bytes(stem.substr(segment_start), room).size());
    }
    const std::string base = std::string(stem) + suffix;
    std::string candidate = base + std::string(extension);
    for (std::uint64_t n = 2; exists_at(space_folder, candidate, env); ++n)
        candidate = base + " " + std::to_string(n) + std::string(extension);
    return candidate;
}

std::string conflict_name(const fs::path& space_folder, std::string_view space_path, std::string_view device_label,
                          Env& env) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(env.now_ms()));
    return conflict_name_at(space_folder, space_path, device_label, now, env);
}

}  // namespace tarnwick::store::sync

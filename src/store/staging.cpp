#include "store/staging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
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

// The records of one staged file are written one at a time; files share a
// lock when their paths hash alike, which only costs a little waiting.
constexpr std::size_t k_stage_locks = 64;
std::array<std::mutex, k_stage_locks> g_stage_locks;

// A running digest per staged file, fed in order with the bytes this
// process staged from the first on: the part that completes a large upload
// then needs no second read of the whole file. Bounded; a digest that falls
// out or misses a part only costs that read.
// One thread at a time feeds a digest, outside the stage lock: while it
// does, `busy` holds and the digest is out of the map; parts recorded
// meanwhile add to `recorded`, and the feeding thread takes them up before
// it puts the digest back. `id` tells a digest dropped meanwhile (the file
// dropped, made again or asked for) from the one taken.
struct Running {
    std::uint64_t length = 0;
    std::unique_ptr<Blake3> digest;
    Ranges recorded;
    bool busy = false;
    std::uint64_t id = 0;
};
std::atomic<std::uint64_t> g_running_ids{1};
constexpr std::size_t k_running_max = 64;
std::mutex g_running_guard;
std::map<std::string, Running> g_running;

std::optional<Running> take_running(const std::string& key) {
    std::lock_guard lock(g_running_guard);
    const auto it = g_running.find(key);
    if (it == g_running.end()) return std::nullopt;
    Running running = std::move(it->second);
    g_running.erase(it);
    return running;
}

std::string staged_key(const fs::path& staged) { return fs::absolute(staged).lexically_normal().string(); }

// How many parts of each staged file are being written outside its lock,
// so that its completion waits until none is (`wait_for_writes`).
std::mutex g_writing_guard;
std::condition_variable g_writing_done;
std::map<std::string, std::size_t> g_writing;

void writing(const std::string& key, bool begins) {
    {
        std::lock_guard lock(g_writing_guard);
        if (begins) {
            ++g_writing[key];
        } else if (auto it = g_writing.find(key); it != g_writing.end() && --it->second == 0) {
            g_writing.erase(it);
        }
    }
    if (!begins) g_writing_done.notify_all();
}

std::mutex& stage_lock(const std::string& key) {
    return g_stage_locks[std::hash<std::string>{}(key) % k_stage_locks];
}

// One span of the record: its begin, its end and a check of both, eight
// bytes each, little-endian. A record is only appended to, so at most its
// last entry is torn by a power cut, and a torn or foreign entry ends what
// is read.
constexpr std::size_t k_entry = 24;

void put_u64(char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t get_u64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}
std::uint64_t entry_check(const char* span16) {
    Blake3 h;
    h.update(as_bytes(std::string_view("tarnwick staged span")));
    h.update(as_bytes(std::string_view(span16, 16)));
    const auto digest = h.finish();
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
    return v;
}
std::string entry_of(std::uint64_t begin, std::uint64_t end) {
    std::string out(k_entry, '\0');
    put_u64(out.data(), begin);
    put_u64(out.data() + 8, end);
    put_u64(out.data() + 16, entry_check(out.data()));
    return out;
}

// The spans a record holds; none when there is no record.
Result<std::optional<Ranges>> read_record(const fs::path& record, Env& env) {
    const auto info = TRY(env.info(record, Follow::no_links));
    if (!info.exists()) return std::optional<Ranges>();
    const std::string text = TRY(env.read_file(record));
    Ranges held;
    for (std::size_t at = 0; at + k_entry <= text.size(); at += k_entry) {
        const char* e = text.data() + at;
        const std::uint64_t begin = get_u64(e);
        const std::uint64_t end = get_u64(e + 8);
        if (get_u64(e + 16) != entry_check(e) || end < begin) break;
        held.add(begin, end);
    }
    return std::optional<Ranges>(std::move(held));
}

Result<void> remove_if_there(const fs::path& path, Env& env) {
    const auto info = TRY(env.info(path, Follow::no_links));
    if (!info.exists()) return {};
    return env.remove(path);
}

// Under the file's stage lock: what the staged file holds, its record made
// first where it has none. A new staged file gets an empty record, and both
// names are flushed before any byte is written into it, so that a staged
// file without a record is always one from before records. Such a file
// holds its length as it was appended then; it is flushed, since those
// appends were not, before that span is recorded.
Result<Ranges> start_record(const fs::path& staged, const fs::path& record, const std::string& key, Env& env) {
    const fs::path folder = staged.parent_path().empty() ? fs::path(".") : staged.parent_path();
    const auto info = TRY(env.info(staged, Follow::no_links));
    if (!info.exists()) {
        TRY(remove_if_there(record, env));
        {
            auto made = TRY(env.open_writable(record, OpenMode::truncate, 0666));
            TRY(made->close());
        }
        {
            auto made = TRY(env.open_writable(staged, OpenMode::truncate, 0666));
            TRY(made->close());
        }
        TRY(env.sync_folder(folder));
        (void)take_running(key);
        return Ranges();
    }
    if (info.kind != FileKind::file) return fail(ErrorKind::invalid, staged.string() + " is not a plain file");
    if (TRY(read_record(record, env))) return held_ranges(staged, env);
    if (info.size > 0) {
        auto file = TRY(env.open_writable(staged, OpenMode::append_existing, 0666));
        TRY(file->sync());
    }
    {
        auto made = TRY(env.open_writable(record, OpenMode::truncate, 0666));
        if (info.size > 0) TRY(write_all(*made, entry_of(0, info.size)));
        TRY(made->sync());
    }
    TRY(env.sync_folder(folder));
    return held_ranges(staged, env);
}

// Once a part's span is recorded (`held`, the record after it), and while
// the part still counts as being written: the running digest takes the
// part's bytes when it is at their offset, then reads back the parts that
// came ahead of it and now follow without a gap. The hashing runs outside
// the stage lock, so the parts of one file are recorded while another is
// hashed; a part recorded while the digest is fed elsewhere leaves its bytes
// to the thread feeding it.
void advance_running(const fs::path& staged, const std::string& key, std::uint64_t offset, ByteView bytes,
                     const Ranges& held, Env& env) {
    std::unique_ptr<Blake3> digest;
    std::uint64_t length = 0;
    std::uint64_t upto = 0;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(g_running_guard);
        auto it = g_running.find(key);
        if (it == g_running.end()) {
            if (offset != 0) return;
            if (g_running.size() >= k_running_max) g_running.erase(g_running.begin());
            it = g_running.emplace(key, Running{0, std::make_unique<Blake3>(), Ranges(), false, g_running_ids++}).first;
        }
        Running& r = it->second;
        for (const Span& s : held.spans()) r.recorded.add(s.begin, s.end);
        if (r.busy) return;
        r.busy = true;
        digest = std::move(r.digest);
        length = r.length;
        upto = r.recorded.prefix();
        id = r.id;
    }
    // Gives the digest back, or takes up what was recorded meanwhile: false
    // once it is back, or gone.
    const auto more = [&]() {
        std::lock_guard lock(g_running_guard);
        const auto it = g_running.find(key);
        if (it == g_running.end() || it->second.id != id) return false;
        Running& r = it->second;
        if (digest && r.recorded.prefix() > length) {
            upto = r.recorded.prefix();
            return true;
        }
        if (!digest) {
            g_running.erase(it);  // a read back failed: the file is read at the end
            return false;
        }
        r.digest = std::move(digest);
        r.length = length;
        r.busy = false;
        return false;
    };
    bool own = false;  // the part's own bytes are hashed from memory once
    Bytes chunk;
    std::unique_ptr<ReadableFile> reader;
    do {
        while (digest && length < upto) {
            if (!own && length == offset) {
                digest->update(bytes);
                length += bytes.size();
                own = true;
                continue;
            }
            // Read back up to the part's own offset, or past it once its
            // bytes are in.
            std::uint64_t until = upto;
            if (!own && offset > length) until = std::min(until, offset);
            if (!reader) {
                auto opened = env.open_readable(staged);
                if (!opened) {
                    digest.reset();
                    break;
                }
                reader = std::move(*opened);
            }
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(until - length, k_part_max));
            if (chunk.size() < want) {
                if (!chunk.empty()) parts::give(std::move(chunk));
                chunk = want >= parts::k_kept_from ? parts::take_bytes(want) : Bytes();
                chunk.resize(want);
            }
            const auto got = reader->read_at(length, reinterpret_cast<char*>(chunk.data()), want);
            if (!got || *got != want) {
                digest.reset();
                break;
            }
            digest->update(ByteView(chunk.data(), want));
            length += want;
        }
    } while (more());
    if (!chunk.empty()) parts::give(std::move(chunk));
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

// Gives the unnamed `file` the hidden `temporary` in `dir`, so that the
// rename into place is known as this program's placing as any other is. A
// hidden name left there by an earlier run of the program goes first.
Result<void> name_hidden(Folder& dir, WritableFile& file, const std::string& temporary) {
    auto linked = dir.link(file, temporary);
    if (linked || linked.error().kind != ErrorKind::conflict) return linked;
    TRY(dir.remove(temporary));
    return dir.link(file, temporary);
}

// The bytes into a new file beside the target, flushed; unnamed where the
// folder makes such files, so that writers into one folder do not take
// turns on its names to make their files, else under a hidden name.
Result<Staged> write_beside(Parent& parent, ByteView bytes) {
    if (auto unnamed = TRY(parent.dir->create_unnamed(0666))) {
        TRY(write_all(*unnamed, tarnwick::as_text(bytes)));
        TRY(unnamed->sync());
        return Staged(std::move(parent.dir), std::move(parent.name), std::move(unnamed));
    }
    std::string temporary = temporary_name(parent.name);
    // Made before the file, so that a failed write takes the file away.
    Staged staged(std::move(parent.dir), std::move(parent.name), temporary);
    auto file = TRY(staged.folder().create_file(temporary, 0666));
    TRY(write_all(*file, tarnwick::as_text(bytes)));
    TRY(file->sync());
    TRY(file->close());
    return staged;
}

// The bytes reach the disk before the name and the folder after it, so a
// file placed here is whole after a power cut: the sync state that records
// it must never be ahead of the file itself.
Result<void> write_into(Parent& parent, ByteView bytes) {
    Staged staged = TRY(write_beside(parent, bytes));
    TRY(staged.land());
    return staged.folder().sync();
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

Ranges::Ranges(std::vector<Span> spans) {
    for (const Span& s : spans) add(s.begin, s.end);
}

void Ranges::add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    // The first span that ends at or after `begin` may join it, and so may
    // every one after it that begins at or before `end`.
    auto first = std::lower_bound(spans_.begin(), spans_.end(), begin,
                                  [](const Span& s, std::uint64_t at) { return s.end < at; });
    auto last = first;
    while (last != spans_.end() && last->begin <= end) {
        begin = std::min(begin, last->begin);
        end = std::max(end, last->end);
        ++last;
    }
    first = spans_.erase(first, last);
    spans_.insert(first, Span{begin, end});
}

bool Ranges::covers(std::uint64_t begin, std::uint64_t end) const {
    if (begin >= end) return true;
    const auto it = std::upper_bound(spans_.begin(), spans_.end(), begin,
                                     [](std::uint64_t at, const Span& s) { return at < s.end; });
    return it != spans_.end() && it->begin <= begin && end <= it->end;
}

std::uint64_t Ranges::prefix() const { return !spans_.empty() && spans_.front().begin == 0 ? spans_.front().end : 0; }

std::vector<Span> Ranges::missing(std::uint64_t size) const {
    std::vector<Span> out;
    std::uint64_t at = 0;
    for (const Span& s : spans_) {
        if (s.begin >= size) break;
        if (s.begin > at) out.push_back(Span{at, s.begin});
        at = std::max(at, s.end);
    }
    if (at < size) out.push_back(Span{at, size});
    return out;
}

fs::path ranges_record(const fs::path& staged) {
    fs::path record = staged;
    record += ".ranges";  // the staging sweep knows records by this ending
    return record;
}

Result<Ranges> held_ranges(const fs::path& staged, Env& env) {
    const auto info = TRY(env.info(staged, Follow::no_links));
    if (!info.exists() || info.kind != FileKind::file) return Ranges();
    auto recorded = TRY(read_record(ranges_record(staged), env));
    if (!recorded) return Ranges(std::vector<Span>{{0, info.size}});
    // A span past the file's end was never its own: the file is what it is.
    std::vector<Span> within;
    for (const Span& s : recorded->spans())
        if (s.begin < info.size) within.push_back(Span{s.begin, std::min(s.end, info.size)});
    return Ranges(std::move(within));
}

Result<Ranges> stage_part(const fs::path& staged, std::uint64_t offset, ByteView bytes, Env& env) {
    if (bytes.size() > UINT64_MAX - offset) return fail(ErrorKind::invalid, "a part ends past the largest offset");
    // An ask of what is held makes nothing.
    if (bytes.empty()) return held_ranges(staged, env);
    if (staged.has_parent_path()) TRY(make_folders(staged.parent_path(), env));
    const std::string key = staged_key(staged);
    const fs::path record = ranges_record(staged);
    const std::uint64_t end = offset + bytes.size();
    {
        std::lock_guard lock(stage_lock(key));
        Ranges held = TRY(start_record(staged, record, key, env));
        if (held.covers(offset, end)) return held;
        held.add(offset, end);
        if (held.spans().size() > k_spans_most)
            return fail(ErrorKind::invalid, "a staged file holds at most " + std::to_string(k_spans_most) +
                                                " spans apart: send the parts before this one first");
        writing(key, true);
    }
    // The bytes go to disk outside the lock, so that the parts of one file
    // in flight are written and flushed side by side. The file is not made
    // again here: one placed or dropped meanwhile takes no part.
    auto wrote = [&]() -> Result<void> {
        auto file = TRY(env.open_writable(staged, OpenMode::in_place, 0666));
        WriteOutcome out = file->write_at(offset, tarnwick::as_text(bytes));
        TRY(std::move(out.status));
        return file->sync();
    }();
    if (!wrote) {
        writing(key, false);
        return std::unexpected(std::move(wrote.error()));
    }
    // The span is appended under the lock and flushed outside it: the
    // record's flushes of parts finishing together then share the file
    // system's commits. Every entry follows its bytes' flush, so none
    // survives a power cut without them.
    auto recorded = [&]() -> Result<Ranges> {
        std::unique_ptr<WritableFile> file;
        Ranges held;
        {
            std::lock_guard lock(stage_lock(key));
            file = TRY(env.open_writable(record, OpenMode::append_existing, 0666));
            TRY(write_all(*file, entry_of(offset, end)));
            held = TRY(held_ranges(staged, env));
        }
        TRY(file->sync());
        return held;
    }();
    // The part counts as being written until its bytes are in the running
    // digest, so that a file found whole is hashed only once they are.
    if (recorded) advance_running(staged, key, offset, bytes, *recorded, env);
    writing(key, false);
    return recorded;
}

void wait_for_writes(const fs::path& staged) {
    const std::string key = staged_key(staged);
    std::unique_lock lock(g_writing_guard);
    g_writing_done.wait(lock, [&] { return !g_writing.contains(key); });
}

Result<void> drop_staged(const fs::path& staged, Env& env) {
    const std::string key = staged_key(staged);
    std::lock_guard lock(stage_lock(key));
    (void)take_running(key);
    TRY(remove_if_there(staged, env));
    return remove_if_there(ranges_record(staged), env);
}

std::optional<std::string> staged_digest(const fs::path& staged, std::uint64_t length) {
    std::lock_guard lock(g_running_guard);
    const auto it = g_running.find(staged_key(staged));
    if (it == g_running.end()) return std::nullopt;
    std::optional<std::string> out;
    if (!it->second.busy && it->second.digest && it->second.length == length)
        out = hex_encode(it->second.digest->finish());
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
        // The whole file reaches the disk before its name does (parts are
        // flushed as they land, a file staged whole is not).
        auto file = TRY(env.open_writable(staged, OpenMode::append_existing, 0666));
        TRY(file->sync());
    }
    // Its record goes first: a staged file left without one, were the
    // rename cut off, reads as holding its whole length, which it does.
    TRY(remove_if_there(ranges_record(staged), env));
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

Staged::Staged(std::unique_ptr<Folder> dir, std::string name, std::unique_ptr<WritableFile> unnamed)
    : dir_(std::move(dir)), name_(std::move(name)), unnamed_(std::move(unnamed)) {}

Staged::~Staged() {
    if (dir_ && !landed_ && !temporary_.empty()) (void)dir_->remove(temporary_);
}

Result<void> Staged::land() {
    if (unnamed_) {
        std::string temporary = temporary_name(name_);
        TRY(name_hidden(*dir_, *unnamed_, temporary));
        temporary_ = std::move(temporary);
    }
    TRY(dir_->rename(temporary_, *dir_, name_));
    temporary_.clear();
    if (unnamed_) {
        (void)unnamed_->close();
        unnamed_.reset();
    }
    landed_ = true;
    return {};
}

Result<Staged> stage_write(const fs::path& space_folder, std::string_view space_path, ByteView bytes, Env& env) {
    Parent parent = TRY(open_parent(space_folder, space_path, env));
    return write_beside(parent, bytes);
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

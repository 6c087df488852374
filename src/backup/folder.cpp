// The backups folder's layout, its listing and index, the takes in flight,
// and the walk and skip rules that decide what a snapshot holds.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "backup/backups.hpp"
#include "backup/backups_util.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::backup {

namespace fs = std::filesystem;

// ---- Takes ----

Takes::Held::Held(Held&& other) noexcept : takes_(other.takes_), serial_(other.serial_) { other.takes_ = nullptr; }

// Gives up the entry it holds before taking over the other's, so no serial is left registered
// without an owner. The self check matters: without it `release` would clear `takes_` and end the
// very take being kept.
Takes::Held& Takes::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        release();
        takes_ = other.takes_;
        serial_ = other.serial_;
        other.takes_ = nullptr;
    }
    return *this;
}

Takes::Held::~Held() { release(); }

// Erases this take's serial under the lock. A null `takes_` marks an empty or moved-from handle,
// so a second call does nothing. The pointer is a plain one: the `Takes` must outlive its handles.
void Takes::Held::release() {
    if (!takes_) return;
    std::lock_guard lock(takes_->mutex_);
    takes_->running_.erase(serial_);
    takes_ = nullptr;
}

Takes::Held Takes::begin(std::uint64_t at_s) {
    // Not while a sweep removes: it decided what to spare from the takes
    // it knew of when it started removing.
    std::lock_guard quiet(removing_);
    // Taken after `removing_`; code that needs both locks must keep this order or risk a deadlock.
    // Keying by a fresh serial rather than by `at_s` lets two takes of the same second have an
    // entry each.
    std::lock_guard lock(mutex_);
    const std::uint64_t serial = ++next_;
    running_.emplace(serial, at_s);
    return Held(this, serial);
}

// The earliest start among the running takes, or nothing when none runs. Serials rise in order of
// registration, not of time, so all entries are compared: with 1 at 500 and 2 at 480 the answer is
// 480.
std::optional<std::uint64_t> Takes::oldest() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> out;
    for (const auto& [serial, at] : running_)
        if (!out || at < *out) out = at;
    return out;
}

// ---- layout ----

Backups::Backups(fs::path root, Env& env, Takes* takes) : root_(std::move(root)), env_(&env), takes_(takes) {}

// Puts `id` into the name unchecked; `get`, `items` and `drop` call `valid_id` before they come
// here.
fs::path Backups::header_path(std::string_view id) const {
    return root_ / "snapshots" / (std::string(id) + ".json");
}

fs::path Backups::list_path(std::string_view id) const { return root_ / "snapshots" / (std::string(id) + ".list"); }

// Spreads blobs over subfolders by their first two characters: "ab12" lies at `blobs/ab/ab12`. The
// characters themselves are not checked here; `open_blob` does that first.
fs::path Backups::blob_path(std::string_view h) const {
    const std::string folder(h.substr(0, std::min<std::size_t>(2, h.size())));
    return root_ / "blobs" / folder / std::string(h);
}

// Makes the `tmp` folder and returns a name in it, but does not create the file. The process id in
// the name keeps two processes apart, the number keeps two calls in one process apart.
Result<fs::path> Backups::tmp_file(std::string_view tag) const {
    const fs::path folder = root_ / "tmp";
    TRY(make_folders(folder, *env_));
    // Nanoseconds of the real clock, made strictly rising within the
    // process, so that two names asked for at once never meet.
    static std::atomic<std::uint64_t> last{0};
    const auto real = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0; cast to unsigned, a negative count would become a huge
    // number that all later names had to exceed.
    std::uint64_t nanos =
        real.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count())
                         : 0;
    std::uint64_t seen = last.load();
    // With `last` at 1000 and the clock at 990, the name gets 1001. When another thread stores
    // first, the failed exchange loads its value into `seen` and the next round goes above it.
    for (;;) {
        const std::uint64_t next = std::max(nanos, seen + 1);
        if (last.compare_exchange_weak(seen, next)) {
            nanos = next;
            break;
        }
    }
    return folder / (std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
}

// ---- index and listing ----

Index Backups::index() const {
    // A missing or unreadable index is the same as an empty one, so callers need no error path.
    auto text = env_->read_file(root_ / "index.json");
    if (!text) return {};
    return read_index(*text);
}

Result<void> Backups::save_index(const Index& index) const {
    TRY(make_folders(root_, *env_));
    // A cache: a torn index reads as empty and costs one slower snapshot.
    WriteOptions options;
    options.mode = 0666;
    options.flush = false;
    return write_whole(root_ / "index.json", index_text(index), options, *env_);
}

// Newest first. A header that can't be read or parsed is passed over, so one damaged snapshot does
// not hide the others, and a missing folder gives an empty list.
std::vector<Snapshot> Backups::list() const {
    std::vector<Snapshot> out;
    auto listed = env_->list(root_ / "snapshots", Follow::links);
    if (!listed) return out;
    for (const auto& entry : *listed) {
        if (fs::path(entry.name).extension() != ".json") continue;
        auto text = env_->read_file(root_ / "snapshots" / entry.name);
        if (!text) continue;
        auto header = Snapshot::deserialize(*text);
        if (header) out.push_back(std::move(*header));
    }
    // Equal times fall back to the id, so the result does not hang on the order in which the
    // folder was listed.
    std::stable_sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
        if (a.at != b.at) return a.at > b.at;
        return a.id > b.id;
    });
    return out;
}

// ---- walk and skip rules ----

namespace {

// One folder's entries on the way down, in the order their paths sort:
// a folder's own name sorts as itself followed by "/", as every path
// beneath it begins.
struct Level {
    struct Entry {
        // Sort key within the level. For a folder "a" beside a file "a.txt" the keys are "a/" and
        // "a.txt"; "." sorts before "/", so the file comes first, just as "a.txt" sorts before
        // "a/x".
        std::string order;
        std::string path;
        FileInfo info;
        bool folder = false;
    };
    std::vector<Entry> entries;
    // The entry to visit next; equal to `entries.size()` once the level is done.
    std::size_t next = 0;
};

Level level_of(const fs::path& root, const std::string& rel, const Skip& skip, Env& env) {
    Level out;
    // The root is the caller's own; below it a link put in place of a
    // folder is refused rather than followed.
    auto listed = rel.empty() ? env.list(root, Follow::links) : env.list(root / rel, Follow::no_links);
    // A folder that can't be listed counts as empty, and the walk goes on with its neighbours.
    if (!listed) return out;
    for (const auto& entry : *listed) {
        const std::string name = utf8_replace_bad_bytes(entry.name);
        // Applies at every depth and before the caller's rule is asked.
        if (name.starts_with(".") || name.ends_with(".writing") || name.ends_with(".syncing")) continue;
        std::string path = rel.empty() ? name : rel + "/" + name;
        // Leaving out a folder here leaves out all below it, since it never becomes an entry to go
        // down into.
        if (skip && skip(path)) continue;
        // A link is a leaf like a file and is not descended into; kinds other than these three are
        // dropped.
        switch (entry.info.kind) {
            case FileKind::folder: out.entries.push_back({name + "/", std::move(path), entry.info, true}); break;
            case FileKind::file:
            case FileKind::link: out.entries.push_back({name, std::move(path), entry.info, false}); break;
            default: break;
        }
    }
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const Level::Entry& a, const Level::Entry& b) { return a.order < b.order; });
    return out;
}

}  // namespace

// Depth first with a stack of its own, visiting files and links in the byte order of their paths.
// Folders are listed when reached, so memory holds the levels on the current path and not the
// whole tree. `visit` returning false ends the walk at once.
void walk_each(const fs::path& root, const Skip& skip, Env& env, const std::function<bool(Walked)>& visit) {
    std::vector<Level> levels;
    levels.push_back(level_of(root, "", skip, env));
    while (!levels.empty()) {
        Level& here = levels.back();
        if (here.next == here.entries.size()) {
            levels.pop_back();
            continue;
        }
        // Advanced before going down, so that on return the level resumes after this folder.
        Level::Entry& entry = here.entries[here.next++];
        if (entry.folder) {
            // Built before the push: `push_back` may move the levels and leave `here` dangling, so
            // it must not be used afterwards.
            Level below = level_of(root, entry.path, skip, env);
            levels.push_back(std::move(below));
        } else if (!visit(Walked{std::move(entry.path), entry.info})) {
            return;
        }
    }
}

std::vector<Walked> walk(const fs::path& root, const Skip& skip, Env& env) {
    std::vector<Walked> out;
    walk_each(root, skip, env, [&out](Walked entry) {
        out.push_back(std::move(entry));
        return true;
    });
    return out;
}

// Matches whole relative paths: "vault.db" at the top is left out, "spaces/x/vault.db" is kept.
// "backups/x" itself does not match; it stays out because the walk does not enter "backups".
bool profile_skip(std::string_view rel) {
    static constexpr std::array<std::string_view, 13> k_left_out = {
        "backups",      "catalogs",  "control.sock", "instance.json", "lan-cert.pem", "lan-key.pem",   "profile.json",
        "vault.sealed", "vault.db",  "vault.key",    "vault.key.age", "vault.lock",   "spaces/_try"};
    if (std::find(k_left_out.begin(), k_left_out.end(), rel) != k_left_out.end()) return true;
    // Top-level logs only: "app.log" and "app.log.1" are left out, "spaces/app.log" is kept.
    return rel.find('/') == std::string_view::npos && (rel.ends_with(".log") || rel.ends_with(".log.1"));
}

bool frame_skip(std::string_view rel) { return rel == "data"; }

// The text of the last prompt in `frame.json`, cut to `k_said_chars`. A missing file or any
// unexpected shape on the way gives nothing, not an error.
std::optional<std::string> said(const fs::path& frame_folder, Env& env) {
    auto text = env.read_file(frame_folder / "frame.json");
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto conjure = parsed->find("conjure");
    if (conjure == parsed->end() || !conjure->is_object()) return std::nullopt;
    const auto prompts = conjure->find("prompts");
    // The empty test must come before `back()`, which is undefined on an empty array.
    if (prompts == conjure->end() || !prompts->is_array() || prompts->empty()) return std::nullopt;
    const json& last = prompts->back();
    if (!last.is_object()) return std::nullopt;
    const auto prompt = last.find("prompt");
    if (prompt == last.end() || !prompt->is_string()) return std::nullopt;
    return std::string(utf8_prefix(prompt->get_ref<const std::string&>(), k_said_chars));
}

// ---- shared helpers ----

namespace detail {

std::string system_reason(const Error& error) {
    // Searches from the end, since the action may hold ": " itself: "open a: b: Permission denied"
    // gives "Permission denied". Without a separator the whole message is returned.
    const std::size_t at = error.message.rfind(": ");
    return at == std::string::npos ? error.message : error.message.substr(at + 2);
}

bool is_hex_name(std::string_view h) {
    // Needed because `all_of` is true for an empty range.
    if (h.empty()) return false;
    return std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> remove_all(const fs::path& path, Env& env) {
    const auto here = TRY(env.info(path, Follow::no_links));
    if (!here.exists()) return {};
    // A link is removed as itself; what it points to stays.
    if (here.kind != FileKind::folder) return env.remove(path);
    Result<void> first;
    auto listed = env.list(path, Follow::no_links);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const auto& entry : *listed) {
        auto removed = remove_all(path / entry.name, env);
        // Keeps the first failure while the remaining entries are still tried.
        if (!removed && first) first = std::move(removed);
    }
    // Tried even after a child failed; the error this then causes is dropped in favour of the
    // child's, which names the cause.
    auto gone = env.remove_folder(path);
    if (!gone && first) first = std::move(gone);
    return first;
}

}  // namespace detail

}  // namespace tarnwick::backup

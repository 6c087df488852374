/*
 * Measures a chosen path and passes one pick at a time between the side that asks for it and the
 * side that shows the chooser. `ask` fills the single slot and returns an id, `take` hands the
 * request out once, `answer` stores the entries under that id, and `state` reports progress to
 * whoever holds it. A mutex guards the slot, and the time is passed in, so expiry is worked out
 * during a call and needs no timer. `measure` stands apart from the slot and walks folders up to a
 * limit.
 */
#include "model/pick.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "substrate/text.hpp"
#include "util/utf8.hpp"

namespace tarnwick::pick {
namespace {

constexpr std::string_view k_open = "a chooser is already open";
constexpr std::string_view k_no_answer = "no chooser is waiting for that answer";

// The path's last name, as a path's final component reads: trailing "/"
// ignored, "." and ".." and the root have none.
std::string last_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // For "/home/a/" the loop has left "/home/a", giving "a". The root keeps its one slash, so the
    // name after it is empty and gives no name.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") return {};
    return utf8_replace_bad_runs(name);
}

void count_file(Entry& entry, std::uint64_t size) {
    entry.bytes += size;
    entry.files += 1;
    if (size > k_big_file) entry.big += 1;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Reads one folder; gives false when the walk must stop at its limit.
bool read_folder(const std::string& folder, Entry& entry, std::uint64_t& seen, std::uint64_t limit,
                 std::vector<std::string>& stack) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return true;  // an unreadable folder is passed over
    // The descriptor belongs to the open DIR and is closed with it, so it must not be closed
    // separately.
    const int fd = dirfd(dir.get());
    while (const dirent* item = readdir(dir.get())) {
        const std::string_view name = item->d_name;
        // Besides hidden files this skips "." and "..", which would otherwise send the walk round
        // the same folders and up out of the chosen one.
        if (name.empty() || name.front() == '.') continue;
        // The count is shared by all folders of one walk. With a limit of 3, the fourth visible
        // item sets `more` and ends the walk without being measured.
        if (++seen > limit) {
            entry.more = true;
            return false;
        }
        struct stat info {};
        // Links are not followed, so a link inside the tree is neither a file nor a folder here
        // and cannot lead the walk into a loop. An item that vanished since it was listed is
        // skipped.
        if (fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode))
            count_file(entry, static_cast<std::uint64_t>(info.st_size));
        else if (S_ISDIR(info.st_mode))
            stack.push_back(folder + "/" + std::string(name));
    }
    return true;
}

}  // namespace

Result<PickMode> mode_named(std::string_view text) {
    if (text == "files") return PickMode::files;
    if (text == "dirs") return PickMode::dirs;
    if (text == "any") return PickMode::any;
    return fail(ErrorKind::invalid, "a pick mode is \"files\", \"dirs\" or \"any\"");
}

Result<PickMode> read_mode(std::string_view json_text) { return read_mode(TRY(parse_json_strict(json_text))); }

// The constraint admits nothing but json itself, so a text argument goes to the string_view
// overload instead of being converted to a JSON value.
template <std::same_as<json> J>
Result<PickMode> read_mode(const J& value) {
    if (!value.is_string()) return fail(ErrorKind::invalid, "a pick mode is \"files\", \"dirs\" or \"any\"");
    return mode_named(value.template get_ref<const std::string&>());
}
// The template's body is in this source file, so this instantiation is what other source files
// link against.
template Result<PickMode> read_mode(const json&);

std::string_view mode_text(PickMode mode) {
    switch (mode) {
        case PickMode::files: return "files";
        case PickMode::dirs: return "dirs";
        case PickMode::any: break;
    }
    return "any";
}

ordered_json Entry::serialize() const {
    ordered_json out = ordered_json::object();
    out["path"] = path;
    out["name"] = name;
    out["dir"] = dir;
    out["bytes"] = bytes;
    out["files"] = files;
    out["big"] = big;
    out["more"] = more;
    return out;
}

ordered_json PickState::serialize() const {
    // Indexed by `kind`, so the words must stay in the order of the enumerators' values.
    static constexpr std::string_view k_words[] = {"waiting", "open", "done", "gone"};
    ordered_json out = ordered_json::object();
    out["state"] = k_words[kind];
    if (kind == done) {
        ordered_json list = ordered_json::array();
        for (const auto& entry : entries) list.push_back(entry.serialize());
        out["entries"] = std::move(list);
    }
    return out;
}

// A path that cannot be examined still gives an entry, with its path and name set and nothing
// counted. When the limit stops the walk, the totals cover just the part seen and `more` is true.
Entry measure(const std::string& path, std::uint64_t limit) {
    Entry entry;
    entry.path = path;
    entry.name = last_name(path);
    struct stat info {};
    // A NUL would cut the path short where the system reads it: nothing is
    // there by that name.
    if (path.find('\0') != std::string::npos || lstat(path.c_str(), &info) != 0) return entry;
    if (S_ISREG(info.st_mode)) {
        count_file(entry, static_cast<std::uint64_t>(info.st_size));
        return entry;
    }
    entry.dir = S_ISDIR(info.st_mode);
    std::vector<std::string> stack{path};
    std::uint64_t seen = 0;
    while (!stack.empty()) {
        // Moved out before the pop because read_folder pushes onto the same stack, which may
        // reallocate and would leave a reference to its last element dangling.
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        if (!read_folder(folder, entry, seen, limit, stack)) break;
    }
    return entry;
}

// ---- Chooser ----

Result<std::string> Chooser::ask(std::string title, PickMode mode, Instant now) {
    std::lock_guard lock(mutex_);
    // Refuses just while a chooser has been taken, is unanswered and is within its window. In any
    // other case the slot is overwritten, and the earlier id then reads as gone.
    if (slot_ && !slot_->answer && slot_->taken && now - *slot_->taken < k_open_window)
        return fail(ErrorKind::conflict, std::string(k_open));
    slot_ = Pick{hail::random_hex(8), std::move(title), std::nullopt, now, std::nullopt, mode};
    return slot_->id;
}

std::optional<Shown> Chooser::take(Instant now) {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->taken || now - slot_->asked >= k_take_window) return std::nullopt;
    // Marks the request as handed out, so a second call gets nothing, and starts the window that
    // `ask` checks.
    slot_->taken = now;
    return Shown{slot_->id, slot_->title, slot_->mode};
}

Result<void> Chooser::answer(std::string_view id, std::vector<Entry> entries) {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id != id) return fail(ErrorKind::not_found, std::string(k_no_answer));
    // An empty list is still an answer: `state` then reports done with no entries.
    slot_->answer = std::move(entries);
    return {};
}

PickState Chooser::state(std::string_view id, Instant now) const {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id != id) return {PickState::gone, {}};
    // Checked before the times, so an answer stays readable, however old, until another `ask`
    // replaces it.
    if (slot_->answer) return {PickState::done, *slot_->answer};
    // Uses the same boundary as `take`, so a request reads as waiting exactly while it can still
    // be taken.
    if (!slot_->taken) return {now - slot_->asked < k_take_window ? PickState::waiting : PickState::gone, {}};
    return {PickState::open, {}};
}

}  // namespace tarnwick::pick

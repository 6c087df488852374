/*
 * Replaces files by way of a temporary sibling, appends to and reads line logs, and deletes folder
 * trees. Writing and reading go through the `Env` passed in, while deletion works directly on open
 * folder descriptors. Both sides of a log keep one rule: bytes after the last line feed are no
 * record, so `read_log` drops them and `append_line` cuts them off before it writes. Deletion
 * recurses between `remove_at`, for one name, and `empty_folder`, for what a folder holds, with
 * `remove_tree` as the way in.
 */
#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace tarnwick {
namespace {

// With the process id, this keeps the temporary names of concurrent `write_whole` calls apart,
// even for the same target.
std::atomic<std::uint64_t> g_write_counter{0};

}  // namespace

std::string short_name(std::string_view head, std::string_view name, std::string_view tail) {
    std::string out(head);
    if (head.size() + name.size() + tail.size() <= k_name_max) {
        out += name;
        out += tail;
        return out;
    }
    // The hash covers the uncut name. With the tail ".1234.7.writing" (15 bytes) and this 17-byte
    // mark, a 250-byte name keeps at most 223 bytes, for 255 in all.
    const std::string mark = "~" + blake3_hex(as_bytes(name)).substr(0, 16);
    const std::size_t fixed = head.size() + mark.size() + tail.size();
    // The subtraction is unsigned: without the test, a `fixed` above the limit would wrap to a
    // huge allowance.
    out += utf8_prefix_bytes(name, fixed < k_name_max ? k_name_max - fixed : 0);
    out += mark;
    out += tail;
    return out;
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options,
                         Env& env) {
    // Empty for a bare file name, which is why the folder flush below puts "." in its place.
    const auto folder = path.parent_path();
    const auto n = g_write_counter.fetch_add(1);
    const std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".writing";
    const auto temporary = folder / short_name("", path.filename().string(), tail);

    // A lambda, so that each early return lands in the one cleanup below instead of leaving
    // `write_whole`.
    auto attempt = [&]() -> Result<void> {
        auto file = TRY(env.open_writable(temporary, OpenMode::truncate, options.mode));
        TRY(write_all(*file, bytes));
        // Must come before the rename, or the new name could reach the disk ahead of its bytes.
        if (options.flush) TRY(file->sync());
        if (options.written) *options.written = TRY(file->info());
        TRY(file->close());
        if (options.before_rename) TRY(options.before_rename(temporary));
        return env.rename(temporary, path);
    };

    if (auto r = attempt(); !r) {
        (void)env.remove(temporary);
        return r;
    }
    if (!options.flush) return {};
    // The rename is done; a failed folder flush still reports, since the
    // replacement is not durable.
    TRY(env.sync_folder(folder.empty() ? std::filesystem::path(".") : folder));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, Env& env) { return env.read_file(path); }

namespace {

// Where the whole lines of a log end: a write cut short by a crash leaves a
// last line without its line feed, and an append must not run on from it.
Result<std::uint64_t> whole_lines_end(const std::filesystem::path& path, std::uint64_t size, Env& env) {
    // Also keeps `size - 1` below from wrapping.
    if (size == 0) return size;
    auto reader = TRY(env.open_readable(path));
    char last = 0;
    // One byte settles the usual case; the whole file is read only when its end is torn.
    if (TRY(reader->read_at(size - 1, &last, 1)) == 1 && last == '\n') return size;
    const std::string text = TRY(env.read_file(path));
    const auto nl = text.rfind('\n');
    // For "a\nbc" the last line feed is at 1, so 2 bytes are kept. Without one the whole file is a
    // torn line and nothing is kept.
    return nl == std::string::npos ? 0 : nl + 1;
}

}  // namespace

Result<void> append_line(const std::filesystem::path& path, std::string_view line, Env& env) {
    // Looked up before the open, which may create the file and hide that it was missing.
    const auto before = TRY(env.info(path, Follow::links));
    const bool created = !before.exists();
    auto file = TRY(env.open_writable(path, OpenMode::append, 0644));
    if (!created) {
        const std::uint64_t whole = TRY(whole_lines_end(path, before.size, env));
        if (whole < before.size) TRY(file->truncate(whole));
    }
    // The line feed goes last in the same buffer, so a write cut short lacks it and is recognised
    // as torn.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    TRY(write_all(*file, whole));
    TRY(file->sync());
    // A log made by this append exists only once its folder says so.
    if (created) TRY(env.sync_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path()));
    return {};
}

Result<LogLines> read_log(const std::filesystem::path& path, Env& env) {
    auto text = env.read_file(path);
    if (!text) {
        // Other errors are passed on, so an unreadable log is not mistaken for an empty one.
        if (text.error().kind == ErrorKind::not_found) return LogLines{};
        return std::unexpected(text.error());
    }
    LogLines out;
    std::string_view rest = *text;
    std::size_t offset = 0;
    // "a\n\nb\r\nc" gives the lines "a" and "b", `whole_bytes` 6 and `torn` set; skipped blank
    // lines still count towards `whole_bytes`.
    while (offset < rest.size()) {
        auto nl = rest.find('\n', offset);
        if (nl == std::string_view::npos) {
            out.torn = true;
            break;
        }
        auto line = rest.substr(offset, nl - offset);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.lines.emplace_back(line);
        offset = nl + 1;
        out.whole_bytes = offset;
    }
    return out;
}

namespace {

Result<void> remove_at(int parent, const std::string& name, const std::filesystem::path& shown);

// Deletes everything in the folder open at `fd`, which it takes over.
Result<void> empty_folder(int fd, const std::filesystem::path& shown) {
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        // Saved before `close` can overwrite it. A failed `fdopendir` leaves the descriptor to be
        // closed here; after success `closedir` closes it.
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_error("listing " + shown.string(), err));
    }
    // Names first, deletes after: a folder changed while it is read may skip names.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    Result<void> outcome;
    for (const auto& name : names) {
        // The name is resolved against the open folder, so renaming a folder above cannot redirect
        // the delete; `shown` serves only the messages.
        auto removed = remove_at(::dirfd(listing), name, shown / name);
        if (!removed && outcome) outcome = std::move(removed);
    }
    ::closedir(listing);
    return outcome;
}

Result<void> remove_at(int parent, const std::string& name, const std::filesystem::path& shown) {
    // A file or a link goes as a name; only a folder refuses that.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return std::unexpected(io_error("removing " + shown.string(), errno));
    // `O_NOFOLLOW` makes the open fail on a link swapped in since the `unlinkat`, instead of
    // entering its target.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        // A link or a file put in the folder's place meanwhile goes as a name.
        if (errno == ELOOP || errno == ENOTDIR) {
            if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
            return std::unexpected(io_error("removing " + shown.string(), errno));
        }
        return std::unexpected(io_error("opening " + shown.string(), errno));
    }
    auto emptied = empty_folder(fd, shown);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        // The failure inside is the cause; the folder being not empty is only its consequence.
        if (!emptied) return emptied;
        return std::unexpected(io_error("removing " + shown.string(), errno));
    }
    return emptied;
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    // "/data/x/" becomes "/data/x", while "/" still has no file name and is refused below.
    if (!target.has_filename()) target = target.parent_path();
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(ErrorKind::invalid, "refused to delete " + path.string());
    const std::filesystem::path above = target.has_parent_path() ? target.parent_path() : ".";
    const int parent = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        // Without the folder above, the path itself is missing too, which counts as success.
        if (errno == ENOENT) return {};
        return std::unexpected(io_error("opening " + above.string(), errno));
    }
    auto removed = remove_at(parent, name, target);
    ::close(parent);
    return removed;
}

bool path_holds(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o) {
        if (o->empty()) continue;  // the name after a trailing "/"
        // "/a/b/" holds "/a/b/c" but not "/a/bc", as "b" and "bc" differ. An empty `outer` holds
        // every path.
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

}  // namespace tarnwick

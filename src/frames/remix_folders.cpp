// The recursive copy and the two folder readers, over plain system calls:
// a copy of a frame folder of thousands of files should cost what `cp` does,
// and a page's read of a frame's source little more than the reading.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "frames/remix.hpp"
#include "frames/remix_parts.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::remix {
namespace fs = std::filesystem;

namespace {

// A descriptor closed when dropped.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class Kind { folder, link, other };

// One entry of an open folder, typed without following a link; none when its
// metadata cannot be read.
struct Entry {
    std::string name;
    Kind kind;
};

Result<DirHandle> open_listing(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return std::unexpected(io_error("reading " + folder.string(), errno));
    return DirHandle(d);
}

// The next entry, skipping "." and "..", and entries whose type cannot be
// read; none at the end. A failed read of the listing ends it too: what is
// left cannot be told from an end.
std::optional<Entry> next_entry(DIR* d) {
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) return std::nullopt;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        return Entry{std::string(name), type == DT_DIR ? Kind::folder : type == DT_LNK ? Kind::link : Kind::other};
    }
}

// Copies the bytes and permission bits of the file at `open_at` to `to`,
// replacing what is there; errors name the entry as `from`.
Result<void> copy_one_file(const fs::path& open_at, const fs::path& from, const fs::path& to) {
    // Not blocking, so that a pipe in the folder is refused below rather
    // than waited on.
    const Fd in(::open(open_at.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return std::unexpected(io_error("reading " + from.string(), errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error("reading " + from.string(), errno));
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::invalid, from.string() + " is neither a file nor a link to a file");
    const mode_t mode = st.st_mode & 0777;
    const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0) return std::unexpected(io_error("writing " + to.string(), errno));
    // The kernel copies within one file system; elsewhere, or where it
    // declines, the bytes go through a buffer.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    bool kernel = true;
    while (left > 0 && kernel) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, left, 0);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            break;  // the file shrank meanwhile
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM) {
            kernel = false;
        } else {
            return std::unexpected(io_error("copying " + from.string(), errno));
        }
    }
    if (!kernel) {
        char buffer[64 * 1024];
        while (true) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(io_error("reading " + from.string(), errno));
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(io_error("writing " + to.string(), errno));
                }
                done += w;
            }
        }
    }
    // The file may have been there with other bits.
    if (::fchmod(out.get(), mode) != 0) return std::unexpected(io_error("writing " + to.string(), errno));
    return {};
}

// The path a link leads to, every link on the way resolved.
Result<fs::path> resolved(const fs::path& link) {
    char* real = ::realpath(link.c_str(), nullptr);
    if (real == nullptr) return std::unexpected(io_error("reading " + link.string(), errno));
    fs::path out(real);
    std::free(real);
    return out;
}

Result<void> copy_into(const fs::path& source, const fs::path& destination, Skip skip, const fs::path& root) {
    TRY(parts::make_path(destination));
    const DirHandle listing = TRY(open_listing(source));
    while (const auto entry = next_entry(listing.get())) {
        if (skip == Skip::data_and_git && (entry->name == "data" || entry->name == ".git")) continue;
        const fs::path from = source / entry->name;
        const fs::path to = destination / entry->name;
        if (entry->kind == Kind::folder) {
            TRY(copy_into(from, to, skip, root));
            continue;
        }
        if (entry->kind != Kind::link) {
            TRY(copy_one_file(from, from, to));
            continue;
        }
        // The file opened is the one judged, not whatever the link holds by then.
        const fs::path target = TRY(resolved(from));
        if (!path_holds(root, target))
            return fail(ErrorKind::forbidden, from.string() + " is a link that leads outside the folder being copied");
        TRY(copy_one_file(target, from, to));
    }
    return {};
}

// The walk of `read_tree`: `prefix` is the folder's path inside the tree.
Result<void> tree_into(const fs::path& folder, const std::string& prefix,
                       std::vector<std::pair<std::string, std::string>>& out) {
    const DirHandle listing = TRY(open_listing(folder));
    while (const auto entry = next_entry(listing.get())) {
        const std::string name = utf8_replace_bad_bytes(entry->name);
        if (prefix.empty() && (name == "data" || name == ".git")) continue;
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        const fs::path at = folder / entry->name;
        if (entry->kind == Kind::folder) {
            TRY(tree_into(at, path, out));
            continue;
        }
        std::string bytes = TRY(read_file(at));
        out.emplace_back(path, std::move(bytes));
    }
    return {};
}

// A file of the frame appended to `out` as it is read, when it holds at
// most k_read_file_max bytes; false, with `out` as it was, when it cannot be
// opened or read or holds more. `size` is what the file measured when it
// was looked at: the first read asks for one byte more, so that the end is
// seen at once, and a file that grew since is read on up to one byte past
// the bound, never further (a link to a device that never ends is passed
// over like any file too large).
bool append_source_file(const fs::path& at, std::uint64_t size, std::string& out) {
    const Fd fd(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    const std::size_t base = out.size();
    std::size_t used = 0;
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size, k_read_file_max)) + 1;
    bool failed = false;
    while (true) {
        // The callback's own size is not used: g++ 12's library passes the
        // capacity there.
        out.resize_and_overwrite(base + room, [&](char* bytes, std::size_t) {
            while (used < room) {
                const ssize_t n = ::read(fd.get(), bytes + base + used, room - used);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = n < 0;
                    break;
                }
                used += static_cast<std::size_t>(n);
            }
            return base + used;
        });
        if (failed || used < room || room > k_read_file_max) break;
        room = k_read_file_max + 1;
    }
    if (!failed && used <= k_read_file_max) return true;
    out.resize(base);
    return false;
}

// The walk of a frame's source, depth first in the folders' own order: each
// file it would read, with its key (its path below the frame, bad bytes
// replaced, `\` as `/`) and the size it measured, goes to `visit`, whose
// failure ends the walk. A folder that cannot be listed ends it too.
template <class Visit>
Result<void> walk_source(const fs::path& folder, const std::string& prefix, Visit& visit) {
    const DirHandle listing = TRY(open_listing(folder));
    while (const auto entry = next_entry(listing.get())) {
        if (entry->name.starts_with('.') || entry->name == "node_modules") continue;
        if (prefix.empty() && entry->name == "data") continue;
        std::string name = utf8_replace_bad_bytes(entry->name);
        for (char& c : name)
            if (c == '\\') c = '/';
        std::string path = prefix.empty() ? std::move(name) : prefix + "/" + name;
        const fs::path at = folder / entry->name;
        struct stat st {};
        const bool known = ::stat(at.c_str(), &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            TRY(walk_source(at, path, visit));
            continue;
        }
        if (!known || static_cast<std::uint64_t>(st.st_size) > k_read_file_max) continue;
        TRY(visit(std::move(path), at, static_cast<std::uint64_t>(st.st_size)));
    }
    return {};
}

Error too_much_source() { return Error{ErrorKind::too_large, "this frame's source is larger than a page may read"}; }

// A file the walk would read, as read_files_json plans it.
struct SourceFile {
    std::string key;
    fs::path at;
    std::uint64_t size = 0;
};

}  // namespace

namespace parts {

Result<void> make_path(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
        TRY(parts::make_path(folder.parent_path()));
        if (::mkdir(folder.c_str(), 0777) == 0) return {};
        err = errno;
    }
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        err = ENOTDIR;
    }
    return std::unexpected(io_error("creating " + folder.string(), err));
}

}  // namespace parts

Result<void> copy_dir(const fs::path& source, const fs::path& destination, Skip skip) {
    TRY(parts::make_path(destination));
    // Links are judged against the source as the system resolves it, so that
    // a source reached through a link still holds its own files.
    const fs::path root = TRY(resolved(source));
    return copy_into(source, destination, skip, root);
}

Result<std::vector<std::pair<std::string, std::string>>> read_tree(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    TRY(tree_into(folder, "", out));
    return out;
}

Result<std::map<std::string, std::string>> read_files(const fs::path& frame) {
    std::map<std::string, std::string> out;
    std::size_t total = 0;
    auto keep = [&](std::string key, const fs::path& at, std::uint64_t size) -> Result<void> {
        std::string text;
        if (!append_source_file(at, size, text) || !utf8_valid(text)) return {};
        total += text.size();
        if (total > k_read_total_max) return std::unexpected(too_much_source());
        out[std::move(key)] = std::move(text);
        return {};
    };
    TRY(walk_source(frame, "", keep));
    return out;
}

std::string files_json(const std::map<std::string, std::string>& files) {
    std::size_t size = 16;
    for (const auto& [path, content] : files) {
        // A name that is not UTF-8 (a file name on disk may be anything)
        // goes through the general writer, which escapes what it cannot
        // write raw. Texts are UTF-8: the source reader leaves out others.
        if (!utf8_valid(path)) {
            json whole = json::object();
            whole["files"] = json(files);
            return to_compact(whole);
        }
        size += path.size() + content.size() + 8;
    }
    std::string out;
    out.reserve(size + size / 16);
    out += "{\"files\":{";
    bool first = true;
    for (const auto& [path, content] : files) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, path);
        out.push_back(':');
        append_json_string(out, content);
    }
    out += "}}";
    return out;
}

Result<std::string> read_files_json(const fs::path& frame) {
    // First the walk alone, in its own order, measuring; then each file read
    // in key order straight into its place in the answer.
    std::vector<SourceFile> found;
    auto plan = [&](std::string key, const fs::path& at, std::uint64_t size) -> Result<void> {
        found.push_back(SourceFile{std::move(key), at, size});
        return {};
    };
    std::vector<const SourceFile*> order;
    bool plain = static_cast<bool>(walk_source(frame, "", plan));
    if (plain) {
        order.reserve(found.size());
        for (const SourceFile& file : found) order.push_back(&file);
        std::sort(order.begin(), order.end(), [](const SourceFile* a, const SourceFile* b) { return a->key < b->key; });
        for (std::size_t i = 1; plain && i < order.size(); ++i) plain = order[i - 1]->key != order[i]->key;
    }
    // A folder that cannot be listed, or two names that make one key (`a\b`
    // beside `a/b`): which failure comes first and which text a key keeps
    // depend on the walk's order, so the walk reads as it goes.
    if (!plain) {
        const auto files = TRY(read_files(frame));
        return files_json(files);
    }

    std::size_t room = 16;
    for (const SourceFile& file : found) room += file.key.size() + static_cast<std::size_t>(file.size) + 8;
    std::string out;
    out.reserve(room + room / 16);
    out += "{\"files\":{";
    std::string held;
    std::size_t total = 0;
    bool first = true;
    for (const SourceFile* file : order) {
        const std::size_t mark = out.size();
        if (!first) out.push_back(',');
        append_json_string(out, file->key);
        out += ":\"";
        const std::size_t start = out.size();
        if (!append_source_file(file->at, file->size, out)) {
            out.resize(mark);
            continue;
        }
        // One look gives the escapes and where the ASCII ends, which is as
        // far as the UTF-8 check need not look.
        const std::string_view text = std::string_view(out).substr(start);
        const JsonEscapes seen = json_escapes(text);
        if (seen.ascii < text.size() && !utf8_valid(text.substr(seen.ascii))) {
            out.resize(mark);
            continue;
        }
        const std::size_t length = text.size();
        total += length;
        if (total > k_read_total_max) return std::unexpected(too_much_source());
        // Escapes (a source's every line ends in one) move the rest along:
        // the text is held aside and written back escaped.
        if (const std::size_t growth = seen.growth; growth > 0) {
            held.assign(out, start, length);
            out.resize_and_overwrite(start + length + growth, [&](char* bytes, std::size_t) {
                write_json_escaped(bytes + start, held);
                return start + length + growth;
            });
        }
        out.push_back('"');
        first = false;
    }
    out += "}}";
    return out;
}

}  // namespace tarnwick::remix

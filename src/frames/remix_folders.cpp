// The recursive copy and the two folder readers, over plain system calls:
// a copy of a frame folder of thousands of files should cost what `cp` does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "frames/remix.hpp"
#include "frames/remix_parts.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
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

// The walk of `read_files`: `prefix` is the folder's path inside the frame.
Result<void> source_into(const fs::path& folder, const std::string& prefix, std::size_t& total,
                         std::map<std::string, std::string>& out) {
    const DirHandle listing = TRY(open_listing(folder));
    while (const auto entry = next_entry(listing.get())) {
        if (entry->name.starts_with('.') || entry->name == "node_modules") continue;
        if (prefix.empty() && entry->name == "data") continue;
        std::string name = utf8_replace_bad_bytes(entry->name);
        for (char& c : name)
            if (c == '\\') c = '/';
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        const fs::path at = folder / entry->name;
        struct stat st {};
        const bool known = ::stat(at.c_str(), &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            TRY(source_into(at, path, total, out));
            continue;
        }
        if (!known || static_cast<std::uint64_t>(st.st_size) > k_read_file_max) continue;
        auto text = read_file(at);
        if (!text || text->size() > k_read_file_max || !utf8_valid(*text)) continue;
        total += text->size();
        if (total > k_read_total_max)
            return fail(ErrorKind::too_large, "this frame's source is larger than a page may read");
        out[path] = std::move(*text);
    }
    return {};
}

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
    TRY(source_into(frame, "", total, out));
    return out;
}

}  // namespace tarnwick::remix

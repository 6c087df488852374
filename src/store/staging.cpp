#include "store/staging.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "model/space.hpp"
#include "store/walk.hpp"
#include "util/files.hpp"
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

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

Result<void> write_all(int fd, ByteView bytes, const std::string& what) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("writing " + what, errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Opens one plain name below a folder as a folder, refusing to pass through a
// symbolic link. The kernel's beneath-resolution is preferred; where it is not
// available the single-name open with O_NOFOLLOW gives the same guarantee.
int open_folder_beneath(int dirfd, const std::string& name) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
    return ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Parent {
    Fd dir;
    std::string name;  // the target's own name inside `dir`
    std::string shown; // the target's path, for messages
};

bool plain_segment(std::string_view segment) {
    return !segment.empty() && segment != "." && segment != ".." && segment.find('\0') == std::string_view::npos;
}

// Resolves the folder that holds the target of a relative path below a root,
// creating missing folders one level at a time (0777 before the umask) and
// never passing through a symbolic link or leaving the root.
Result<Parent> open_parent_beneath(const fs::path& root, std::string_view relative) {
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        const auto slash = relative.find('/', start);
        const auto segment =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!plain_segment(segment)) return fail(ErrorKind::invalid, "refused path " + std::string(relative));
        segments.emplace_back(segment);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(io_error("opening " + root.string(), errno));
    fs::path shown = root;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        shown /= segments[i];
        if (::mkdirat(dir.get(), segments[i].c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(io_error("creating " + shown.string(), errno));
        Fd next(open_folder_beneath(dir.get(), segments[i]));
        if (next.get() < 0) {
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR || err == EXDEV)
                return fail(ErrorKind::forbidden, shown.string() + " is not a plain folder");
            return std::unexpected(io_error("opening " + shown.string(), err));
        }
        dir = std::move(next);
    }
    shown /= segments.back();
    return Parent{std::move(dir), segments.back(), shown.string()};
}

// The root and the path below it at which a space path is placed: the space
// folder, or the frames library for `_library/...` of the home.
Result<std::pair<fs::path, std::string>> placement(const fs::path& space_folder, std::string_view space_path) {
    auto checked = ok_path(space_path);
    if (!checked) return fail(ErrorKind::invalid, "refused path " + std::string(space_path));
    std::string rest = std::move(*checked);
    if (rest == "_library" || rest.starts_with("_library/")) {
        auto record = space::Space::load(space_folder);
        auto frames = space::library_of(space_folder);
        if (record && record->home && frames) {
            if (rest == "_library") return fail(ErrorKind::invalid, "refused path _library");
            // The library folder itself is made on first use, like any other
            // missing folder on the way; the profile folder above it never is.
            if (::mkdir(frames->c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(io_error("creating " + frames->string(), errno));
            return std::make_pair(*frames, rest.substr(9));
        }
    }
    return std::make_pair(space_folder, std::move(rest));
}

Result<Parent> open_parent(const fs::path& space_folder, std::string_view space_path) {
    auto [root, rest] = TRY(placement(space_folder, space_path));
    return open_parent_beneath(root, rest);
}

Result<void> write_into(Parent& parent, ByteView bytes) {
    const std::uint64_t n = g_sync_counter.fetch_add(1);
    const std::string temporary = '.' + utf8_replace_bad_bytes(parent.name) + "." + std::to_string(n) + ".syncing";
    {
        Fd fd(::openat(parent.dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       0666));
        if (fd.get() < 0) return std::unexpected(io_error("writing " + parent.shown, errno));
        auto written = write_all(fd.get(), bytes, parent.shown);
        if (!written) {
            ::unlinkat(parent.dir.get(), temporary.c_str(), 0);
            return written;
        }
    }
    if (::renameat(parent.dir.get(), temporary.c_str(), parent.dir.get(), parent.name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(parent.dir.get(), temporary.c_str(), 0);
        return std::unexpected(io_error("replacing " + parent.shown, err));
    }
    return {};
}

std::string utc_date(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

bool exists_at(const fs::path& space_folder, const std::string& space_path) {
    struct stat st {};
    return ::lstat(space::disk(space_folder, space_path).c_str(), &st) == 0;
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
    return space_folder / "_meta" / "sync" / "parts" / std::string(name);
}

Result<std::uint64_t> stage_part(const fs::path& staged, std::uint64_t offset, ByteView bytes) {
    if (staged.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(staged.parent_path(), ec);
        if (ec) return fail(ErrorKind::io, "creating " + staged.parent_path().string() + ": " + ec.message());
    }
    const std::string key = fs::absolute(staged).lexically_normal().string();
    std::lock_guard lock(g_stage_locks[std::hash<std::string>{}(key) % k_stage_locks]);
    struct stat st {};
    const std::uint64_t length = ::stat(staged.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (offset != length || bytes.empty()) return length;
    Fd fd(::open(staged.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return std::unexpected(io_error("opening " + staged.string(), errno));
    TRY(write_all(fd.get(), bytes, staged.string()));
    return offset + bytes.size();
}

Result<Bytes> read_part(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error("opening " + file.string(), errno));
    const std::uint64_t want = std::min(length, k_part_max);
    Bytes out(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("reading " + file.string(), errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Result<void> place_file(const fs::path& space_folder, std::string_view space_path, const fs::path& staged) {
    Parent parent = TRY(open_parent(space_folder, space_path));
    if (::renameat(AT_FDCWD, staged.c_str(), parent.dir.get(), parent.name.c_str()) != 0)
        return std::unexpected(io_error("placing " + parent.shown, errno));
    return {};
}

Result<void> write_file(const fs::path& space_folder, std::string_view space_path, ByteView bytes) {
    Parent parent = TRY(open_parent(space_folder, space_path));
    return write_into(parent, bytes);
}

Result<void> write_beneath(const fs::path& root, std::string_view relative, ByteView bytes) {
    Parent parent = TRY(open_parent_beneath(root, relative));
    return write_into(parent, bytes);
}

Result<void> remove_beneath(const fs::path& root, std::string_view relative) {
    Parent parent = TRY(open_parent_beneath(root, relative));
    if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0)
        return std::unexpected(io_error("removing " + parent.shown, errno));
    return {};
}

std::string conflict_name_at(const fs::path& space_folder, std::string_view space_path,
                             std::string_view device_label, std::chrono::system_clock::time_point now) {
    const auto slash = space_path.rfind('/');
    const std::size_t segment_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = space_path.rfind('.');
    std::string_view stem = space_path;
    std::string_view extension;
    if (dot != std::string_view::npos && dot > segment_start) {
        stem = space_path.substr(0, dot);
        extension = space_path.substr(dot);
    }
    const std::string base =
        std::string(stem) + " (conflict, " + std::string(device_label) + ", " + utc_date(now) + ")";
    std::string candidate = base + std::string(extension);
    for (std::uint64_t n = 2; exists_at(space_folder, candidate); ++n)
        candidate = base + " " + std::to_string(n) + std::string(extension);
    return candidate;
}

std::string conflict_name(const fs::path& space_folder, std::string_view space_path, std::string_view device_label) {
    return conflict_name_at(space_folder, space_path, device_label, std::chrono::system_clock::now());
}

}  // namespace tarnwick::store::sync

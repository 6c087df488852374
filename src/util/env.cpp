/*
 * Carries out the environment's file, folder and clock operations with Linux system calls. The
 * environment object works on whole paths and hands out file and folder objects, each owning one
 * descriptor that is closed with it; folder objects then work on single names relative to theirs.
 * System failures come back as results worded by io_error with the path concerned. Writing,
 * renaming and linking do not flush: a caller who needs the change to last must sync the file for
 * its content and the folder for its names. Only make_folders flushes by itself.
 */
#include "util/env.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// One owned descriptor.
class Fd {
public:
    // Holding -1 means owning nothing. Moves leave -1 behind, so exactly one object closes a given
    // descriptor.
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
    // Hands the descriptor over without closing it; from then on the caller has to close it.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        // The result of close is dropped here, as a destructor has nobody to tell. Whoever needs
        // to know of a late write error calls SystemWritable::close instead.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::file;
    if (S_ISDIR(mode)) return FileKind::folder;
    // Reached only when the mode was read without following links; a following stat reports the
    // target's kind.
    if (S_ISLNK(mode)) return FileKind::link;
    return FileKind::other;
}

FileInfo info_of(const struct stat& st) {
    FileInfo out;
    out.kind = kind_of(st.st_mode);
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.mtime_s = st.st_mtim.tv_sec;
    out.mtime_ns = st.st_mtim.tv_nsec;
    out.ctime_s = st.st_ctim.tv_sec;
    out.ctime_ns = st.st_ctim.tv_nsec;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.mode = st.st_mode;
    return out;
}

// What an open file is now, whatever its path names meanwhile.
Result<FileInfo> open_info(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error("reading " + path.string(), errno));
    return info_of(st);
}

// Repeats short writes until all bytes are out. On failure, written still tells how many bytes
// went in before it: if 4 of 10 are taken and the next call fails, the outcome is written 4 with
// an error status. Empty input makes no system call and succeeds.
WriteOutcome write_fd(int fd, std::string_view bytes, const fs::path& path) {
    WriteOutcome out;
    while (out.written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + out.written, bytes.size() - out.written);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.status = std::unexpected(io_error("writing " + path.string(), errno));
            return out;
        }
        // No progress and no error would make this loop spin for ever, so it is reported as an I/O
        // error.
        if (n == 0) {
            out.status = std::unexpected(io_error("writing " + path.string(), EIO));
            return out;
        }
        out.written += static_cast<std::size_t>(n);
    }
    return out;
}

// The descriptor alone decides which file is written. The path serves messages and path(), and is
// not updated by a rename; for an unnamed file it is the path of the folder.
class SystemWritable final : public WritableFile {
public:
    SystemWritable(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    WriteOutcome write(std::string_view bytes) override { return write_fd(fd_.get(), bytes, path_); }
    // Same loop and outcome as write_fd, but pwrite leaves the file position alone, so it does not
    // disturb a later write(). On Linux a descriptor opened with O_APPEND appends even here,
    // whatever the offset, so positioned writes belong with the modes that do not append.
    WriteOutcome write_at(std::uint64_t offset, std::string_view bytes) override {
        WriteOutcome out;
        while (out.written < bytes.size()) {
            const ssize_t n = ::pwrite(fd_.get(), bytes.data() + out.written, bytes.size() - out.written,
                                       static_cast<off_t>(offset + out.written));
            if (n < 0) {
                if (errno == EINTR) continue;
                out.status = std::unexpected(io_error("writing " + path_.string(), errno));
                return out;
            }
            if (n == 0) {
                out.status = std::unexpected(io_error("writing " + path_.string(), EIO));
                return out;
            }
            out.written += static_cast<std::size_t>(n);
        }
        return out;
    }
    // fdatasync flushes the content and what is needed to read it back, such as a new size, but
    // may leave timestamps behind. The file's name is not covered; that takes a sync of its
    // folder.
    Result<void> sync() override {
        if (::fdatasync(fd_.get()) != 0) return std::unexpected(io_error("flushing " + path_.string(), errno));
        return {};
    }
    // Only starts pushing dirty pages to the disk and promises nothing about their arrival, so
    // sync() is still needed. Being a hint, its failure is ignored. For this call a length of 0
    // means up to the end of the file.
    void start_writeback(std::uint64_t offset, std::uint64_t length) override {
        (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                                SYNC_FILE_RANGE_WRITE);
    }
    // KEEP_SIZE sets blocks aside without changing the length that readers see. Not every file
    // system can do this, and failure is ignored because later writes allocate their space anyway.
    void reserve(std::uint64_t offset, std::uint64_t length) override {
        (void)::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length));
    }
    // Works in both directions: a size beyond the present end lengthens the file with zeros.
    Result<void> truncate(std::uint64_t size) override {
        if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
            return std::unexpected(io_error("cutting " + path_.string(), errno));
        return {};
    }
    Result<FileInfo> info() override { return open_info(fd_.get(), path_); }
    Result<void> close() override {
        // Ownership is given up before closing, even if close fails: the number may be reused by
        // another thread at once, and a second close from the destructor would hit that other
        // file. Calling this again finds -1 and succeeds.
        const int fd = fd_.release();
        if (fd >= 0 && ::close(fd) != 0) return std::unexpected(io_error("closing " + path_.string(), errno));
        return {};
    }
    const fs::path& path() const override { return path_; }
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    fs::path path_;
};

class SystemReadable final : public ReadableFile {
public:
    SystemReadable(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // Reads until size bytes are there or the file ends, so a count below size means the end was
    // reached, not a short read. pread uses no shared file position, so calls may come in any
    // order.
    Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t size) override {
        // No file reaches past the largest offset the system takes: from
        // there on is past its end, which reads as nothing rather than as
        // the system's refusal of the offset.
        constexpr auto k_offset_max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        if (offset >= k_offset_max) return std::size_t{0};
        // Keeps offset + size within what off_t can hold: 10 bytes before the limit, a request for
        // 100 is cut to 10.
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, k_offset_max - offset));
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd_.get(), out + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(io_error("reading " + path_.string(), errno));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
    Result<FileInfo> info() override { return open_info(fd_.get(), path_); }

private:
    Fd fd_;
    fs::path path_;
};

// Opens one name below a folder as a folder without passing through a
// symbolic link. The kernel's beneath-resolution is preferred; where it is
// missing the single-name open with O_NOFOLLOW gives the same guarantee.
int open_folder_at(int dirfd, const std::string& name) {
    // Zeroed first, because the kernel refuses a request whose unused fields or unknown bits are
    // set. O_PATH gives a descriptor that serves as a base for further names but not for reading
    // entries.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Only errors that mean the call itself is unavailable lead to the fallback: unknown to the
    // kernel, barred by a sandbox, or a structure size it does not take. Any other errno is the
    // answer about this name and is left for the caller to read.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
    return ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the creations, renames and removals in a folder last. An empty path, as the parent of a
// bare file name gives it, stands for the current folder.
Result<void> sync_path(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(io_error("opening " + folder.string(), errno));
    if (::fsync(dir.get()) != 0) return std::unexpected(io_error("flushing " + folder.string(), errno));
    return {};
}

// Names are resolved from the held descriptor, so the object keeps to the same folder even if that
// is renamed or its path comes to mean another one. The path is only for messages and path().
class SystemFolder final : public Folder {
public:
    SystemFolder(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    const fs::path& path() const override { return path_; }

    Result<std::unique_ptr<Folder>> open_folder(std::string_view name) override {
        const std::string n(name);
        Fd next(open_folder_at(fd_.get(), n));
        if (next.get() < 0) {
            // Saved at once, since building the message strings may change errno.
            const int err = errno;
            // These are the ways a name turns out not to be a real folder directly below: a
            // symbolic link, something other than a folder, or a name that would lead out of this
            // one. They become forbidden, so callers can tell them from a missing folder or an I/O
            // failure.
            if (err == ELOOP || err == ENOTDIR || err == EXDEV)
                return fail(ErrorKind::forbidden, (path_ / n).string() + " is not a plain folder");
            return std::unexpected(io_error("opening " + (path_ / n).string(), err));
        }
        return std::make_unique<SystemFolder>(std::move(next), path_ / n);
    }
    Result<bool> make_folder(std::string_view name, mode_t mode) override {
        const std::string n(name);
        if (::mkdirat(fd_.get(), n.c_str(), mode) == 0) return true;
        // False says that the name is taken, not that a folder holds it; whatever is there stays
        // as it was.
        if (errno == EEXIST) return false;
        return std::unexpected(io_error("creating " + (path_ / n).string(), errno));
    }
    Result<std::unique_ptr<WritableFile>> create_file(std::string_view name, mode_t mode) override {
        const std::string n(name);
        // An existing file is emptied and keeps its permissions, as mode counts only for a new
        // one. A symbolic link under the name is refused, so its target is not emptied.
        Fd fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.get() < 0) return std::unexpected(io_error("writing " + (path_ / n).string(), errno));
        return std::make_unique<SystemWritable>(std::move(fd), path_ / n);
    }
    Result<void> rename(std::string_view from, Folder& to, std::string_view to_name) override {
        const std::string f(from);
        const std::string t(to_name);
        // renameat needs the target's descriptor, which only a folder of this same class has. An
        // existing file under the new name is replaced in one step, so others see either the old
        // or the new one.
        auto* target = dynamic_cast<SystemFolder*>(&to);
        if (!target) return fail(ErrorKind::internal, "a folder of another environment");
        if (::renameat(fd_.get(), f.c_str(), target->fd_.get(), t.c_str()) != 0)
            return std::unexpected(io_error("replacing " + (to.path() / t).string(), errno));
        return {};
    }
    Result<void> remove(std::string_view name) override {
        const std::string n(name);
        // Flag 0 removes files and links; a folder is refused.
        if (::unlinkat(fd_.get(), n.c_str(), 0) != 0)
            return std::unexpected(io_error("removing " + (path_ / n).string(), errno));
        return {};
    }
    Result<FileInfo> info(std::string_view name) override {
        const std::string n(name);
        struct stat st {};
        if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing name is a successful answer, the default FileInfo, so callers look at the
            // contents instead of expecting an error. A symbolic link is described itself, not its
            // target.
            if (errno == ENOENT) return FileInfo{};
            return std::unexpected(io_error("reading " + (path_ / n).string(), errno));
        }
        return info_of(st);
    }
    Result<void> sync() override {
        // An O_PATH descriptor cannot be flushed; open the folder itself.
        Fd dir(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return std::unexpected(io_error("opening " + path_.string(), errno));
        if (::fsync(dir.get()) != 0) return std::unexpected(io_error("flushing " + path_.string(), errno));
        return {};
    }
    Result<std::unique_ptr<WritableFile>> create_unnamed(mode_t mode) override {
        // The name is given through the process's own descriptors, so a
        // system without them writes under a name instead.
        static const bool k_named_by_fd = ::access("/proc/self/fd", X_OK) == 0;
        // Null inside a successful result means that unnamed files cannot be made here, so a
        // caller must test the pointer as well as the result. The check runs once per process.
        if (!k_named_by_fd) return nullptr;
        // The file has no name until link() gives it one; if it is closed before that, the system
        // discards it and no partial file is left in the folder.
        Fd fd(::openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd.get() < 0) {
            const int err = errno;
            // These errors come from a file system or kernel that does not support O_TMPFILE, and
            // give null as above. Others, such as a full disk, are real failures.
            if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return nullptr;
            return std::unexpected(io_error("writing in " + path_.string(), err));
        }
        return std::make_unique<SystemWritable>(std::move(fd), path_);
    }
    Result<void> link(WritableFile& file, std::string_view name) override {
        const std::string n(name);
        auto* open = dynamic_cast<SystemWritable*>(&file);
        // A closed file has descriptor -1 and can no longer be named, so link() has to come before
        // close().
        if (!open || open->fd() < 0) return fail(ErrorKind::internal, "naming a file this folder did not make");
        const std::string at = "/proc/self/fd/" + std::to_string(open->fd());
        // The entry under /proc is itself a symbolic link to the open file, and AT_SYMLINK_FOLLOW
        // makes the call name that file instead of the entry. linkat does not replace anything, so
        // a taken name ends in conflict with the existing file unchanged.
        if (::linkat(AT_FDCWD, at.c_str(), fd_.get(), n.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int err = errno;
            if (err == EEXIST) return fail(ErrorKind::conflict, (path_ / n).string() + " is there already");
            return std::unexpected(io_error("writing " + (path_ / n).string(), err));
        }
        return {};
    }

private:
    Fd fd_;
    fs::path path_;
};

}  // namespace

// Stands in for folder classes that do not override it: it fails without touching the disk.
// SystemFolder has its own.
Result<void> Folder::link(WritableFile& /*file*/, std::string_view name) {
    return fail(ErrorKind::internal, (path() / std::string(name)).string() + ": this folder makes no unnamed files");
}

namespace {

// A folder opened for reading its entries; the caller closes it.
Result<DIR*> open_listing(const fs::path& path, Follow follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (follow == Follow::no_links) flags |= O_NOFOLLOW;
    Fd fd(::open(path.c_str(), flags));
    if (fd.get() < 0) return std::unexpected(io_error("listing " + path.string(), errno));
    DIR* d = ::fdopendir(fd.get());
    if (!d) return std::unexpected(io_error("listing " + path.string(), errno));
    // After fdopendir succeeds the stream owns the descriptor and closedir closes it, so Fd must
    // let go. On the failure path above, Fd still owns it and closes it.
    fd.release();
    return d;
}

class SystemEnv final : public Env {
public:
    Result<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, OpenMode how, mode_t mode) override {
        int flags = O_WRONLY | O_CLOEXEC;
        // The append modes follow a symbolic link at the end of the path; the other three refuse
        // it. append_existing and in_place fail when the file is missing, in_place keeps the
        // content and starts at offset 0, and create_new fails when anything has the name, so
        // success means that this call made the file.
        switch (how) {
            case OpenMode::append: flags |= O_APPEND | O_CREAT; break;
            case OpenMode::append_existing: flags |= O_APPEND; break;
            case OpenMode::truncate: flags |= O_CREAT | O_TRUNC | O_NOFOLLOW; break;
            case OpenMode::in_place: flags |= O_NOFOLLOW; break;
            case OpenMode::create_new: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
        }
        Fd fd(::open(path.c_str(), flags, mode));
        if (fd.get() < 0) {
            const bool creating = how == OpenMode::truncate || how == OpenMode::create_new;
            return std::unexpected(io_error((creating ? "creating " : "opening ") + path.string(), errno));
        }
        return std::make_unique<SystemWritable>(std::move(fd), path);
    }

    Result<std::unique_ptr<ReadableFile>> open_readable(const fs::path& path) override {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(io_error("opening " + path.string(), errno));
        return std::make_unique<SystemReadable>(std::move(fd), path);
    }

    Result<std::string> read_file(const fs::path& path) override {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(io_error("reading " + path.string(), errno));
        // Read straight into the text, sized from the file's length, rather
        // than through a buffer on the stack: the door's many threads each
        // kept such a buffer's pages resident for good.
        struct stat st {};
        // The length is only a first guess: where it is unknown or the path is not a regular file,
        // the buffer starts at one byte and grows. For a 100-byte file it is 101 bytes, so the
        // read that finds the end still has room.
        const std::size_t expected =
            ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
        std::string out(expected + 1, '\0');  // one more, so that the end is seen in one read
        std::size_t used = 0;
        for (;;) {
            // A full buffer must grow before the next read: asking for zero bytes returns 0, which
            // would pass for the end of the file. This happens when a file grew after its length
            // was taken or reports a length of 0.
            if (used == out.size()) out.resize(out.size() * 2);
            const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(io_error("reading " + path.string(), errno));
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        out.resize(used);
        return out;
    }

    Result<FileInfo> info(const fs::path& path, Follow follow) override {
        struct stat st {};
        const int r = follow == Follow::links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (r != 0) {
            // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there;
            // both cases give the default FileInfo, not an error. With Follow::links a link whose
            // target is gone also counts as missing.
            if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
            return std::unexpected(io_error("reading " + path.string(), errno));
        }
        return info_of(st);
    }

    Result<void> rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error("replacing " + to.string(), errno));
        return {};
    }

    Result<void> rename_new(const fs::path& from, const fs::path& to) override {
        // The kernel checks and renames in one step. Asking info() first and then renaming would
        // leave a gap in which another process could create the target and have it overwritten.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) return fail(ErrorKind::conflict, to.string() + " is taken");
            return std::unexpected(io_error("renaming to " + to.string(), errno));
        }
        return {};
    }
    Result<void> make_link(const fs::path& path, const fs::path& content) override {
        // symlink takes the content first and the new link's path second. The content is stored as
        // it is and need not exist; a relative one is resolved from the link's own folder.
        if (::symlink(content.c_str(), path.c_str()) != 0)
            return std::unexpected(io_error("linking " + path.string(), errno));
        return {};
    }

    Result<void> remove(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) return std::unexpected(io_error("removing " + path.string(), errno));
        return {};
    }
    Result<void> set_mtime(const fs::path& path, std::uint64_t ms) override {
        timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it is. For the other stamp, 1500 ms becomes 1 s and
        // 500,000,000 ns, which keeps tv_nsec below one second. A symbolic link is stamped itself.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(ms / 1000);
        times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(io_error("stamping " + path.string(), errno));
        return {};
    }

    Result<bool> make_folder(const fs::path& path, mode_t mode) override {
        if (::mkdir(path.c_str(), mode) == 0) return true;
        if (errno == EEXIST) return false;
        return std::unexpected(io_error("creating " + path.string(), errno));
    }

    Result<void> remove_folder(const fs::path& path) override {
        if (::rmdir(path.c_str()) != 0) return std::unexpected(io_error("removing " + path.string(), errno));
        return {};
    }

    Result<std::vector<Listed>> list(const fs::path& path, Follow follow) override {
        std::vector<Listed> out;
        TRY(list_each(path, follow, [&](const Listed& e) {
            out.push_back(e);
            return true;
        }));
        return out;
    }

    Result<void> list_each(const fs::path& path, Follow follow,
                           const std::function<bool(const Listed&)>& visit) override {
        DIR* d = TRY(open_listing(path, follow));
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // An entry can vanish between readdir and this call; it is then skipped and the
            // listing goes on. Links are described as links, whatever follow says, since that
            // applies to the listed folder alone.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // The visitor stops the walk by returning false, which still counts as success.
            // Entries come in the order the system gives, not sorted.
            if (!visit(Listed{std::string(name), info_of(st)})) break;
        }
        ::closedir(d);
        return {};
    }

    // Replaces the default, which goes through list(), to save one stat per entry. Names whose
    // details cannot be read are therefore included here, though list() leaves them out.
    Result<std::vector<std::string>> list_names(const fs::path& path, Follow follow) override {
        DIR* d = TRY(open_listing(path, follow));
        std::vector<std::string> out;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") out.emplace_back(name);
        }
        ::closedir(d);
        return out;
    }

    Result<std::string> read_link(const fs::path& path) override {
        std::string out(256, '\0');
        for (;;) {
            const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
            if (n < 0) return std::unexpected(io_error("reading the link " + path.string(), errno));
            // A target that fills the buffer may have been cut: read again wider.
            if (static_cast<std::size_t>(n) < out.size()) {
                out.resize(static_cast<std::size_t>(n));
                return out;
            }
            // readlink cuts silently: a 300-byte target first returns 256, the buffer becomes 512,
            // and the second call returns 300, which proves it whole.
            out.resize(out.size() * 2);
        }
    }

    Result<void> sync_folder(const fs::path& path) override { return sync_path(path); }

    Result<std::unique_ptr<Folder>> open_folder(const fs::path& path) override {
        // Symbolic links in this path are followed, unlike in SystemFolder::open_folder: the
        // refusal of links starts below the folder opened here.
        Fd fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(io_error("opening " + path.string(), errno));
        return std::make_unique<SystemFolder>(std::move(fd), path);
    }

    bool concurrent() const override { return true; }

    std::uint64_t now_ms() override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        // A clock set before 1970 gives 0 instead of wrapping to a huge number. Wall time can
        // jump, so measure durations with steady_now().
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

// Default for environments without a cheaper way: it takes the full listing and keeps the names.
Result<std::vector<std::string>> Env::list_names(const fs::path& path, Follow follow) {
    auto listed = TRY(list(path, follow));
    std::vector<std::string> out;
    out.reserve(listed.size());
    for (auto& e : listed) out.push_back(std::move(e.name));
    return out;
}

Env& Env::system() {
    // Built on first use, which C++ makes safe between threads; all callers share this one object.
    static SystemEnv env;
    return env;
}

Result<void> write_all(WritableFile& file, std::string_view bytes) { return file.write(bytes).status; }

// Works from the top down by recursion. For "a/b/c" with only "a" present, it makes "a/b" and
// flushes "a", then makes "a/b/c" and flushes "a/b". A link to a folder counts as a folder.
// Comparing parent with folder ends the recursion at "/", which is its own parent.
Result<void> make_folders(const fs::path& folder, Env& env) {
    if (folder.empty()) return {};
    const auto here = TRY(env.info(folder, Follow::links));
    if (here.kind == FileKind::folder) return {};
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) TRY(make_folders(parent, env));
    // Only the call that really made the folder flushes the parent; if another process was faster,
    // make_folder gives false and the flush is skipped.
    if (TRY(env.make_folder(folder, 0777))) TRY(env.sync_folder(parent.empty() ? fs::path(".") : parent));
    return {};
}

// Only ENOENT becomes not_found; callers needing another kind, such as conflict, test errno before
// coming here.
Error io_error(std::string_view what, int err) {
    const ErrorKind kind = err == ENOENT ? ErrorKind::not_found : ErrorKind::io;
    return Error{kind, std::string(what) + ": " + std::strerror(err)};
}

// Counts the processors this thread may run on, not those of the machine: confined to 2 of 16, it
// gives 2. It falls back to 1 and so never gives 0, which lets callers divide by it or use it as a
// thread count.
unsigned cores_given() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace tarnwick

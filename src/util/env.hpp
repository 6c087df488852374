#pragma once
// The file system and the clocks, behind one small interface.
//
// Everything that writes files this system depends on (the op-log store, the
// atomic writer, the JSON Lines appender, staging and placement) and the
// walks that read space folders go through an `Env`. `Env::system()` binds it
// to the real calls; tests put another in its place to fix the clock or to
// fail, cut or drop writes the way a full disk or a power cut would.
//
// Every call blocks. An Env keeps no state of its own beyond what an
// implementation adds; the system Env may be used from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick {

enum class FileKind { none, file, folder, link, other };

// What a stat call says of one name.
struct FileInfo {
    FileKind kind = FileKind::none;
    std::uint64_t size = 0;
    std::int64_t mtime_s = 0;  // modification time, seconds and nanoseconds
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_s = 0;  // status change time: moves with every write, and no call sets it
    std::int64_t ctime_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;  // permission bits and type, as the system gives them

    bool exists() const { return kind != FileKind::none; }
};

struct Listed {
    std::string name;
    FileInfo info;  // of the name itself: links are not followed
};

// How much of a write reached the file, and why it stopped short.
struct WriteOutcome {
    std::size_t written = 0;
    Result<void> status;
};

// An open file for writing; closed when dropped.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Writes every byte, or as many as the system takes before it fails.
    virtual WriteOutcome write(std::string_view bytes) = 0;
    // Writes every byte at `offset`, as `write` does at the end. A file
    // opened to append writes at its end whatever the offset.
    virtual WriteOutcome write_at(std::uint64_t offset, std::string_view bytes) = 0;
    // Flushes the file's data (and its size) to disk.
    virtual Result<void> sync() = 0;
    // Asks the system to start writing `length` bytes from `offset` to disk
    // without waiting for them: a later sync() of a file written piece by
    // piece then finds little left to write. Only a hint, so nothing fails.
    virtual void start_writeback(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
    // Asks the system to set aside disk blocks for `length` bytes from
    // `offset` without changing the file's length: appends into blocks
    // already set aside leave less for each flush to write. Only a hint, so
    // nothing fails.
    virtual void reserve(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
    virtual Result<void> truncate(std::uint64_t size) = 0;
    virtual Result<FileInfo> info() = 0;
    // Closing reports what the system reports; dropping an open file closes it too.
    virtual Result<void> close() = 0;
    virtual const std::filesystem::path& path() const = 0;
};

// An open file for reading at offsets; closed when dropped.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    // Up to `size` bytes from `offset`; fewer only at the end of the file.
    virtual Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t size) = 0;
    // What the open file is now, whatever its path names meanwhile.
    virtual Result<FileInfo> info() = 0;
};

// An open folder. Names given to it are single plain names inside it, and
// no call follows a symbolic link at that name, so a walk from folder to
// folder never leaves the tree it started in.
class Folder {
public:
    virtual ~Folder() = default;
    virtual const std::filesystem::path& path() const = 0;
    // The folder at `name`; a link or anything but a folder there is
    // refused with "<path> is not a plain folder" (forbidden).
    virtual Result<std::unique_ptr<Folder>> open_folder(std::string_view name) = 0;
    // False when the folder was there already.
    virtual Result<bool> make_folder(std::string_view name, mode_t mode) = 0;
    // Creates or truncates a plain file at `name`.
    virtual Result<std::unique_ptr<WritableFile>> create_file(std::string_view name, mode_t mode) = 0;
    virtual Result<void> rename(std::string_view from, Folder& to, std::string_view to_name) = 0;
    virtual Result<void> remove(std::string_view name) = 0;
    virtual Result<FileInfo> info(std::string_view name) = 0;
    // Flushes the folder's names to disk.
    virtual Result<void> sync() = 0;

    // A plain file in this folder with no name yet, for bytes that must
    // appear only once whole: `link` names it. Dropped unnamed, it leaves
    // nothing behind, not even after a crash. Writing it takes no lock on
    // the folder's names, which many writers into one folder contend for.
    // Null where the file system makes no such files (or this folder is a
    // stand-in that sees files by name): the caller writes under a name.
    virtual Result<std::unique_ptr<WritableFile>> create_unnamed(mode_t /*mode*/) { return nullptr; }
    // Names `file`, made by this folder's `create_unnamed`, `name`. A name
    // already there is refused (conflict) and left as it stands.
    virtual Result<void> link(WritableFile& file, std::string_view name);
};

enum class OpenMode {
    append,           // appends, creating the file if it is missing
    append_existing,  // appends; a missing file is an error
    truncate,         // creates or empties; a link at the path is refused
    in_place,         // writes at offsets; a missing file is an error, and so is a link at the path
    create_new,       // creates the file; any name already there (a link too) is an error
};
enum class Follow { links, no_links };

class Env {
public:
    virtual ~Env() = default;
    // The real file system and clocks.
    static Env& system();

    // ---- files ----
    virtual Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, OpenMode how,
                                                                mode_t mode) = 0;
    virtual Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) = 0;
    virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
    // A missing name gives kind none, not an error.
    virtual Result<FileInfo> info(const std::filesystem::path& path, Follow follow) = 0;
    virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Renames only onto a free name: a name already at `to` is refused
    // (conflict) and stays as it was.
    virtual Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Makes a symbolic link at `path` holding `content` as given.
    virtual Result<void> make_link(const std::filesystem::path& path, const std::filesystem::path& content) = 0;
    virtual Result<void> remove(const std::filesystem::path& path) = 0;
    // Sets the modification time of the file at the path (not following a
    // link there), in milliseconds since the Unix epoch: a file stamped by
    // this Env's clock ages by the same clock.
    virtual Result<void> set_mtime(const std::filesystem::path& path, std::uint64_t ms) = 0;

    // ---- folders ----
    // False when the folder was there already.
    virtual Result<bool> make_folder(const std::filesystem::path& path, mode_t mode) = 0;
    virtual Result<void> remove_folder(const std::filesystem::path& path) = 0;
    // The entries of a folder, without "." and "..", in the order the
    // system lists them; entries whose metadata cannot be read are passed
    // over. With Follow::no_links a link at `path` itself is refused.
    virtual Result<std::vector<Listed>> list(const std::filesystem::path& path, Follow follow) = 0;
    // The same entries handed to `visit` one at a time, in the same order,
    // until it answers false: the rest of the folder is not read, so a
    // listing of a huge folder costs only what it keeps.
    virtual Result<void> list_each(const std::filesystem::path& path, Follow follow,
                                   const std::function<bool(const Listed&)>& visit) = 0;
    // Only the names of those entries, in the same order, for a caller that
    // needs nothing else: the system's listing then reads no metadata (so
    // an entry whose metadata cannot be read is named too). By default the
    // names of `list`, so a wrapper that changes `list` changes these.
    virtual Result<std::vector<std::string>> list_names(const std::filesystem::path& path, Follow follow);
    // The target a symbolic link holds, as written in it.
    virtual Result<std::string> read_link(const std::filesystem::path& path) = 0;
    // Flushes a folder's names to disk, so that files created, renamed or
    // removed in it stay so after a power cut.
    virtual Result<void> sync_folder(const std::filesystem::path& path) = 0;
    // Opens a folder for the name-by-name calls of `Folder` (links at
    // `path` itself are followed: it is the caller's own).
    virtual Result<std::unique_ptr<Folder>> open_folder(const std::filesystem::path& path) = 0;

    // ---- clocks ----
    // Wall-clock milliseconds since the Unix epoch (0 before it).
    virtual std::uint64_t now_ms() = 0;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;

    // Whether its calls may come from several threads at once. A wrapper
    // that keeps state of its own says no unless it guards it, and the
    // walks then list one folder at a time.
    virtual bool concurrent() const { return false; }
};

// Forwards every call to another Folder; tests derive from it, replace the
// few calls they change and say how a folder opened beneath is wrapped, so
// the whole tree they open is theirs. A rename into another wrapped folder
// reaches the folder it wraps.
class FolderWrapper : public Folder {
public:
    explicit FolderWrapper(std::unique_ptr<Folder> target) : target_(std::move(target)) {}
    Folder& target() const { return *target_; }

    const std::filesystem::path& path() const override { return target_->path(); }
    Result<std::unique_ptr<Folder>> open_folder(std::string_view name) override {
        auto opened = target_->open_folder(name);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return wrap(std::move(*opened));
    }
    Result<bool> make_folder(std::string_view name, mode_t mode) override { return target_->make_folder(name, mode); }
    Result<std::unique_ptr<WritableFile>> create_file(std::string_view name, mode_t mode) override {
        return target_->create_file(name, mode);
    }
    Result<void> rename(std::string_view from, Folder& to, std::string_view to_name) override {
        auto* wrapped = dynamic_cast<FolderWrapper*>(&to);
        return target_->rename(from, wrapped ? wrapped->target() : to, to_name);
    }
    Result<void> remove(std::string_view name) override { return target_->remove(name); }
    Result<FileInfo> info(std::string_view name) override { return target_->info(name); }
    Result<void> sync() override { return target_->sync(); }

protected:
    // The same kind of wrapper over a folder opened beneath this one.
    virtual std::unique_ptr<Folder> wrap(std::unique_ptr<Folder> opened) = 0;

private:
    std::unique_ptr<Folder> target_;
};

// Forwards every call to another Env; tests derive from it and replace the
// few calls they change.
class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env& target) : target_(target) {}
    Env& target() const { return target_; }

    Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, OpenMode how,
                                                        mode_t mode) override {
        return target_.open_writable(path, how, mode);
    }
    Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override {
        return target_.open_readable(path);
    }
    Result<std::string> read_file(const std::filesystem::path& path) override { return target_.read_file(path); }
    Result<FileInfo> info(const std::filesystem::path& path, Follow follow) override {
        return target_.info(path, follow);
    }
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return target_.rename(from, to);
    }
    Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return target_.rename_new(from, to);
    }
    Result<void> make_link(const std::filesystem::path& path, const std::filesystem::path& content) override {
        return target_.make_link(path, content);
    }
    Result<void> remove(const std::filesystem::path& path) override { return target_.remove(path); }
    Result<void> set_mtime(const std::filesystem::path& path, std::uint64_t ms) override {
        return target_.set_mtime(path, ms);
    }
    Result<bool> make_folder(const std::filesystem::path& path, mode_t mode) override {
        return target_.make_folder(path, mode);
    }
    Result<void> remove_folder(const std::filesystem::path& path) override { return target_.remove_folder(path); }
    Result<std::vector<Listed>> list(const std::filesystem::path& path, Follow follow) override {
        return target_.list(path, follow);
    }
    Result<void> list_each(const std::filesystem::path& path, Follow follow,
                           const std::function<bool(const Listed&)>& visit) override {
        return target_.list_each(path, follow, visit);
    }
    Result<std::string> read_link(const std::filesystem::path& path) override { return target_.read_link(path); }
    Result<void> sync_folder(const std::filesystem::path& path) override { return target_.sync_folder(path); }
    Result<std::unique_ptr<Folder>> open_folder(const std::filesystem::path& path) override {
        return target_.open_folder(path);
    }
    std::uint64_t now_ms() override { return target_.now_ms(); }
    std::chrono::steady_clock::time_point steady_now() override { return target_.steady_now(); }
    void sleep_for(std::chrono::milliseconds duration) override { target_.sleep_for(duration); }

private:
    Env& target_;
};

// Writes all of `bytes` to an open file, as one result.
Result<void> write_all(WritableFile& file, std::string_view bytes);

// Creates `folder` and every missing folder above it, and flushes the folder
// holding each one it made, so that a new folder outlives a power cut.
Result<void> make_folders(const std::filesystem::path& folder, Env& env = Env::system());

// The text of an errno value, as "<what>: <strerror>" (not_found for ENOENT).
Error io_error(std::string_view what, int err);

// The processors this process may run on; 1 when the system cannot tell.
// Not the machine's count: under a cpuset or `taskset`, threads past this
// only queue behind each other.
unsigned cores_given();

}  // namespace tarnwick

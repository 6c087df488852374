#pragma once
// Where transfers end: the staging folder in which a file arriving in parts
// grows, reading one part for sending, moving a completed file into place,
// writing a whole file so that no reader sees it half written, and free names
// for conflict copies.
//
// Space paths given to placement come from other devices: each is checked
// segment by segment and resolved beneath the space folder (or, for
// `_library` of the home, beneath the frames library) without following any
// symbolic link, so no byte ever lands outside.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::store::sync {

// The most one part read returns, and the size up to which files travel whole.
inline constexpr std::uint64_t k_part_max = 4'194'304;

// Staged files are named by the expected digest of the whole file.
bool staged_name_ok(std::string_view name);

// `<space>/_meta/sync/parts/<name>`; the name must be 64 lower-case
// hexadecimal characters. Creates nothing.
Result<std::filesystem::path> staging(const std::filesystem::path& space_folder, std::string_view name);

// What a staged file holds: spans [begin, end) of its bytes, sorted, none
// touching another. A file's parts may land in any order, each at its
// offset, so a staged file may hold gaps until its last part is in.
struct Span {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const Span&) const = default;
};
class Ranges {
public:
    Ranges() = default;
    explicit Ranges(std::vector<Span> spans);
    void add(std::uint64_t begin, std::uint64_t end);
    bool covers(std::uint64_t begin, std::uint64_t end) const;
    // The end of the span from the first byte on, or 0.
    std::uint64_t prefix() const;
    // The spans of [0, size) not held, in order.
    std::vector<Span> missing(std::uint64_t size) const;
    const std::vector<Span>& spans() const { return spans_; }
    bool operator==(const Ranges&) const = default;

private:
    std::vector<Span> spans_;
};

// Parts of one upload may be in flight together, and they need not reach
// the door in order. What one upload may hold in memory, at the sender and
// at the door, is bounded by this.
inline constexpr std::uint64_t k_held_per_upload = 16 * 1024 * 1024;

// At most this many spans apart in one staged file: a sender keeps a few
// parts in flight, so a file holds a few gaps at a time, and the record of
// what it holds stays small.
inline constexpr std::size_t k_spans_most = 64;

// Beside each staged file, `<name>.ranges` records the spans it holds. A
// part's bytes are flushed before its span is written there, and the span
// is flushed before the part counts as received, so a power cut never
// leaves a span recorded whose bytes are not on disk. A staged file
// without a record is one from before records: it holds its length from
// the first byte on, as then. A record without its staged file holds
// nothing.
std::filesystem::path ranges_record(const std::filesystem::path& staged);

// What the staged file holds, read from its record.
Result<Ranges> held_ranges(const std::filesystem::path& staged, Env& env = Env::system());

// Writes the bytes at their offset in the staged file (made with its folders
// when missing), flushes them, then records their span durably; bytes held
// already are not written again, and no bytes make nothing. Gives what the
// file holds afterwards.
// Parts of one file may be staged at once from several threads; their
// records are appended one at a time and flushed side by side, and their
// bytes go into the running digest outside the file's lock, by one thread
// at a time. A part that would leave the file more
// than `k_spans_most` spans apart is refused (invalid) and writes nothing.
// A part whose write or flush fails is not recorded: its span stays missing
// and is written again by the part sent next.
Result<Ranges> stage_part(const std::filesystem::path& staged, std::uint64_t offset, ByteView bytes,
                          Env& env = Env::system());

// Waits until no part of the staged file is being written: a file found
// whole may still have a copy of one of its parts in flight, sent twice,
// and is hashed and placed only once that has landed.
void wait_for_writes(const std::filesystem::path& staged);

// Removes the staged file and its record (either may be missing).
Result<void> drop_staged(const std::filesystem::path& staged, Env& env = Env::system());

// The BLAKE3 (64 lower-case hexadecimal characters) of the staged file's
// first `length` bytes, when this process staged its first part and hashed
// every byte in order since: each part as it landed, or, for a part that
// came ahead of its turn, read back once the gap before it was filled.
// None otherwise, and the caller hashes the file. Asked once: the running
// digest is let go.
std::optional<std::string> staged_digest(const std::filesystem::path& staged, std::uint64_t length);

// At most min(length, 4 MiB) bytes from the offset; none at or past the end.
// A part's buffer comes from the kept ones (util/part_buffers.hpp): hand it
// back with `parts::give` when it is not moved on.
Result<Bytes> read_part(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                        Env& env = Env::system());

// Renames the staged file onto the space path, creating missing folders,
// and removes its record. The file and the folder it lands in are flushed
// before it returns.
Result<void> place_file(const std::filesystem::path& space_folder, std::string_view space_path,
                        const std::filesystem::path& staged, Env& env = Env::system());

// Replaces the file at the space path through a hidden temporary file beside
// it (`.<name>.<n>.syncing`, a long name cut to keep it under the file
// system's limit) and a rename. Where the folder makes unnamed files
// (`Folder::create_unnamed`), the bytes are written into one and it takes
// the hidden name only once whole, so that writers into one folder do not
// take turns on its names to make their files. The file and its folder are
// flushed before it returns.
Result<void> write_file(const std::filesystem::path& space_folder, std::string_view space_path, ByteView bytes,
                        Env& env = Env::system());

// A whole write in two steps, so that many files can be written side by
// side and their folders flushed once each: `stage_write` writes and flushes
// the bytes into a file beside the target, as `write_file` does (missing
// folders made); `Staged::land` renames it over the target (named first,
// where it had no name) without flushing the folder, which the caller does
// through `folder()` before it counts the file as arrived. A staged write
// never landed leaves nothing behind when it ends.
class Staged {
public:
    // Written under the hidden name `temporary`.
    Staged(std::unique_ptr<Folder> dir, std::string name, std::string temporary);
    // Written into `unnamed`, made by `dir`, still open.
    Staged(std::unique_ptr<Folder> dir, std::string name, std::unique_ptr<WritableFile> unnamed);
    Staged(Staged&&) noexcept = default;
    Staged& operator=(Staged&&) noexcept = default;
    ~Staged();

    Result<void> land();
    Folder& folder() { return *dir_; }

private:
    std::unique_ptr<Folder> dir_;
    std::string name_;
    std::unique_ptr<WritableFile> unnamed_;
    std::string temporary_;  // the hidden name on disk, while there is one
    bool landed_ = false;
};
Result<Staged> stage_write(const std::filesystem::path& space_folder, std::string_view space_path, ByteView bytes,
                           Env& env = Env::system());

// The same whole write for a path below any root: every segment must be a
// plain name, missing folders are created, and no symbolic link is followed
// on the way. Used where files of a session are placed.
Result<void> write_beneath(const std::filesystem::path& root, std::string_view relative, ByteView bytes,
                           Env& env = Env::system());
// Removes the file at a path below a root, with the same checks.
Result<void> remove_beneath(const std::filesystem::path& root, std::string_view relative, Env& env = Env::system());

// A space path at which nothing exists yet: "<stem> (conflict, <label>,
// <YYYY-MM-DD>)<ext>", then with " 2", " 3", ... before the extension. The
// extension is split off within the last path segment only.
std::string conflict_name(const std::filesystem::path& space_folder, std::string_view space_path,
                          std::string_view device_label, Env& env = Env::system());
std::string conflict_name_at(const std::filesystem::path& space_folder, std::string_view space_path,
                             std::string_view device_label, std::chrono::system_clock::time_point now,
                             Env& env = Env::system());

}  // namespace tarnwick::store::sync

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

// Appends the bytes when the offset equals the staged length; otherwise
// writes nothing. Gives the staged length afterwards. Appends to one staged
// file are serialised within the process. An append that fails part-way is
// cut back to the length before it, so the file only ever holds whole parts.
Result<std::uint64_t> stage_part(const std::filesystem::path& staged, std::uint64_t offset, ByteView bytes,
                                 Env& env = Env::system());

// Parts of one upload may overlap: a sender keeps several in flight, and
// they need not reach the door in order. What one upload may hold in
// memory, at the sender and at the door, is bounded by this.
inline constexpr std::uint64_t k_held_per_upload = 16 * 1024 * 1024;
// A part that arrives at most this many parts ahead of its staged file's
// end waits for the parts before it; one further ahead is refused at once,
// as a door that takes parts one at a time refuses every part ahead.
inline constexpr std::uint64_t k_parts_ahead = 3;
static_assert((k_parts_ahead + 1) * k_part_max <= k_held_per_upload,
              "the parts waiting and the one appended stay within an upload's memory");
// How long a part ahead waits for the parts before it. The one before it
// may have broken off on the way, and then nothing comes: the part is
// refused (the sender hears what the file holds and goes on from there).
inline constexpr std::chrono::milliseconds k_part_wait{10'000};

// Waits until the staged file's length reaches `offset`, as long as the
// offset is a part's boundary (a multiple of `k_part_max`) at most `ahead`
// parts past the end, no part between the end and it ended without being
// appended (the gap would stay), and `wait` has not passed on the Env's
// steady clock. Gives the length at the end;
// the caller's `stage_part` then appends only at the end, so no part
// lands past a gap. Wakes on every `stage_part` of the process.
std::uint64_t wait_for_turn(const std::filesystem::path& staged, std::uint64_t offset, Env& env = Env::system(),
                            std::uint64_t ahead = k_parts_ahead, std::chrono::milliseconds wait = k_part_wait);
// Tells the parts waiting on the staged file that the part at `offset`
// ended without being appended (refused before it was staged).
void part_missed(const std::filesystem::path& staged, std::uint64_t offset);
// How many parts wait for their turn on the staged file now.
std::uint64_t parts_waiting(const std::filesystem::path& staged);
// The BLAKE3 (64 lower-case hexadecimal characters) of the staged file's
// first `length` bytes, when this process appended every one of them
// itself through `stage_part` from the first on; none otherwise, and the
// caller hashes the file. Asked once: the running digest is let go.
std::optional<std::string> staged_digest(const std::filesystem::path& staged, std::uint64_t length);

// At most min(length, 4 MiB) bytes from the offset; none at or past the end.
// A part's buffer comes from the kept ones (util/part_buffers.hpp): hand it
// back with `parts::give` when it is not moved on.
Result<Bytes> read_part(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                        Env& env = Env::system());

// Renames the staged file onto the space path, creating missing folders.
// The file and the folder it lands in are flushed before it returns.
Result<void> place_file(const std::filesystem::path& space_folder, std::string_view space_path,
                        const std::filesystem::path& staged, Env& env = Env::system());

// Replaces the file at the space path through a hidden temporary file beside
// it (`.<name>.<n>.syncing`, a long name cut to keep it under the file
// system's limit) and a rename; the file and its folder are
// flushed before it returns.
Result<void> write_file(const std::filesystem::path& space_folder, std::string_view space_path, ByteView bytes,
                        Env& env = Env::system());

// A whole write in two steps, so that many files can be written side by
// side and their folders flushed once each: `stage_write` writes and flushes
// the bytes under the hidden temporary name beside the target (missing
// folders made); `Staged::land` renames them over the target without
// flushing the folder, which the caller does through `folder()` before it
// counts the file as arrived. A staged write never landed takes its
// temporary file away when it ends.
class Staged {
public:
    Staged(std::unique_ptr<Folder> dir, std::string name, std::string temporary);
    Staged(Staged&&) noexcept = default;
    Staged& operator=(Staged&&) noexcept = default;
    ~Staged();

    Result<void> land();
    Folder& folder() { return *dir_; }

private:
    std::unique_ptr<Folder> dir_;
    std::string name_;
    std::string temporary_;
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

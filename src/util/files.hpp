#pragma once
// Whole-file replacement and JSON Lines logs, the two ways this system writes
// files, and the one way it deletes a folder with everything in it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick {

struct WriteOptions {
    // Permission bits given at creation (before the umask); never widened later.
    mode_t mode = 0644;
    // Whether the bytes and the rename are flushed to disk before returning.
    // Off only for a file whose loss or tearing by a power cut costs nothing
    // but a repeat of work (its reader must take a torn file as none).
    bool flush = true;
    // Test hook: runs after the temporary file is written, before the rename.
    std::function<Result<void>(const std::filesystem::path& temporary)> before_rename;
    // When set, takes the written file's own info, read from the open file
    // before the rename: what a later look at the path finds while nothing
    // else has replaced it.
    FileInfo* written = nullptr;
};

// The most bytes one name may have on the file systems this runs on.
inline constexpr std::size_t k_name_max = 255;

// A name made of `head`, `name` and `tail`, as given while it fits in
// `k_name_max` bytes; else `name` is cut (never inside a UTF-8 sequence)
// and followed by "~" and 16 hexadecimal characters of its BLAKE3, so that
// the name keeps under the limit and two long names that begin alike still
// differ. For the temporary names written beside a file: any name the file
// system takes must be writable.
std::string short_name(std::string_view head, std::string_view name, std::string_view tail);

// Replaces a file whole: writes `<name>.<pid>.<n>.writing` beside it (the
// name cut by `short_name` when it is long), flushes,
// renames it over the target and flushes the folder, so a power cut leaves
// either the old or the new file and never an empty one. The temporary file is
// removed on every failure path. Creates no parent folders.
Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options = {},
                         Env& env = Env::system());

Result<std::string> read_file(const std::filesystem::path& path, Env& env = Env::system());

// Appends one line (a newline is added) to a log and flushes it to disk
// before returning. The line must not hold a newline itself.
Result<void> append_line(const std::filesystem::path& path, std::string_view line, Env& env = Env::system());

struct LogLines {
    std::vector<std::string> lines;  // whole lines, without their newlines
    std::uint64_t whole_bytes = 0;   // length of the file up to the last newline
    bool torn = false;               // bytes after the last newline were dropped
};

// Reads a JSON Lines log. A last line without its newline is a torn write and
// is dropped; blank lines are skipped. A missing file reads as empty.
Result<LogLines> read_log(const std::filesystem::path& path, Env& env = Env::system());

// Deletes `path` and, when it is a folder, everything in it. Never follows a
// symbolic link: a link, at `path` or below it, is removed as a name and
// never entered, even one put in place of a folder while the walk runs, so
// a delete never reaches outside the tree it was given. The folder holding
// `path` is the caller's own and may be reached through links. A missing
// path is success; the walk goes on past what it cannot delete and reports
// the first failure.
Result<void> remove_tree(const std::filesystem::path& path);

// Whether `inner` is the folder `outer` or lies inside it, name by name
// (lexically: the caller makes both canonical when links matter); a folder
// "a" does not hold "ab".
bool path_holds(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace tarnwick

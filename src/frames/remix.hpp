#pragma once
// The file operations that move frames around as folders: a recursive copy,
// two folder readers, a reader of stored zip archives and a checked writer
// of a set of text files. (A fresh folder from a free name and the name rule
// itself are in model/folder_names.hpp, under the same namespace.)
//
// Every function blocks on the file system and locks nothing; async callers
// run them on the blocking pool. Two calls on one folder at once see each
// other's half-done work.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/folder_names.hpp"
#include "util/result.hpp"

namespace tarnwick::remix {

inline constexpr std::size_t k_zip_files_max = 2048;
inline constexpr std::size_t k_zip_entry_max = 64 * 1024 * 1024;
inline constexpr std::size_t k_write_total_max = 4 * 1024 * 1024;
inline constexpr std::size_t k_write_path_max = 200;
inline constexpr std::size_t k_read_file_max = 1024 * 1024;
inline constexpr std::size_t k_read_total_max = 4 * 1024 * 1024;

enum class Skip { nothing, data_and_git };

// Copies the contents of `source` into `destination`, creating it and its
// missing parents. With Skip::data_and_git, entries named `data` or `.git`
// are left out at every depth. Folders are copied as folders; every other
// entry as a file, with its content and permission bits. A link is read
// through only when its target lies inside `source`: one that leads outside
// fails the copy, so a link to a file elsewhere never carries that file into
// a copy. A link to a folder fails too, as does anything that is no file
// when read through. The first failure ends the copy; what was copied stays.
Result<void> copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                      Skip skip = Skip::nothing);

// Every file under `folder` as (path relative to it, '/'-separated, with bad
// bytes replaced; bytes), in the order the folders list them; `data` and
// `.git` at the top are left out. Links are read through as files.
Result<std::vector<std::pair<std::string, std::string>>> read_tree(const std::filesystem::path& folder);

// A frame's source as its editor shows it: every UTF-8 file of at most
// 1 MiB, keyed by its '/'-separated path, leaving out names that begin with
// "." and `node_modules` at every depth and `data` at the top. More than
// 4 MiB of text fails with "this frame's source is larger than a page may
// read".
Result<std::map<std::string, std::string>> read_files(const std::filesystem::path& frame);

// The JSON text {"files":{<path>:<text>,...}} of those files, compact, keys
// in byte order: the bytes to_compact gives of that tree. Paths that are
// not UTF-8 are written as the tree's writer replaces them.
std::string files_json(const std::map<std::string, std::string>& files);

// files_json(read_files(frame)), the same bytes and the same failures for a
// folder that does not change meanwhile, with each file read once, straight
// into its place in the text.
Result<std::string> read_files_json(const std::filesystem::path& frame);

// Writes the files of a stored zip archive (local records back to back from
// the first byte, ended by the first central-directory or end record) into
// `destination`, in archive order, and answers how many it wrote. Folder
// records make nothing. No CRC is checked. On failure the files already
// written stay.
Result<std::size_t> unpack_zip(std::string_view archive, const std::filesystem::path& destination);

// Paths inside a frame folder to their new text, or to nothing for a file to
// remove; in the paths' byte order.
using WriteSet = std::map<std::string, std::optional<std::string>>;

// Whether `path` is 1 to 200 bytes of ASCII letters, digits, ".", "_", "-"
// and "/", without a leading "/" and with no empty segment nor one that
// begins with ".".
bool plain_relative(std::string_view path);

// Every check `write_files` makes before it writes: the total size, the six
// checks of each path in path order (the first failure is the answer), and a
// new `frame.json` parsed as a manifest. Reads the folder; writes nothing.
Result<void> check_writes(const std::filesystem::path& frame, const WriteSet& files);

// `check_writes`, then each path in order: a removal removes the file (one
// already gone is no error), a text replaces the file whole, creating its
// missing folders. Nothing is written unless every check passed; the first
// write that fails ends the call, and what was done before it stays.
Result<void> write_files(const std::filesystem::path& frame, const WriteSet& files);

}  // namespace tarnwick::remix

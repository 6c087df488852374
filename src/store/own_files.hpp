#pragma once
// A frame session's own files: the private folder `files` of the session,
// named file by file as `_ownfiles/<path>` rows of the session's own store so
// that the person's other devices fetch, check and delete them.
//
// Callers hold the session's store locked, which serialises naming, taking
// and deleting for one session.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace tarnwick::store::ownfiles {

inline constexpr std::string_view k_row_prefix = "_ownfiles/";
inline constexpr std::string_view k_writer_prefix = "frame:";

// The value of an own-file row.
struct Named {
    std::string h;  // lower-case hexadecimal BLAKE3 of the content
    std::uint64_t n = 0;
    bool del = false;

    bool operator==(const Named&) const = default;

    std::string to_text() const;
    // A key given twice is refused with "duplicate field `<name>`".
    static Result<Named> parse(std::string_view text);
};

using SeenMap = std::map<std::string, std::string>;
using NamedMap = std::map<std::string, Named>;

// The session's own files folder; refused for a session id that names no
// folder of its own (`space::session_dir`). The readers below give nothing
// for such an id, the writers its refusal.
Result<std::filesystem::path> root(const std::filesystem::path& space_folder, std::string_view session_id);

// The accepted form of an own-file path: made safe, not empty, and no
// non-empty segment as given begins with a dot.
std::optional<std::string> path_ok(std::string_view path);

SeenMap load_seen(const std::filesystem::path& space_folder, std::string_view session_id);
Result<void> save_seen(const std::filesystem::path& space_folder, std::string_view session_id, const SeenMap& seen);

NamedMap named(const Store& store);

Result<void> name_local(Store& store, const std::filesystem::path& space_folder, std::string_view session_id);

std::vector<std::string> want(const Store& store, const std::filesystem::path& space_folder,
                              std::string_view session_id);

// True when the bytes were stored as the named own file, false when refused.
// Only a path in its accepted form is taken, so the seen entry is keyed by
// the same text that names the file.
Result<bool> take(const Store& store, const std::filesystem::path& space_folder, std::string_view session_id,
                  std::string_view path, ByteView bytes);

std::optional<Bytes> read_named(const Store& store, const std::filesystem::path& space_folder,
                                std::string_view session_id, std::string_view path);

Result<void> apply_deletes(const Store& store, const std::filesystem::path& space_folder,
                           std::string_view session_id);

// Every regular file below the own files folder, in listing order.
std::vector<std::filesystem::path> paths_on_disk(const std::filesystem::path& space_folder,
                                                 std::string_view session_id);

}  // namespace tarnwick::store::ownfiles

/*
 * Works out from paths and names alone, without touching the disk, where a frame's store lies and
 * whether a folder may have one. frame_of applies name_ok to the folder's last component.
 */
#include "store/frame_store.hpp"

#include "util/utf8.hpp"

namespace tarnwick::store::framestore {
namespace fs = std::filesystem;

Paths paths(const fs::path& frame_folder) {
    const fs::path data = frame_folder / "data";
    return Paths{data / "store.jsonl", data / "store.meta.json"};
}

// Dots and separators are refused too, so an accepted name is a single path component and never
// "..".
bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > k_max_name_bytes) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// The comparison resolves nothing: root and folder must be spelled alike, and a ".." inside either
// is not followed.
std::optional<std::string> frame_of(const fs::path& root, const fs::path& given) {
    // A trailing separator names the same folder.
    const fs::path folder = given.has_filename() ? given : given.parent_path();
    if (!folder.has_parent_path() || !folder.has_filename()) return std::nullopt;
    // Compared component by component, as paths, not as text.
    if (folder.parent_path() != root / "frames") return std::nullopt;
    const std::string name = folder.filename().string();
    if (!utf8_valid(name) || !name_ok(name)) return std::nullopt;
    return name;
}

StoreError refused(std::string_view message) {
    return StoreError::io_failure(Error{ErrorKind::forbidden, std::string(message)});
}

}  // namespace tarnwick::store::framestore

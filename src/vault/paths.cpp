/*
 * Checks profile names, turns them into folder paths and creates those folders on disk. The name
 * check comes before any path is joined, so a refused name never reaches the file system through
 * profile_dir. Folder creation takes a finished path and does not check the name again.
 */
#include "vault/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "util/files.hpp"

namespace tarnwick::vault {
namespace {

// Makes one level only, so the parent must exist. EEXIST counts as success, even when a plain file
// holds the name; make_profile_folder checks for that at its end.
Result<void> make_folder(const std::filesystem::path& folder, mode_t mode) {
    if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return {};
    return std::unexpected(io_error("creating " + folder.string(), errno));
}

}  // namespace

bool profile_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Compares single bytes, so "Work", "a.b" and any non-ASCII letter are refused.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

Result<std::filesystem::path> profile_dir(const std::filesystem::path& data_root, std::string_view name) {
    if (!profile_name_ok(name))
        return fail(ErrorKind::invalid, "a profile name is 1 to 64 characters of a-z, 0-9, \"_\" and \"-\"");
    return data_root / "accounts" / name;
}

Result<void> make_profile_folder(const std::filesystem::path& folder) {
    // For "/data/accounts/main" the parent is "/data/accounts" and the level above is "/data". A
    // short relative path can leave either empty, and that step is then skipped.
    const auto parent = folder.parent_path();
    const auto above = parent.parent_path();
    if (!above.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(above, ec);
        if (ec) return fail(ErrorKind::io, "creating " + above.string() + ": " + ec.message());
    }
    // The private mode is given to mkdir itself, so these two folders are at no moment open wider.
    // The levels above get the default permissions.
    if (!parent.empty()) TRY(make_folder(parent, 0700));
    TRY(make_folder(folder, 0700));
    // An existing file in the folder's place is refused by the first open
    // under it; a clear message here is cheaper.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(ErrorKind::io, "creating " + folder.string() + ": not a folder");
    return {};
}

}  // namespace tarnwick::vault

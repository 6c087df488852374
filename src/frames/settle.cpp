/*
 * Moves a library found at `_library` inside the home space back to the library's own folder, or
 * removes the link if only a link is there. Once either has succeeded, the old path is missing and
 * another run does nothing.
 */
#include <system_error>

#include "frames/library.hpp"
#include "model/space.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace tarnwick::library {

namespace {

// The first entry of `spaces/` whose record loads and says it is the home.
std::optional<fs::path> home_space_folder(const fs::path& profile) {
    std::error_code ec;
    fs::directory_iterator it(profile / "spaces", ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // A record that does not load is passed over, and the search goes on with the next entry.
        if (auto record = space::Space::load(it->path()); record && record->home) return it->path();
    }
    return std::nullopt;
}

std::string settle_text(const fs::path& path) { return utf8_replace_bad_runs(path.native()); }

}  // namespace

void settle(const fs::path& profile) {
    const auto home = home_space_folder(profile);
    if (!home) return;
    const fs::path old = *home / "_library";
    const fs::path library = dir(profile);
    std::error_code ec;
    // The link itself is examined, not its target; otherwise a link to a directory would be taken
    // for the library and renamed into place.
    switch (fs::symlink_status(old, ec).type()) {
    case fs::file_type::directory:
        // Checked before the rename, which on POSIX could silently replace an empty directory.
        if (fs::exists(fs::symlink_status(library, ec))) {
            diag("the library is at both " + settle_text(library) + " and " + settle_text(old), "leaving both");
            return;
        }
        fs::rename(old, library, ec);
        if (ec) diag("the library back to frames/", ec.message());
        return;
    case fs::file_type::symlink:
        fs::remove(old, ec);  // the link, never what it leads to
        if (ec) diag("the library's old link in home", ec.message());
        return;
    default: return;  // missing, or something that is neither
    }
}

}  // namespace tarnwick::library

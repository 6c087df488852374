/*
 * Finds the folder of a space on this disk, then either lists one level of it or checks one file
 * in it. Both functions resolve the space through folder_of, and a failed lookup ends the call
 * with its error. A level starts as the plain disk listing and is then overlaid with what the row
 * log knows of links and publishing.
 */
#include "daemon/levels.hpp"

#include "daemon/daemon.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {

namespace {

// A space served here is found in the live map; only the others need the
// records read.
Result<std::filesystem::path> folder_of(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                        std::string_view address) {
    if (live) return live->folder;
    const KeptSpace kept = TRY(space_any(d, address));
    return kept.folder;
}

}  // namespace

Result<std::vector<space::Entry>> level(Daemon& d, std::string_view address, std::string_view folder) {
    const auto live = live_space(d, address);
    const std::filesystem::path space_folder = TRY(folder_of(d, live, address));
    std::vector<space::Entry> entries = space::list_level(space_folder / std::string(folder), d.env());
    // The link rows and the published rows in one hold of the row log; a
    // log that cannot be read shows neither.
    space::Links links;
    space::Published published;
    // A failed hold and an empty one both skip the block, leaving links and published empty, so
    // the level still shows the disk's entries.
    if (auto log = hold(d, live, space_folder, door::Shelf{door::Shelf::Rows{}}); log && *log) {
        auto rows = (*log)->lock();
        links = space::links_in(*rows);
        published = space::Published::of(*rows);
    }
    // Links go in before the marks, so a folder that the links bring in can be marked as published
    // too.
    space::with_links(entries, links, folder);
    space::mark_published(entries, folder, published);
    return entries;
}

Result<FileHere> file_here(Daemon& d, std::string_view address, std::string_view path) {
    const std::filesystem::path space_folder = TRY(folder_of(d, live_space(d, address), address));
    if (path.empty()) return fail(ErrorKind::invalid, "the space itself is not a file");
    const std::filesystem::path place = space_folder / std::string(path);
    std::error_code error;
    // The error_code form reports a failure without throwing. It follows symbolic links, so one
    // that leads to a folder is refused below as a folder.
    const auto status = std::filesystem::status(place, error);
    if (error || !std::filesystem::exists(status))
        return fail(ErrorKind::invalid, "nothing called " + std::string(path) + " here");
    if (std::filesystem::is_directory(status))
        return fail(ErrorKind::invalid, std::string(path) + " is a folder, not a file");
    // The file may vanish after the status check, so a failure here gets the same answer as a
    // missing file.
    const auto bytes = std::filesystem::file_size(place, error);
    if (error) return fail(ErrorKind::invalid, "nothing called " + std::string(path) + " here");
    return FileHere{place, bytes};
}

}  // namespace tarnwick::daemon

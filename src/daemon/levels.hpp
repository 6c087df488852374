#pragma once
// The owner's file view of a space, one folder level at a time: what lies
// in the folder on this disk, the folders linked in at that level (those
// whose folder is on another device too) and what the space publishes;
// and one file of it found on this disk to be read.
//
// Blocking (the folder's listing, the space's rows): callers run it on the
// blocking pool. Holds a live row store's lock only while it reads.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "model/listing.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The entries of the folder at `folder` (a wire path, empty for the space
// folder) of the own space, else the copy kept here, in listing order; a
// folder that cannot be read lists as empty. The lookup's error only.
Result<std::vector<space::Entry>> level(Daemon& d, std::string_view address, std::string_view folder);

// A file of the space as it lies on this disk, to be read.
struct FileHere {
    std::filesystem::path place;
    std::uint64_t bytes = 0;
};
// The file at `path` (a wire path) of the own space, else the copy kept
// here; a linked-in folder's files are followed into, as they are the
// person's own. "nothing called <path> here" when no file lies there (one
// kept on another device only, too), "<path> is a folder, not a file".
Result<FileHere> file_here(Daemon& d, std::string_view address, std::string_view path);

}  // namespace tarnwick::daemon

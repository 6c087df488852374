#pragma once
// Library marks: the summary of the installed frames that the "me/library"
// row carries (frame id to its catalog, item and content fingerprint), kept
// cheap by a mark per frame folder. Fingerprinting reads every file of
// every installed frame, so it is done again only when some mark changed.
//
// `mark_library` and the functions before it read the disk and block: call
// them on the blocking pool. `LibraryCache` guards its pair with its own
// mutex, held only to copy it out or replace it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::daemon {

// The folder's modification time XOR that of its "frame.json", each in
// nanoseconds since the Unix epoch; a time that cannot be read (a missing
// file, or one before the epoch) counts 0.
__extension__ typedef unsigned __int128 FolderMark;

struct LibraryFrame {
    std::string id;
    std::filesystem::path folder;
};

struct MarkedLibrary {
    std::vector<std::pair<std::string, FolderMark>> marks;  // in listing order
    // Frame id to {"catalog", "fingerprint", "item"}; catalog and item are
    // null when the manifest does not name them.
    json map;

    bool operator==(const MarkedLibrary&) const;
};

// The installed frames with a folder, in the library's listing order.
std::vector<LibraryFrame> installed_frames(const std::filesystem::path& profile);
FolderMark folder_mark(const std::filesystem::path& folder);
// The map of the frames; a later frame of the same id stands.
json library_map(const std::vector<LibraryFrame>& frames);
// Lists and marks the library of `profile`; gives `cached` unchanged when
// its marks equal the new ones (nothing is fingerprinted), else the new
// marks with a freshly built map.
MarkedLibrary mark_library(const std::filesystem::path& profile, const std::optional<MarkedLibrary>& cached);

// The last result of the daemon's library marks; empty at the start.
class LibraryCache {
public:
    std::optional<MarkedLibrary> copy() const;
    void replace(MarkedLibrary marked);

private:
    mutable std::mutex mutex_;
    std::optional<MarkedLibrary> held_;
};

}  // namespace tarnwick::daemon

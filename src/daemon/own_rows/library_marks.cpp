/*
 * Turns the installed frames on disk into a map keyed by frame id, reusing the previous map while
 * the folder marks stay equal. The marking itself never touches the cache: a caller copies the
 * held result out, passes it to `mark_library` and stores what comes back with `replace`.
 */
#include "daemon/own_rows/library_marks.hpp"

#include <sys/stat.h>

#include "frames/fingerprint.hpp"
#include "frames/library.hpp"
#include "frames/manifest.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {
namespace {

FolderMark modified_ns(const std::filesystem::path& path) {
    struct stat st {};
    // A negative time would wrap to a huge value in the unsigned cast below.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    // Widened before multiplying, so the product is 128-bit: 2 s and 5 ns give 2000000005.
    return static_cast<FolderMark>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<FolderMark>(st.st_mtim.tv_nsec);
}

json declared_or_null(const std::filesystem::path& folder, std::string_view key) {
    auto text = manifest::declared(folder, key);
    if (text.empty()) return nullptr;
    return text;
}

}  // namespace

bool MarkedLibrary::operator==(const MarkedLibrary& other) const {
    return marks == other.marks && map == other.map;
}

std::vector<LibraryFrame> installed_frames(const std::filesystem::path& profile) {
    std::vector<LibraryFrame> out;
    for (auto& offer : library::on_disk(profile))
        if (offer.source == "installed" && offer.folder) out.push_back({std::move(offer.id), std::move(*offer.folder)});
    return out;
}

FolderMark folder_mark(const std::filesystem::path& folder) {
    return modified_ns(folder) ^ modified_ns(folder / "frame.json");
}

json library_map(const std::vector<LibraryFrame>& frames) {
    json out = json::object();
    for (const auto& frame : frames) {
        // Assigning through the key overwrites an earlier entry of the same id.
        out[frame.id] = {
            {"catalog", declared_or_null(frame.folder, "catalog_source")},
            {"fingerprint", updates::fingerprint(frame.folder)},
            {"item", declared_or_null(frame.folder, "catalog_item_id")},
        };
    }
    return out;
}

MarkedLibrary mark_library(const std::filesystem::path& profile, const std::optional<MarkedLibrary>& cached) {
    const auto frames = installed_frames(profile);
    MarkedLibrary out;
    out.marks.reserve(frames.size());
    // Marks are taken before fingerprinting, so a folder time that moves during it differs from
    // the stored mark and the next call rebuilds.
    for (const auto& frame : frames) out.marks.emplace_back(frame.id, folder_mark(frame.folder));
    // The comparison includes ids and order, so a reordered listing also rebuilds.
    if (cached && cached->marks == out.marks) return *cached;
    out.map = library_map(frames);
    return out;
}

std::optional<MarkedLibrary> LibraryCache::copy() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void LibraryCache::replace(MarkedLibrary marked) {
    auto old = [&] {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, std::move(marked));
    }();
    // `old` is dropped here, outside the mutex.
}

}  // namespace tarnwick::daemon

// The checked writer of a set of files that a page or an agent sends: every
// path is checked before anything is written, so a refused set leaves the
// frame as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "frames/manifest.hpp"
#include "frames/remix.hpp"
#include "model/named_keys.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::remix {
namespace fs = std::filesystem;

namespace {

bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/';
}

std::unexpected<Error> path_refused(std::string_view path, std::string_view rest) {
    return fail(ErrorKind::invalid, keys::quoted(path) + std::string(rest));
}

// What stands at `path` without following a link there: none, a folder, or
// anything else.
enum class Stands { nothing, folder, other };
Stands standing(const fs::path& path, bool follow) {
    struct stat st {};
    const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) return Stands::nothing;
    return S_ISDIR(st.st_mode) ? Stands::folder : Stands::other;
}

// `lowered_paths` holds every path of the set, lower-cased.
Result<void> check_path(const fs::path& frame, const std::set<std::string>& lowered_paths, const std::string& path,
                        bool removal) {
    if (!plain_relative(path)) return path_refused(path, " is not a plain relative path inside the frame");
    const std::string first = path.substr(0, path.find('/'));
    if (ascii_lower(first) == "data") return path_refused(path, " is the frame's own data, which a page never writes");
    if (standing(frame / path, true) == Stands::folder) return path_refused(path, " is a folder, not a file");
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const Stands s = standing(frame / path.substr(0, slash), false);
        if (s == Stands::nothing) break;
        if (s == Stands::other) return path_refused(path, " is inside a file, not a folder");
    }
    if (!removal) {
        // Paths below the folder sort right after its name and "/"; no path
        // begins with its own name and "/", so the first of them is another.
        const std::string folder = ascii_lower(path) + "/";
        if (const auto below = lowered_paths.lower_bound(folder);
            below != lowered_paths.end() && below->starts_with(folder))
            return path_refused(path, " would be a file where another path here needs a folder");
    } else if (const std::string low = ascii_lower(path); low == "frame.json" || low == "public/index.html") {
        return fail(ErrorKind::invalid, "a frame needs " + path + "; it cannot be taken out");
    }
    return {};
}

}  // namespace

bool plain_relative(std::string_view path) {
    if (path.empty() || path.size() > k_write_path_max) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment.front() == '.') return false;
        for (const char c : segment)
            if (!plain_char(c)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Result<void> check_writes(const fs::path& frame, const WriteSet& files) {
    std::size_t total = 0;
    for (const auto& [_, text] : files)
        if (text) total += text->size();
    if (total > k_write_total_max) return fail(ErrorKind::too_large, "that is more than a page may write at once");
    std::set<std::string> lowered_paths;
    for (const auto& [path, _] : files) lowered_paths.insert(ascii_lower(path));
    for (const auto& [path, text] : files) TRY(check_path(frame, lowered_paths, path, !text.has_value()));
    if (const auto it = files.find("frame.json"); it != files.end() && it->second)
        TRY(library::Manifest::parse(*it->second));
    return {};
}

Result<void> write_files(const fs::path& frame, const WriteSet& files) {
    TRY(check_writes(frame, files));
    for (const auto& [path, text] : files) {
        const fs::path at = frame / path;
        if (!text) {
            if (::unlink(at.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(io_error("removing " + at.string(), errno));
            continue;
        }
        TRY(make_folders(at.parent_path()));
        TRY(write_whole(at, *text));
    }
    return {};
}

}  // namespace tarnwick::remix

// The paths of a set of files a page or an agent writes into a frame: a set
// the checks pass holds only plain names inside the frame folder, none in
// its data, none through a file or a link, and the plain-path rule agrees
// with the same rule told another way.
//
// Input: one path a line; a line that begins with "-" removes the path
// after it, every other line writes a small text.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "frames/remix.hpp"
#include "fuzz_util.hpp"
#include "util/files.hpp"

namespace tarnwick::fuzz::target_write_paths {

namespace {
namespace fs = std::filesystem;

// A frame folder with a file and a link to a folder outside it, made once a
// run and removed at exit (held through a pointer, see card_put).
const fs::path& frame() {
    static const fs::path* const dir = [] {
        std::string pattern = (fs::temp_directory_path() / "write_paths.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) tarnwick::fuzz::broken("write_paths: no temporary folder");
        const fs::path box(pattern);
        const auto* made = new fs::path(box / "frame");
        fs::create_directories(*made / "public");
        fs::create_directories(*made / "lib");
        fs::create_directories(box / "outside");
        (void)tarnwick::write_whole(*made / "frame.json", "{}");
        (void)tarnwick::write_whole(*made / "file", "x");
        fs::create_symlink(box / "outside", *made / "link");
        std::atexit([] { (void)tarnwick::remove_tree(frame().parent_path()); });
        return made;
    }();
    return *dir;
}

// The plain-path rule told as what a plain path never holds.
bool plain_told_otherwise(std::string_view p) {
    if (p.empty() || p.size() > 200 || p.front() == '/' || p.back() == '/' || p.front() == '.') return false;
    if (p.find("//") != std::string_view::npos || p.find("/.") != std::string_view::npos) return false;
    return std::ranges::all_of(p, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' || c == '/';
    });
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

TARNWICK_FUZZ_TARGET(write_paths) {
    using namespace tarnwick;
    if (size > 16 * 1024) return -1;
    std::string_view input = fuzz::text_of(data, size);
    remix::WriteSet set;
    while (!input.empty()) {
        const auto end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        fuzz::require(remix::plain_relative(line) == plain_told_otherwise(line),
                      "write_paths: the plain rule disagrees");
        if (line.starts_with('-')) set[std::string(line.substr(1))] = std::nullopt;
        else set[std::string(line)] = "{}";  // a manifest too, when the path is frame.json
    }
    if (!remix::check_writes(frame(), set)) return 0;
    for (const auto& [path, text] : set) {
        fuzz::require(remix::plain_relative(path), "write_paths: a path that is not plain passed");
        const std::string head = path.substr(0, path.find('/'));
        fuzz::require(lowered(head) != "data", "write_paths: a path into the frame's data passed");
        fuzz::require(head != "file" || path == "file", "write_paths: a path through a file passed");
        fuzz::require(head != "link", "write_paths: a path through a link passed");
        const fs::path at = (frame() / path).lexically_normal();
        fuzz::require(path_holds(frame(), at) && at != frame(), "write_paths: a path outside the frame passed");
        if (!text) {
            const std::string low = lowered(path);
            fuzz::require(low != "frame.json" && low != "public/index.html", "write_paths: a needed file is removed");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_write_paths

// Stored zip archives as a page offers them: whatever the archive holds,
// the files land inside the destination and nowhere else, as plain files,
// and never more than the count that was answered.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "frames/remix.hpp"
#include "fuzz_util.hpp"
#include "util/files.hpp"

namespace tarnwick::fuzz::target_remix_zip {

namespace {
namespace fs = std::filesystem;

// A run's box, removed at exit; held through a pointer so that it outlives
// the static destructors that run before the exit handler. Each input
// unpacks into `dest` inside it, so anything that escaped shows in the box.
const fs::path& box() {
    static const fs::path* const dir = [] {
        std::string pattern = (fs::temp_directory_path() / "remix_zip.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) tarnwick::fuzz::broken("remix_zip: no temporary folder");
        const auto* made = new fs::path(pattern);
        std::atexit([] { (void)tarnwick::remove_tree(box()); });
        return made;
    }();
    return *dir;
}
}  // namespace

TARNWICK_FUZZ_TARGET(remix_zip) {
    using namespace tarnwick;
    if (size > 1024 * 1024) return -1;
    const fs::path dest = box() / "dest";
    (void)remove_tree(dest);
    const auto count = remix::unpack_zip(fuzz::text_of(data, size), dest);

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(box(), ec))
        fuzz::require(entry.path() == dest, "remix_zip: something landed beside the destination");
    std::size_t files = 0;
    if (fs::exists(dest)) {
        for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            fuzz::require(!it->is_symlink(), "remix_zip: a link was made");
            if (it->is_directory()) continue;
            fuzz::require(it->is_regular_file(), "remix_zip: something other than a file was made");
            const fs::path rel = it->path().lexically_relative(dest);
            for (const auto& part : rel)
                fuzz::require(part != ".." && part != "." && !part.empty(),
                              "remix_zip: a file outside the names given");
            ++files;
        }
    }
    if (count) fuzz::require(files <= *count, "remix_zip: more files than it counted");
    return 0;
}

}  // namespace tarnwick::fuzz::target_remix_zip

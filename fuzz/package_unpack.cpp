// Catalog packages (gzip-compressed tar): whatever the archive holds, what
// is unpacked lands inside the folder and nowhere else, as plain files and
// folders whose permission bits stay within 0755 for files. An input that
// does not begin as gzip does is taken as the tar inside and compressed
// here first, so that the mutations reach the tar reader's headers rather
// than dying in the gzip stream's checks.

#include <stdlib.h>
#include <zlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "frames/install.hpp"
#include "fuzz_util.hpp"
#include "util/files.hpp"

namespace tarnwick::fuzz::target_package_unpack {

namespace {
namespace fs = std::filesystem;

// A run's box, removed at exit (see remix_zip.cpp): each input unpacks into
// `dest` inside it, so anything that escaped shows beside it.
const fs::path& box() {
    static const fs::path* const dir = [] {
        std::string pattern = (fs::temp_directory_path() / "package_unpack.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) tarnwick::fuzz::broken("package_unpack: no temporary folder");
        const auto* made = new fs::path(pattern);
        std::atexit([] { (void)tarnwick::remove_tree(box()); });
        return made;
    }();
    return *dir;
}
std::string gzipped(std::string_view raw) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) tarnwick::fuzz::broken("package_unpack: zlib");
    std::string out(deflateBound(&z, raw.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) tarnwick::fuzz::broken("package_unpack: deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

TARNWICK_FUZZ_TARGET(package_unpack) {
    using namespace tarnwick;
    // Small inputs keep a gzip bomb's writes small too.
    if (size > 16 * 1024) return -1;
    const fs::path dest = box() / "dest";
    (void)remove_tree(dest);
    fs::create_directories(dest);
    const std::string_view input = fuzz::text_of(data, size);
    if (!input.empty() && static_cast<unsigned char>(input[0]) == 0x1f) {
        (void)library::unpack_plain(input, dest);
    } else {
        (void)library::unpack_plain(gzipped(input), dest);
    }

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(box(), ec))
        fuzz::require(entry.path() == dest, "package_unpack: something landed beside the folder");
    for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fuzz::require(!it->is_symlink(), "package_unpack: a link was made");
        struct stat st {};
        fuzz::require(::lstat(it->path().c_str(), &st) == 0, "package_unpack: an entry that cannot be read");
        if (S_ISDIR(st.st_mode)) continue;
        fuzz::require(S_ISREG(st.st_mode), "package_unpack: something other than a file or folder was made");
        fuzz::require((st.st_mode & 07777 & ~library::k_package_mode_mask) == 0,
                      "package_unpack: permission bits past 0755");
        fuzz::require(st.st_nlink == 1, "package_unpack: a hard link was made");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_package_unpack

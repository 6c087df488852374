/*
 * Lists a frame folder's regular files, sorts them by path and feeds each one's name, content
 * length and content into a single BLAKE3 hash. The sort keeps the digest independent of the order
 * in which the file system lists entries. Only the frame.json at the top of the folder is
 * rewritten before hashing; one deeper down counts byte for byte.
 */
#include "frames/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::updates {
namespace {

namespace fs = std::filesystem;

// The catalog's own marks: rewriting them is not a change to the frame.
constexpr std::array k_catalog_marks = {"catalog_source", "catalog_item_id", "catalog_version", "installed_hash",
                                        "modified_by_user"};

bool left_out(const fs::path& name) { return name == "data" || name == ".git"; }

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A read that breaks off midway counts as empty, so a partial content is not hashed.
    if (in.bad()) return {};
    return bytes;
}

// frame.json without the catalog's marks, written again compactly with
// sorted members, so spacing and member order do not count either.
std::string manifest_content(std::string raw) {
    // Text that does not parse is hashed as it stands, so a broken manifest still gives a digest
    // that follows its bytes.
    auto parsed = parse_json(raw);
    if (!parsed) return raw;
    if (parsed->is_object()) {
        for (const char* mark : k_catalog_marks) parsed->erase(mark);
    }
    try {
        // The strict handler throws on a string that is not valid UTF-8; the raw text is used
        // then.
        return parsed->dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return raw;
    }
}

// Component by component, each as unsigned bytes: "a/b" sorts before
// "a.b", which a comparison of the whole texts would not give.
bool path_before(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) {
                                            // `string_view` compares chars as unsigned bytes, so a
                                            // name starting with byte 0xc3 sorts after "z" even
                                            // where char is signed.
                                            return std::string_view(x.native()) < std::string_view(y.native());
                                        });
}

}  // namespace

void walk(const fs::path& root, const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path& path = it->path();
        if (left_out(path.filename())) continue;
        std::error_code kind_ec;
        // Looks at the entry itself: a link is then neither folder nor regular file and drops out,
        // which also keeps the recursion out of link loops.
        const fs::file_status status = it->symlink_status(kind_ec);
        if (kind_ec) continue;
        if (fs::is_directory(status)) {
            walk(root, path, out);
        } else if (fs::is_regular_file(status)) {
            out.push_back(path.lexically_relative(root));
        }
    }
}

std::string fingerprint(const fs::path& folder) {
    std::vector<fs::path> files;
    walk(folder, folder, files);
    std::sort(files.begin(), files.end(), path_before);

    Blake3 hasher;
    for (const fs::path& relative : files) {
        std::string content = file_bytes(folder / relative);
        if (relative == "frame.json") content = manifest_content(std::move(content));
        // The repaired name goes into the hash only; the file was opened by its real path.
        const std::string name = utf8_replace_bad_runs(relative.generic_string());
        std::array<std::uint8_t, 8> length{};
        std::uint64_t n = content.size();
        // Lowest byte first on every machine: 300 becomes 2c 01 and six zeros. Hashing the length
        // before the content marks where the content ends, so bytes cannot pass from one file's
        // content into the next file's name unnoticed.
        for (auto& byte : length) {
            byte = static_cast<std::uint8_t>(n & 0xff);
            n >>= 8;
        }
        hasher.update(as_bytes(name));
        hasher.update(ByteView(length.data(), length.size()));
        hasher.update(as_bytes(content));
    }
    const Blake3Digest digest = hasher.finish();
    return "b3:" + hex_encode(ByteView(digest.data(), digest.size()));
}

}  // namespace tarnwick::updates

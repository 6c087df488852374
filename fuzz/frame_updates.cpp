// What outside catalogs put in front of frame updates: a frame.json as an
// install left it (through the marks' reader and writer) and a catalog
// index (through the offer decision). The input is the frame.json, a NUL
// byte, and the index. A mark either refuses or leaves an object whose
// fingerprint the catalog's marks did not move; an offer names the frame,
// an item that is one plain name, a version to take, and is blocked exactly
// when this program is too old for it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "frames/catalogs.hpp"
#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "frames/updates.hpp"
#include "fuzz_util.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_frame_updates {

namespace {
namespace fs = std::filesystem;

constexpr std::string_view k_source = "https://catalog.example/index.json";

// A run's profile, removed at exit: each input is one frame of its library.
const fs::path& box() {
    static const fs::path* const dir = [] {
        std::string pattern = (fs::temp_directory_path() / "frame_updates.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) tarnwick::fuzz::broken("frame_updates: no temporary folder");
        const auto* made = new fs::path(pattern);
        std::atexit([] { (void)tarnwick::remove_tree(box()); });
        return made;
    }();
    return *dir;
}

void write(const fs::path& file, std::string_view bytes) {
    if (!tarnwick::write_whole(file, bytes, {.mode = 0644, .flush = false}))
        tarnwick::fuzz::broken("frame_updates: cannot write the frame");
}

}  // namespace

TARNWICK_FUZZ_TARGET(frame_updates) {
    using namespace tarnwick;
    if (size > 128 * 1024) return -1;
    const std::string_view input = fuzz::text_of(data, size);
    const std::size_t cut = input.find('\0');
    const std::string_view manifest = input.substr(0, cut);
    const std::string_view index = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    const fs::path frame = box() / "frames" / "notes";
    std::error_code ec;
    fs::create_directories(frame, ec);
    write(frame / "index.html", "<p>notes</p>");
    write(frame / "frame.json", manifest);

    const std::string before = updates::fingerprint(frame);
    if (auto marked = updates::mark_mine(frame); marked) {
        fuzz::require(updates::fingerprint(frame) == before, "frame_updates: a mark moved the fingerprint");
        auto again = parse_json(read_file(frame / "frame.json").value_or(""));
        fuzz::require(again && again->is_object(), "frame_updates: a mark left no object");
    } else {
        fuzz::require(!marked.error().message.empty(), "frame_updates: a refusal without a sentence");
        return 0;
    }
    auto stamped = updates::stamp(frame, k_source, "notes", "2000-01-01");
    fuzz::require(stamped.has_value(), "frame_updates: an object that a mark took, the stamp refused");
    fuzz::require(manifest::declared(frame, "installed_hash") == updates::fingerprint(frame),
                  "frame_updates: the stamp's installed_hash is not the folder's fingerprint");

    auto catalog = library::parse_index(k_source, index);
    if (!catalog) return 0;
    const updates::ReadCatalogs read = {{std::string(k_source), *catalog}};
    for (const auto& offer : updates::available(box(), read)) {
        fuzz::require(offer.id == "notes", "frame_updates: an offer for another folder");
        fuzz::require(!offer.offered.empty() && offer.offered != offer.have, "frame_updates: an offer of nothing new");
        fuzz::require(offer.item.find('/') == std::string::npos && offer.item != "..",
                      "frame_updates: an offered item that climbs");
        fuzz::require(offer.blocked == !manifest::app_supports(offer.needs_app), "frame_updates: blocked wrongly");
        (void)to_compact(updates::to_json(offer));
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_frame_updates

// Shelf names from outside: the words of a SYNC line and the row keys of
// key-value verbs, with the table-name checks and the shelf paths below them.

#include <filesystem>
#include <vector>

#include "fuzz_util.hpp"
#include "store/shelf.hpp"

namespace tarnwick::fuzz::target_shelf_keys {

TARNWICK_FUZZ_TARGET(shelf_keys) {
    using namespace tarnwick;
    using namespace tarnwick::door;
    if (size > 4096) return -1;
    const auto text = fuzz::text_of(data, size);

    std::vector<std::string_view> words;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t blank = std::min(text.find(' ', at), text.size());
        if (blank > at) words.push_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    const std::filesystem::path folder = "/space";
    if (auto shelf = sync_shelf(words)) {
        if (const auto* table = std::get_if<Shelf::Table>(&shelf->value))
            fuzz::require(table_path_ok(table->name), "sync_shelf: a table the name check refuses");
        if (!std::holds_alternative<Shelf::FrameData>(shelf->value)) {
            if (auto paths = shelf_paths(folder, *shelf)) {
                const auto rel = paths->log.lexically_relative(folder);
                fuzz::require(!rel.empty() && *rel.begin() != "..", "shelf_paths: a log outside the space");
            }
        }
    }

    const std::optional<std::string> session = text.size() % 2 ? std::optional<std::string>("abc") : std::nullopt;
    const auto [shelf, key] = shelf_of(session, text);
    const std::string presented = shelf.presented();
    if (std::holds_alternative<Shelf::Table>(shelf.value) || std::holds_alternative<Shelf::OwnTable>(shelf.value))
        // "t/<name>" without a row names the table with an empty key.
        fuzz::require((text.starts_with(presented) && text.substr(presented.size()) == key) ||
                          (key.empty() && std::string(text) + "/" == presented),
                      "shelf_of: a table row that is not its prefix and key");
    if (std::holds_alternative<Shelf::Rows>(shelf.value))
        fuzz::require(key == text, "shelf_of: the space's rows keep the whole key");
    return 0;
}

}  // namespace tarnwick::fuzz::target_shelf_keys

// The records of the backups folder as a person or a damaged disk may have
// left them: snapshot headers, list lines (one or a whole list file), the
// sweep's figures, the backup settings and the file index, and the path
// rule every restore joins through. What reads writes back to text that
// reads to the same record; a path that passes the rule stays inside the
// folder it is joined to.

#include <filesystem>

#include "backup/backups.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_backup_records {

namespace {

using namespace tarnwick;
using namespace tarnwick::backup;

constexpr std::size_t k_max_input = 64 * 1024;

template <class Record>
void round_trip(std::string_view text, const char* what) {
    const auto read = Record::deserialize(text);
    if (!read) return;
    const std::string written = to_compact(read->serialize());
    const auto again = Record::deserialize(written);
    fuzz::require(again.has_value(), what);
    fuzz::require(*again == *read, what);
    fuzz::require(to_compact(again->serialize()) == written, what);
}

void list_lines(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        round_trip<Item>(line, "item: what was read does not read back once written");
        if (const auto item = Item::deserialize(line))
            fuzz::require(item->to_text() == to_compact(item->serialize()), "item: a list line is not the compact form");
    }
}

void path_rule(std::string_view text) {
    const auto rel = safe_rel(text);
    if (!rel) return;
    fuzz::require(!rel->empty() && rel->is_relative(), "safe_rel: an empty or absolute path passed");
    const std::filesystem::path base = "/base/folder";
    const auto joined = (base / *rel).lexically_normal();
    const auto back = joined.lexically_relative(base);
    fuzz::require(!back.empty() && *back.begin() != "..", "safe_rel: a path that leaves its folder passed");
    for (const auto& part : *rel)
        fuzz::require(part != "." && part != ".." && !part.empty(), "safe_rel: a dot segment passed");
}

void index_form(std::string_view text) {
    const Index index = read_index(text);
    if (index.empty()) return;
    fuzz::require(read_index(index_text(index)) == index, "index: what was read does not read back once written");
}

}  // namespace

TARNWICK_FUZZ_TARGET(backup_records) {
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    round_trip<Snapshot>(text, "snapshot: what was read does not read back once written");
    round_trip<Stats>(text, "stats: what was read does not read back once written");
    round_trip<Settings>(text, "backup settings: what was read does not read back once written");
    list_lines(text);
    index_form(text);
    path_rule(text);
    if (valid_id(text))
        fuzz::require(text.find_first_of("./\\:") == std::string_view::npos && text.size() <= k_max_id_bytes,
                      "id: an id that names a path passed");
    return 0;
}

}  // namespace tarnwick::fuzz::target_backup_records

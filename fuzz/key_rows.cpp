// Named keys as another of the person's devices sends them (`me/apikey/`
// rows, their value opened from the seal) and as the vault's "keys" entry
// holds them. What reads writes back to what reads to the same key; a merge
// into a map never drops a use or a key, and never crashes on what passed.

#include "fuzz_util.hpp"
#include "model/named_keys.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_key_rows {

namespace {

using namespace tarnwick;
using namespace tarnwick::keys;

constexpr std::size_t k_max_input = 64 * 1024;

void merged(const std::string& name, const KeyRow& arriving) {
    KeyMap map{{"weather", KeyRow{"mine", "v", 1, 5, {{"s/local", Use{"r", 1, true}}}}}};
    const KeyMap before = map;
    take(map, name, arriving);
    fuzz::require(map.contains(name), "take: the arriving key is missing");
    for (const auto& [held, row] : before) {
        fuzz::require(map.contains(held), "take: a key was dropped");
        for (const auto& [id, use] : row.uses)
            fuzz::require(map.at(held).uses.contains(id), "take: a local use was dropped");
    }
    for (const auto& [id, use] : arriving.uses)
        fuzz::require(map.at(name).uses.contains(id), "take: an arriving use was dropped");
}

}  // namespace

TARNWICK_FUZZ_TARGET(key_rows) {
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    if (const auto row = read_me_row(text)) {
        const std::string written = to_compact(write_me_row(row->first, row->second));
        const auto again = read_me_row(written);
        fuzz::require(again.has_value() && *again == *row, "me row: what was read does not read back once written");
        merged(row->first, row->second);
    }
    if (const auto map = read_map(text)) {
        const auto again = read_map(write_map(*map));
        fuzz::require(again.has_value() && *again == *map, "key map: what was read does not read back once written");
        for (const auto& [name, row] : *map) (void)granted_value(*map, "s/f", name);
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_key_rows

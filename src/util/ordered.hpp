// Lookups in an ordered map for keys asked in ascending order, each taken
// up where the last one left off rather than searched from the root.

#pragma once

#include <iterator>

namespace tarnwick {

// The first entry of `map` not before `key`. That is `from` itself when
// keys are asked in order and `from` is the entry after the last one
// asked, which is told in two comparisons; else it is searched for.
template <class Map, class Key>
auto lower_from(Map& map, decltype(map.begin()) from, const Key& key) {
    const auto before = map.key_comp();
    const bool not_past = from == map.end() || !before(from->first, key);
    if (not_past && (from == map.begin() || before(std::prev(from)->first, key))) return from;
    return map.lower_bound(key);
}

}  // namespace tarnwick

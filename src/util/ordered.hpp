// Lookups in an ordered map for keys asked in ascending order, each taken
// up where the last one left off rather than searched from the root.

#pragma once

#include <iterator>
#include <utility>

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

// Sets `key` to `value` in `map`, looked for from `from` as above, and
// leaves `from` on the entry after it, where the next key in order lies:
// whether the map changed.
template <class Map, class Key, class Value>
bool put_from(Map& map, typename Map::iterator& from, const Key& key, Value&& value) {
    from = lower_from(map, from, key);
    bool changed = true;
    if (from == map.end() || map.key_comp()(key, from->first)) {
        from = map.emplace_hint(from, key, std::forward<Value>(value));
    } else if (from->second == value) {
        changed = false;
    } else {
        from->second = std::forward<Value>(value);
    }
    ++from;
    return changed;
}

}  // namespace tarnwick

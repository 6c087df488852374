#pragma once
// This device's own ways: a list of ways to a space's doors also holds ways
// back to this device's own door (its door row, its entry in the space's
// record, the home's door that is this device), and a device never
// exchanges with itself. The prefixes that mark them, and the filter that
// removes them and every repeat from a list of ways.
//
// `own_door` and `own_way_prefixes_of` read the running door under its
// slot's lock (held for one look); the rest are plain functions.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "substrate/executor.hpp"

namespace tarnwick::daemon {

class Daemon;

// The prefixes of own ways, in order: "<public base>/", "wt://<direct>/"
// for each direct address, and "wt://<relay host>/" for the relay with
// every leading "https://" and trailing "/" stripped. The trailing "/"
// keeps the prefix for port 4433 from taking port 44331.
std::vector<std::string> own_way_prefixes(std::string_view public_base, const std::vector<std::string>& direct_addrs,
                                          const std::optional<std::string>& relay);

// The way text of an entry of a list of ways.
inline const std::string& way_text(const std::string& way) { return way; }
template <class T>
const std::string& way_text(const std::pair<std::string, T>& entry) {
    return entry.first;
}

// The list without own ways and repeats, in order: of entries with the same
// way the first that is not an own way stays, companion and all.
template <class E>
std::vector<E> drop_own_ways(std::vector<E> entries, const std::vector<std::string>& prefixes) {
    std::vector<E> out;
    std::set<std::string, std::less<>> seen;
    for (auto& entry : entries) {
        const std::string& way = way_text(entry);
        bool own = false;
        for (const auto& prefix : prefixes) own = own || way.starts_with(prefix);
        if (own || !seen.insert(way).second) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

// This device's door as an executor while it runs: its device key, its
// direct ways as the door lists them (loopback first), its certificate's
// hash, the relay URL when a reflector relays it and the public base as its
// envelope base. None while no door runs; none is brought up.
std::optional<hail::Executor> own_door(Daemon& d);
// `own_way_prefixes` of the public base and the running door.
std::vector<std::string> own_way_prefixes_of(Daemon& d);

}  // namespace tarnwick::daemon

#pragma once
// The keys of a space's published links: which published target's key
// opens a link proof or a sealed request. Reads the live space's published
// map under its read lock; never fails, never blocks otherwise.

#include <optional>
#include <utility>
#include <vector>

#include "door/live_space.hpp"
#include "util/bytes.hpp"

namespace tarnwick::door {

// The first published target whose key opens the proof to "open", with the
// link's own address as associated data.
std::optional<PublishedTarget> published_open(const LiveSpace& live, ByteView proof);
// The first target in list order whose key opens the sealed bytes under
// `associated` (the link's address), with what they held.
std::optional<std::pair<PublishedTarget, Bytes>> published_open_with(const std::vector<PublishedTarget>& targets,
                                                                    ByteView sealed, ByteView associated);

}  // namespace tarnwick::door

#pragma once
// The landing view of a published link: what a visitor who came through a
// published address sees first. A frame session target shows that
// session's view; a files target shows the published folder's kind and
// name and the running static sites at or under it. Keys in byte order.
//
// Request thread. The run list is copied under its lock; the folder test
// reads the disk (blocking) with no lock held.

#include <optional>
#include <string>

#include "door/live_space.hpp"
#include "model/space.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

// `folder`: a space path (the empty path is the space's root); `session`:
// a session id, used when no folder is given.
json published_view(const LiveSpace& live, const space::Space& record, const std::optional<std::string>& folder,
                    const std::optional<std::string>& session);

}  // namespace tarnwick::door

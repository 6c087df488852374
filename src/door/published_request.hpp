#pragma once
// A request made through a published link: checked against what the link
// still publishes, signed in under a context confined to that one target,
// and turned into ordinary door lines that the dispatch answers under that
// context. What the link does not cover is refused. Runs on the request's
// task; the row store is locked only while the published set is read.

#include <string_view>

#include "door/gate.hpp"

namespace tarnwick::door {

Reply published_request(const LiveSpace& live, std::string_view line, std::string_view body, const Ctx& ctx,
                        const PublishedTarget& target);

}  // namespace tarnwick::door

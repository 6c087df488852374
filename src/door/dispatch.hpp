#pragma once
// The one entry that answers a door request, whatever carried it: the size
// limit, the visit, the gate and verb, the pause that slows a visitor who
// keeps sending empty SYNCs, the byte meters, a trace record, the watch
// registration and telling the daemon that the space changed.
//
// Runs on the caller's thread and may wait (the SYNC pause, through the
// live space's Env): transports call it from their blocking pool.

#include <string_view>

#include "door/gate.hpp"

namespace tarnwick::door {

Reply dispatch(const LiveSpace& live, std::string_view line_text, std::string_view body, const Ctx& ctx);

// The trace label of a request: the verb and its first word for KV verbs
// and the HTTP-like verbs, else the verb alone.
std::string trace_label(const Line& line);

}  // namespace tarnwick::door

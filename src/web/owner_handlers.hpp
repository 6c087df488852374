#pragma once
// The owner handlers this subsystem answers itself: the sign-in by one-time
// code and the long poll of the change feed. The change stream is
// `stream.hpp`.

#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// POST /owner/api/session: {"code": "<32 hex>"} -> {"token": "<64 hex>"}.
void owner_session(const Site& site, Request&& request, Respond respond);
// GET /owner/api/events?wait=&after=: {"changed": topic|null, "seq": n}.
void owner_events(const Site& site, Request&& request, Respond respond);

inline constexpr std::uint64_t k_wait_default = 25;
inline constexpr std::uint64_t k_wait_most = 60;

}  // namespace tarnwick::web

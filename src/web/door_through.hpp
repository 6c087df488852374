#pragma once
// Owner requests that came through the door, run through the local router
// in-process: the door builds the request and its principal, this turns
// it into the router's request, waits for the answer and collects its
// body (at most 256 MiB). The program hands the callable to the daemon at
// start; it holds the router weakly, so that the daemon never keeps the
// router (which holds the daemon) alive.
//
// The callable blocks its caller until the router answers: call it from
// the door's blocking pool, never from a thread the router answers on.

#include <cstddef>
#include <functional>
#include <memory>

#include "door/keeper_asks.hpp"
#include "util/result.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

class Site;

inline constexpr std::size_t k_through_body_limit = 268'435'456;

using OwnerRouter = std::function<Result<door::OwnerAnswer>(const door::OwnerAsk&)>;

// The router's request for an owner request of the door.
Request owner_request(const door::OwnerAsk& ask);
// The answer the door gives for the router's response: its status, its
// content type when all of it is visible ASCII or tab (else "text/plain"),
// and its body, collected up to the limit; 500 with the error's text when
// the body cannot be collected.
door::OwnerAnswer collected(Response response, std::size_t limit = k_through_body_limit);

OwnerRouter door_through(std::weak_ptr<const Site> site);

}  // namespace tarnwick::web

#pragma once
// POST /t/{address}: a door request sealed under a key of the address,
// handed to the door on the blocking side (opening it may open stores), and
// its answer: a bare status, one sealed reply, or a watch's sealed frames
// as a body that streams. OPTIONS /t/{address}: the CORS preflight.

#include <string_view>

#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// The raw path segment is percent-decoded here; one that does not decode to
// UTF-8 is refused with a bare 400.
void envelope(const Site& site, Request&& request, std::string_view raw_address, Respond respond);
Response envelope_preflight();

}  // namespace tarnwick::web

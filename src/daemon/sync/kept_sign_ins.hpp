#pragma once
// Sign-ins kept between exchanges. A door keeps a session for hours of
// idleness, but spends one of a peer's few live sign-in nonces on every
// HELLO; a device that wrote steadily and signed in afresh for each
// exchange (and once more to reach the door) ran out of them within
// minutes and had its sync refused. So the race to a device and the
// opening of an exchange keep the door's answer here, per space, way and
// signer, for ten minutes from the sign-in, and the next exchange opens
// with its token; the next race to an envelope way, which would sign in
// there, takes it too. A kept token the door no longer takes (it
// restarted, or dropped the session) costs one fresh sign-in, never more.
//
// Only a sign-in with the space's current key (the first of the list) is
// kept, and it is used only while that key is still the first.
//
// Blocking: from the blocking pool, never a thread of the runtime; the
// book's lock is never held across a request.

#include <memory>
#include <string>
#include <vector>

#include "daemon/sign_in_book.hpp"
#include "daemon/sync/steps.hpp"
#include "peer/race.hpp"
#include "substrate/capability.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class ExchangeSteps;

// The opening of one exchange (`ExchangeSteps::sign_in`) with the sign-in
// kept for this door, space and signer when there is one; when the door
// will not take it (the opening fails, or its view names no role for the
// reader, as a door that forgot the session answers an open space), one
// opening with a fresh sign-in. A fresh sign-in with the current key is
// kept for the next exchange.
Result<Opened> open_keeping(SignIns& book, ExchangeSteps& steps, OpeningAsk ask);

// The way that answered among one device's ways, signed in there unless a
// sign-in is kept for it; the sign-in is kept for the exchange that
// follows. The race's own sign-in on an envelope way is kept too, and the
// race takes the one kept for an envelope way before signing in there.
peer::PeerResult<std::string> reach_keeping(SignIns& book, const std::vector<std::string>& ways,
                                            const std::string& address, std::vector<hail::CapabilityKey> keys,
                                            std::shared_ptr<const peer::Signer> signer, peer::wt::DaemonRef daemon);

}  // namespace tarnwick::daemon

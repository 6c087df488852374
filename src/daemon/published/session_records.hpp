#pragma once
// The records this device signs at a seat it holds the key of while the
// session's door is another's: a session several devices host (one host's
// door leads, the other accepted hosts follow) and the person's sessions
// open on their other devices (that device's door row). The deciding parts
// are pure, so rows other devices wrote can be tried without a daemon.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/reach.hpp"
#include "model/row_values.hpp"
#include "rows/multihost.hpp"
#include "substrate/capability.hpp"
#include "substrate/executor.hpp"

namespace tarnwick::daemon {

struct DoorFacts;

// The person's seated sessions by id: of their rows with a seat, for each
// id the one that started last (its `since`, else its op's clock); on equal
// starts the first in key order. The rows stay in `rows`, which must
// outlive the answer.
std::map<std::string, const space::SessionRow*> person_sessions(const std::vector<space::SessionRow>& rows,
                                                                std::string_view user);
// The accepted hosts of a session, in row-key order.
std::vector<std::string> accepted_hosts(const std::vector<multihost::Host>& hosts, std::string_view session);
// A further host as its record lists it: only its device key, priority 0;
// none for a name that is not "<user>#<device>".
std::vector<hail::Executor> further_executors(const std::vector<std::string>& hosts);
// What a multi-host record says, as one text: the reach, the record key,
// the door's hash, direct ways and relay, and the further hosts.
std::string hosted_fingerprint(const space::Reach& reach, const hail::CapabilityKey& record_key,
                               const DoorFacts& facts, const std::vector<std::string>& hosts);

}  // namespace tarnwick::daemon

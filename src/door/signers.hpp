#pragma once
// Who a request speaks for, and which of a space's frame sessions it may
// reach: the sealing keys of frame sessions, the session that sealed a
// request, who may open a session, whether a visitor is a stranger or this
// machine, whether a session holds the person's whole identity, and the
// person and signing device behind a request or an operation. Nothing is
// kept between calls.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "door/live_space.hpp"
#include "store/op.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace tarnwick::door {

// A frame session's sealing key: a child of the space's current key (never
// of a previous one in its grace); none without a current key.
std::optional<hail::CapabilityKey> session_key(const LiveSpace& live, std::string_view session);
// The first candidate session (runs, then the drawer, then the one kept
// aside) whose key opens the bytes under the space's address, with what
// they held.
std::optional<std::pair<std::string, Bytes>> session_key_open(const LiveSpace& live, ByteView sealed);
// Whether a visitor may open a session: a member, a space that lists no
// frame sessions, or a session the record does not list, may; otherwise the
// space's published set decides. `scope` is the request's published target
// and its reach, when it has one.
Result<bool> session_open_to(const LiveSpace& live, std::string_view session,
                             const std::optional<std::pair<std::string, space::Reach>>& scope, bool member);
// Whether the space's rows hold that session by that author.
bool session_of(const LiveSpace& live, std::string_view session, const std::optional<std::string>& author);
// Not signed in, in a space of tier open.
bool stranger_in_open(const LiveSpace& live, bool signed_in);
// Whether the peer is this machine: loopback, or one of its own addresses
// (an IPv4-mapped peer compares as IPv4).
bool from_this_machine(std::string_view peer, const std::vector<std::string>& own_addresses);
// Whether a session holds the person's whole identity: the person's own key
// signed in, or a delegation of scope "mine" was presented.
bool holds_identity(const std::optional<std::string>& person, const std::optional<std::string>& signer,
                    const std::optional<std::string>& delegation);
// The person a request speaks for: a visitor's own DID; the person's DID
// for one of the owner identities; empty for an anonymous caller, and for
// the owner once the daemon is gone.
std::string person_of(const LiveSpace& live, const std::optional<std::string>& did);
// The device that vouched for an operation, else its author.
std::string signer_of(const store::OpRef& op);
// The key a person DID names; none for a device DID or anything else.
std::optional<hail::PublicKey> did_key(std::string_view did);

}  // namespace tarnwick::door

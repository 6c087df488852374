#pragma once
// Another person's home, and asking at doors this device does not serve.
//
// A person's record on the relays carries the link of their home; the
// home's record names its doors. `home_doors_of` turns an identity into the
// ways to those doors (kept five minutes per identity, so presence, mail
// and chat traffic to one person resolves no record within that time);
// `door_of_link` does the same for a link the caller holds. `ask_at_doors`
// sends one request line with a body to the doors behind a list of ways,
// device after device, and gives the body of the first acceptable answer;
// `ask_at_home` does that for a link.
//
// Blocking: relay requests, sign-ins and door requests. Call from the
// blocking pool, never from a thread of the runtime. The home map's lock is
// held for one lookup or one insertion, never across a request; two lookups
// of one identity at once may both ask the relays, and the later insertion
// wins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/ways/home_reads.hpp"
#include "peer/errors.hpp"
#include "peer/reply.hpp"
#include "substrate/capability.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {
struct PersonRecord;
}

namespace tarnwick::daemon {

class Daemon;

// How long a home found for an identity is used without asking again.
inline constexpr std::chrono::seconds k_home_doors_kept{300};

// The person's signed record: the first relay (in the publisher's order)
// whose packet opens as a person record. "not a did:dht DID: <did>" before
// any request; "no record for <did> on any relay".
Result<hail::SignedPacket> person_packet_of(Daemon& d, std::string_view did);
// `person_packet_of` opened: "<did>'s record: <error>" when it does not.
Result<hail::PersonRecord> person_record_of(Daemon& d, std::string_view did);
// The person's home doors: "no home" when the record names none, "their
// home is closed" when its record is not open or is 3 hours old; the link's
// resolution errors unchanged. Only a success is kept.
Result<HomeDoors> home_doors_of(Daemon& d, std::string_view did);
// The record of the space a link names, its address and the key its doors
// take: the first relay's record that opens under the link's record key
// (or plain). "no relay had a record for <address>"; a link that does not
// read gives its reading error. Nothing is kept.
struct LinkedRecord {
    hail::FrameRecord record;
    std::string address;
    hail::CapabilityKey key;
};
Result<LinkedRecord> record_of_link(Daemon& d, std::string_view link);
// The doors of the space a link names, as the tap finds them; nothing kept.
Result<HomeDoors> door_of_link(Daemon& d, std::string_view link);

// One request at the doors behind `ways`, with a sign-in first when
// `sign_in`, kept per home, way and signer in the daemon's sign-in book, so
// that a door's few sign-ins per peer are not spent on every request.
// Devices (ways grouped by door) are tried in order: a refusal of
// this identity ends it; a 503 moves on to the next device; any other
// answer ends it: 200 gives the body, 504 "could not reach their Tarnwick
// (<body>)", any other status its body as the whole message. Without a
// sign-in each way is tried in order and its first answer ends it. When
// nothing answered: "could not reach their Tarnwick (<last failure>)".
// Once the daemon is stopping every ask is "shut down", but one marked
// `at_stop`: what the stop itself says on its way out (the goodbye to
// contacts).
// `answered`, when given, receives the way of the door whose answer ended
// the ask.
Result<std::string> ask_at_doors(Daemon& d, const std::vector<std::string>& ways, const std::string& address,
                                 const hail::CapabilityKey& key, const std::string& line, std::string_view body,
                                 bool sign_in, bool at_stop = false, std::optional<std::string>* answered = nullptr);
// `ask_at_doors` at the doors of the space a link names, signing in; "that
// is your own invitation", with nothing sent, for a link to a space of
// this device.
Result<std::string> ask_at_home(Daemon& d, const std::string& line, std::string_view link, std::string_view body,
                                std::optional<std::string>* answered = nullptr);

// ---- the steps, apart from the daemon, so that tests play the doors ----

// How a request reaches doors: signing in at one device (the way that
// answered and the session token) and one request on one way. `kept` and
// `forget` are the sign-ins kept between requests (none when unset): a
// kept one is tried first; when it is refused, or its way does not
// answer, it is forgotten and one fresh sign-in (`reach`, which keeps what
// it made) follows.
struct AskSteps {
    std::function<peer::PeerResult<std::pair<std::string, std::string>>(const std::vector<std::string>& ways)> reach;
    std::function<peer::PeerResult<peer::Reply>(const std::string& way, const std::string& line,
                                                std::string_view body)>
        send;
    std::function<std::optional<std::pair<std::string, std::string>>(const std::vector<std::string>& ways)> kept;
    std::function<void(const std::string& way)> forget;
};
// Whether a door's answer to `line` sent with a session token is the
// refusal of a caller it does not know: the door forgot the session (it
// restarted, or dropped it), so the token is no good. 401, or exactly the
// status and words the verb's rule gives an unsigned caller (for a verb
// whose words are empty, that is also how it refuses a signer it knows).
bool token_refused(std::string_view line, const peer::Reply& reply);
// `ask_at_doors` over the steps.
Result<std::string> ask_over(const AskSteps& steps, const std::vector<std::string>& ways, const std::string& line,
                             std::string_view body, bool sign_in, std::optional<std::string>* answered = nullptr);

// `person_packet_of` over the given relays.
Result<hail::SignedPacket> person_packet_from(const std::vector<std::string>& relays, std::string_view did);

}  // namespace tarnwick::daemon

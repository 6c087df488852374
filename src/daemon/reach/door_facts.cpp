#include "daemon/reach/reach.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {
namespace {

// The text `hours_or_default` gives for no hours; kept here so that the
// facts read from rows build without the daemon.
constexpr std::string_view k_closed_hours = "Closed right now. Try again later.";

}  // namespace

DoorFacts DoorFacts::closed() {
    DoorFacts facts;
    facts.hours = std::string(k_closed_hours);
    return facts;
}

DoorFacts DoorFacts::of_spec(const hail::DoorSpec& spec) {
    DoorFacts facts;
    facts.hours = spec.hours;
    facts.direct_addrs = spec.direct_addrs->read();
    facts.relay_url = spec.relay_url->read();
    facts.envelope_base = spec.envelope_base;
    facts.cert_hash = spec.cert_hash->read();
    return facts;
}

std::optional<DoorFacts> DoorFacts::of_executor(const hail::Executor& executor) {
    // 32 bytes are 43 characters unpadded; the decoder refuses "=" and
    // stray characters, so only the length is left to check.
    if (!executor.cert_hash || executor.cert_hash->size() != 43) return std::nullopt;
    const auto bytes = base64url_decode(*executor.cert_hash);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    DoorFacts facts;
    facts.hours = std::string(k_closed_hours);
    facts.direct_addrs = executor.direct_addrs;
    facts.relay_url = executor.relay_url;
    facts.envelope_base = executor.envelope_base;
    std::copy(bytes->begin(), bytes->end(), facts.cert_hash.begin());
    return facts;
}

}  // namespace tarnwick::daemon

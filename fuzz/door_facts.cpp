// The executor of a door row, which another device writes: the facts read
// from it carry its ways as they are and a hash that writes back to the
// very text it came from.

#include "daemon/reach/reach.hpp"
#include "fuzz_util.hpp"
#include "util/encoding.hpp"

namespace tarnwick::fuzz::target_door_facts {

namespace {
constexpr std::size_t k_max_input = 65'536;  // a row value's bound
}  // namespace

TARNWICK_FUZZ_TARGET(door_facts) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto executor = hail::Executor::from_json_text(fuzz::text_of(data, size));
    if (!executor) return 0;
    const auto facts = daemon::DoorFacts::of_executor(*executor);
    if (!facts) return 0;
    fuzz::require(executor->cert_hash && base64url_encode(facts->cert_hash) == *executor->cert_hash,
                  "door facts: a hash that does not write back to its text");
    fuzz::require(facts->direct_addrs == executor->direct_addrs && facts->relay_url == executor->relay_url &&
                      facts->envelope_base == executor->envelope_base,
                  "door facts: the ways changed on the way");
    return 0;
}

}  // namespace tarnwick::fuzz::target_door_facts

// A back proof as a door receives it from another door. A proof that passes
// must name the hash of the certificate it carries.

#include "door/cert.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_back_proof {

TARNWICK_FUZZ_TARGET(back_proof) {
    using namespace tarnwick;
    if (size > 65536) return -1;
    const auto text = fuzz::text_of(data, size);
    // The seeds were made at this time for this door.
    constexpr std::uint64_t now = 1'800'000'000;
    const auto proved = door::back_proved(text, "door-hash-text", now);
    if (proved) fuzz::require(proved->size() == 43, "back proof: a hash text that is not 43 characters");
    return 0;
}

}  // namespace tarnwick::fuzz::target_back_proof

// A consent the person confirmed, as a request body or query carries it:
// what reads writes back to itself and covers itself.

#include "frames/consent.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_access {

TARNWICK_FUZZ_TARGET(access) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const auto access = manifest::Access::from_json(fuzz::text_of(data, size));
    if (!access) return 0;
    const json written = access->to_json();
    const auto again = manifest::Access::from_json(written.dump());
    fuzz::require(again.has_value(), "access: its own JSON is refused");
    fuzz::require(again->to_json() == written, "access: its JSON does not read back alike");
    fuzz::require(access->covers(*again) && again->covers(*access), "access: a request does not cover its copy");
    fuzz::require(access->covers(manifest::Access{}), "access: the empty request is not covered");
    return 0;
}

}  // namespace tarnwick::fuzz::target_access

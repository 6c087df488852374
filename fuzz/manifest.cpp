// A frame's `frame.json` as a page, an agent or a downloaded package gives
// it, as far as the named keys read it: what passes declares only key names
// that keep the name rule, and only on a tandem frame.

#include "frames/manifest.hpp"
#include "fuzz_util.hpp"
#include "model/named_keys.hpp"

namespace tarnwick::fuzz::target_manifest {

TARNWICK_FUZZ_TARGET(manifest) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const auto manifest = library::Manifest::parse(fuzz::text_of(data, size));
    if (!manifest) return 0;
    for (const auto& [name, reason] : manifest->permissions_backend.keys) {
        fuzz::require(keys::check_name(name).has_value(), "manifest: a key name breaking the rule passed");
        fuzz::require(manifest->frame_type == library::FrameType::tandem, "manifest: keys passed on a frame not tandem");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_manifest

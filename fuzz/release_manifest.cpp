// The update server's manifest, as the update check reads it: anything
// reads without a crash, and an offer it yields is newer than this build
// and carries this platform's release.

#include "fuzz_util.hpp"
#include "release/check.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::fuzz::target_release_manifest {

TARNWICK_FUZZ_TARGET(release_manifest) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const auto manifest = release::parse_manifest(fuzz::text_of(data, size));
    if (!manifest) return 0;
    const auto offer = release::offer_of(*manifest);
    if (!offer) return 0;
    fuzz::require(release::newer(offer->version, k_version), "manifest: an offer not newer than this build");
    const auto entry = manifest->platforms.find(std::string(release::k_platform));
    fuzz::require(entry != manifest->platforms.end() && entry->second.url == offer->url &&
                      entry->second.signature == offer->signature,
                  "manifest: an offer of another platform's release");
    return 0;
}

}  // namespace tarnwick::fuzz::target_release_manifest

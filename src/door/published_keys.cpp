/*
 * Finds the published target behind some sealed bytes by trying keys in turn, published_open_with
 * over one list and published_open over the addresses of the space until a proof opens.
 */
#include "door/published_keys.hpp"

#include "substrate/capability.hpp"
#include "util/encoding.hpp"

namespace tarnwick::door {

std::optional<std::pair<PublishedTarget, Bytes>> published_open_with(const std::vector<PublishedTarget>& targets,
                                                                    ByteView sealed, ByteView associated) {
    for (const auto& target : targets) {
        auto opened = hail::CapabilityKey(target.key).open(sealed, associated);
        // The target is copied, so the result does not hang on the map after the read ends.
        if (opened) return std::pair{target, std::move(*opened)};
    }
    return std::nullopt;
}

std::optional<PublishedTarget> published_open(const LiveSpace& live, ByteView proof) {
    return live.published.read([&](const auto& map) -> std::optional<PublishedTarget> {
        for (const auto& [address, targets] : map) {
            auto opened = published_open_with(targets, proof, as_bytes(address));
            // Other opened text is passed over, and the search goes on at the next address.
            if (opened && as_text(opened->second) == "open") return std::move(opened->first);
        }
        return std::nullopt;
    });
}

}  // namespace tarnwick::door

// A frame's `frame.json` as a page, an agent or a downloaded package gives
// it. What passes keeps every rule the reader checks, carries the hash of
// exactly its bytes, and reads back from its own JSON view unchanged.

#include "frames/consent.hpp"
#include "frames/manifest.hpp"
#include "fuzz_util.hpp"
#include "model/named_keys.hpp"
#include "util/blake3.hpp"

namespace tarnwick::fuzz::target_manifest {

TARNWICK_FUZZ_TARGET(manifest) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const auto manifest = library::Manifest::parse(fuzz::text_of(data, size));
    if (!manifest) {
        fuzz::require(manifest.error().message.starts_with("frame.json: "), "manifest: a refusal without its prefix");
        return 0;
    }
    for (const auto& [name, reason] : manifest->permissions_backend.keys) {
        fuzz::require(keys::check_name(name).has_value(), "manifest: a key name breaking the rule passed");
        fuzz::require(manifest->frame_type == library::FrameType::tandem, "manifest: keys passed on a frame not tandem");
    }
    const auto& net = manifest->permissions_backend.net;
    for (const auto& host : net)
        fuzz::require(host != "*" || net.size() == 1, "manifest: the whole network passed beside other hosts");
    fuzz::require(!manifest->entry.empty() && !manifest->entry.starts_with('/'), "manifest: an entry outside passed");
    fuzz::require(manifest->hash == "b3:" + blake3_hex(ByteView(data, size)), "manifest: hash is not of the bytes");

    json view = manifest->to_json();
    view.erase("hash");
    const auto again = library::Manifest::parse(view.dump());
    fuzz::require(again.has_value(), "manifest: its own view is refused");
    json second = again->to_json();
    second.erase("hash");
    fuzz::require(second == view, "manifest: its view does not read back alike");

    const auto asked = manifest->access();
    fuzz::require(asked.covers(asked), "manifest: a request does not cover itself");
    return 0;
}

}  // namespace tarnwick::fuzz::target_manifest

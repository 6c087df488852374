// The kept door certificate as read back from the vault, and the TLS
// identity made from it.

#include "door/cert.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_kept_cert {

TARNWICK_FUZZ_TARGET(kept_cert) {
    using namespace tarnwick;
    if (size > 65536) return -1;
    const auto kept = door::KeptCert::from_json(fuzz::text_of(data, size));
    if (!kept) return 0;
    const auto again = door::KeptCert::from_json(kept->to_json());
    fuzz::require(again && again->cert == kept->cert && again->key == kept->key && again->minted == kept->minted,
                  "kept certificate: JSON round trip differs");
    (void)kept->identity();
    (void)kept->reusable(1'800'000'000);
    return 0;
}

}  // namespace tarnwick::fuzz::target_kept_cert

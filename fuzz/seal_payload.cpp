// The plaintext of a recovery file, as a restore checks it before anything
// changes: whatever the payload says, what is accepted never names a row
// this device keeps for itself, and its identity is the one its seed gives.

#include "daemon/backups/recovery.hpp"
#include "fuzz_util.hpp"
#include "substrate/capability.hpp"
#include "vault/recovery_seal.hpp"

namespace tarnwick::fuzz::target_seal_payload {

namespace {
// Seals are a few kilobytes; 64 KiB leaves room for a large vault.
constexpr std::size_t k_max_input = 64 * 1024;
}  // namespace

TARNWICK_FUZZ_TARGET(seal_payload) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    auto payload = seal::SealPayload::parse(fuzz::text_of(data, size));
    if (!payload) return 0;
    auto carried = daemon::carried_identity(*payload);
    if (!carried) return 0;
    fuzz::require(payload->v == 1 || payload->v == 2, "seal_payload: a version other than 1 and 2 accepted");
    const hail::Seed seed(carried->seed.view());
    fuzz::require("did:dht:" + seed.user_key().address() == payload->user_did,
                  "seal_payload: an identity the seed does not give accepted");
    for (const auto& [name, value] : carried->rows) {
        fuzz::require(!daemon::kept_here(name), "seal_payload: a row kept on this device accepted");
        fuzz::require(payload->vault.contains(name), "seal_payload: a row the payload does not carry");
        fuzz::require(payload->vault.at(name).size() == value.size() * 2, "seal_payload: a row not its hex");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_seal_payload

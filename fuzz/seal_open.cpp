// The recovery seal's reader: the first line, the armor, the age header and
// payload, opened with a fixed passphrase under a low work-factor ceiling
// (the real ceiling of 22 would spend gigabytes on one input). Any input is
// opened or refused with one of the two sentences; what opens seals again
// and opens back to the same bytes.

#include "fuzz_util.hpp"
#include "vault/age_file.hpp"
#include "vault/recovery_seal.hpp"

namespace tarnwick::fuzz::target_seal_open {

namespace {
// Seals are a few kilobytes.
constexpr std::size_t k_max_input = 256 * 1024;
constexpr unsigned k_ceiling = 3;
constexpr std::string_view k_passphrase = "fuzz passphrase";
}  // namespace

TARNWICK_FUZZ_TARGET(seal_open) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const ByteView input(data, size);
    // The header reader alone, as the opener uses it, on the raw input too.
    (void)age::parse_header(input);
    (void)age::dearmor(fuzz::text_of(data, size));
    const auto opened = seal::open_up_to(k_passphrase, input, k_ceiling);
    if (!opened) {
        const auto kind = opened.error().kind;
        fuzz::require(kind == seal::RecoveryError::Open || kind == seal::RecoveryError::NotASeal,
                      "seal: opening failed with a sealing error");
        return 0;
    }
    const auto sealed = seal::seal_with(k_passphrase, opened->view(), 1);
    fuzz::require(sealed.has_value(), "seal: opened bytes do not seal");
    const auto again = seal::open_up_to(k_passphrase, *sealed, k_ceiling);
    fuzz::require(again.has_value() && again->equals(*opened), "seal: a seal of ours does not open to its bytes");
    return 0;
}

}  // namespace tarnwick::fuzz::target_seal_open

// The small JSON files beside and in a profile folder: `profile.json` and
// the boot file. Both are read leniently; neither may crash, and what reads
// holds the kinds of values its reader promised.

#include "fuzz_util.hpp"
#include "vault/boot_file.hpp"
#include "vault/profile_file.hpp"
#include "vault/recovery_seal.hpp"

namespace tarnwick::fuzz::target_profile_files {

namespace {
constexpr std::size_t k_max_input = 64 * 1024;
}  // namespace

TARNWICK_FUZZ_TARGET(profile_files) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    if (const auto profile = vault::parse_profile(text)) {
        fuzz::require(profile->is_object(), "profile: a non-object was accepted");
    }
    (void)boot::Boot::parse(text);
    if (const auto payload = seal::SealPayload::parse(text)) {
        const auto written = payload->to_json();
        const auto back = seal::SealPayload::parse(as_text(written.view()));
        fuzz::require(back.has_value() && back->user_did == payload->user_did && back->created == payload->created &&
                          back->vault.size() == payload->vault.size(),
                      "seal payload: what was read does not read back once written");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_profile_files

// Mail as a mailbox or a door hands it over: sealed bytes opened with a
// fixed recipient key, and the signed mail's JSON text. Since the fuzzer
// cannot forge the seal, accepted JSON is sealed to the fixed recipient and
// opened again, which must give the same mail exactly when it verifies.

#include <array>

#include "fuzz_util.hpp"
#include "substrate/mail.hpp"

namespace tarnwick::fuzz::target_mail {

namespace {
// A sealed mail is at most 4,096 bytes, and its JSON is smaller still.
constexpr std::size_t k_max_input = tarnwick::hail::mail::k_max_sealed;
constexpr std::uint64_t k_now = 1'800'000'000;

const tarnwick::hail::SigningKey& recipient() {
    static const tarnwick::hail::SigningKey key = [] {
        std::array<std::uint8_t, 32> secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xa5 ^ i);
        return tarnwick::hail::SigningKey(secret);
    }();
    return key;
}
}  // namespace

TARNWICK_FUZZ_TARGET(mail) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    (void)hail::mail::open(recipient(), ByteView(data, size), k_now);

    const auto read = hail::SignedMail::from_json_text(fuzz::text_of(data, size));
    if (!read) return 0;
    const auto text = read->to_json_text();
    if (text) {
        const auto again = hail::SignedMail::from_json_text(*text);
        fuzz::require(again.has_value() && *again == *read, "mail: JSON text reads back to another mail");
    }
    const auto verified = read->verify(k_now);
    const auto sealed = read->seal();
    if (!sealed) return 0;
    fuzz::require(sealed->size() <= hail::mail::k_max_sealed, "mail: sealed over the cap");
    if (read->mail.to != std::string(hail::k_did_prefix) + recipient().address()) return 0;
    const auto opened = hail::mail::open(recipient(), *sealed, k_now);
    fuzz::require(opened.has_value() == verified.has_value(), "mail: opening and verifying disagree");
    if (opened) fuzz::require(*opened == *read, "mail: opened mail differs from the one sealed");
    return 0;
}

}  // namespace tarnwick::fuzz::target_mail

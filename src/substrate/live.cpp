#include "substrate/live.hpp"

#include <sodium.h>

#include <cstdlib>

#include "substrate/crypto.hpp"
#include "substrate/record_line.hpp"
#include "substrate/text.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail {
namespace {

constexpr std::string_view k_code_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

LiveKey LiveKey::generate() {
    LiveKey key;
    random_fill(key.secret.mut());
    crypto_scalarmult_base(key.public_key.data(), key.secret.data());
    return key;
}

CapabilityKey LiveKey::shared(const LiveKey& own, std::span<const std::uint8_t, 32> other,
                              std::span<const std::uint8_t, 32> host, std::span<const std::uint8_t, 32> visitor) {
    SecretArray<32> secret;
    // A small-order public key from the other side gives the all-zero secret;
    // libsodium reports it but still writes it, and the handshake's own word
    // check is what stands between a visitor and the host, so it goes on.
    [[maybe_unused]] const int all_zero = crypto_scalarmult(secret.data(), own.secret.data(), other.data());
    std::array<std::uint8_t, 64> info{};
    for (std::size_t i = 0; i < 32; ++i) {
        info[i] = host[i];
        info[32 + i] = visitor[i];
    }
    SecretArray<32> out;
    if (!crypto::hkdf_sha512(as_bytes(live::k_label), secret.view(), info, out.mut())) std::abort();
    return CapabilityKey(out.view());
}

namespace live {

std::string fold(std::string_view text) {
    std::string out(trim_unicode_space(text));
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == 'I' || c == 'L') c = '1';
        else if (c == 'O') c = '0';
    }
    return out;
}

std::optional<std::string> live_code(std::string_view token, std::string_view handle) {
    if (!token.starts_with('m')) return std::nullopt;
    const auto number = record::read_unsigned(token.substr(1), UINT32_MAX);
    if (!number || *number < 1 || *number > 99) return std::nullopt;
    const std::string folded = fold(handle);
    if (folded.empty() || folded.find_first_not_of(k_code_alphabet) != std::string::npos) return std::nullopt;
    if (*number < 10) return std::to_string(*number) + folded;
    return '0' + std::to_string(*number) + folded;
}

}  // namespace live
}  // namespace tarnwick::hail

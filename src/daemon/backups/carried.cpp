// The checks of a carried payload, apart from the daemon so that the fuzz
// build takes them alone.
#include <algorithm>
#include <array>

#include "daemon/backups/recovery.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::daemon {
namespace {

// Rows of this device alone, or written only through `install_seed`: a
// file that names them could take this device's key or door certificate,
// or set an identity behind the seed's back.
constexpr std::array<std::string_view, 5> k_kept_here = {"device", "door_cert", "seed", "device_of", "delegation"};

int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of hex text, in a wiping buffer; none when it is not hex.
std::optional<SecretBytes> secret_unhex(std::span<const std::uint8_t> text) {
    if (text.size() % 2 != 0) return std::nullopt;
    SecretBytes out(text.size() / 2);
    auto to = out.mut();
    for (std::size_t i = 0; i < to.size(); ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        to[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

std::string did_of(const hail::Seed& seed) { return "did:dht:" + seed.user_key().address(); }

}  // namespace

bool kept_here(std::string_view name) {
    return std::find(k_kept_here.begin(), k_kept_here.end(), name) != k_kept_here.end();
}

Result<CarriedIdentity> carried_identity(const seal::SealPayload& payload) {
    if (payload.v != 1 && payload.v != 2)
        return fail(ErrorKind::invalid, "seal format v" + std::to_string(payload.v) + " is not supported");
    const auto seed_bytes = secret_unhex(payload.seed_hex.view());
    if (!seed_bytes || seed_bytes->size() != 32) return fail(ErrorKind::invalid, std::string(k_no_seed));
    CarriedIdentity out;
    out.seed = SecretArray<32>(std::span<const std::uint8_t, 32>(seed_bytes->data(), 32));
    if (did_of(hail::Seed(out.seed.view())) != payload.user_did)
        return fail(ErrorKind::invalid, std::string(k_other_identity));
    for (const auto& [name, hex] : payload.vault) {
        if (kept_here(name)) continue;
        auto value = secret_unhex(hex.view());
        if (!value) continue;
        out.rows.emplace_back(name, std::move(*value));
    }
    return out;
}

}  // namespace tarnwick::daemon

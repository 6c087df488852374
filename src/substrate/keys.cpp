/*
 * Checks, uses and converts Ed25519 keys: OpenSSL signs and verifies, libsodium converts to
 * X25519. PublicKey::from_bytes admits only bytes that decodes_to_point accepts, using constants
 * that curve() builds once. SigningKey derives its public half from the secret when constructed,
 * and sign and to_x25519 work from what the constructor stored. Bad input from outside gives none
 * or false, while a library failure in building the constants, importing a secret or signing ends
 * the process.
 */
#include "substrate/keys.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

#include "substrate/text.hpp"
#include "util/random.hpp"

namespace tarnwick::hail {
namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The field prime p = 2^255 - 19, the curve constant d = -121665/121666 and
// the Euler exponent (p - 1) / 2, made once and only read afterwards.
struct Curve {
    Bn p{BN_new()}, d{BN_new()}, half{BN_new()};
    BN_MONT_CTX* mont = nullptr;

    Curve() {
        std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
        Bn num(BN_new()), den(BN_new());
        // Each step runs only if those before it succeeded, so a failure anywhere ends at the
        // single abort below.
        bool ok = ctx && p && d && half && num && den;
        ok = ok && BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19);
        // p - 121665 stands for -121665 modulo p. Dividing by 121666 is then multiplying by its
        // inverse.
        ok = ok && BN_set_word(num.get(), 121665) && BN_sub(num.get(), p.get(), num.get());
        ok = ok && BN_set_word(den.get(), 121666) && BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
        ok = ok && BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
        ok = ok && BN_copy(half.get(), p.get()) && BN_sub_word(half.get(), 1) && BN_rshift1(half.get(), half.get());
        mont = ok ? BN_MONT_CTX_new() : nullptr;
        if (mont == nullptr || !BN_MONT_CTX_set(mont, p.get(), ctx.get())) std::abort();
    }
};

const Curve& curve() {
    // Built on the first call; C++ makes other threads that arrive meanwhile wait until it is
    // complete.
    static const Curve c;
    return c;
}

// RFC 8032 point decoding, reduced to the question whether it succeeds:
// y must be below p, x^2 = (y^2 - 1) / (d y^2 + 1) must have a root (that is,
// u v is zero or a square, v never being zero on this curve), and x = 0 may
// not carry the sign bit.
bool decodes_to_point(const std::array<std::uint8_t, 32>& bytes) {
    const Curve& c = curve();
    std::array<std::uint8_t, 32> y_bytes = bytes;
    const bool sign = (y_bytes[31] & 0x80) != 0;
    // The top bit of the last byte is the sign of x and no part of y, so it is saved and cleared
    // before the number is read.
    y_bytes[31] &= 0x7f;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn y(BN_lebin2bn(y_bytes.data(), 32, nullptr));
    Bn y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new()), e(BN_new());
    if (!ctx || !y || !y2 || !u || !v || !uv || !e) return false;
    // 255 bits can also hold the 19 values from p upwards, which would be second spellings of
    // small y. For example, p + 1 would stand for y = 1.
    if (BN_cmp(y.get(), c.p.get()) >= 0) return false;
    bool ok = BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get());
    ok = ok && BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx.get());
    ok = ok && BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get());
    ok = ok && BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get());
    // u/v equals uv divided by v squared, so it is a square exactly when uv is. The product saves
    // a modular inversion.
    ok = ok && BN_mod_mul(uv.get(), u.get(), v.get(), c.p.get(), ctx.get());
    if (!ok) return false;
    // This has to come before the power below: zero raised to it gives 0, not 1, and the valid
    // point y = 1 would be refused.
    if (BN_is_zero(uv.get())) return !sign;  // x = 0
    if (!BN_mod_exp_mont(e.get(), uv.get(), c.half.get(), c.p.get(), ctx.get(), c.mont)) return false;
    // By Euler's criterion the power is 1 for a nonzero square and p - 1 for a number without a
    // root.
    return BN_is_one(e.get());
}

}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(ByteView bytes) {
    if (bytes.size() != 32) return std::nullopt;
    PublicKey key;
    for (std::size_t i = 0; i < 32; ++i) key.bytes_[i] = bytes[i];
    if (!decodes_to_point(key.bytes_)) return std::nullopt;
    return key;
}

std::string PublicKey::address() const { return z32::encode(bytes_); }

bool PublicKey::verify(ByteView message, ByteView signature) const {
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // A wrong signature gives 0 and other failures may give a negative number, so only 1 counts as
    // verified.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 32>> PublicKey::to_x25519() const {
    std::array<std::uint8_t, 32> out{};
    // libsodium is stricter than from_bytes: it also refuses points of small order or outside the
    // main subgroup. A key that was accepted, such as y = 1, can therefore still give none here.
    if (crypto_sign_ed25519_pk_to_curve25519(out.data(), bytes_.data()) != 0) return std::nullopt;
    return out;
}

SigningKey::SigningKey(std::span<const std::uint8_t, 32> secret) : secret_(secret) {
    EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_.data(), 32);
    std::size_t len = 32;
    // Failing to import 32 bytes as a key means the library itself is broken.
    if (raw == nullptr || EVP_PKEY_get_raw_public_key(raw, public_.bytes_.data(), &len) != 1 || len != 32)
        std::abort();
    pkey_.reset(raw, PkeyFree{});
}

SigningKey SigningKey::generate() {
    SecretArray<32> secret;
    random_fill(secret.mut());
    return SigningKey(secret.view());
}

Signature SigningKey::sign(ByteView message) const {
    Signature sig{};
    // Goes in as the room in the buffer and comes back as the length written, which must still be
    // the full signature.
    std::size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        std::abort();
    return sig;
}

SecretArray<32> SigningKey::to_x25519() const {
    // libsodium's secret key format is 64 bytes, the 32-byte secret followed by the public key, so
    // both halves are joined first.
    SecretArray<64> full;
    for (std::size_t i = 0; i < 32; ++i) {
        full.data()[i] = secret_.data()[i];
        full.data()[32 + i] = public_.bytes_[i];
    }
    SecretArray<32> out;
    crypto_sign_ed25519_sk_to_curve25519(out.data(), full.data());
    return out;
}

}  // namespace tarnwick::hail

#include "substrate/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "util/secret.hpp"

namespace tarnwick::hail::crypto {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once; the fetched algorithms are immutable and shared by threads.
EVP_KDF* hkdf_algorithm() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// Fetched once and kept: the implicit fetch behind EVP_aes_256_gcm() is a
// locked lookup on every seal and open.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::array<std::uint8_t, 64> sha512(ByteView data) {
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr);
    return out;
}

namespace {

bool hkdf(const char* digest_name, ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    EVP_KDF* kdf = hkdf_algorithm();
    if (kdf == nullptr) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return false;
    char digest[16] = {};
    for (std::size_t i = 0; digest_name[i] != 0 && i + 1 < sizeof digest; ++i) digest[i] = digest_name[i];
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_end(),
    };
    // No salt at all is the RFC's zero salt; the library wants the parameter left out.
    if (salt.empty()) params[3] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

bool hkdf_sha512(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    return hkdf("SHA512", salt, ikm, info, out);
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    return hkdf("SHA256", salt, ikm, info, out);
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len);
    return out;
}

bool scrypt(ByteView passphrase, ByteView salt, unsigned log_n, unsigned r, unsigned p, std::span<std::uint8_t> out) {
    if (log_n == 0 || log_n >= 63 || r == 0 || p == 0) return false;
    const std::uint64_t n = std::uint64_t{1} << log_n;
    // OpenSSL needs 128 * r * (n + p + 2) bytes; its default ceiling (32 MiB)
    // would refuse the costs that passphrase files use.
    const std::uint64_t need = 128ull * r * (n + p + 2);
    if (need / (128ull * r) != n + p + 2) return false;
    const std::uint64_t maxmem = need + (1u << 20);
    return EVP_PBE_scrypt(reinterpret_cast<const char*>(passphrase.data()), passphrase.size(), salt.data(),
                          salt.size(), n, r, p, maxmem, out.data(), out.size()) == 1;
}

bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
    if (out.size() != plaintext.size() + 16) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), aes256gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
}

bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce, ByteView in,
                    ByteView aad, std::span<std::uint8_t> out) {
    if (in.size() < 16 || out.size() != in.size() - 16) return false;
    const std::size_t n = in.size() - 16;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), aes256gcm(), nullptr, key.data(), nonce.data()) == 1;
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && n > 0) ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(n)) == 1;
    std::array<std::uint8_t, 16> tag{};
    for (std::size_t i = 0; i < 16; ++i) tag[i] = in[n + i];
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
    if (!ok) secure_wipe(out.data(), out.size());
    return ok;
}

}  // namespace tarnwick::hail::crypto

// Signed packets: signing and verifying whole packet bodies against the bare
// Ed25519 calls on the same bytes, measured in the same run. The ratio is
// what the packet layer costs on top of the signature itself.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench_util.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/packet.hpp"

using namespace tarnwick;
using namespace tarnwick::hail;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool bare_verify(const std::array<std::uint8_t, 32>& pub, ByteView message, ByteView sig) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32));
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

void bare_sign(EVP_PKEY* pkey, ByteView message, std::uint8_t* sig) {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 64;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx.get(), sig, &len, message.data(), message.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int n = bench::tiny(argc, argv) ? 200 : 10'000;
    const SigningKey key = SigningKey::generate();
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.secret().data(), 32));

    // A space record's value with three executors: a typical packet.
    FrameRecord record;
    record.published_at = 1'700'000'000;
    record.open = true;
    record.hours = "weekdays 9-17";
    for (int i = 0; i < 3; ++i) {
        Executor e;
        e.device_pk = SigningKey::generate().address();
        e.relay_url = "m1:4100" + std::to_string(i);
        e.direct_addrs = {"192.0.2.7:41000"};
        record.executors.push_back(e);
    }
    const Bytes body = record.sign(key)->body;
    const Bytes value(body.begin() + 72, body.end());
    std::vector<Bytes> signed_strings;
    for (int i = 0; i < n; ++i) signed_strings.push_back(packet::signed_string(static_cast<std::uint64_t>(i), value));

    std::vector<std::uint8_t> sig(64);
    bench::Timer t_bare_sign;
    for (int i = 0; i < n; ++i) bare_sign(pkey.get(), signed_strings[i], sig.data());
    const double bare_sign_rate = n / t_bare_sign.seconds();

    std::vector<Bytes> bodies;
    bodies.reserve(n);
    bench::Timer t_sign;
    for (int i = 0; i < n; ++i) bodies.push_back(*packet::sign(key, static_cast<std::uint64_t>(i), value));
    const double sign_rate = n / t_sign.seconds();

    int ok_bare = 0;
    bench::Timer t_bare_verify;
    for (int i = 0; i < n; ++i)
        ok_bare += bare_verify(key.public_key().bytes(), signed_strings[i], ByteView(bodies[i]).first(64));
    const double bare_verify_rate = n / t_bare_verify.seconds();

    int ok = 0;
    bench::Timer t_verify;
    for (int i = 0; i < n; ++i) ok += packet::verify(key.public_key(), bodies[i]).has_value();
    const double verify_rate = n / t_verify.seconds();

    std::printf("%d packets of %zu-byte values\n", n, value.size());
    bench::report("ed25519 sign (baseline)", bare_sign_rate, "packets/s", "bare sign", bare_sign_rate);
    bench::report("packet sign", sign_rate, "packets/s", "bare sign", bare_sign_rate);
    bench::report("ed25519 verify (baseline)", bare_verify_rate, "packets/s", "bare verify", bare_verify_rate);
    bench::report("packet verify", verify_rate, "packets/s", "bare verify", bare_verify_rate);
    std::printf("packet verify costs %.2fx a bare verify\n", bare_verify_rate / verify_rate);
    if (ok != n || ok_bare != n) {
        std::printf("verification failed: %d packets, %d bare\n", ok, ok_bare);
        return 1;
    }
    return 0;
}

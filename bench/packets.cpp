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

namespace tarnwick_bench_packets {

using namespace tarnwick;
using namespace tarnwick::hail;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// True only for a result of exactly 1, since EVP_DigestVerify gives 0 for a bad signature and may
// go negative on other errors. The digest arguments stay null because Ed25519 hashes internally.
// The key object is built from its raw bytes on each call, so that cost is inside the baseline's
// time.
bool bare_verify(const std::array<std::uint8_t, 32>& pub, ByteView message, ByteView sig) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32));
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// `sig` must have room for 64 bytes: `len` goes in as the buffer's capacity and comes back as the
// length written.
void bare_sign(EVP_PKEY* pkey, ByteView message, std::uint8_t* sig) {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 64;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx.get(), sig, &len, message.data(), message.size());
}

}  // namespace

int run(int argc, char** argv) {
    const int n = bench::tiny(argc, argv) ? 200 : 10'000;
    const int runs = bench::runs(argc, argv);
    const bool warm = !bench::tiny(argc, argv);
    const SigningKey key = SigningKey::generate();
    // Made from the same secret as `key`, so both signing sides do their Ed25519 work with one
    // key.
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
    // The value begins 72 bytes into the body, and the first 64 of those are the signature that
    // the bare verify takes below.
    const Bytes value(body.begin() + 72, body.end());
    std::vector<Bytes> signed_strings;
    // Index i is also the number handed to packet::sign for bodies[i]. The two must agree, or the
    // signature in bodies[i] would not verify over signed_strings[i].
    for (int i = 0; i < n; ++i) signed_strings.push_back(packet::signed_string(static_cast<std::uint64_t>(i), value));

    // Each side signs and verifies the same n messages per run; both keep
    // their key loaded, so the ratio is the packet layer's own cost.
    std::vector<std::uint8_t> sig(64);
    // Filled by the signing runs and read by both verifying sides, so signing has to come first.
    std::vector<Bytes> bodies(static_cast<std::size_t>(n));
    const auto signing = bench::interleave(
        runs, warm,
        [&] {
            bench::Timer t;
            for (std::size_t i = 0; i < bodies.size(); ++i) bodies[i] = *packet::sign(key, static_cast<std::uint64_t>(i), value);
            return n / t.seconds();
        },
        [&] {
            bench::Timer t;
            for (const Bytes& message : signed_strings) bare_sign(pkey.get(), message, sig.data());
            return n / t.seconds();
        });

    int ok = 0, ok_bare = 0;
    const auto verifying = bench::interleave(
        runs, warm,
        [&] {
            // Reset on every run, so the count ends as that of the last run; summed over three
            // runs of 10,000 it would reach 30,000 and fail the check against n.
            ok = 0;
            bench::Timer t;
            for (const Bytes& body : bodies) ok += packet::verify(key.public_key(), body).has_value();
            return n / t.seconds();
        },
        [&] {
            ok_bare = 0;
            bench::Timer t;
            for (std::size_t i = 0; i < bodies.size(); ++i)
                ok_bare += bare_verify(key.public_key().bytes(), signed_strings[i], ByteView(bodies[i]).first(64));
            return n / t.seconds();
        });

    std::printf("%d packets of %zu-byte values, %d interleaved runs a side after a warm-up\n", n, value.size(), runs);
    bench::report("packet sign", "packets/s", signing, "bare sign");
    bench::report("packet verify", "packets/s", verifying, "bare verify");
    // The figures are rates, so the cost is the baseline's over ours: 12,000 bare against 10,000
    // packets a second prints 1.20x.
    std::printf("a packet verify costs %.2fx a bare verify (ratio of medians)\n",
                verifying.base.median / verifying.ours.median);
    // One message refused on either side makes the bench exit with 1, after its figures are
    // printed.
    if (ok != n || ok_bare != n) {
        std::printf("verification failed: %d packets, %d bare\n", ok, ok_bare);
        return 1;
    }
    return 0;
}

}  // namespace tarnwick_bench_packets

TARNWICK_BENCH_MAIN(packets)

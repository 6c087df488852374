// File hashing throughput: BLAKE3 (what sync uses) against OpenSSL SHA-256.
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "bench_util.hpp"
#include "util/blake3.hpp"

namespace tarnwick_bench_hashing {

using namespace tarnwick;

int run(int argc, char** argv) {
    // Tiny runs hash 64 KiB, full runs 256 MiB.
    const std::size_t size = bench::tiny(argc, argv) ? (1u << 16) : (256u << 20);
    std::vector<std::uint8_t> data(size);
    // Filling the buffer here keeps that cost off both clocks. The cast wraps modulo 256: i = 8
    // gives 255, i = 9 gives 286, stored as 30.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);

    // EVP_Digest gets no buffer size, so this must hold a whole SHA-256 digest, 32 bytes.
    unsigned char md[32];
    unsigned int md_len = 0;
    Blake3Digest digest{};
    const auto rates = bench::interleave(
        bench::runs(argc, argv), !bench::tiny(argc, argv),
        [&] {
            bench::Timer t;
            digest = blake3(data);
            // Decimal megabytes per second, so 256 MiB counts as about 268.4 MB.
            return static_cast<double>(size) / 1e6 / t.seconds();
        },
        [&] {
            bench::Timer t;
            EVP_Digest(data.data(), data.size(), md, &md_len, EVP_sha256(), nullptr);
            return static_cast<double>(size) / 1e6 / t.seconds();
        });
    bench::report("blake3", "MB/s", rates, "sha256");
    std::printf("digests %02x %02x\n", md[0], digest[0]);  // keeps both results alive
    return 0;
}

}  // namespace tarnwick_bench_hashing

TARNWICK_BENCH_MAIN(hashing)

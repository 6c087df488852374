// File hashing throughput: BLAKE3 (what sync uses) against OpenSSL SHA-256.
#include <openssl/evp.h>

#include <vector>

#include "bench_util.hpp"
#include "util/blake3.hpp"

using namespace tarnwick;

int main(int argc, char** argv) {
    const std::size_t size = bench::tiny(argc, argv) ? (1u << 16) : (256u << 20);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);

    bench::Timer t_sha;
    unsigned char md[32];
    unsigned int md_len = 0;
    EVP_Digest(data.data(), data.size(), md, &md_len, EVP_sha256(), nullptr);
    const double sha_mb = size / 1e6 / t_sha.seconds();

    bench::Timer t_b3;
    auto digest = blake3(data);
    const double b3_mb = size / 1e6 / t_b3.seconds();

    bench::report("sha256 (baseline)", sha_mb, "MB/s", "sha256", sha_mb);
    bench::report("blake3", b3_mb, "MB/s", "sha256", sha_mb);
    std::printf("digests %02x %02x\n", md[0], digest[0]);  // keeps both results alive
    return 0;
}

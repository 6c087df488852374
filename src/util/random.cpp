#include "util/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tarnwick {
namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; it fails only when the
    // kernel's random source cannot be opened, and nothing secure can run then.
    static const bool ok = sodium_init() >= 0;
    if (!ok) std::abort();
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;  // an empty span may carry a null pointer
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
}

std::uint32_t random_below(std::uint32_t upper) {
    ensure_sodium();
    return randombytes_uniform(upper);
}

}  // namespace tarnwick

#pragma once
// The process's cryptographically secure random source (the kernel's, through libsodium).

#include <cstdint>
#include <span>

namespace tarnwick {

void random_fill(std::span<std::uint8_t> out);
std::uint64_t random_u64();
// Uniform in [0, upper); upper must be above 0.
std::uint32_t random_below(std::uint32_t upper);

}  // namespace tarnwick

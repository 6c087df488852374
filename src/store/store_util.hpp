#pragma once
// Small arithmetic and path helpers shared by the store's own files.

#include <cstdint>
#include <filesystem>
#include <limits>

namespace tarnwick::store {

inline constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

// Clock and sequence sums stop at the top instead of wrapping to zero.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > k_u64_max - b ? k_u64_max : a + b; }

// The folder a file lies in, "." for a bare name.
inline std::filesystem::path folder_of(const std::filesystem::path& file) {
    return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

}  // namespace tarnwick::store

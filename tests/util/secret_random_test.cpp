/*
 * Checks that secrets cannot be streamed, compare by content and can be wiped, and that random
 * numbers vary and keep below their bound.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <type_traits>

#include "util/random.hpp"
#include "util/secret.hpp"

namespace tarnwick::secret_random_test {
namespace {

// Satisfied when streaming a const T to a std::ostream compiles, so the asserts below stop the
// build if a secret type gains an operator<< or a printable conversion.
template <class T>
concept Printable = requires(std::ostream& os, const T& v) { os << v; };

static_assert(!Printable<SecretBytes>, "secrets must not be printable");
static_assert(!Printable<SecretArray<32>>, "secrets must not be printable");

TEST(Secret, CopiesCompareEqualAndMovedFromIsEmpty) {
    std::uint8_t raw[4] = {1, 2, 3, 4};
    SecretBytes a(std::span<const std::uint8_t>(raw, 4));
    SecretBytes b = a;
    EXPECT_TRUE(a.equals(b));
    SecretBytes c = std::move(a);
    EXPECT_TRUE(c.equals(b));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the move leaves nothing behind
    SecretBytes d(std::span<const std::uint8_t>(raw, 3));
    EXPECT_FALSE(d.equals(b));
}

TEST(Secret, WipeZeroesMemory) {
    std::uint8_t raw[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    secure_wipe(raw, sizeof raw);
    for (auto b : raw) EXPECT_EQ(b, 0);
}

TEST(Secret, ArrayEquality) {
    SecretArray<32> a, b;
    a.mut()[0] = 1;
    EXPECT_FALSE(a.equals(b));
    b.mut()[0] = 1;
    EXPECT_TRUE(a.equals(b));
}

TEST(Random, FillsAndVaries) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(random_u64());
    // Up to three repeats among the 64 draws pass; a constant or short-cycled source fails.
    EXPECT_GT(seen.size(), 60u);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(random_below(7), 7u);
}

}  // namespace
}  // namespace tarnwick::secret_random_test

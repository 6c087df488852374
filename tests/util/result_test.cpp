/*
 * Drives TRY through one helper that yields a value and one that yields nothing: a failure returns
 * from the caller at once, carrying its kind and message.
 */
#include <gtest/gtest.h>

#include "util/result.hpp"

namespace tarnwick::result_test {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail(ErrorKind::invalid, "must be positive");
    return v;
}

Result<int> doubled(int v) {
    int x = TRY(parse_positive(v));
    return x * 2;
}

Result<void> check(int v) {
    // The parsed value is dropped; only the early return matters, so check(0) fails here.
    TRY(parse_positive(v));
    return {};
}

TEST(Result, TryPropagatesErrorsAndYieldsValues) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::invalid);
    EXPECT_EQ(bad.error().message, "must be positive");
    EXPECT_TRUE(check(1));
    EXPECT_FALSE(check(0));
}

}  // namespace
}  // namespace tarnwick::result_test

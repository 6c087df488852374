// The kept part buffers: a part's buffer comes back to the next part (its
// pages already resident), buffers of other sizes are never kept, the
// number kept is bounded, and everything kept goes once nothing was taken
// between two looks.

#include "util/part_buffers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::parts::part_buffers_test {
namespace {

constexpr std::size_t k_part = 4 * 1024 * 1024;

class PartBuffers : public ::testing::Test {
protected:
    // Each test starts with nothing kept: two idle looks let go of all.
    void SetUp() override {
        (void)let_go_idle();
        (void)let_go_idle();
        ASSERT_EQ(kept_bytes(), 0u);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(PartBuffers, APartsBufferIsReusedByTheNext) {
    Bytes first = take_bytes(k_part);
    first.resize(k_part, 7);
    const auto* pages = first.data();
    give(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_GE(kept_bytes(), k_part);

    Bytes next = take_bytes(k_part);
    EXPECT_EQ(next.data(), pages) << "the kept buffer, not a new one";
    EXPECT_TRUE(next.empty()) << "handed out empty";
    EXPECT_EQ(kept_bytes(), 0u);

    // Text the same way: a joined request a few bytes longer than the last
    // one still finds its buffer.
    std::string joined = take_text(k_part + 100);
    joined.assign(k_part + 100, 'x');
    const char* text_pages = joined.data();
    give(std::move(joined));
    std::string longer = take_text(k_part + 180);
    EXPECT_EQ(longer.data(), text_pages);
    EXPECT_GE(longer.capacity(), k_part + 180u);
}

TEST_F(PartBuffers, OnlyPartSizedBuffersAreKeptAndOnlySoMany) {
    struct Case {
        const char* what;
        std::size_t capacity;
        bool kept;
    };
    const Case cases[] = {
        {"a row batch's small buffer", 64 * 1024, false},
        {"just under the range", k_kept_from - 1, false},
        {"the range's low end", k_kept_from, true},
        {"a part", k_part, true},
        {"the range's high end", k_kept_upto, true},
        {"a large reply", 64 * 1024 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b;
        b.reserve(c.capacity);
        const std::size_t capacity = b.capacity();
        give(std::move(b));
        EXPECT_EQ(kept_bytes(), c.kept ? capacity : 0u);
        SetUp();
    }

    std::vector<Bytes> many;
    for (std::size_t i = 0; i < k_kept_most + 3; ++i) many.push_back(take_bytes(k_part));
    for (auto& b : many) give(std::move(b));
    EXPECT_EQ(kept_bytes(), k_kept_most * k_part);
}

TEST_F(PartBuffers, KeptBuffersGoOnceTheTransfersStop) {
    give(take_bytes(k_part));
    give(take_text(k_part));
    ASSERT_EQ(kept_bytes(), 2 * k_part);
    // Taken since the last look: a transfer is going on, nothing goes.
    EXPECT_EQ(let_go_idle(), 0u);
    EXPECT_EQ(kept_bytes(), 2 * k_part);
    // Nothing taken since: all goes.
    EXPECT_EQ(let_go_idle(), 2 * k_part);
    EXPECT_EQ(kept_bytes(), 0u);
}

}  // namespace
}  // namespace tarnwick::parts::part_buffers_test

/*
 * Checks how much room unfinished uploads may take and how long they stay. Parts go through
 * stage_part into a file named by the digest of the whole content, in a folder that belongs to one
 * writer. staged_by adds up what a writer holds, staging_fits weighs that sum against a bound, and
 * sweep_staging removes what has not been touched for a day. Time comes from the fixture's env, so
 * staging, touching and sweeping must all be given that same env.
 */
#include "store/staged_room.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fault_env.hpp"
#include "store/staging.hpp"
#include "sync_fixture.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::store::sync::staged_room_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StagedRoomTest : testing::SpaceFolderTest {
    tarnwick::testing::TickEnv env;

    fs::path staged(std::string_view writer, std::string_view content) {
        return *writer_staging(space_, writer, blake3_hex(as_bytes(content)));
    }
    // One part staged as the door stages it: the file is touched.
    std::uint64_t part(const fs::path& file, std::uint64_t at, std::string_view bytes) {
        // The result is the length held without a gap from the first byte, which is the offset
        // where an upload in order goes on.
        auto held = stage_part(file, at, as_bytes(bytes), env);
        EXPECT_TRUE(held) << (held ? "" : held.error().message);
        touch_staged(file, env);
        return held ? held->prefix() : 0;
    }
};

TEST_F(StagedRoomTest, EachWriterStagesInAShareOfItsOwn) {
    const fs::path mine = staged("member:did:dht:a", "abc");
    const fs::path theirs = staged("member:did:dht:b", "abc");
    EXPECT_NE(mine.parent_path(), theirs.parent_path());
    EXPECT_EQ(mine.parent_path().parent_path(), space_ / "_meta/sync/parts");
    EXPECT_TRUE(mine.parent_path().filename().string().starts_with("w-"));
    EXPECT_FALSE(writer_staging(space_, "member:did:dht:a", "../../x"));
    // The sum counts bytes staged so far, not the size of the finished content: 2 here and 4 in
    // the next file make 6 for this writer.
    part(mine, 0, "ab");
    part(staged("member:did:dht:a", "other"), 0, "four");
    part(theirs, 0, "abc");
    EXPECT_EQ(staged_by(space_, "member:did:dht:a", env), 6u);
    EXPECT_EQ(staged_by(space_, "member:did:dht:b", env), 3u);
    EXPECT_EQ(staged_by(space_, "member:did:dht:c", env), 0u);
}

// What counts is held minus has, plus n. With 60 held, 20 of them this upload's own, and n of 60,
// that is 40 + 60 = 100, which just fits; 61 does not. If has exceeds held the difference is taken
// as zero and must not wrap.
TEST(StagingFits, TheBoundCountsEveryOtherUploadAndThisOnesWholeSize) {
    struct Case {
        std::uint64_t held, has, n;
        bool fits;
    };
    const Case cases[] = {
        {0, 0, 100, true},    {0, 0, 101, false},  {60, 0, 40, true},  {60, 0, 41, false},
        {60, 20, 60, true},   {60, 20, 61, false}, {100, 0, 0, true},  {101, 0, 0, false},
        {10, 30, 100, true},  // a count that raced a removal reads as none held
        {0, 0, UINT64_MAX, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(staging_fits(c.held, c.has, c.n, 100), c.fits) << c.held << " " << c.has << " " << c.n;
    EXPECT_TRUE(staging_fits(0, 0, k_staged_per_writer));
    EXPECT_FALSE(staging_fits(1, 0, k_staged_per_writer));
}

TEST_F(StagedRoomTest, WhatNobodyTouchedForADayIsSweptAndWhatWasTouchedResumes) {
    const fs::path left = staged("member:did:dht:a", "left behind");
    const fs::path going = staged("member:did:dht:b", "going on");
    // Staged without a writer, so it lies outside the writers' shares; the sweep must find it as
    // well.
    const fs::path fetched = *staging(space_, blake3_hex(as_bytes("fetched")));
    part(left, 0, "left");
    part(going, 0, "going");
    part(fetched, 0, "fet");
    env.advance(24h - 1ms);
    EXPECT_EQ(sweep_staging(space_, env), 0u);
    part(going, 5, " o");  // resumed within the day
    // Now exactly 24 hours have passed since the first touch, and that is enough to be swept. The
    // upload resumed a millisecond ago starts its day anew. The count of 2 is of files; the
    // removed share folder adds nothing.
    env.advance(1ms);
    EXPECT_EQ(sweep_staging(space_, env), 2u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(left.parent_path()));  // the emptied share goes too
    EXPECT_FALSE(fs::exists(fetched));
    ASSERT_TRUE(fs::exists(going));
    EXPECT_EQ(part(going, 7, "n"), 8u);
    EXPECT_EQ(tarnwick::testing::slurp(going), "going on");
    env.advance(24h);
    EXPECT_EQ(sweep_staging(space_, env), 1u);
    EXPECT_FALSE(fs::exists(going.parent_path()));
    EXPECT_EQ(sweep_staging(space_, env), 0u);  // nothing staged at all
}

// Reading past the end succeeds with no bytes and is not an error. The large offsets sit around
// the limit of a signed 64 bit file offset, and UINT64_MAX + 4 would wrap round to 3, inside the
// file.
TEST_F(StagedRoomTest, APartReadAtOrPastTheEndGivesNoBytes) {
    put("a.bin", "0123456789");
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0123"},
        {10, ""},
        {11, ""},
        {std::uint64_t{1} << 62, ""},
        {(std::uint64_t{1} << 63) - 1, ""},
        {std::uint64_t{1} << 63, ""},
        {UINT64_MAX, ""},
    };
    for (const auto& [at, want] : cases) {
        auto got = read_part(space_ / "a.bin", at, 4, env);
        ASSERT_TRUE(got) << at << ": " << got.error().message;
        EXPECT_EQ(tarnwick::as_text(*got), want) << at;
    }
}

}  // namespace
}  // namespace tarnwick::store::sync

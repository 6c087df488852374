// SYNC.LEVEL at the door: this device's level mark, with the own stores
// only for an asker among the space's owners, and whether it is the mark
// the asker gave.

#include <gtest/gtest.h>

#include "util/json.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::sync_level_test {
namespace {

using testing::Answer;

struct SyncLevel : testing::VerbsFixture {};

TEST_F(SyncLevel, TheMarkAndWhoseStoresItCounts) {
    daemon->level = "0123456789abcdef";
    struct Case {
        const char* what;
        std::string line;
        bool level;
        bool own;
    };
    const Case cases[] = {
        {"an owner, the same mark", "SYNC.LEVEL 0123456789abcdef s:" + owner, true, true},
        {"an owner, another mark", "SYNC.LEVEL - s:" + owner, false, true},
        {"a collaborator", "SYNC.LEVEL 0123456789abcdef s:" + editor, true, false},
        {"a viewer, another mark", "SYNC.LEVEL 0123456789abcdeF s:" + viewer, false, false},
    };
    for (const auto& c : cases) {
        daemon->level_asked.clear();
        const Answer got = bytes(c.line);
        EXPECT_EQ(got.first, 200) << c.what;
        EXPECT_EQ(json::parse(got.second), (json{{"level", c.level}, {"mark", "0123456789abcdef"}})) << c.what;
        ASSERT_EQ(daemon->level_asked.size(), 1u) << c.what;
        EXPECT_EQ(daemon->level_asked[0], std::make_pair(std::string("space"), c.own)) << c.what;
    }
}

TEST_F(SyncLevel, ADaemonWithoutLevelMarksServesNone) {
    EXPECT_EQ(bytes("SYNC.LEVEL x s:" + owner), Answer(500, "sync levels are not kept by this door"));
}

}  // namespace
}  // namespace tarnwick::door::sync_level_test

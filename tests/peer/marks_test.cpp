// Way marks on the injected clock: each window at its boundary, what ends a
// mark early, the keys of ways, relay hosts and the trace of skipped ways.

#include "peer/marks.hpp"
#include "peer/ways.hpp"
#include "peer_test_util.hpp"

namespace tarnwick::peer::marks_test {
namespace {

using test::PeerTest;
using namespace std::chrono_literals;

using Marks = PeerTest;

TEST_F(Marks, DownForSixtySecondsRenewedByANewMark) {
    wt::note_down("h:1");
    clock.advance(59'999ms);  // 59.999 s count as 59
    EXPECT_TRUE(wt::is_down("h:1"));
    EXPECT_FALSE(wt::is_down("h:2"));
    wt::note_down("h:1");  // its 60 s start again
    clock.advance(59s);
    EXPECT_TRUE(wt::is_down("h:1"));
    clock.advance(1s);
    EXPECT_FALSE(wt::is_down("h:1"));
    // Gone for good once checked: no later clock brings it back.
    EXPECT_FALSE(wt::is_down("h:1"));
}

TEST_F(Marks, TryAgainClearsOnlyMarksFiveSecondsOld) {
    wt::note_down("old:1");
    clock.advance(1s);
    wt::note_down("young:1");
    clock.advance(4s);  // old is 5 s, young 4 s
    peer::try_again({"wt://old:1/a#h", "https://young:1/t/a", "wt://never:1/a#h"});
    EXPECT_FALSE(wt::is_down("old:1"));
    EXPECT_TRUE(wt::is_down("young:1"));
    // A successful hail clears a mark whatever its age.
    wt::clear_down("young:1");
    EXPECT_FALSE(wt::is_down("young:1"));
}

TEST_F(Marks, UnservedBelongsToOneWayAndOneSpaceForTenMinutes) {
    const std::string way = "wt://h:1/a#hash", other_way = "wt://h:2/a#hash";
    wt::note_unserved(way, "A");
    EXPECT_TRUE(wt::is_unserved(way, "A"));
    EXPECT_FALSE(wt::is_unserved(way, "B"));
    EXPECT_FALSE(wt::is_unserved(other_way, "A"));
    clock.advance(599s);
    EXPECT_TRUE(wt::is_unserved(way, "A"));
    clock.advance(1s);
    EXPECT_FALSE(wt::is_unserved(way, "A"));
}

TEST_F(Marks, TheKeysOfWays) {
    const std::pair<std::string, std::string> doors[] = {
        {"wt://10.0.0.5:4433/addr#HASH", "wt://#HASH"},
        {"wt://relay.example:443/other#HASH", "wt://#HASH"},
        {"wt://h:1/a#x#HASH", "wt://#HASH"},
        {"wt://h:1/a#", "wt://h:1/a#"},
        {"wt://h:1/a", "wt://h:1/a"},
        {"https://door.example/t/a#HASH", "https://door.example/t/a#HASH"},
        {"wt:/x#HASH", "wt:/x#HASH"},
    };
    for (const auto& [way, door] : doors) {
        EXPECT_EQ(wt::device_of(way), door) << way;
        EXPECT_EQ(wt::key_of(way), door) << way;
    }
    // A door that takes one space per connection: each way is its own key.
    wt::note_single("wt://#HASH");
    EXPECT_EQ(wt::device_of("wt://10.0.0.5:4433/addr#HASH"), "wt://#HASH");
    EXPECT_EQ(wt::key_of("wt://10.0.0.5:4433/addr#HASH"), "wt://10.0.0.5:4433/addr#HASH");
    EXPECT_EQ(wt::key_of("wt://10.0.0.6:4433/addr#HASH"), "wt://10.0.0.6:4433/addr#HASH");
    EXPECT_EQ(wt::key_of("wt://10.0.0.6:4433/addr#OTHER"), "wt://#OTHER");
}

TEST_F(Marks, RelayHostsAreWholeTexts) {
    EXPECT_FALSE(wt::is_relay_host("relay.example:443"));
    wt::note_relay("relay.example:443");
    wt::note_relay("relay.example:443");
    EXPECT_TRUE(wt::is_relay_host("relay.example:443"));
    EXPECT_FALSE(wt::is_relay_host("relay.example:444"));
    EXPECT_FALSE(wt::is_relay_host("relay.example"));
}

TEST_F(Marks, ASkippedWayIsTracedOncePerTenQuietMinutes) {
    skipped_elsewhere("wt://a:1/s#h", "s");
    clock.advance(300s);
    skipped_elsewhere("wt://a:1/s#h", "s");  // within 600 s of the last: said already
    skipped_elsewhere("wt://b:1/s#h", "s");
    EXPECT_EQ(hails("skipped", "loopback-elsewhere").size(), 2u);
    clock.advance(599s);  // 599 s after the last call for a
    skipped_elsewhere("wt://a:1/s#h", "s");
    EXPECT_EQ(hails("skipped", "loopback-elsewhere").size(), 2u);
    clock.advance(600s);
    skipped_elsewhere("wt://a:1/s#h", "s");
    const auto said = hails("skipped", "loopback-elsewhere");
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[2].host, "a:1");
    EXPECT_EQ(said[2].ms, 0u);
    EXPECT_NE(said[0].id, said[1].id);
}

TEST_F(Marks, WarmSpaces) {
    EXPECT_FALSE(is_warm("home"));
    keep_always("home");
    keep_always("home");
    EXPECT_TRUE(is_warm("home"));
    clock.advance(std::chrono::hours(24 * 365 * 9));
    EXPECT_TRUE(is_warm("home"));
    EXPECT_FALSE(is_warm("other"));
}

TEST_F(Marks, StoppingForgetsEveryMark) {
    wt::note_down("h:1");
    wt::note_relay("r:1");
    wt::note_unserved("w", "a");
    keep_always("home");
    stop();
    run_on(io(), clock, timers);
    EXPECT_FALSE(wt::is_down("h:1"));
    EXPECT_FALSE(wt::is_relay_host("r:1"));
    EXPECT_FALSE(wt::is_unserved("w", "a"));
    EXPECT_FALSE(is_warm("home"));
}

}  // namespace
}  // namespace tarnwick::peer::marks_test

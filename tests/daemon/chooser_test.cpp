// The daemon's file chooser on its own steady clock: every change is told on
// the change feed as "pick", and an answer measures the chosen paths.

#include <gtest/gtest.h>

#include "daemon/chooser.hpp"
#include "daemon/feed.hpp"
#include "daemon_fixture.hpp"

namespace tarnwick::daemon::chooser_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes file choosers through asking, taking and answering, while the test moves the clock by
// hand. ask_pick returns the id that pick_state and answer_pick need, and take_pick hands the
// waiting ask out once. told reads the feed's change counter, so a change shows as a step of one.
class ChooserTest : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }
    std::uint64_t told() const { return d->feed().change_seq.load(); }
    std::shared_ptr<Daemon> d;
};

TEST_F(ChooserTest, TellsEveryChangeAndMeasuresTheAnswer) {
    EXPECT_FALSE(d->chooser.load());
    set_chooser(*d, true);
    EXPECT_TRUE(d->chooser.load());

    std::uint64_t seen = told();
    const std::string id = ask_pick(*d, "Photos", pick::PickMode::files).value();
    EXPECT_EQ(told(), ++seen);
    EXPECT_EQ(pick_state(*d, id).kind, pick::PickState::waiting);

    // One millisecond short of the three seconds after which an untaken ask is gone.
    clock.advance(milliseconds(2999));
    const auto shown = take_pick(*d);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Photos");
    EXPECT_EQ(told(), ++seen);
    EXPECT_FALSE(take_pick(*d));
    EXPECT_EQ(told(), seen) << "nothing taken, nothing told";

    // Taken but not yet answered, the first chooser still holds off a second, and the refusal is
    // not told as a change.
    EXPECT_EQ(ask_pick(*d, "Other", pick::PickMode::any).error().message, "a chooser is already open");
    EXPECT_EQ(told(), seen);

    spill(temp() / "chosen.txt", "hello");
    // An answer under another id is refused and leaves the open chooser as it was, so the right id
    // still works.
    EXPECT_FALSE(answer_pick(*d, "0000000000000000", {}));
    ASSERT_TRUE(answer_pick(*d, id, {(temp() / "chosen.txt").string()}));
    EXPECT_EQ(told(), ++seen);
    const auto state = pick_state(*d, id);
    ASSERT_EQ(state.kind, pick::PickState::done);
    ASSERT_EQ(state.entries.size(), 1u);
    EXPECT_EQ(state.entries[0].bytes, 5u);
    EXPECT_EQ(state.entries[0].name, "chosen.txt");
}

TEST_F(ChooserTest, WithoutADesktopTheAskIsGoneAfterThreeSeconds) {
    const std::string id = ask_pick(*d, "Files", pick::PickMode::any).value();
    clock.advance(seconds(3));
    EXPECT_EQ(pick_state(*d, id).kind, pick::PickState::gone);
    EXPECT_FALSE(take_pick(*d));
    EXPECT_TRUE(ask_pick(*d, "Again", pick::PickMode::any)) << "an untaken chooser never holds off the next ask";
}

}  // namespace
}  // namespace tarnwick::daemon::chooser_test

// The profile asks for the tray: the list, the rules of rename, switch and
// discard with their refusals, and mailboxes that keep an ask 3 seconds.

#include <gtest/gtest.h>

#include "daemon/profiles.hpp"
#include "daemon/daemon.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/tray_asks.hpp"
#include "model/folder_names.hpp"
#include "model/keeper.hpp"

namespace tarnwick::profiles::profiles_test {
namespace {

using std::chrono::seconds;

// A name counts as unset when it is exactly default, or default_ followed by a whole number that
// fits 32 bits: 4294967295 passes and 4294967296 does not. A leading plus is accepted, a minus is
// not, and case matters.
TEST(Profiles, DefaultNames) {
    for (const char* yes : {"default", "default_0", "default_+7", "default_4294967295"}) EXPECT_TRUE(unnamed(yes)) << yes;
    for (const char* no : {"default_", "default_4294967296", "default_-1", "default_1a", "defaults", "Default"})
        EXPECT_FALSE(unnamed(no)) << no;
    // Letters are lowered and lose their accents, the space and the hyphen each become an
    // underscore, and nothing is left of the outer spaces or the exclamation mark.
    EXPECT_EQ(remix::safe_folder_name("  Crème Brûlée-Team! "), "creme_brulee_team");
    EXPECT_EQ(remix::safe_folder_name("ﬁ Ⅻ"), "fi_xii") << "compatibility forms decompose";
    EXPECT_EQ(remix::safe_folder_name("!!!"), "");
}

class Asks : public testing::DaemonTest {
protected:
    // The flag is set by hand in place of a real tray; without it, asks to switch or discard are
    // refused.
    std::shared_ptr<daemon::Daemon> supervised(const std::string& name) {
        auto d = make(name);
        d->tray().supervised = true;
        return d;
    }
};

TEST_F(Asks, RenameOnlyAnUnnamedProfileUnderTheTray) {
    const auto work = supervised("work");
    // The call succeeds with an empty optional, so being named already is no error, and no switch
    // is left to take.
    EXPECT_EQ(*ask_rename(*work, "Anything"), std::nullopt) << "a named profile is not renamed";
    EXPECT_FALSE(take_switch(*work));

    const auto d = supervised("default");
    EXPECT_EQ(ask_rename(*d, "Default").error().message, "a profile's name needs a letter or a number");
    // The clash is found on the folder form of the name: "Work" becomes work, which exists.
    EXPECT_EQ(ask_rename(*d, "Work").error().message, "there is already a profile named work");
    EXPECT_EQ(*ask_rename(*d, "Home Office"), "home_office");
    // Two seconds is still inside the 3 second life of an ask; the later case at exactly 3 is
    // already outside it.
    clock.advance(seconds(2));
    EXPECT_EQ(take_switch(*d), (std::pair<std::string, bool>{"home_office", true}));
    EXPECT_FALSE(take_switch(*d)) << "taken once";

    EXPECT_TRUE(*ask_rename(*d, "Later"));
    clock.advance(seconds(3));
    EXPECT_FALSE(take_switch(*d)) << "an ask 3 s old is gone";

    d->tray().set_managed(release::Managed::at("/opt/t", "default", ""));
    EXPECT_EQ(ask_rename(*d, "x").error().message,
              "this server's profiles are added and named with tarnwick-manager.sh");
}

TEST_F(Asks, SwitchAndItsNames) {
    const auto outside = make("default");
    EXPECT_EQ(ask_switch(*outside, std::nullopt, true).error().message,
              "start Tarnwick from the tray to switch profiles");
    const auto d = supervised("default_1");
    EXPECT_EQ(*ask_switch(*d, std::nullopt, true), "default_2") << "default and default_1 exist";
    EXPECT_EQ(*ask_switch(*d, "default", false), "default");
    // Unlike a rename, a switch takes the name as given, so a difference in case finds no profile.
    EXPECT_EQ(ask_switch(*d, "DEFAULT", false).error().message, "no profile named DEFAULT");
    EXPECT_EQ(ask_switch(*d, std::nullopt, false).error().message, "no profile named ");

    const auto listed = list(*d);
    // Asking for default_2 above created no profile: only the two made here are listed.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "default");
    EXPECT_FALSE(listed[0].running) << "no control socket answers for it";
    EXPECT_EQ(listed[0].port, std::nullopt);
    EXPECT_TRUE(listed[1].current);
    EXPECT_TRUE(listed[1].running);
    EXPECT_EQ(listed[1].port, 41000);
}

TEST_F(Asks, DiscardOnlyAProfileStillBeingSetUp) {
    const auto outside = make("default");
    EXPECT_EQ(discard_refused(*outside), "only Tarnwick's tray can cancel an account");
    outside->tray().supervised = true;
    EXPECT_EQ(discard_refused(*outside), "this is the only account on this computer");
    const auto other = supervised("work");
    EXPECT_EQ(discard_refused(*other), "only an account still being set up can be canceled");
    // The same daemon was refused above as the only account; making work is all that changed.
    EXPECT_EQ(discard_refused(*outside), std::nullopt) << "a second profile exists now";
    ASSERT_TRUE(ask_discard(*outside));
    EXPECT_EQ(take_tray_ask(*outside), "discard");
    EXPECT_EQ(take_tray_ask(*outside), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::profiles::profiles_test

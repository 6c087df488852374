// The daemon's update steps: the loop's first delay, a tick over scripted
// checks and installs (the hint once per version, an automatic install
// tried once per version), the install's order (the home told, the warning
// when it cannot be, the restart), and on a real daemon the tray's slot
// and the refusals of a profile that can update neither way.

#include "daemon/updates.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/daemon.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/profiles.hpp"
#include "daemon/tray_asks.hpp"

namespace tarnwick::daemon::updates_test {
namespace {

using std::chrono::seconds;

// The delay is 30 seconds plus the remainder of the time divided by 16: 15 gives 45, 16 wraps
// round to 30, and 1'767'225'607 leaves 7 and gives 37. With no time to go by it is the plain 30.
// The largest value checks that the remainder is taken before the addition, which would otherwise
// overflow.
TEST(UpdateLoop, FirstDelayIsThirtyToFortyFiveSeconds) {
    const std::pair<std::optional<std::uint64_t>, seconds> cases[] = {
        {std::nullopt, seconds(30)}, {0, seconds(30)},          {1, seconds(31)},
        {15, seconds(45)},           {16, seconds(30)},         {1'767'225'607, seconds(37)},
        {0xFFFF'FFFF'FFFF'FFFF, seconds(45)},
    };
    for (const auto& [now, delay] : cases) EXPECT_EQ(update_first_delay(now), delay) << now.value_or(-1);
    EXPECT_EQ(k_update_period, seconds(3600));
}

TEST(UpdateLoop, DataRootIsTheParentOfAccounts) {
    // The root is two levels up, and only when the folder between is called "accounts"; any other
    // layout gives no value, not a guess.
    EXPECT_EQ(data_root_of("/d/accounts/work"), std::filesystem::path("/d"));
    EXPECT_EQ(data_root_of("/d/profiles/work"), std::nullopt);
    EXPECT_EQ(data_root_of("work"), std::nullopt);
    EXPECT_EQ(data_root_of("accounts/work"), std::nullopt) << "an accounts folder with no parent names no root";
}

// Only the version matters to these tests; the other fields are filler that nothing here fetches
// or verifies.
release::Available offered(const std::string& version) { return {version, "notes", "2026-01-02", "https://u", "sig"}; }

// A tick's world, played by the test: what the check says, what is on
// offer, whether an install works, and every line and install seen.
struct Scripted {
    // These fields are both the script and the record: a test sets what the steps will answer,
    // ticks, then reads what was said and done.
    Result<void> check_says = {};
    std::optional<std::string> offer;
    Result<std::string> install_says = std::string("unset");
    // When set, the hint sends the person to another of their devices and names this one, instead
    // of pointing to the control room.
    std::optional<std::string> device;
    bool automatic = false;
    std::vector<std::string> out, err, installs;
    int checks = 0;
    // The one thing carried from tick to tick on the code's side: it must remember which versions
    // were named and which were tried. A new Scripted therefore behaves like a freshly started
    // process.
    UpdateMemory memory;

    // Builds the steps anew each time, so a field changed between two ticks, such as a new offer,
    // takes effect at the next one.
    void tick() {
        UpdateTickSteps steps;
        steps.check = [this] {
            ++checks;
            return check_says;
        };
        steps.offer = [this]() -> std::optional<release::Available> {
            if (!offer) return std::nullopt;
            return offered(*offer);
        };
        steps.install = [this] {
            // Reads the offer without checking it, so it relies on update_tick asking for an
            // install only when something is on offer.
            installs.push_back(*offer);
            return install_says;
        };
        steps.device = [this] { return device; };
        steps.auto_update = automatic;
        steps.out = [this](const std::string& line) { out.push_back(line); };
        steps.err = [this](const std::string& line) { err.push_back(line); };
        update_tick(memory, steps);
    }
};

// The line for a profile with no device name set.
std::string hint(const std::string& version) {
    return "daemon: Tarnwick " + version + " is available; Update and restart in the control room installs it";
}

TEST(UpdateTick, NamesAnOfferOncePerVersion) {
    Scripted s;
    s.tick();
    EXPECT_TRUE(s.out.empty()) << "nothing on offer, nothing said";
    s.offer = "1.2.0";
    for (int i = 0; i < 3; ++i) s.tick();
    EXPECT_EQ(s.out, std::vector<std::string>{hint("1.2.0")});
    s.offer = "1.3.0";
    s.tick();
    s.tick();
    EXPECT_EQ(s.out, (std::vector<std::string>{hint("1.2.0"), hint("1.3.0")}));
    // One tick with no offer, three with 1.2.0 and two with 1.3.0: the check runs on every tick,
    // also when there is nothing new to say.
    EXPECT_EQ(s.checks, 6);
    EXPECT_TRUE(s.installs.empty()) << "no install without TARNWICK1_AUTO_UPDATE=1";
    EXPECT_TRUE(s.err.empty());

    // A failed check is said and the tick goes on to the offer kept before.
    Scripted failing;
    failing.check_says = fail(ErrorKind::unavailable, "the update server answered 500");
    failing.offer = "1.2.0";
    failing.device = "Laptop";
    failing.tick();
    EXPECT_EQ(failing.err, std::vector<std::string>{"daemon: update check: the update server answered 500"});
    EXPECT_EQ(failing.out, std::vector<std::string>{"daemon: Tarnwick 1.2.0 is available; Devices › Laptop › "
                                                    "Update, on another of your devices, installs it"});
}

// Plays three ticks on a version whose install fails, then one on a newer version. The attempt has
// to be remembered even though it failed, or each later tick would install again.
TEST(UpdateTick, InstallsAutomaticallyOncePerVersionEvenWhenItFails) {
    Scripted s;
    s.automatic = true;
    s.offer = "1.2.0";
    s.install_says = fail(ErrorKind::invalid, "the update's signature does not verify: bad");
    s.tick();
    EXPECT_EQ(s.installs, std::vector<std::string>{"1.2.0"});
    EXPECT_EQ(s.err, std::vector<std::string>{"daemon: the update didn't finish: the update's signature does not verify: bad"});
    EXPECT_TRUE(s.out.empty()) << "an install's tick names nothing";

    // The same version again: not retried by this process, named once instead.
    s.tick();
    s.tick();
    EXPECT_EQ(s.installs, std::vector<std::string>{"1.2.0"});
    EXPECT_EQ(s.out, std::vector<std::string>{hint("1.2.0")});

    // A newer one is tried.
    s.offer = "1.3.0";
    s.install_says = std::string("1.3.0");
    s.tick();
    EXPECT_EQ(s.installs, (std::vector<std::string>{"1.2.0", "1.3.0"}));
    // Still the one failure from 1.2.0; the install that worked adds no error line.
    EXPECT_EQ(s.err.size(), 1u);
}

// An install's world: which profile this is, what happens at each step, in order.
struct Install {
    // Two ways to install, either by the managed profile itself or by the tray that supervises it,
    // and a separate mark for a device that has to tell its home before restarting.
    bool managed = false, supervised = false, device = false;
    std::optional<std::string> offer = "1.2.0";
    Result<void> install_says = {};
    Result<void> tell_says = {};
    // Steps and printed lines share one list, so the comparison covers their order relative to
    // each other, which separate lists would lose.
    std::vector<std::string> did;

    Result<std::string> run() {
        UpdateInstallSteps steps;
        steps.managed = managed;
        steps.supervised = supervised;
        steps.device = device;
        steps.offer = [this]() -> std::optional<release::Available> {
            if (!offer) return std::nullopt;
            return offered(*offer);
        };
        // Notes the attempt before answering, so a failed install still shows up in `did`.
        steps.install = [this](const release::Available& a) {
            did.push_back("install " + a.version);
            return install_says;
        };
        // Gives no answer back: under the tray the install is only asked for, and its success is
        // not known here.
        steps.ask_tray = [this] { did.push_back("tray install"); };
        steps.tell_home = [this] {
            did.push_back("tell home");
            return tell_says;
        };
        steps.out = [this](const std::string& line) { did.push_back("out " + line); };
        steps.err = [this](const std::string& line) { did.push_back("err " + line); };
        steps.restart = [this] { did.push_back("restart"); };
        return install_with(steps);
    }
};

TEST(UpdateInstall, StepsInOrderForEachKindOfProfile) {
    // Said after the restart step in every case that has it, as the order in the table shows.
    const std::string in_place = "out daemon: Tarnwick 1.2.0 is in place; restarting onto it";
    const std::string unheard =
        "err restarting: none of your computers heard it (could not reach their Tarnwick (connection refused)); "
        "the next start asks for the key";
    const Result<void> fine = {};
    const Result<void> too_large = fail(ErrorKind::invalid, "the update is larger than allowed");
    // The text of this failure comes back inside the parentheses of `unheard`, so the two have to
    // be changed together.
    const Result<void> refused = fail(ErrorKind::unavailable, "could not reach their Tarnwick (connection refused)");
    const Result<void> no_home = fail(ErrorKind::not_found, "no home");
    const std::optional<std::string> on_offer = "1.2.0";
    struct Case {
        std::string name;
        bool managed, supervised, device;
        std::optional<std::string> offer;
        Result<void> install_says, tell_says;
        std::string answer;  // the version, or the refusal
        std::vector<std::string> did;
    };
    // The ways to install are looked at before the offer, so the first case is refused although
    // 1.2.0 is there. A failed install ends the run: the home is not told and nothing restarts. A
    // home that cannot be told only adds a warning, and the restart goes ahead. Under the tray
    // there is neither a restart step nor the line about being in place.
    const Case cases[] = {
        {"neither managed nor under the tray", false, false, false, on_offer, fine, fine,
         "install the update from the Tarnwick icon", {}},
        {"managed, nothing on offer", true, false, false, std::nullopt, fine, fine, "there is no update to install", {}},
        {"under the tray, nothing on offer", false, true, false, std::nullopt, fine, fine,
         "there is no update to install", {}},
        {"managed", true, false, false, on_offer, fine, fine, "1.2.0", {"install 1.2.0", "restart", in_place}},
        {"managed, the install fails", true, false, false, on_offer, too_large, fine, "the update is larger than allowed",
         {"install 1.2.0"}},
        {"under the tray", false, true, false, on_offer, fine, fine, "1.2.0", {"tray install"}},
        {"a managed device whose home answers", true, false, true, on_offer, fine, fine, "1.2.0",
         {"install 1.2.0", "tell home", "restart", in_place}},
        {"a managed device whose home's doors are unreachable", true, false, true, on_offer, fine, refused, "1.2.0",
         {"install 1.2.0", "tell home", unheard, "restart", in_place}},
        {"a device under the tray with no home", false, true, true, on_offer, fine, no_home, "1.2.0",
         {"tray install", "tell home",
          "err restarting: none of your computers heard it (no home); the next start asks for the key"}},
    };
    for (const auto& c : cases) {
        // A new setup for each case, so `did` starts empty.
        Install setup;
        setup.managed = c.managed;
        setup.supervised = c.supervised;
        setup.device = c.device;
        setup.offer = c.offer;
        setup.install_says = c.install_says;
        setup.tell_says = c.tell_says;
        const auto got = setup.run();
        EXPECT_EQ(got ? *got : got.error().message, c.answer) << c.name;
        EXPECT_EQ(setup.did, c.did) << c.name;
    }
}

// On a real daemon: the tray's slot and the refusals.
class Updates : public testing::DaemonTest {
protected:
    // Writes the tray's file into the root above the profile, where the daemon looks for an offer.
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // next call reads the whole file. Writing again replaces the earlier offer.
    void offer_in_root(const std::string& version) {
        std::ofstream(temp() / "tray.json")
            << R"({"active":"work","check":true,"available":{"version":")" << version
            << R"(","notes":"n","pub_date":"d","url":"https://example.invalid/r","signature":"s"}})";
    }
};

// The slot holds one ask at a time. A check fills it only when it is empty, while an install takes
// it over whatever it holds. Before `supervised` is set, both are refused and the slot stays
// empty.
TEST_F(Updates, UnderTheTrayTheSlotTakesCheckAndInstall) {
    const auto d = make("work");
    EXPECT_EQ(check_for_updates(*d, release::Managed::Force::yes).error().message,
              "start Tarnwick from the Tarnwick icon to check for updates");
    EXPECT_EQ(ask_install(*d).error().message, "install the update from the Tarnwick icon");
    EXPECT_FALSE(d->tray().tray_ask.copy()) << "a refusal leaves no ask";

    d->tray().supervised = true;
    EXPECT_TRUE(check_for_updates(*d, release::Managed::Force::no));
    // Taking the ask also empties the slot, so each later step starts from what the test puts
    // there.
    EXPECT_EQ(profiles::take_tray_ask(*d), "check");

    // A pending ask stays as it was.
    d->tray().tray_ask.set(TrayAsk{"discard", clock.steady_now()});
    clock.advance(seconds(1));
    EXPECT_TRUE(check_for_updates(*d, release::Managed::Force::yes));
    EXPECT_EQ(profiles::take_tray_ask(*d), "discard");

    // There is no offer in the root yet, so the refusal now comes from the missing update and no
    // longer from the missing tray.
    EXPECT_EQ(ask_install(*d).error().message, "there is no update to install");
    offer_in_root("99.0.0");
    // A pending check, unlike the one a moment ago, must give way here, or the install the person
    // asked for would be lost.
    d->tray().tray_ask.set(TrayAsk{"check", clock.steady_now()});
    EXPECT_EQ(ask_install(*d), "99.0.0");
    EXPECT_EQ(profiles::take_tray_ask(*d), "install") << "an install replaces what was pending";
    EXPECT_FALSE(d->tray().restarting) << "the tray restarts its daemon itself";

    // An offer not newer than this build is none.
    offer_in_root("0.0.1");
    EXPECT_EQ(ask_install(*d).error().message, "there is no update to install");
}

// The folder above this profile is "elsewhere", not "accounts", so there is no data root. Although
// a managed updater is set, the check refuses; the install gets past the question of who installs
// and stops at having no offer, without restarting.
TEST_F(Updates, AManagedProfileOutsideADataRootChecksNothing) {
    auto d = daemon::Daemon::make(temp() / "elsewhere" / "work", daemon::ListenAddress{"127.0.0.1", 41000}, {}, clock);
    ASSERT_TRUE(d) << d.error().message;
    (*d)->tray().set_managed(release::Managed::at(temp() / "managed", "work", "http://127.0.0.1:9/"));
    EXPECT_EQ(check_for_updates(**d, release::Managed::Force::yes).error().message, "not a managed profile");
    EXPECT_EQ(ask_install(**d).error().message, "there is no update to install");
    EXPECT_FALSE((*d)->tray().restarting);
}

}  // namespace
}  // namespace tarnwick::daemon::updates_test

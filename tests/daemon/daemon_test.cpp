// The daemon value: its three constructors over a temporary profile, the
// identity it answers with, the settings it reads at construction, and the
// change feed.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <variant>

#include "daemon/caches.hpp"
#include "daemon/data_root.hpp"
#include "daemon/feed.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/things.hpp"
#include "daemon/runtime.hpp"
#include "daemon/tray_asks.hpp"
#include "daemon/vault_read.hpp"
#include "daemon_fixture.hpp"
#include "model/keeper.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "vault/paths.hpp"
#include "vault/profile_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::daemon_test {
namespace {

using testing::DaemonTest;
using testing::ScopedEnv;

TEST_F(DaemonTest, EachConstructorBuildsOverTheEnvironmentsKey) {
    const auto d = make();
    ASSERT_TRUE(d);
    EXPECT_TRUE(std::filesystem::exists(profile() / "vault.sealed"));
    EXPECT_EQ(read_instance(profile()), 41000) << "instance.json records the loopback port";
    // Asserted rather than expected, because the next line dereferences the address.
    ASSERT_TRUE(d->vault().user_address()) << "a new vault holds a fresh seed";
    EXPECT_EQ(d->user_did(), "did:dht:" + *d->vault().user_address());
    EXPECT_EQ(vault::profile_did(profile()), d->user_did()) << "the identity is noted in profile.json";
    EXPECT_EQ(d->public_base(), "http://127.0.0.1:41000");
    EXPECT_EQ(d->profile_name(), "work");

    std::array<std::uint8_t, 32> secret{};
    // A fixed secret lets the test derive the expected address itself and compare it with the key
    // kept in the vault.
    secret.fill(7);
    auto mine = Daemon::make_as_mine(profile("mine"), {"127.0.0.1", 41001}, {}, secret, clock);
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ((*mine)->vault().device_key().address(), hail::SigningKey(secret).address())
        << "the device secret is kept as this device's key";

    ASSERT_TRUE(vault::make_profile_folder(profile("held")));
    // This constructor takes a vault that is already open, so the test makes the folder and opens
    // the vault itself. The vault is the first part of the result and is moved into the daemon, so
    // `opened` must not be used for it afterwards.
    auto opened = vault::Vault::open(profile("held"));
    ASSERT_TRUE(opened) << opened.error().message;
    auto held = Daemon::make_with_vault(profile("held"), {"::1", 41002}, {}, std::move(opened->first), clock);
    ASSERT_TRUE(held) << held.error().message;
    // An IPv6 address gets brackets in the base, so its colons are not taken for the one before
    // the port.
    EXPECT_EQ((*held)->public_base(), "http://[::1]:41002");
}

TEST_F(DaemonTest, ASeedMakesThePersonsIdentity) {
    const auto d = make();
    // Planted so that the cache has something to lose when the seed is replaced.
    d->remember_space_address(3, "somewhere");
    const auto seed = hail::Seed::generate();
    ASSERT_TRUE(d->become_mine(seed, "home-address", "home-link"));
    // The identity follows the seed's user key at once, on the same daemon, and profile.json is
    // checked below to have followed too.
    EXPECT_EQ(d->user_did(), "did:dht:" + seed.user_key().address());
    EXPECT_TRUE(d->space_addresses().empty()) << "a new seed empties the index cache";
    EXPECT_EQ(d->vault().get_str("home"), "home-address");
    EXPECT_EQ(d->vault().get_str("home_link"), "home-link");
    EXPECT_EQ(vault::profile_did(profile()), d->user_did());
    EXPECT_FALSE(d->is_device());
}

TEST_F(DaemonTest, VaultRowsReadAsJson) {
    const auto d = make();
    ASSERT_TRUE(d->vault().put("mail/stats", as_bytes(R"({"a":{"n":2}})")));
    // The type asked for decides how the row is read. A missing row succeeds with that type's
    // empty value, while a row that is no JSON or has another shape fails, so callers can tell
    // "nothing yet" from "unreadable".
    EXPECT_EQ(vault_read<json>(*d, "mail/stats").value(), json::parse(R"({"a":{"n":2}})"));
    using Counts = std::map<std::string, int>;
    EXPECT_EQ(vault_read<Counts>(*d, "missing").value(), Counts{}) << "a missing row is the type's default";
    ASSERT_TRUE(d->vault().put("broken", as_bytes("{")));
    EXPECT_FALSE(vault_read<json>(*d, "broken"));
    // The row is good JSON, as read above, but an object does not convert to int.
    EXPECT_FALSE(vault_read<int>(*d, "mail/stats")) << "a row of another shape";
}

TEST_F(DaemonTest, ADeviceOfSomeonesAccountHasNoRoomOfItsOwn) {
    const auto d = make();
    // Only the beginning is compared; what follows "#" is left open.
    EXPECT_TRUE(d->control_url().starts_with("http://127.0.0.1:41000/owner/enter?go=settings#"));
    // The same running daemon turns into a device here, so the identity and the control address
    // below must be worked out from the vault's present state.
    ASSERT_TRUE(d->vault().become_device(as_bytes("accountaddress"), as_bytes("{}")));
    EXPECT_TRUE(d->is_device());
    EXPECT_EQ(d->user_did(), "did:dht:accountaddress") << "without a seed, the account it serves";
    // The refusal comes back as ordinary text starting with "none:", not as an error, so a caller
    // that needs a link has to look at the text.
    EXPECT_EQ(d->control_url(),
              "none: a device has no room of its own; open it from one of your other devices (Settings › "
              "Authentications › Open its control room)");
}

TEST_F(DaemonTest, SettingsReadAtConstruction) {
    ASSERT_TRUE(vault::make_profile_folder(profile()));
    // Everything here is written before the daemon is made, because it is read at construction.
    // This relay is not among those offered below, so it must not come back as the reflector.
    ASSERT_TRUE(record_relay(profile(), "gone.example:7473"));
    keeper::Keeper kept;
    kept.display.name = "Ada";
    ASSERT_TRUE(kept.save(profile()));
    {
        // Limited to the inner block, so the daemon made after it sees no period and falls back to
        // 3600 seconds.
        ScopedEnv period("TARNWICK1_REPUBLISH_SECS", "2");
        const auto d = make("work", {{}, {"m.example:7473"}});
        EXPECT_EQ(d->republish(), 2u);
        // The period of 2 seconds is below the floor, so the floor applies.
        EXPECT_EQ(d->caches().fresh.ttl(), std::chrono::seconds(5)) << "freshness lasts at least 5 s";
        EXPECT_EQ(d->reflector(), std::nullopt) << "a remembered reflector no longer offered is forgotten";
        EXPECT_EQ(d->display().name, "Ada") << "the keeper record is loaded";
    }
    // The first daemon is gone by now, and the same profile gets a relay that is on offer; this
    // time the remembered one is kept.
    ASSERT_TRUE(record_relay(profile(), "m.example:7473"));
    const auto d = make("work", {{}, {"m.example:7473"}});
    EXPECT_EQ(d->reflector(), "m.example:7473");
    EXPECT_EQ(d->republish(), 3600u);
}

TEST(DaemonHelpers, SmallRules) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t secs;
    };
    // A leading plus is accepted here, so "+90" gives 90. An empty text, a sign below zero, words
    // or trailing letters give the default of 3600.
    for (const auto& [text, secs] : std::vector<Case>{{std::nullopt, 3600}, {"2", 2}, {"+90", 90}, {"", 3600},
                                                      {"ten", 3600}, {"-5", 3600}, {"5s", 3600}})
        EXPECT_EQ(republish_period(text), secs) << text.value_or("(unset)");
    // A code's life is shortened only in test mode, and only by a whole
    // number of seconds the code could live.
    struct Life {
        bool test_mode;
        std::optional<std::string> text;
        std::int64_t secs;
    };
    // The range is 1 to 86400 with both ends allowed: "86400" is taken, while "0" and "86401" give
    // 120. Unlike the republish period, "+2" is refused. The twenty-digit case does not fit in 64
    // bits and must also give the default, not a wrapped number.
    for (const auto& [test_mode, text, secs] :
         std::vector<Life>{{true, std::nullopt, 120}, {true, "2", 2}, {true, "86400", 86'400}, {false, "2", 120},
                           {true, "0", 120}, {true, "", 120}, {true, "86401", 120}, {true, "+2", 120},
                           {true, "2s", 120}, {true, "99999999999999999999", 120}})
        EXPECT_EQ(code_life(test_mode, text).count(), secs) << test_mode << " " << text.value_or("(unset)");
    // A live link's window, read the same way.
    for (const auto& [test_mode, text, secs] :
         std::vector<Life>{{true, std::nullopt, 120}, {true, "3", 3}, {false, "3", 120}, {true, "0", 120},
                           {true, "86401", 120}, {true, "3s", 120}})
        EXPECT_EQ(live_window(test_mode, text).count(), secs) << test_mode << " " << text.value_or("(unset)");
    // The presence loop is hurried only in test mode, and never slowed.
    for (const auto& [test_mode, text, secs] :
         std::vector<Life>{{true, std::nullopt, 300}, {true, "2", 2}, {true, "300", 300}, {false, "2", 300},
                           {true, "0", 300}, {true, "301", 300}, {true, "2s", 300}})
        EXPECT_EQ(presence_period(test_mode, text).count(), secs) << test_mode << " " << text.value_or("(unset)");
    EXPECT_EQ(hours_or_default(""), "Closed right now. Try again later.");
    EXPECT_EQ(hours_or_default("9 to 5"), "9 to 5");
    // The first two slots are named by the space's index and the last two by its address, so both
    // are needed to find them all.
    EXPECT_EQ(own_space_slots(4, "addr"),
              (std::vector<std::string>{"cap/4", "space_key/4", "record_cap/addr", "record_key/addr"}));
}

TEST(DoorName, TheHostWhenItNamesThisDaemonElseTheBasesHost) {
    struct Case {
        const char* base;
        std::uint16_t port;
        const char* host;
        const char* name;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4610", 4610, "127.0.0.1:4610", "127.0.0.1:4610"},
        {"http://127.0.0.1:4610", 4610, "localhost:4610", "localhost:4610"},
        {"http://127.0.0.1:4610", 4610, "[::1]:4610", "[::1]:4610"},
        {"http://127.0.0.1:4610", 4610, "example.com", "127.0.0.1:4610"},
        {"http://127.0.0.1:4610", 4610, "", "127.0.0.1:4610"},
        // A loopback name on another port, or without one, is not this daemon.
        {"http://127.0.0.1:4610", 4610, "localhost:4611", "127.0.0.1:4610"},
        {"http://127.0.0.1:4610", 4610, "localhost", "127.0.0.1:4610"},
        {"http://127.0.0.1:4610", 4610, "LOCALHOST:4610", "127.0.0.1:4610"},
        {"http://127.0.0.1:4610", 4610, "127.0.0.2:4610", "127.0.0.1:4610"},
        // A steward's base names its LAN address; the loopback port still counts.
        {"https://192.168.1.5:4611", 4610, "192.168.1.5:4611", "192.168.1.5:4611"},
        {"https://192.168.1.5:4611", 4610, "localhost:4610", "localhost:4610"},
        {"https://192.168.1.5:4611", 4610, "localhost:4611", "192.168.1.5:4611"},
        // No scheme: the whole base is kept; only the first "://" cuts.
        {"door.example:80", 4610, "door.example:80", "door.example:80"},
        {"door.example:80", 4610, "other", "door.example:80"},
        {"a://b://c", 4610, "x", "b://c"},
    };
    for (const auto& c : cases) EXPECT_EQ(door_name_for(c.base, c.port, c.host), c.name) << c.base << " " << c.host;
}

TEST_F(DaemonTest, DoorNameFollowsThePublicBaseAndTheLocalPort) {
    const auto d = make();
    ASSERT_TRUE(d);
    // 41000 is the port the fixture's make() listens on.
    EXPECT_EQ(d->door_name("localhost:41000"), "localhost:41000");
    EXPECT_EQ(d->door_name("elsewhere"), "127.0.0.1:41000");
    // Changing the public base changes the fallback name, but not the local port: the loopback
    // name with 41000 is still accepted below.
    d->set_public_base("https://10.0.0.7:8443");
    EXPECT_EQ(d->door_name("elsewhere"), "10.0.0.7:8443");
    EXPECT_EQ(d->door_name("[::1]:41000"), "[::1]:41000");
}

TEST_F(DaemonTest, ProfileNameOfOddFolders) {
    ASSERT_TRUE(vault::make_profile_folder(temp() / "accounts" / "x"));
    auto opened = vault::Vault::open(temp() / "accounts" / "x");
    ASSERT_TRUE(opened);
    // The byte 0xff cannot occur in UTF-8, so the name has to be repaired: it becomes one
    // replacement character.
    const std::string bad = std::string("bad") + char(0xff);
    std::filesystem::create_directories(temp() / bad);
    // The vault was opened in folder "x" but the daemon is given the other folder, which shows
    // that the profile name comes from the path and not from the vault.
    auto d = Daemon::make_with_vault(temp() / bad, {}, {}, std::move(opened->first), clock);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->profile_name(), "bad\uFFFD");
}

TEST_F(DaemonTest, ChangeFeedNoticesAndCounter) {
    const auto d = make();
    // Subscribed before the first notice, so both notices are waiting when they are read below.
    auto rx = d->feed().changes.subscribe();
    changed(*d, "backups");
    changed_with(*d, "spaces", json{{"a", 1}});
    // Both forms of notice raise the counter by one.
    EXPECT_EQ(d->feed().change_seq.load(), 2u);
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "backups");
    // A notice with data is the topic, a space and the JSON without blanks.
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "spaces {\"a\":1}");
    EXPECT_EQ(page_message("display"), "{\"owner_changed\":\"display\"}");

    // The receiver holds 64 notices, so of these 70 the first six, n0 to n5, are lost. One Lagged
    // stands in for them, and n6 is the next to be read.
    for (int i = 0; i < 70; ++i) changed(*d, "n" + std::to_string(i));
    const auto lag = rx.try_receive();
    ASSERT_TRUE(std::holds_alternative<Lagged>(lag)) << "a slow receiver is told it lagged";
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "n6") << "then it gets the newest 64";

    say_stopping(*d);
    // The same call sends "stopping" or "restarting" depending on this flag, so it must be set
    // before the call.
    d->tray().restarting = true;
    say_stopping(*d);
    // These 63 reads clear what came before the two stop notices. With n7 to n69 still unread, the
    // two make 65, one more than fits, so n7 is dropped: the first read gives a lag and the other
    // 62 give n8 to n69.
    for (int i = 7; i < 70; ++i) (void)rx.try_receive();
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "stopping");
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "restarting");
}

// What the follow-up tasks of one notice printed, run on a runtime of one
// blocking thread, where they run, so that a task queued after them there
// runs after them.
std::string follow_ups(Daemon& d, std::string_view topic) {
    // One blocking thread is what makes the order certain; with a second one, the drained task
    // could finish before a follow-up had printed.
    Runtime runtime(1, 1);
    std::promise<void> drained;
    ::testing::internal::CaptureStderr();
    // Posted to the runtime so that Runtime::current() finds it, and the notice goes out before
    // the drained task is queued, which puts that task behind the notice's follow-ups.
    runtime.post([&] {
        changed(d, topic);
        Runtime::current()->blocking([&] { drained.set_value(); });
    });
    // Waits for the follow-ups, so the capture below is not read while they may still print.
    drained.get_future().wait();
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(DaemonTest, FollowUpsByTopic) {
    const auto d = make();
    const std::string display = follow_ups(*d, "display");
    // The person's record is signed again from what is kept; with no relay
    // to refuse it, that says nothing.
    EXPECT_EQ(display.find("person record: "), std::string::npos) << display;
    // Any line with this prefix would mean that a follow-up complained, so its absence is the
    // check.
    EXPECT_EQ(display.find("daemon: "), std::string::npos) << "with nothing live, the page push says nothing";

    const std::string spaces = follow_ups(*d, "spaces");
    EXPECT_EQ(spaces.find("person record: "), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::daemon::daemon_test

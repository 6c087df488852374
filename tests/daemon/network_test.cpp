// Keeping this device's records true: the republish of every live door's
// record and this computer's record, the public direct way, the network
// watch's ticks on an injected clock, and the door certificate's turnover
// on the real door. One test relay takes the records.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sync/sync.hpp"
#include "door/cert.hpp"
#include "door/door_cert.hpp"
#include "opening_fixture.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::network_test {
namespace {

using namespace std::chrono_literals;

// The tests start from a door and two spaces whose first records have landed, call one daemon
// function, then compare the PUTs the relay took with the counts from before. The body of the
// newest PUT shows what was signed, and the door row shows what the space's members read. The
// counts are exact, so nothing else may publish between a baseline and its check; open_two sets up
// that quiet state and must run before instance, port or newest are used.
class Republishing : public testing::OpeningTest {
protected:
    // Two own spaces opened and first pushed, and this computer's first
    // record landed, so that every later PUT is the test's own.
    void open_two() {
        a = own("alpha", 3);
        b = own("beta", 4);
        for (const auto& address : {a, b})
            ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
        pacer.run_jobs();
        instance = running_door(*d);
        ASSERT_TRUE(instance);
        port = ":" + std::to_string(instance->port());
        // The first device record lands on its own time. Waiting for it here, before the tasks are
        // stopped, keeps a late PUT from slipping into a test's count.
        ASSERT_TRUE(wait_puts(device_did(*d), 1));
        // The door's own watch, turnover and record keeper would tick on
        // the test's clock beside the test's own calls.
        instance->stop_tasks();
    }
    std::size_t puts(const std::string& address) const { return puts_of(address).size(); }
    // The newest record of the space as pushed.
    hail::FrameRecord newest(const std::string& address) const {
        // Calling back() needs at least one PUT for the address, so this is for use after
        // open_two.
        auto record = record_in(address, puts_of(address).back());
        EXPECT_TRUE(record);
        return record ? *record : hail::FrameRecord{};
    }
    // The value of this device's door row in the space, as last written.
    std::string door_row(const std::string& name) const {
        // A missing row and a row without a value both read as an empty string, so a search in it
        // simply finds nothing.
        const auto row = last(rows_of(name), "door/" + device_name(*d));
        return row && row->value ? *row->value : "";
    }

    std::string a;
    std::string b;
    // Null until open_two has run; tests that bring the door up themselves, or want none, leave it
    // so.
    std::shared_ptr<Instance> instance;
    std::string port;
};

TEST_F(Republishing, EveryLiveDoorIsSignedAgainThenThisComputersRecord) {
    open_two();
    // The device's count is taken as a baseline, while each space is known to stand at one PUT
    // after open_two.
    const std::size_t device_before = puts(device_did(*d));
    const auto went = on_runtime([&] { return republish_all(*d, every_spec); });
    // Compared as sets, because the order in which the spaces are signed is no part of the
    // promise.
    EXPECT_EQ(std::set<std::string>(went.begin(), went.end()), (std::set<std::string>{a, b}));
    EXPECT_EQ(puts(a), 2u);
    EXPECT_EQ(puts(b), 2u);
    ASSERT_EQ(puts(device_did(*d)), device_before + 1);
    // This computer's record comes after the spaces'.
    const auto requests = relay.requests();
    std::size_t last_space = 0;
    std::size_t last_device = 0;
    // Later hits overwrite earlier ones, so the device record already sent by open_two does not
    // matter: the indexes end on the last space PUT and the last device PUT.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].method != "PUT") continue;
        if (requests[i].path == "/" + a || requests[i].path == "/" + b) last_space = i;
        if (requests[i].path == "/" + device_did(*d)) last_device = i;
    }
    EXPECT_GT(last_device, last_space);

    // A step that answers no leaves its space out, signed or listed.
    const auto only_a = on_runtime([&] {
        // The step sees each door's spec before it is signed and knows the space only by the
        // address derived from its key. Beta gets false, so its count stays at 2 while alpha's
        // goes to 3.
        return republish_all(*d, [&](hail::DoorSpec& spec) { return hail::Publisher::address_for(spec.key) == a; });
    });
    EXPECT_EQ(only_a, std::vector<std::string>{a});
    EXPECT_EQ(puts(a), 3u);
    EXPECT_EQ(puts(b), 2u);
}

TEST_F(Republishing, WithNoLiveSpaceOnlyThisComputersRecordGoesOut) {
    const auto door = bring_up(*d, runtime);
    ASSERT_TRUE(door);
    ASSERT_TRUE(wait_puts(device_did(*d), 1));
    (*door)->stop_tasks();
    const std::size_t before = puts(device_did(*d));
    // The returned list names spaces only. It is empty here although this computer's own record
    // does go out, as the next check shows.
    EXPECT_TRUE(on_runtime([&] { return republish_all(*d, every_spec); }).empty());
    EXPECT_EQ(puts(device_did(*d)), before + 1);
}

TEST_F(Republishing, ThePublicWayGoesFirstOrOutAndEveryRecordIsSignedAgainAlways) {
    open_two();
    const std::string lo = "127.0.0.1" + port;
    const std::string lan = "192.168.1.5" + port;
    const std::string pub = "203.0.113.7" + port;
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::string way;
        bool on;
        std::vector<std::string> after;
    };
    // Switching on removes each copy of the way before putting one in front, so {pub, lo, pub}
    // becomes {pub, lo}. Switching off removes it and keeps the order of the rest. Two of the
    // cases leave the list as it was and still expect a new record.
    const std::vector<Case> cases = {
        {"at index 2, put first", {lo, lan, pub}, pub, true, {pub, lo, lan}},
        {"already first", {pub, lo, lan}, pub, true, {pub, lo, lan}},
        {"taken out", {pub, lo, lan}, pub, false, {lo, lan}},
        {"not there, taken out", {lo, lan}, pub, false, {lo, lan}},
        {"twice in the list", {pub, lo, pub}, pub, true, {pub, lo}},
    };
    std::size_t signed_a = puts(a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written straight into the door's list, which publishes nothing, so the one PUT counted
        // below belongs to set_direct.
        instance->direct->write(c.before);
        on_runtime([&] {
            set_direct(*d, *instance, c.way, c.on);
            return 0;
        });
        EXPECT_EQ(instance->direct->read(), c.after);
        // The expected count rises by one per case, from 1 after open_two to 6 after the fifth
        // case, including the cases where the list did not change.
        ASSERT_EQ(puts(a), ++signed_a);
        EXPECT_EQ(newest(a).executors.at(0).direct_addrs, c.after);
    }
}

TEST(WatchGap, ThirtySecondsAndOneMillisecondIsAWake) {
    struct Case {
        std::uint64_t noted;
        std::uint64_t now;
        std::uint64_t gap;
    };
    // The gap is the time since the last note, and reading it also moves the note to now. With
    // 50'000 noted and 40'000 now, a plain unsigned subtraction would wrap to a huge gap and look
    // like a wake; the answer has to be 0, and the next gap counts from 40'000.
    for (const Case& c : {Case{1'000, 31'000, 30'000}, Case{1'000, 31'001, 30'001}, Case{50'000, 40'000, 0},
                          Case{0, 5'000, 5'000}}) {
        Watch watch{{}, c.noted};
        EXPECT_EQ(watch_gap(watch, c.now), c.gap) << c.noted << " -> " << c.now;
        EXPECT_EQ(watch.noted_ms, c.now);
    }
    EXPECT_LT(std::uint64_t{30'000}, k_wake_gap_ms);
    EXPECT_EQ(k_wake_gap_ms, 30'001u);
}

TEST_F(Republishing, AWakeOnTheSameNetworkAsksTheDoorToReachAgainAndSignsNothing) {
    open_two();
    const Seen same{"192.168.1.5", std::nullopt};
    // Noted at the present time, so the first step's gap is just what the clock is advanced by.
    Watch watch{same, clock.now_ms()};
    const std::size_t before = puts(a) + puts(b) + puts(device_did(*d));
    struct Step {
        std::chrono::milliseconds gap;
        bool wakes;
    };
    // Each tick notes its own time, so gaps do not add up: 1'000 ms and then 30'000 ms make 31'000
    // ms in all, yet neither tick wakes. A single gap of 30'001 ms does.
    for (const Step& s : {Step{1'000ms, false}, Step{30'000ms, false}, Step{30'001ms, true}, Step{600'000ms, true}}) {
        clock.advance(s.gap);
        on_runtime([&] {
            network_tick(*d, watch, same);
            return 0;
        });
        // A wait of zero only polls. A successful one also takes the signal, which is why the
        // check after the loop can expect false although the last step here was a wake.
        EXPECT_EQ(instance->again.wait_for(0ms), s.wakes) << s.gap.count();
    }
    // A wall clock set back reads no gap.
    clock.set_wall(clock.now_ms() - 3'600'000);
    on_runtime([&] {
        network_tick(*d, watch, same);
        return 0;
    });
    EXPECT_FALSE(instance->again.wait_for(0ms));
    EXPECT_EQ(puts(a) + puts(b) + puts(device_did(*d)), before) << "a wake republishes nothing";
}

TEST_F(Republishing, AMovedAddressIsReplacedInPlaceAndEverythingAnnouncedAgain) {
    open_two();
    const std::string lo = "127.0.0.1" + port;
    struct Case {
        const char* what;
        // What the watch remembers and what the tick finds: the LAN address, then the global IPv6
        // address if there is one.
        Seen was;
        Seen now;
        std::vector<std::string> before;
        std::vector<std::string> after;
        bool republished;
    };
    const std::vector<Case> cases = {
        {"a new LAN address",
         {"192.168.1.5", "2001:db8::7"},
         {"192.168.1.9", "2001:db8::7"},
         {"203.0.113.7" + port, lo, "192.168.1.5" + port, "[2001:db8::7]" + port},
         {"203.0.113.7" + port, lo, "192.168.1.9" + port, "[2001:db8::7]" + port},
         true},
        {"the IPv6 address gone",
         {"192.168.1.9", "2001:db8::7"},
         {"192.168.1.9", std::nullopt},
         {lo, "192.168.1.9" + port, "[2001:db8::7]" + port},
         {lo, "192.168.1.9" + port},
         true},
        {"a move the list already shows",
         {"192.168.1.5", std::nullopt},
         {"192.168.1.9", std::nullopt},
         {lo, "192.168.1.9" + port},
         {lo, "192.168.1.9" + port},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        instance->direct->write(c.before);
        // A marker for the republish path: announcing again empties this set, so the name survives
        // exactly when nothing was republished.
        d->turns().levels_noted.with([](std::set<std::string>& quiet) { quiet.insert("someone"); });
        const std::size_t signed_a = puts(a);
        const std::size_t signed_device = puts(device_did(*d));
        Watch watch{c.was, clock.now_ms()};
        // One second is far below the wake gap, so a request to reach again can come only from the
        // move.
        clock.advance(1s);
        on_runtime([&] {
            network_tick(*d, watch, c.now);
            return 0;
        });
        // The new addresses are remembered even when nothing had to be republished; otherwise the
        // next tick would see the same move again.
        EXPECT_EQ(watch.seen, c.now);
        EXPECT_TRUE(instance->again.wait_for(0ms)) << "every move asks the door to reach again";
        EXPECT_EQ(instance->direct->read(), c.after);
        EXPECT_EQ(puts(a), signed_a + (c.republished ? 1 : 0));
        EXPECT_EQ(puts(device_did(*d)), signed_device + (c.republished ? 1 : 0));
        EXPECT_EQ(levels_noted(*d, "someone"), !c.republished);
        if (c.republished) {
            EXPECT_EQ(newest(a).executors.at(0).direct_addrs, c.after);
            EXPECT_NE(door_row("alpha").find(c.after.back()), std::string::npos) << door_row("alpha");
        }
    }
}

TEST_F(Republishing, AMoveWithoutADoorIsOnlyRemembered) {
    Watch watch{{"192.168.1.5", std::nullopt}, clock.now_ms()};
    const Seen now{"192.168.1.9", std::nullopt};
    // With no door there is no list to change and nothing to sign, but the watch must still take
    // the new address, or a later tick would report an old move.
    network_tick(*d, watch, now);
    EXPECT_EQ(watch.seen, now);
    EXPECT_FALSE(running_door(*d)) << "a move brings no door up";
    EXPECT_TRUE(relay.requests().empty());
}

// ---- the certificate ----

TEST(Turnover, SevenDaysToTheSecondAndAClockSetBackReadsAsNoAge) {
    const std::uint64_t minted = 1'800'000'000;
    struct Case {
        std::uint64_t now;
        bool due;
    };
    // Seven days are 7 * 86'400 = 604'800 seconds, and that very second is already due. A time
    // before the minting must count as no age, since the unsigned difference would wrap and make a
    // new certificate look ancient.
    for (const Case& c : {Case{minted, false}, Case{minted + 604'799, false}, Case{minted + 604'800, true},
                          Case{minted + 700'000, true}, Case{minted - 100, false}, Case{0, false}})
        EXPECT_EQ(turnover_due(minted, c.now), c.due) << static_cast<std::int64_t>(c.now - minted);
}

class CertificateTurnover : public Republishing {
protected:
    // The raw file as it lies on disk, so that the test can tell whether a write took place and
    // not just whether the value is the same.
    std::string vault_bytes() const {
        std::ifstream in(d->vault_path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Reads the slot under the vault's lock, as the door's own tasks may be running. Empty if no
    // certificate was ever kept.
    std::optional<std::string> kept_slot() const {
        std::lock_guard lock(d->vault_lock());
        return d->vault().get_str("door_cert");
    }
};

TEST_F(CertificateTurnover, KeepingTheSameCertificateTwiceWritesTheVaultOnce) {
    ASSERT_TRUE(bring_up(*d, runtime));
    const door::DoorCert cert = running_door(*d)->cert();
    EXPECT_EQ(kept_slot(), cert.kept().to_json()) << "the bring-up keeps it";
    const std::string before = vault_bytes();
    keep_certificate(*d, cert);
    keep_certificate(*d, cert);
    EXPECT_EQ(vault_bytes(), before);
    // A slot that differs is written again.
    ASSERT_TRUE(d->vault().put("door_cert", as_bytes(std::string("{}"))));
    keep_certificate(*d, cert);
    EXPECT_EQ(kept_slot(), cert.kept().to_json());
}

TEST_F(CertificateTurnover, AWeekOldCertificateIsTurnedOverAndEveryHashFollows) {
    // A kept certificate minted 6 days and 23 hours ago, on the clock the
    // door's own reuse rule reads too.
    const std::uint64_t now = door::now_secs();
    // The test clock counts milliseconds and is set to real time here, so that the certificate's
    // age comes out the same for the reuse rule and the turnover.
    clock.set_wall(now * 1000);
    // Minted for the names the door itself would use now; the check after open_two relies on the
    // door taking this certificate back.
    const auto kept = door::KeptCert::mint(door_names(lan_ip(), global_v6()), now - 604'800 + 3'600);
    ASSERT_TRUE(kept);
    // The slot must be filled before open_two brings the door up, because that is when a kept
    // certificate is picked up.
    ASSERT_TRUE(d->vault().put("door_cert", as_bytes(kept->to_json())));
    open_two();
    const auto old_hash = instance->cert().hash();
    EXPECT_EQ(instance->cert().kept().to_json(), kept->to_json()) << "the kept certificate came back";
    // One space without this device's row: its record is signed again, no row written.
    ASSERT_TRUE(on_runtime([&] { return write_row(*d, b, "door/" + device_name(*d), std::nullopt); }));
    // Counted after the removal, so that any row the turnover wrote for beta would show as a
    // higher number.
    const auto b_rows = rows_of("beta").size();

    // The age is 604'800 - 3'600 = 601'200 seconds, so this check has to leave the certificate and
    // the records alone.
    on_runtime([&] {
        check_certificate(*d, instance->cert());
        return 0;
    });
    EXPECT_EQ(instance->cert().hash(), old_hash) << "younger than seven days";
    EXPECT_EQ(puts(a), 1u);

    // Brings the age to exactly 604'800 seconds, the first second at which the turnover is due.
    clock.advance(3'600s);
    on_runtime([&] {
        check_certificate(*d, instance->cert());
        return 0;
    });
    const auto new_hash = instance->cert().hash();
    ASSERT_NE(new_hash, old_hash);
    // The hash is also held in a cell of its own beside the certificate. Both must change
    // together, or records would pin a certificate the door no longer shows.
    EXPECT_EQ(instance->cert_hash->read(), new_hash);
    EXPECT_EQ(kept_slot(), instance->cert().kept().to_json());
    const std::string pinned = base64url_encode(new_hash);
    for (const auto& address : {a, b}) {
        ASSERT_EQ(puts(address), 2u);
        EXPECT_EQ(newest(address).executors.at(0).cert_hash, pinned);
    }
    EXPECT_NE(door_row("alpha").find(pinned), std::string::npos);
    EXPECT_EQ(rows_of("beta").size(), b_rows) << "no row where none stood";
    // Parsed from the bytes the relay took, under this device's address, so the hash is checked as
    // a reader of the record would find it.
    const auto device = hail::SignedPacket::from_relay(device_did(*d), as_bytes(puts_of(device_did(*d)).back()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->open(nullptr)->executors.at(0).cert_hash, pinned);

    // The next hour finds the new one young: nothing more.
    clock.advance(3'600s);
    on_runtime([&] {
        check_certificate(*d, instance->cert());
        return 0;
    });
    EXPECT_EQ(instance->cert().hash(), new_hash);
}

TEST_F(CertificateTurnover, WithoutADoorTheTurnoverMintsNothing) {
    rotate_certificate(*d);  // off the runtime: no door can be had
    EXPECT_FALSE(running_door(*d));
    EXPECT_EQ(kept_slot(), std::nullopt);
    EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace tarnwick::daemon::network_test

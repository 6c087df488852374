// The one running door and the records of this computer and the person:
// a real door on a UDP port, a daemon publishing to one test relay.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/published/things.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/ways/ways.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"
#include "substrate/relay.hpp"
#include "substrate/signed_packet.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::instance_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Brings up a real door and checks that a process has one at a time, what it tells others about
// itself, and how the records of this computer and of the person reach the relay. bring_up makes
// the instance, running_door and own_door only look at it, and withdraw_door ends it. Device
// records need a running door, while person records depend on the keeper's settings. Publishing is
// seen through the relay's list of puts, so tests wait for a put before reading the last one.
class OneDoor : public testing::OpeningTest {
protected:
    // This computer's record as the relay took it last.
    std::optional<hail::FrameRecord> device_record() const {
        const std::string address = device_did(*d);
        const auto puts = puts_of(address);
        // No put, an unreadable packet and a record that does not open all give nullopt, so a test
        // waits for the put first to know which one it is looking at.
        if (puts.empty()) return std::nullopt;
        auto packet = hail::SignedPacket::from_relay(address, as_bytes(puts.back()));
        if (!packet) return std::nullopt;
        auto record = packet->open(nullptr);
        if (!record) return std::nullopt;
        return *record;
    }

    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
};

TEST_F(OneDoor, TwoCallersAtOnceGetOneDoor) {
    // The async policy gives each call its own thread. With the default policy both could be
    // deferred to get() and run one after the other, and nothing would be tested about overlap.
    auto first = std::async(std::launch::async, [&] { return bring_up(*d, runtime); });
    auto second = std::async(std::launch::async, [&] { return bring_up(*d, runtime); });
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(running_door(*d), *a);
    // The port is also read back from the profile, so what is on disk names the same door as the
    // one in memory.
    EXPECT_EQ(read_door(profile()), (*a)->port());
}

TEST_F(OneDoor, TheBringUpSetsTheReachRecordAndTheDirectWays) {
    const auto instance = bring_up(*d, runtime);
    ASSERT_TRUE(instance) << instance.error().message;
    const std::string at = ":" + std::to_string((*instance)->port());
    EXPECT_TRUE((*instance)->addr.ends_with(at)) << (*instance)->addr;
    // Asked again here because the answers depend on the machine running the test. Either may be
    // missing, and the record must then hold nullopt instead of an address without a host.
    const auto lan = lan_ip();
    const auto v6 = global_v6();
    EXPECT_EQ((*instance)->direct->read(), direct_addrs((*instance)->port(), lan, v6));
    // The lambda returns by value, so the checks below work on a copy taken inside with().
    const Reach reach = d->door_here().reach.with([](const Reach& r) { return r; });
    EXPECT_EQ(reach.lan, lan ? std::optional(*lan + at) : std::nullopt);
    // An IPv6 address has colons of its own, so it stands in brackets before the port.
    EXPECT_EQ(reach.v6, v6 ? std::optional("[" + *v6 + "]" + at) : std::nullopt);
    EXPECT_EQ(reach.seen, std::nullopt);  // no reflector: nothing seen from outside
    EXPECT_EQ(reach.router, "not asked");
    EXPECT_FALSE((*instance)->is_reflected());
}

TEST_F(OneDoor, OwnDoorIsNoneBeforeAnyDoorAndTheInstancesFactsAfter) {
    EXPECT_FALSE(own_door(*d));
    // Checked right after own_door, before the bring-up, because a look that started a door would
    // go unnoticed later.
    EXPECT_FALSE(running_door(*d)) << "asking for the own door brought one up";
    const auto instance = bring_up(*d, runtime);
    ASSERT_TRUE(instance);
    const auto door = own_door(*d);
    ASSERT_TRUE(door);
    EXPECT_EQ(door->device_pk, device_did(*d));
    EXPECT_EQ(door->priority, 1);
    EXPECT_EQ(door->relay_url, std::nullopt);
    EXPECT_EQ(door->envelope_base, d->public_base());
    ASSERT_FALSE(door->direct_addrs.empty());
    EXPECT_EQ(door->direct_addrs.front(), "127.0.0.1:" + std::to_string((*instance)->port()));
    ASSERT_TRUE(door->cert_hash);
    // 43 characters are 32 bytes in base64url without padding: 256 bits at 6 a character make
    // 42.67, rounded up.
    EXPECT_EQ(door->cert_hash->size(), 43u);
    const auto hash = (*instance)->cert().hash();
    EXPECT_EQ(base64url_decode(*door->cert_hash), Bytes(hash.begin(), hash.end()));
    // What a door row carries of it reads back to the same door.
    const auto facts = DoorFacts::of_executor(*door);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->cert_hash, (*instance)->cert_hash->read());
}

TEST_F(OneDoor, DoorFactsHereLooksUpAnOwnSpaceAndBringsTheDoorUpForACopy) {
    // With true the name is looked up among the own spaces, and an unknown one yields nullopt
    // without touching the door.
    EXPECT_EQ(door_facts_here(*d, "nosuchspace", true), std::nullopt);
    EXPECT_FALSE(running_door(*d)) << "an own space's facts brought a door up";
    // With false the facts come from this computer's door, which is brought up for them; the
    // checks below compare them with that instance.
    const auto facts = on_runtime([&] { return door_facts_here(*d, "acopy", false); });
    const auto instance = running_door(*d);
    ASSERT_TRUE(instance);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->hours, "Closed right now. Try again later.");
    EXPECT_EQ(facts->direct_addrs, instance->direct->read());
    EXPECT_EQ(facts->cert_hash, instance->cert().hash());
    EXPECT_EQ(facts->envelope_base, d->public_base());
    EXPECT_EQ(facts->relay_url, std::nullopt);
}

TEST_F(OneDoor, WithdrawingStopsTheDoorsTasksOnceAndTheNextCallBringsANewDoor) {
    const auto instance = bring_up(*d, runtime);
    ASSERT_TRUE(instance);
    int stopped = 0;
    (*instance)->add_task([&stopped] { ++stopped; });
    withdraw_door(*d);
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(running_door(*d));
    (*instance)->stop_tasks();
    EXPECT_EQ(stopped, 1);
    const auto again = bring_up(*d, runtime);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *instance);
    EXPECT_EQ((*again)->cert().hash(), (*instance)->cert().hash());  // the kept certificate
}

TEST_F(OneDoor, ThisComputersRecordIsPublishedOpenAtOnceAndSignedClosedForTheStop) {
    // Without a door there is nothing to describe: publishing reports 0, the closed record is
    // missing and the relay has no put.
    EXPECT_EQ(publish_device_record(*d), 0u);  // no door: nothing signed
    EXPECT_FALSE(closed_device_record(*d));
    EXPECT_TRUE(puts_of(device_did(*d)).empty());
    const auto instance = bring_up(*d, runtime);
    ASSERT_TRUE(instance);
    // The bring-up alone leads to this put, as the test does not publish again. It arrives in the
    // background, hence the wait.
    ASSERT_TRUE(wait_puts(device_did(*d), 1));
    const auto open = device_record();
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->open);
    ASSERT_FALSE(open->executors.empty());
    EXPECT_EQ(open->executors.front().device_pk, "");  // the record's own key names this device
    // The record carries the hash as base64url text while the instance holds its bytes, so one
    // side is encoded before comparing.
    EXPECT_EQ(open->executors.front().cert_hash, base64url_encode((*instance)->cert_hash->read()));
    EXPECT_EQ(open->executors.front().direct_addrs, (*instance)->direct->read());

    // A change of the shared list signs as it is, the DoorSpec not rebuilt.
    const hail::DoorSpec spec = device_spec(*d, **instance);
    (*instance)->direct->write({"127.0.0.1:1", "203.0.113.7:1"});
    EXPECT_EQ(spec.direct_addrs->read(), (std::vector<std::string>{"127.0.0.1:1", "203.0.113.7:1"}));

    // The closed record is handed back as a signed packet and opened here directly, not read from
    // the relay.
    const auto closed = closed_device_record(*d);
    ASSERT_TRUE(closed);
    const auto record = closed->open(nullptr);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->open);
}

TEST(DeviceRecordWait, ShortWhileARelayLacksIt) {
    struct Case {
        std::uint64_t period;
        std::size_t took, relays;
        bool allowed;
        std::chrono::seconds wait;
    };
    // With a period of 3600, 2 of 3 relays shorten the wait to 300 seconds, while 3 of 3, or
    // allowed being false, leave it whole. The short wait never lengthens a shorter period, so 60
    // stays 60, and nothing goes below 5 seconds, as the periods of 2 and 0 show.
    const Case cases[] = {
        {3600, 2, 3, true, 300s}, {3600, 3, 3, true, 3600s}, {3600, 0, 3, false, 3600s},
        {60, 0, 3, true, 60s},    {2, 3, 3, true, 5s},        {0, 0, 0, true, 5s},
        {2, 0, 1, true, 5s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_record_wait(c.period, c.took, c.relays, c.allowed), c.wait)
            << c.period << " " << c.took << "/" << c.relays << " " << c.allowed;
}

TEST(PersonWithin, CutsAtWholeCharactersWithinTheBytes) {
    std::string three;
    for (int i = 0; i < 20; ++i) three += "\xE2\x82\xAC";  // 20 characters of 3 bytes
    const std::string about = std::string(99, 'a') + "\xC3\xA9";  // 101 bytes, a 2-byte end
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cut;
    };
    // A limit of 48 holds exactly 16 of the 3-byte characters. A limit of 100 would split the
    // 2-byte end of the 101 bytes, so 99 remain, and a single 4-byte character under a limit of 3
    // leaves an empty text.
    const Case cases[] = {
        {std::string(50, 'n'), 48, std::string(48, 'n')},
        {three, 48, three.substr(0, 48)},
        {about, 100, std::string(99, 'a')},
        {"\xF0\x9F\x98\x80", 3, ""},
        {"short", 48, "short"},
        {"", 48, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(within(c.text, c.limit), c.cut) << c.text;
}

class PersonRecords : public testing::OpeningTest {};

TEST_F(PersonRecords, TheRecordIsEmptyUnlessTheProfileIsPublic) {
    // The details are filled in while the profile is still private, so the empty record below is
    // due to the flag and not to missing data. The name has 50 characters so that the public
    // record must cut it to 48.
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& person) {
        person.display.name = std::string(50, 'n');
        person.display.location = "Harbour";
        person.display.about = "About";
        person.display.avatar = "AAAA";
        person.display.face.text = "N";
        person.display.face.style = 2;
    }));
    EXPECT_FALSE(public_profile(*d));
    const hail::PersonRecord off = person_record(*d);
    EXPECT_TRUE(off.name.empty() && off.location.empty() && off.about.empty());
    EXPECT_EQ(off.face.style, 0);
    EXPECT_FALSE(off.profile);
    EXPECT_TRUE(off.mailboxes.empty());

    ASSERT_TRUE(set_public_profile(*d, true));
    EXPECT_TRUE(public_profile(*d));
    const hail::PersonRecord on = person_record(*d);
    EXPECT_EQ(on.name, std::string(48, 'n'));
    EXPECT_EQ(on.location, "Harbour");
    EXPECT_EQ(on.about, "About");
    EXPECT_EQ(on.face.text, "N");
    EXPECT_EQ(on.face.style, 2);
    // No mailboxes have been chosen yet, so the record falls back to the default slots of this
    // user.
    EXPECT_EQ(on.mailboxes, mail::default_slots(d->user_did()));
    // Slots the record cannot carry (another device's keeper) are left out.
    ASSERT_TRUE(edit_keeper(*d, [](keeper::Keeper& k) {
        k.mailboxes = std::vector<std::string>{std::string(25, 'h'), "m2", "m3", "m4"};
    }));
    // Four slots go in and two come out: the one of 25 characters is missing, and so is m4, the
    // last.
    EXPECT_EQ(person_record(*d).mailboxes, (std::vector<std::string>{"m2", "m3"}));
    // Signing must succeed with what person_record returns, so the limits it applies have to agree
    // with what sign accepts.
    ASSERT_TRUE(hail::PersonRecord::sign(person_record(*d), *identity_key(*d)));
}

TEST_F(PersonRecords, AFlagThatCannotBeSavedIsNotTakenInMemory) {
    // A folder where the file belongs: the save cannot replace it.
    fs::remove(d->dir() / keeper::k_person_file);
    fs::create_directories(d->dir() / keeper::k_person_file / "x");
    const auto set = set_public_profile(*d, true);
    EXPECT_FALSE(set);
    // The flag in memory must still match what was saved; otherwise this run would act as public
    // and the next one as private.
    EXPECT_FALSE(public_profile(*d));
}

TEST_F(PersonRecords, PublishingSignsUnderTheIdentityAndPushes) {
    const auto identity = identity_key(*d);
    ASSERT_TRUE(identity);
    // The relay holds no record for this identity yet, so one goes out although the profile was
    // never set public or private here. The next test has a record there already.
    const auto sent = on_runtime([&] { return publish_person(*d); });
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(wait_puts(identity->address(), 1));
}

// A computer just paired as the person's has not had their settings yet:
// the record their other devices put out stands, rather than an empty one
// of its own; once it knows the profile's setting, its record goes out.
TEST_F(PersonRecords, ADeviceThatHasNotHadTheSettingsLeavesTheRecordOutThere) {
    const auto identity = identity_key(*d);
    ASSERT_TRUE(identity);
    hail::PersonRecord theirs;
    theirs.name = "Ann";
    theirs.mailboxes = {"m2"};
    theirs.seq = 1;
    // published_at counts in seconds, the clock in milliseconds.
    theirs.published_at = d->env().now_ms() / 1000;
    const auto packet = hail::PersonRecord::sign(theirs, *identity);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(hail::relay::publish(relay.url(), *packet));
    // Having no setting yet differs from a setting of false: the same publish call leaves the
    // record alone here and replaces it after set_public_profile is called with false.
    ASSERT_FALSE(d->keeper().public_profile);

    const auto kept = on_runtime([&] { return publish_person(*d); });
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(puts_of(identity->address()).size(), 1u) << "nothing put over it";
    // The call succeeds with the packet that stands on the relay, not with one of its own.
    const auto held = kept->open_person();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->name, "Ann");

    // Private, as set: the empty record replaces it.
    ASSERT_TRUE(set_public_profile(*d, false));
    ASSERT_TRUE(on_runtime([&] { return publish_person(*d); }));
    // The record put out directly above counts as the first put, so the replacement is the second.
    ASSERT_TRUE(wait_puts(identity->address(), 2));
    const auto last = hail::SignedPacket::from_relay(identity->address(), as_bytes(puts_of(identity->address()).back()));
    ASSERT_TRUE(last);
    const auto now = last->open_person();
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->name.empty() && now->mailboxes.empty());
}

}  // namespace
}  // namespace tarnwick::daemon::instance_test

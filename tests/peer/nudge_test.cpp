// Nudges over our transport to scripted doors: the person's own devices in
// device-id order, each device's down marks forgotten first, and a member's
// door left out of the own devices' nudge while the full nudge reaches it.

#include <condition_variable>
#include <future>

#include "daemon/runtime.hpp"
#include "daemon/spaces_fixture.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/ways/door_ways.hpp"
#include "door/cert.hpp"
#include "model/row_values.hpp"
#include "peer/marks.hpp"
#include "peer/ways.hpp"
#include "peer_test_util.hpp"
#include "store/shelf.hpp"

namespace tarnwick::peer {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The lines the scripted doors heard beyond their sign-ins, in order.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;  // "<door> <line>"

    ScriptedDoor::Script script(const std::string& name) {
        return [this, name](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            if (request.starts_with("HELLO ")) return {reply(200, R"({"token":"t)" + name + R"("})")};
            {
                std::lock_guard lock(mutex);
                lines.push_back(name + " " + request.substr(0, request.find('\n')));
            }
            changed.notify_all();
            return {reply(204, "")};
        };
    }
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return lines.size() >= count; });
        return lines;
    }
};

class Nudges : public tarnwick::testing::SpacesTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        space = own("plans", 3);
        const std::vector<std::string> serves{space};
        one = std::make_unique<ScriptedDoor>(peer.runner->io, "127.0.0.1", serves);
        two = std::make_unique<ScriptedDoor>(peer.runner->io, "127.0.0.1", serves, cert_two.identity()->first,
                                             cert_two.identity()->second);
        three = std::make_unique<ScriptedDoor>(peer.runner->io, "127.0.0.1", serves, cert_three.identity()->first,
                                               cert_three.identity()->second);
        one->script(heard.script("one"));
        two->script(heard.script("two"));
        three->script(heard.script("three"));
    }
    void TearDown() override { runtime.stop(); }

    void put_row(const std::string& key, const std::string& value) {
        const auto paths = door::shelf_paths(folder_of("plans"), door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(paths);
        auto rows = store::Store::open_with(paths->log, paths->meta, "test", store::Compaction::never, clock);
        ASSERT_TRUE(rows) << rows.error().text();
        ASSERT_TRUE(rows->put("owner:" + d->user_did(), key, value));
    }
    // A door row of `person`'s device that leads to `door`, by its way on
    // loopback.
    void door_row(const std::string& id, const ScriptedDoor& door) {
        put_row("door/" + id,
                space::DoorRow{door.way("127.0.0.1", space), std::nullopt, 1'700'000'000, std::nullopt, std::nullopt}
                    .to_text());
    }
    // Runs `work` on the daemon's runtime, as the exchange does.
    template <class Work>
    void on_runtime(Work work) {
        std::promise<void> handed;
        runtime.blocking([&] {
            work();
            handed.set_value();
        });
        handed.get_future().wait();
    }

    PeerRun peer;  // outlives the doors on its runtime
    daemon::Runtime runtime{1, 1};  // one blocking thread: the nudges run in the order handed over
    const door::KeptCert cert_two = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    const door::KeptCert cert_three = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    std::string space;
    std::unique_ptr<ScriptedDoor> one, two, three;
    Heard heard;
};

TEST_F(Nudges, OwnDevicesInDeviceIdOrderTheirDownMarksForgottenFirst) {
    // The lower device id leads to the door made second: the order is the
    // ids', not the rows' or the doors'.
    std::string low = hail::SigningKey::generate().address(), high = hail::SigningKey::generate().address();
    if (high < low) std::swap(low, high);
    door_row(d->user_did() + "#" + high, *one);
    door_row(d->user_did() + "#" + low, *two);
    const std::string bob = "did:dht:" + hail::SigningKey::generate().address();
    put_row("member/" + bob, R"({"name":"Bob","role":"collaborator"})");
    const std::string bob_device = bob + "#" + hail::SigningKey::generate().address();
    door_row(bob_device, *three);

    // Both own doors were marked down 5 s ago: a nudge tries them again.
    wt::note_down(host_of(one->way("127.0.0.1", space)));
    wt::note_down(host_of(two->way("127.0.0.1", space)));
    peer.clock.advance(5s);
    ASSERT_TRUE(wt::is_down(host_of(one->way("127.0.0.1", space))));

    on_runtime([&] { daemon::nudge_own_doors(*d, space); });
    EXPECT_EQ(heard.wait_for(2), (std::vector<std::string>{"two SYNC.NUDGE s:ttwo", "one SYNC.NUDGE s:tone"}));

    // Bob's door answers a nudge handed its way; the own devices' nudge
    // had left it out.
    on_runtime([&] {
        daemon::nudge(*d, space, {daemon::DoorWay{bob_device, three->way("127.0.0.1", space)}});
    });
    EXPECT_EQ(heard.wait_for(3), (std::vector<std::string>{"two SYNC.NUDGE s:ttwo", "one SYNC.NUDGE s:tone",
                                                           "three SYNC.NUDGE s:tthree"}));
}

TEST_F(Nudges, OnlyOwnDevicesAmongTheRowsTheRosterAdmits) {
    // Doors elsewhere (a documentation address, never asked here): a
    // member's, and one of someone the roster does not name.
    const auto elsewhere = [&](const std::string& id) {
        put_row("door/" + id, space::DoorRow{"https://192.0.2.1:4433/t/" + space, std::nullopt, 1'700'000'000,
                                             std::nullopt, std::nullopt}
                                  .to_text());
    };
    const std::string carl = "did:dht:" + hail::SigningKey::generate().address();
    const std::string dan = "did:dht:" + hail::SigningKey::generate().address();
    put_row("member/" + carl, R"({"name":"Carl","role":"collaborator"})");
    elsewhere(carl + "#" + hail::SigningKey::generate().address());
    elsewhere(dan + "#" + hail::SigningKey::generate().address());
    const std::string own_device = d->user_did() + "#" + hail::SigningKey::generate().address();
    door_row(own_device, *one);

    const auto all = daemon::ways_in(*d, space, space);
    std::vector<std::string> people;
    for (const auto& w : all) people.push_back(w.device_id.substr(0, w.device_id.find('#')));
    std::sort(people.begin(), people.end());
    std::vector<std::string> want{carl, d->user_did()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(people, want);  // Dan's row is not admitted
    const auto own = daemon::mine(*d, all);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].device_id, own_device);

    on_runtime([&] { daemon::nudge_own_doors(*d, space); });
    EXPECT_EQ(heard.wait_for(1), (std::vector<std::string>{"one SYNC.NUDGE s:tone"}));
}

}  // namespace
}  // namespace tarnwick::peer

// The daemon's door: brought up once on a real UDP port with its port and
// certificate kept for the next start, serving what is in the live map over
// real QUIC, and the daemon's answers to the live spaces it raised.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>

#include "daemon/asio.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/pointers.hpp"
#include "daemon/runtime.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/spaces/take_down.hpp"
#include "door/live_space.hpp"
#include "door/visitors.hpp"
#include "model/cards.hpp"
#include "model/keeper.hpp"
#include "net/net_test_util.hpp"
#include "vault/vault.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::daemon::door_here_test {
namespace {

namespace fs = std::filesystem;
using namespace net::test;

class DaemonDoor : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }

    // A live space as spaces at run time will raise it, served here.
    std::shared_ptr<door::LiveSpace> raise(Daemon& daemon, const std::string& address, space::Space record = {}) {
        const fs::path folder = temp() / "live" / address;
        fs::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        EXPECT_TRUE(rows);
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt);
        auto live = std::make_shared<door::LiveSpace>(address, "door", daemon.user_did(), folder, std::move(record),
                                                      std::make_shared<door::RowStore>(std::move(*rows)),
                                                      std::move(access), daemon_link(daemon), std::nullopt);
        serve_live(daemon, live);
        return live;
    }

    net::CertHash pin(Daemon& daemon) {
        auto kept = door::KeptCert::from_json(*daemon.vault().get_str("door_cert"));
        EXPECT_TRUE(kept);
        return kept->identity()->second;
    }

    Result<net::Session> connect(std::uint16_t port, const std::string& path) {
        std::promise<Result<net::Session>> p;
        auto f = p.get_future();
        net::connect(client.io, "https://127.0.0.1:" + std::to_string(port) + path, net::ClientOptions{pin(*d)},
                     [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
        return await(f);
    }


    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    Runtime runtime{2, 2};
    Runner client;
    std::shared_ptr<Daemon> d;
};

TEST_F(DaemonDoor, ServesTheLiveMapUntilWithdrawn) {
    const auto port = bring_door_up(*d, runtime);
    ASSERT_TRUE(port) << port.error().message;
    EXPECT_EQ(bring_door_up(*d, runtime), *port);  // one door per daemon
    EXPECT_EQ(door_port(*d), *port);
    EXPECT_EQ(read_door(profile()), *port);

    raise(*d, "spaceone");
    auto session = connect(*port, "/spaceone");
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(ask(*session, "NOSUCH\n"), "400 11 text/plain\nbad request");  // reached the gate
    EXPECT_FALSE(connect(*port, "/spacetwo"));  // not served: 404

    EXPECT_TRUE(unserve_live(*d, "spaceone"));
    EXPECT_FALSE(connect(*port, "/spaceone"));
    EXPECT_FALSE(unserve_live(*d, "spaceone"));

    withdraw_door(*d);
    EXPECT_FALSE(door_port(*d));
}

TEST_F(DaemonDoor, TheCertificateIsKeptAndATakenPortIsSaid) {
    ASSERT_TRUE(bring_door_up(*d, runtime));
    const auto cert = d->vault().get_str("door_cert");
    ASSERT_TRUE(cert);
    withdraw_door(*d);
    const auto again = bring_door_up(*d, runtime);
    ASSERT_TRUE(again);
    EXPECT_EQ(d->vault().get_str("door_cert"), cert);  // reused while young, not rewritten

    // Another profile asked for the port this one holds gets another, and
    // remembers that one for its next start.
    auto other = make("other");
    testing::ScopedEnv asked{"TARNWICK1_DOOR_PORT", std::to_string(*again).c_str()};
    ::testing::internal::CaptureStdout();
    const auto moved = bring_door_up(*other, runtime);
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_NE(*moved, *again);
    EXPECT_TRUE(said.starts_with("door port " + std::to_string(*again) + " is taken (")) << said;
    EXPECT_TRUE(said.ends_with("); asking the OS for another\n")) << said;
    EXPECT_EQ(read_door(profile("other")), *moved);
    withdraw_door(*other);
    withdraw_door(*d);
}

// While alive, this process can open no further file or socket: the
// limit is set to the lowest free descriptor.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &was_);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit none = was_;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &was_); }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

private:
    rlimit was_{};
};

TEST_F(DaemonDoor, ADoorThatCannotBindStoresNothingAndTheNextCallTriesAgain) {
    std::optional<Result<std::shared_ptr<Instance>>> failed;
    {
        const NoFreeDescriptor none;
        failed = bring_up(*d, runtime);
    }
    ASSERT_FALSE(*failed);
    EXPECT_FALSE(running_door(*d));
    EXPECT_FALSE(read_door(profile()));
    EXPECT_FALSE(d->vault().get_str("door_cert"));
    EXPECT_TRUE(d->door_here().direct->read().empty());

    const auto up = bring_up(*d, runtime);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(running_door(*d), *up);
    EXPECT_EQ(read_door(profile()), (*up)->port());
    EXPECT_TRUE(d->vault().get_str("door_cert"));
    withdraw_door(*d);
}

TEST_F(DaemonDoor, PagesOfOwnSpacesHearThePersonsChanges) {
    auto own = space::Space{};
    own.tier = space::Tier::own;
    auto mine = raise(*d, "mine", own)->rows->lock()->subscribe();
    auto open = raise(*d, "open")->rows->lock()->subscribe();
    Runtime one(1, 1);
    std::promise<void> drained;
    // The pages are told by a task of the blocking pool; its one thread
    // runs that task before the one queued after it.
    one.post([&] {
        changed(*d, "display");
        Runtime::current()->blocking([&] { drained.set_value(); });
    });
    drained.get_future().wait();
    const auto heard = mine.try_receive();
    ASSERT_TRUE(std::holds_alternative<store::Op>(heard));
    EXPECT_EQ(std::get<store::Op>(heard).key, "~push");
    EXPECT_EQ(std::get<store::Op>(heard).writer, "daemon");
    EXPECT_EQ(std::get<store::Op>(heard).value, R"({"owner_changed":"display"})");
    EXPECT_TRUE(std::holds_alternative<Empty>(open.try_receive()));
}

space::Space copy_of(const std::string& address) {
    auto record = space::Space::make(0, "Theirs");
    record.replica = space::Replica{};
    record.replica->address = address;
    return record;
}

TEST_F(DaemonDoor, ShuttingASpaceTakesItOutOfTheLiveMap) {
    const auto copy = copy_of("theirs");
    ASSERT_TRUE(copy.save(profile() / "spaces" / "theirs"));
    raise(*d, "theirs", copy);
    for (int time = 0; time < 2; ++time) {  // a second shut finds nothing live and still answers
        const auto shut_down = shut(*d, "theirs");
        ASSERT_TRUE(shut_down) << shut_down.error().message;
        EXPECT_EQ(shut_down->first, profile() / "spaces" / "theirs");
        EXPECT_FALSE(live_space(*d, "theirs"));
    }
    EXPECT_FALSE(shut(*d, "nowhere"));
}

TEST_F(DaemonDoor, ShutdownTakesDownCopiesAndWithdrawsTheDoorBeforeTheVault) {
    ASSERT_TRUE(bring_door_up(*d, runtime));
    auto own = space::Space{};
    own.tier = space::Tier::own;
    raise(*d, "mine", own);
    raise(*d, "theirs", copy_of("theirs"));
    shutdown(*d);
    EXPECT_FALSE(live_space(*d, "theirs"));
    EXPECT_TRUE(live_space(*d, "mine"));  // its door was never announced: it stays until the process ends
    EXPECT_FALSE(door_port(*d));
    EXPECT_FALSE(d->vault().put("after", as_bytes("closed")));
}

TEST_F(DaemonDoor, ThePresenceGoesWithTheLastVisitOfItsSigner) {
    const auto live = raise(*d, "notes");
    auto& here = live->access->here;
    here.say("did:dht:ann", "did:dht:ann#laptop", "here");
    ASSERT_EQ(here.size(), 1u);

    auto visitors = d->door_here().visitors;
    const door::Who ann{"did:dht:ann", "did:dht:ann#laptop", "t1"};
    auto first = visitors->open("notes", door::Wire::door, false);
    auto second = visitors->open("notes", door::Wire::bridge, false);
    visitors->note(door::VisitOf::registered(first->id()), "notes", ann, false, std::nullopt);
    visitors->note(door::VisitOf::registered(second->id()), "notes", ann, false, std::nullopt);

    first.reset();
    EXPECT_EQ(here.size(), 1u) << "another visit of the same signer remains";
    second.reset();
    EXPECT_EQ(here.size(), 0u);
}

TEST_F(DaemonDoor, TheLinkAnswersForTheDaemonWhileItLives) {
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& record) {
        record.display.name = "Ann";
        record.devices = {"did:dht:laptop", d->user_did(), "did:dht:laptop", "did:dht:phone"};
    }));
    auto own = space::Space{};
    own.tier = space::Tier::own;
    own.name = "Notes";
    auto chat = own;
    chat.chat = "c1";
    auto copy = space::Space{};
    copy.replica = space::Replica{};
    copy.name = "Theirs";
    const auto live = raise(*d, "notes", own);
    raise(*d, "chat", chat);
    raise(*d, "theirs", copy);

    auto link = daemon_link(*d).lock();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->owner_dids(),
              (std::vector<std::string>{d->user_did(), "did:dht:laptop", "did:dht:phone"}));
    EXPECT_EQ(link->display_name(), "Ann");
    EXPECT_EQ(link->live_space("notes"), live);
    EXPECT_FALSE(link->live_space("nowhere"));
    EXPECT_TRUE(link->visitors());

    hail::SigningKey bob = hail::SigningKey::generate();
    const std::string bob_did = "did:dht:" + bob.address();
    auto card = hail::Card{bob_did, "Bob", hail::Face{}, {}, 10}.sign(bob);
    ASSERT_TRUE(card);
    ASSERT_TRUE(d->cards().put(*card, std::nullopt, "notes", cards::Photo::optional, 1'000));
    EXPECT_EQ(link->card_name("notes", bob_did), "Bob");
    EXPECT_FALSE(link->card_name("chat", bob_did));

    // Pointers lead only to the person's own spaces; pages of the own tier
    // hear of the person's changes.
    EXPECT_EQ(*pointer_spaces(*d), (std::vector<std::pair<std::string, std::string>>{{"notes", "Notes"}}));
    const auto pages = own_live_spaces(*d);
    std::vector<std::string> at;
    for (const auto& space : pages) at.push_back(space->address);
    EXPECT_EQ(at, (std::vector<std::string>{"chat", "notes"}));

    // Once the daemon is gone its spaces find nothing through the link, and
    // a link still held answers as if nothing were there.
    const std::weak_ptr<Daemon> weak = d;
    d.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(link->live_space("notes"));
    EXPECT_TRUE(link->owner_dids().empty());
    link.reset();
    EXPECT_TRUE(live->daemon.expired());
}

}  // namespace
}  // namespace tarnwick::daemon::door_here_test

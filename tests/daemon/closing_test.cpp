// Closed signs: when they go to a signoff child, how that child is started
// and what it does, and pushes within a limit.

#include <gtest/gtest.h>

#include "daemon/door_here.hpp"
#include "door/live_space.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <utility>

#include "daemon/closing.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/signoff.hpp"
#include "daemon/tray_asks.hpp"
#include "daemon_fixture.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/publisher.hpp"
#include "substrate/relay.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::closing_test {
namespace {

using testing::ScopedEnv;
using testing::TestRelay;

hail::SignedPacket closed_sign() {
    // No relays are given, so the record is signed and kept without being sent. Each call uses a
    // new key, so two signs have different addresses.
    hail::Publisher signer({});
    return *signer.store(hail::DoorSpec(hail::SigningKey::generate()), hail::Door::closed);
}

// Waits, without ordering anything by time, until the file holds `text`.
bool eventually_holds(const std::filesystem::path& file, const std::string& text) {
    // The writer is another process, so the file is read again every 20 ms. The 60 s bound how
    // long a failure takes, and a passing test returns as soon as the text is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (testing::slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Closing : public testing::DaemonTest {
protected:
    // Takes the variable out of play for each test, so a setting in the shell that runs them
    // cannot switch publishing off and hide the other conditions.
    ScopedEnv publish{"TARNWICK1_ALLOW_PUBLISH", nullptr};
};

// Each refusal changes one condition while the others would allow a hand-off, so it shows which
// condition is at work.
TEST_F(Closing, HandOffOnlyWhenEverythingAllowsIt) {
    const auto with_relay = make("work", {{"http://127.0.0.1:9"}, {}});
    const auto without = make("bare", {});
    const std::vector<hail::SignedPacket> signs = {closed_sign()};
    EXPECT_FALSE(hand_off_signs(*with_relay, signs)) << "not marked to sign off apart";
    with_relay->tray().signs_off_apart = true;
    without->tray().signs_off_apart = true;
    EXPECT_FALSE(hand_off_signs(*with_relay, {})) << "an empty list";
    EXPECT_FALSE(hand_off_signs(*without, signs)) << "no relay";
    {
        ScopedEnv off("TARNWICK1_ALLOW_PUBLISH", "0");
        EXPECT_FALSE(hand_off_signs(*with_relay, signs)) << "publishing switched off";
    }
    with_relay->tray().restarting = true;
    EXPECT_FALSE(hand_off_signs(*with_relay, signs)) << "a restart was announced";
    // The child's log is opened for a hand-off, so its absence shows that the refusals above came
    // before any start.
    EXPECT_FALSE(std::filesystem::exists(profile() / "signoff.log")) << "no child was started";

    with_relay->tray().restarting = false;
    // A directory under the log's name makes opening it for writing fail, now that all other
    // conditions allow the hand-off.
    std::filesystem::create_directory(profile() / "signoff.log");  // a log that cannot be opened
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(hand_off_signs(*with_relay, signs)) << "a failed hand-off is no hand-off";
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("daemon: closed signs not handed off: "));
}

TEST_F(Closing, TheChildGetsTheRecordsButNoSecrets) {
    // A stand-in program that shows what it was given.
    const auto program = temp() / "show";
    // Prints its arguments, then its environment, and copies its input last. Once the record shows
    // up in the log, the other two are there in full.
    testing::spill(program, "#!/bin/sh\necho \"args: $*\"\nenv\ncat\n");
    ::chmod(program.c_str(), 0755);
    // Set here so that its absence from the child's environment means it was removed, not that it
    // was missing from the start.
    ScopedEnv pass("TARNWICK1_KEY_PASSPHRASE", "words");
    ScopedEnv data("TARNWICK1_DATA", "/somewhere");
    const auto sign = closed_sign();
    const auto log = temp() / "signoff.log";
    ASSERT_TRUE(signoff::hand_off(log, {"https://a.example", "https://b.example"}, {sign}, program));
    // Waits for the last thing the program writes. The checks for absent names below would prove
    // nothing on a log that is half written.
    ASSERT_TRUE(eventually_holds(log, signoff::line_of(sign) + "\n"));
    const std::string seen = testing::slurp(log);
    // Each relay gets its own --relay, in the order given.
    EXPECT_NE(seen.find("args: signoff --relay https://a.example --relay https://b.example\n"), std::string::npos);
    EXPECT_EQ(seen.find("TARNWICK1_VAULT_KEY"), std::string::npos);
    EXPECT_EQ(seen.find("TARNWICK1_KEY_PASSPHRASE"), std::string::npos);
    EXPECT_NE(seen.find("TARNWICK1_DATA=/somewhere\n"), std::string::npos) << "other variables pass";
    // Reading the line back must give the same record, as that line is all the child has to
    // publish from.
    EXPECT_EQ(signoff::read_line(signoff::line_of(sign)), sign);
}

TEST_F(Closing, TheRealChildPublishesAfterItsParentLetGo) {
    TestRelay relay;
    const auto sign = closed_sign();
    const auto log = temp() / "signoff.log";
    ASSERT_TRUE(signoff::hand_off(log, {relay.url()}, {sign}, std::filesystem::path(TARNWICK_BINARY_DIR) / "tarnwick"));
    // The child writes this line once it has finished, so the relay can be checked right after
    // without another wait.
    ASSERT_TRUE(eventually_holds(log, "signoff: 1 of 1 closed sign(s) reached a relay\n")) << testing::slurp(log);
    EXPECT_TRUE(relay.stored("/" + sign.address));
}

TEST(Signoff, ReadsVerifiesChunksAndCounts) {
    std::istringstream empty;
    std::ostringstream out;
    signoff::run({}, empty, out);
    EXPECT_EQ(out.str(), "signoff: 0 of 0 closed sign(s) reached a relay\n");

    TestRelay relay;
    const auto good = closed_sign();
    auto forged = closed_sign();
    // Flips the lowest bit of the last byte. The line still decodes, so it takes the signature
    // check to reject it.
    forged.body.back() ^= 1;  // valid base64, a signature that no longer holds
    // Four lines: a good record, one without a space, one whose second part does not decode, and
    // the forged one. The last three are left out of both numbers, which gives 1 of 1 and not 1 of
    // 4.
    std::istringstream in(signoff::line_of(good) + "\nno space here\n" + good.address + " !!!\n" +
                          signoff::line_of(forged) + "\n");
    std::ostringstream said;
    signoff::run({relay.url()}, in, said);
    EXPECT_EQ(said.str(), "signoff: 1 of 1 closed sign(s) reached a relay\n");

    struct Case {
        std::size_t total, chunk, threads;
    };
    // With 20 records, chunks of 2 make 10 threads; 17 make (17 + 1) / 2 = 9, the last holding one
    // record. Zero records still give a chunk of 1, so the division stays valid and yields 0
    // threads.
    for (const auto& [total, chunk, threads] : {Case{20, 2, 10}, Case{17, 2, 9}, Case{5, 1, 5}, Case{0, 1, 0}}) {
        EXPECT_EQ(signoff::chunk_of(total), chunk) << total;
        EXPECT_EQ((total + chunk - 1) / chunk, threads) << total;
    }
}

// A relay that takes connections and never answers.
struct SilentRelay {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    SilentRelay() {
        // Zeroed, so the port is 0 and the system picks a free one, which getsockname then reads
        // back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentRelay() { stop(); }
    // Closing the listener resets the connections it never accepted.
    void stop() {
        // Leaves -1 behind, so the destructor does not close the descriptor a second time after an
        // explicit stop.
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(Closing, PushesWithinALimit) {
    SilentRelay relay;
    const auto d = make("work", {{relay.url()}, {}});
    // Two signs that the daemon's publisher has since signed anew end at
    // once (a superseded record is not sent); the third waits on the relay.
    hail::DoorSpec first(hail::SigningKey::generate());
    hail::DoorSpec third(hail::SigningKey::generate());
    // Each of these is signed anew just below, which leaves this copy superseded. Its push then
    // ends without reaching the relay.
    const auto old_first = *d->publisher().store(first, hail::Door::closed);
    const auto old_third = *d->publisher().store(third, hail::Door::closed);
    ASSERT_TRUE(d->publisher().store(first, hail::Door::closed));
    ASSERT_TRUE(d->publisher().store(third, hail::Door::closed));
    // The hanging push outlives the limit by far, so that how fast the
    // machine runs the other two cannot change the count; it ends when the
    // relay goes away.
    hail::relay::set_time_limit(std::chrono::seconds(60));
    {
        Runtime runtime(2, 4);
        std::promise<std::size_t> none;
        // The callback gets the number of pushes still unfinished at the limit; an empty list has
        // to report 0 rather than never call back.
        runtime.post([&] { push_signs(*d, {}, std::chrono::seconds(1), [&](std::size_t n) { none.set_value(n); }); });
        EXPECT_EQ(none.get_future().get(), 0u);

        std::promise<std::size_t> late;
        runtime.post([&] {
            // The middle sign has no newer version, so it is the one that goes out and hangs. The
            // two around it end at once, leaving a count of one after 2 s.
            push_signs(*d, {old_first, closed_sign(), old_third}, std::chrono::seconds(2),
                       [&](std::size_t n) { late.set_value(n); });
        });
        EXPECT_EQ(late.get_future().get(), 1u) << "the one push that hangs is counted";
        // Done while the runtime still exists: the reset connection ends the hanging push, which
        // could otherwise last up to the 60 s limit.
        relay.stop();
    }
    // The limit is shared by the whole process, so it is put back for the tests that follow.
    hail::relay::set_time_limit(hail::relay::k_time_limit);
}

TEST_F(Closing, TakingASpaceDownClosesTheRecordsOfItsPublishedFrames) {
    const auto d = make();
    // A space that is not live here announced nothing.
    const auto none = closing_signs(*d, "someaddress", nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const std::filesystem::path folder = profile() / "spaces" / "live";
    space::Space kept;
    kept.replica = space::Replica{};
    kept.replica->address = "someaddress";
    ASSERT_TRUE(kept.save(folder));
    auto rows = store::Store::open(folder / "space.jsonl", "door");
    ASSERT_TRUE(rows);
    serve_live(*d, std::make_shared<door::LiveSpace>(
                       "someaddress", "door", d->user_did(), folder, space::Space{},
                       std::make_shared<door::RowStore>(std::move(*rows)),
                       std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt),
                       daemon_link(*d), std::nullopt));
    const auto live = live_space(*d, "someaddress");
    ASSERT_TRUE(live);
    const auto plain = closing_signs(*d, "someaddress", nullptr);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty()) << "publishing no frame, nothing to close";

    // Two frames published by link, one of whose seat keys this device
    // holds (its session already gone), and the space's own files.
    const hail::SigningKey seat = hail::SigningKey::generate();
    // Stores the secret under the slot for seat "s1". This is what makes the first frame closable,
    // as a closed record has to be signed with that seat's key.
    ASSERT_TRUE(d->vault().put(seat_key_slot("someaddress", "s1"), seat.secret().view()));
    const auto link_key = hail::CapabilityKey::generate();
    std::array<std::uint8_t, 32> bytes{};
    std::copy_n(link_key.bytes().data(), 32, bytes.begin());
    // Three targets: a frame with a held key, a frame whose key is missing, and the space's own
    // files. Only the first may yield a sign.
    live->published.write([&](auto& map) {
        map[seat.address()].push_back(door::PublishedTarget{seat.address(), "frames/s1", space::Reach::link(2), bytes});
        map["unheld"].push_back(door::PublishedTarget{"unheld", "frames/s2", space::Reach::link(1), bytes});
        map["someaddress"].push_back(door::PublishedTarget{"someaddress", "files", space::Reach::open(), bytes});
    });
    live->signed_addresses.set({seat.address(), "unheld"});
    // Subscribed before the call, so the change it announces is waiting to be received afterwards.
    auto told = live->changed.subscribe();
    const auto signs = closing_signs(*d, "someaddress", nullptr);
    ASSERT_TRUE(signs) << signs.error().message;
    ASSERT_EQ(signs->size(), 1u) << "only the frame whose seat key is held";
    EXPECT_EQ((*signs)[0].address, seat.address());
    // Opened without a link key, although the frame was published by link: success shows that the
    // closed record is not sealed.
    const auto record = (*signs)[0].open(nullptr);
    ASSERT_TRUE(record) << "a closed record goes out plain, its link key dropped";
    EXPECT_FALSE(record->open);
    EXPECT_TRUE(record->executors.empty()) << "a closed record names no door";
    // Cleared for all three targets, including the two that yielded no sign, which is why the
    // second call below finds nothing to close.
    EXPECT_TRUE(live->published.get().empty());
    EXPECT_TRUE(live->signed_addresses.get().empty());
    EXPECT_TRUE(std::holds_alternative<std::uint8_t>(told.try_receive())) << "the door is told";
    const auto again = closing_signs(*d, "someaddress", nullptr);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << "what was closed is not closed twice";
}

}  // namespace
}  // namespace tarnwick::daemon::closing_test

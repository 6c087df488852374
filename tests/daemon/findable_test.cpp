// Kept records and findability: the kept file of a copy, the spread of the
// put-back over half the republish period, and the put-back itself against
// three scripted relays (one holds the record, one lost it, one fails) with
// this device's real door.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/published/published.hpp"
#include "daemon/published/things.hpp"
#include "daemon/runtime.hpp"
#include "opening_fixture.hpp"
#include "spaces_fixture.hpp"
#include "substrate/frame_record.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::findable_test {
namespace {

using namespace std::chrono_literals;

// The message grows by one byte after each comparison, so round n hashes the bytes 00 to n-1 and
// the first round hashes an empty message. Lengths 0 to 63 cover each possible tail of an
// eight-byte block several times over.
TEST(Spread, SipHashMatchesTheReferenceAtTwoAndFourRounds) {
    std::array<std::uint8_t, 16> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    std::string message;
    // Every tail length and more than one whole block, against libsodium's
    // SipHash-2-4; and the paper's own example (15 bytes 00..0e).
    for (std::size_t length = 0; length < 64; ++length) {
        std::array<unsigned char, 8> out{};
        crypto_shorthash_siphash24(out.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                   key.data());
        std::uint64_t expected = 0;
        // Puts the eight output bytes together with the last one highest, since SipHash's output
        // is little-endian: out[0] ends as the lowest byte of the number. Read the other way
        // round, the comparison would fail on a correct hash.
        for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[static_cast<std::size_t>(i)];
        EXPECT_EQ(findable::sip_hash(key, message, 2, 4), expected) << "length " << length;
        // Here the message is 00 to 0e. Pinning libsodium's own value to a constant also checks
        // the byte order used above, independently of sip_hash.
        if (length == 15) {
            EXPECT_EQ(expected, 0xa129ca6149be45e5ULL);
        }
        message.push_back(static_cast<char>(length));
    }
    // One compression and three finalisation rounds are another hash.
    EXPECT_NE(findable::sip_hash(key, "abc", 1, 3), findable::sip_hash(key, "abc", 2, 4));
}

TEST(Spread, TheDelayOfADeviceAndAnAddressLiesInTheWindow) {
    // The hashed text is the device, a 0xff byte, the address and another 0xff byte. That closing
    // byte is what keeps "a#" with "bc" apart from "a#b" with "c", which would otherwise both read
    // "a#bc".
    const std::string both = std::string("did:dht:a#b") + '\xff' + "c" + '\xff';
    // The remainder, 923, is the share of the window in thousandths: 1800 s * 923 / 1000 = 1661.4
    // s, the nanosecond count expected of spread on the next line.
    EXPECT_EQ(findable::sip_hash({}, both, 1, 3) % 1000, 923u);
    EXPECT_EQ(findable::spread("did:dht:a#b", "c", 1800s), std::chrono::nanoseconds(1'661'400'000'000));
    // The texts are told apart by their ends, not run together.
    EXPECT_NE(findable::spread("did:dht:a#", "bc", 1800s), findable::spread("did:dht:a#b", "c", 1800s));
    for (const char* device : {"did:dht:x#1", "did:dht:y#2", "z"})
        for (const char* address : {"q", "rr", ""}) {
            const auto delay = findable::spread(device, address, 3500ms);
            EXPECT_GE(delay.count(), 0);
            // The largest remainder is 999, so the longest delay is 3500 ms * 999 / 1000 = 3496.5
            // ms, and the end of the window itself is not reached.
            EXPECT_LE(delay, std::chrono::nanoseconds(3'496'500'000));
        }
    EXPECT_EQ(findable::spread("did:dht:a#b", "c", 0s), 0ns);
}

// A copy of someone else's space, served here, on three relays.
class Findable : public testing::SpacesTest {
protected:
    // Does not call the base SetUp: the daemon has to be made with these three relays as its
    // reach. The relays differ by what they are given: broken answers 500 to whatever it is asked,
    // while the other two start without a record and a test stores one where it needs it.
    void SetUp() override {
        d = make("work", Reaches{{holds.url(), lost.url(), broken.url()}, {}});
        ASSERT_TRUE(d);
        copy("Theirs", owner.address());
        broken.script([](const testing::RelayRequest&) { return testing::RelayReply{500, "down", {}, {}, false}; });
    }
    // SetUp may have stopped before there was a daemon, hence the check. The door runs on this
    // fixture's runtime, which is destroyed before the base class's members, so it is withdrawn
    // here while both still exist.
    void TearDown() override {
        if (d) withdraw_door(*d);
    }

    // Signs with the owner's key, so the packet is valid for the copied space. The publishing time
    // is fixed because tests build the same packet twice and compare the bytes; a running clock
    // would make the two differ.
    hail::SignedPacket packet(std::uint64_t seq, std::vector<hail::Executor> doors) const {
        hail::FrameRecord record;
        record.frame_pk = owner.address();
        record.seq = seq;
        record.open = true;
        record.published_at = 1'700'000'000;
        record.executors = std::move(doors);
        return *record.sign(owner);
    }
    std::string text(const hail::SignedPacket& p) const { return std::string(as_text(p.body)); }
    std::size_t puts(const testing::TestRelay& relay) const { return relay.puts_of(owner.address()).size(); }
    // Reads the raw bytes without the checks of kept_record, so a test can tell a damaged file
    // from a missing one: the first gives its bytes, the second nullopt.
    std::optional<std::string> file() const {
        std::ifstream in(folder_of("Theirs") / "_meta" / "record", std::ios::binary);
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Brings the real door up and returns the entry that names it in a record. It may be called
    // several times in one test. Failures use EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    hail::Executor own_executor() {
        const auto door = bring_up(*d, runtime);
        EXPECT_TRUE(door);
        auto own = own_door(*d);
        EXPECT_TRUE(own);
        return *own;
    }

    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    testing::TestRelay holds;
    testing::TestRelay lost;
    testing::TestRelay broken;
    hail::SigningKey owner = hail::SigningKey::generate();
    Runtime runtime{2, 2};
};

TEST_F(Findable, TheKeptFileOnlyEverMovesToAHigherSequence) {
    EXPECT_EQ(kept_record(*d, owner.address()), std::nullopt);
    const auto five = packet(5, {});
    keep_record(*d, owner.address(), five);
    EXPECT_EQ(file(), text(five));
    ASSERT_TRUE(kept_record(*d, owner.address()));
    EXPECT_EQ(kept_record(*d, owner.address())->seq, 5u);

    struct Case {
        const char* what;
        std::uint64_t seq;
        bool replaces;
    };
    for (const Case& c : {Case{"the same sequence", 5, false}, Case{"an older one", 4, false},
                          Case{"a newer one", 6, true}}) {
        const auto before = file();
        // Naming this door makes the offered bytes differ from the kept packet, which names none.
        // Without that, the case of equal sequences would offer identical bytes and could not show
        // whether the file was replaced.
        const auto offered = packet(c.seq, {own_executor()});
        keep_record(*d, owner.address(), offered);
        EXPECT_EQ(file(), c.replaces ? text(offered) : *before) << c.what;
    }

    // A damaged file, or one of another address, counts as none, and the
    // next packet replaces it whatever its sequence.
    for (const std::string& damage : {std::string("junk"), text(packet(9, {})).substr(0, 70)}) {
        // The stream is a temporary, closed at the end of the statement, so the damage is on disk
        // before kept_record reads it.
        std::ofstream(folder_of("Theirs") / "_meta" / "record", std::ios::binary | std::ios::trunc) << damage;
        EXPECT_EQ(kept_record(*d, owner.address()), std::nullopt);
        // Sequence 2 is below both the 6 kept before and the 9 of the cut packet, so its being
        // kept shows that an unreadable file sets no lower bound.
        keep_record(*d, owner.address(), packet(2, {}));
        EXPECT_EQ(file(), text(packet(2, {})));
    }
    const hail::SigningKey stranger = hail::SigningKey::generate();
    hail::FrameRecord theirs;
    theirs.frame_pk = stranger.address();
    // The packet is whole, properly signed and of a high sequence; its address is the one thing
    // wrong with it.
    theirs.seq = 50;
    std::ofstream(folder_of("Theirs") / "_meta" / "record", std::ios::binary | std::ios::trunc)
        << text(*theirs.sign(stranger));
    EXPECT_EQ(kept_record(*d, owner.address()), std::nullopt) << "a packet of another address";
}

TEST_F(Findable, AnOwnSpaceKeepsNoRecordFile) {
    const std::string mine = own("Mine", 3);
    EXPECT_EQ(kept_path(*d, mine), std::nullopt);
    // The index is the one the space was made with, so the packet is signed for its own address.
    // What keeps it from being stored is that the space is this person's own.
    const hail::SigningKey key = d->vault().seed()->frame_key(3);
    hail::FrameRecord record;
    record.frame_pk = mine;
    record.seq = 1;
    keep_record(*d, mine, *record.sign(key));
    EXPECT_FALSE(std::filesystem::exists(folder_of("Mine") / "_meta" / "record"));
    EXPECT_EQ(kept_record(*d, mine), std::nullopt);
}

TEST_F(Findable, OnlyTheRelayThatLostTheRecordGetsTheKeptPacketBack) {
    const auto ours = packet(7, {own_executor()});
    holds.put_stored("/" + owner.address(), text(packet(3, {})));  // older than ours
    keep_record(*d, owner.address(), ours);
    // The space must be live here for put_back to push, as must a record that names this door,
    // which the packet above does.
    raise(owner.address());
    put_back(*d, owner.address());
    ASSERT_TRUE(lost.wait_puts(owner.address(), 1, 10'000ms, 5ms));
    EXPECT_EQ(lost.puts_of(owner.address()).front(), text(ours)) << "the packet goes back unchanged";
    EXPECT_EQ(puts(holds), 0u);
    // A relay that answers with an error has not said that the record is gone, so it is not pushed
    // to.
    EXPECT_EQ(puts(broken), 0u);
    EXPECT_EQ(file(), text(ours)) << "an older relay packet is not kept";

    // A newer packet on a relay is kept, and it is what goes back.
    const auto newer = packet(8, {own_executor()});
    holds.put_stored("/" + owner.address(), text(newer));
    // The first push left a packet on this relay, so its GET is scripted to report a loss again.
    // Returning nullopt for other methods leaves them to the relay, which goes on counting puts.
    lost.script([](const testing::RelayRequest& r) -> std::optional<testing::RelayReply> {
        if (r.method == "GET") return testing::RelayReply{404, "", {}, {}, false};
        return std::nullopt;
    });
    put_back(*d, owner.address());
    ASSERT_TRUE(lost.wait_puts(owner.address(), 2, 10'000ms, 5ms));
    EXPECT_EQ(lost.puts_of(owner.address()).back(), text(newer));
    EXPECT_EQ(file(), text(newer));
}

TEST_F(Findable, EachCheckOfThePutBackKeepsItFromPushing) {
    const hail::Executor door = own_executor();
    // Has a fresh device key but this door's certificate hash. The first case expects a push for
    // it, so a record names this door by the hash even where the device key is another.
    hail::Executor by_hash;
    by_hash.device_pk = hail::SigningKey::generate().address();
    by_hash.cert_hash = door.cert_hash;
    hail::Executor other;
    other.device_pk = hail::SigningKey::generate().address();
    other.cert_hash = std::string(43, 'A');

    struct Case {
        const char* what;
        std::vector<hail::Executor> doors;
        bool live;
        bool lapsed;
        bool pushes;
    };
    const std::vector<Case> cases = {
        {"a record naming this device's hash", {other, by_hash}, true, false, true},
        {"a record no longer naming this door", {other}, true, false, false},
        {"a space not live here", {door}, false, false, false},
        {"a device whose delegation lapsed", {door}, true, true, false},
    };
    // Raised before each packet, so every case's record replaces the one kept before it. With a
    // repeated sequence keep_record would leave the old doors in place and the case would test the
    // wrong record.
    std::uint64_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = puts(lost);
        keep_record(*d, owner.address(), packet(++seq, c.doors));
        if (c.live) raise(owner.address());
        else (void)unserve_live(*d, owner.address());
        if (c.lapsed) {
            // Drops the first eight characters of the DID, the length of "did:dht:", leaving the
            // bare key.
            hail::Delegation old{d->user_did().substr(8), device_did(*d), "mine", 1, 2};
            auto made = old.sign(*identity_key(*d));
            ASSERT_TRUE(made);
            ASSERT_TRUE(d->vault().put("delegation", as_bytes(made->to_base64url())));
        }
        put_back(*d, owner.address());
        if (c.pushes) {
            EXPECT_TRUE(lost.wait_puts(owner.address(), before + 1, 10'000ms, 5ms));
        } else {
            EXPECT_EQ(puts(lost), before);
        }
        if (c.lapsed) {
            // Left in place, the lapsed delegation would stop the pushes in the last part too, and
            // that part would pass for the wrong reason.
            ASSERT_TRUE(d->vault().delete_row("delegation"));
        }
    }
    // With every relay holding the record, nothing is pushed at all.
    lost.put_stored("/" + owner.address(), text(packet(++seq, {door})));
    // Clears the 500 answer, so that this relay serves the packet stored on it next and counts as
    // holding the record.
    broken.script({});
    broken.put_stored("/" + owner.address(), text(packet(seq, {door})));
    holds.put_stored("/" + owner.address(), text(packet(seq, {door})));
    raise(owner.address());
    const std::size_t all = puts(lost) + puts(holds) + puts(broken);
    put_back(*d, owner.address());
    EXPECT_EQ(puts(lost) + puts(holds) + puts(broken), all);
}

TEST_F(Findable, WhatARelayAnswersWrongIsNeverKeptNorPushed) {
    const auto ours = packet(7, {own_executor()});
    keep_record(*d, owner.address(), ours);
    raise(owner.address());
    const hail::SigningKey stranger = hail::SigningKey::generate();
    hail::FrameRecord theirs;
    theirs.frame_pk = stranger.address();
    theirs.seq = 99;
    const std::string other_address = text(*theirs.sign(stranger));
    // The relay reports the record gone on each GET, even after a push, so each of the four
    // answers below gives put_back a reason to push and four puts are expected.
    lost.script([](const testing::RelayRequest& r) -> std::optional<testing::RelayReply> {
        if (r.method == "GET") return testing::RelayReply{404, "", {}, {}, false};
        return std::nullopt;
    });
    // In turn: bytes that are no packet, a valid packet of another address with a higher sequence,
    // a valid one older than the kept 7, and the kept packet cut short.
    for (const std::string& answer : {std::string("junk"), other_address, text(packet(6, {})), text(ours).substr(0, 100)}) {
        holds.put_stored("/" + owner.address(), answer);
        put_back(*d, owner.address());
        EXPECT_EQ(file(), text(ours)) << "the kept file stays whole";
    }
    const std::size_t pushed = puts(lost);
    ASSERT_EQ(pushed, 4u) << "the relay that lost it got the kept packet each time";
    for (const auto& body : lost.puts_of(owner.address())) EXPECT_EQ(body, text(ours));

    // A damaged kept file is never pushed.
    std::ofstream(folder_of("Theirs") / "_meta" / "record", std::ios::binary | std::ios::trunc)
        << text(ours).substr(0, 120);
    holds.put_stored("/" + owner.address(), "junk");
    put_back(*d, owner.address());
    // Neither the cut file nor the relay's junk is a usable packet, so there is nothing to send,
    // although one relay still reports the record lost.
    EXPECT_EQ(puts(lost), pushed);
    EXPECT_EQ(puts(holds), 0u);
}

TEST_F(Findable, OnePutBackIsStartedPerSpaceAndPeriodAtThisDevicesOffset) {
    testing::TestPacer pacer;
    struct Case {
        const char* period;
        std::chrono::milliseconds window;
    };
    int n = 0;
    // The window is half the period: 7 gives 3.5 s, and the default gives 30 minutes. Periods 0
    // and 3 both give 2.5 s, where half of 3 would be 1.5 s, so short periods are held to a floor.
    for (const Case& c : {Case{nullptr, 1'800'000ms}, Case{"7", 3'500ms}, Case{"0", 2'500ms}, Case{"3", 2'500ms}}) {
        SCOPED_TRACE(c.period ? c.period : "default");
        testing::ScopedEnv period{"TARNWICK1_REPUBLISH_SECS", c.period};
        // A new daemon for each case brings its own device name and no mark from the case before,
        // which would suppress the timer.
        auto other = make("p" + std::to_string(++n), Reaches{{holds.url()}, {}});
        ASSERT_TRUE(other);
        other->live_doors().pacer = pacer.pacer();
        ASSERT_TRUE(keep_findable_soon(*other, owner.address()));
        // The second call succeeds but adds no timer, because the first left the "findable:" mark
        // in the fresh cache.
        ASSERT_TRUE(keep_findable_soon(*other, owner.address()));
        const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
            findable::spread(device_name(*other), owner.address(), c.window));
        EXPECT_EQ(pacer.waiting(), std::vector<std::chrono::milliseconds>{expected});
        EXPECT_TRUE(other->caches().fresh.contains("findable:" + owner.address()));
        ASSERT_TRUE(pacer.fire());
        EXPECT_EQ(pacer.run_jobs(), 1u);
    }
    // Once the mark lapses, the next pass starts the next one.
    d->live_doors().pacer = pacer.pacer();
    ASSERT_TRUE(keep_findable_soon(*d, owner.address()));
    // The timers of the loop were fired and no longer count, so this one is the daemon's own
    // first.
    EXPECT_EQ(pacer.timers(), 1u);
    // After 3599 s the mark still holds; two more seconds take it to 3601, past the default period
    // of an hour, and a second timer is set beside the first, which was not fired.
    clock.advance(3599s);
    ASSERT_TRUE(keep_findable_soon(*d, owner.address()));
    EXPECT_EQ(pacer.timers(), 1u);
    clock.advance(2s);
    ASSERT_TRUE(keep_findable_soon(*d, owner.address()));
    EXPECT_EQ(pacer.timers(), 2u);
}

}  // namespace
}  // namespace tarnwick::daemon::findable_test

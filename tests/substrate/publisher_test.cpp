/*
 * Exercises the Publisher, which signs records for an address, keeps the latest one and pushes it
 * to relays. A DoorSpec goes through store to become a numbered, signed packet, and push or
 * publish then carries that packet to test relays that answer from a script. FakeClock replaces
 * waiting, so pacing and retry delays are checked as exact numbers. What happened is read from
 * three places: the return values, the requests the relay saw and the trace records. Sequence
 * numbers are remembered per address inside a Publisher, so the order of stores within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "diag/trace.hpp"
#include "substrate/publisher.hpp"
#include "test_relay.hpp"

namespace tarnwick::hail::publisher_test {
namespace {

using testing::RelayReply;
using testing::RelayRequest;
using testing::ScopedEnv;
using testing::TestRelay;

// A clock that only moves when someone sleeps.
struct FakeClock {
    // Guards the fields when the callbacks run on the publisher's threads. Tests read and write
    // unix and sleeps directly without it, which relies on no publisher call being in progress at
    // that point.
    std::mutex mutex;
    std::chrono::steady_clock::time_point at{};
    // Wall time is separate from the steady time above: sleeping or advancing moves at, while unix
    // changes just when a test assigns it. Sequence numbers and published_at follow this one.
    std::uint64_t unix = 1'700'000'000;
    std::vector<double> sleeps;  // every wait asked for, zero ones left out

    // The callbacks hold a pointer to this object, so it must outlive the Publisher that uses
    // them. The tests declare the clock before the publisher for that reason.
    Publisher::Clock clock() {
        Publisher::Clock c;
        c.now = [this] {
            std::lock_guard lock(mutex);
            return at;
        };
        c.unix_seconds = [this] {
            std::lock_guard lock(mutex);
            return unix;
        };
        c.sleep = [this](Publisher::Clock::Seconds d) {
            // Leaving out zero waits lets a test compare sleeps with an exact list, without
            // entries for turns that were free.
            if (d.count() <= 0) return;
            std::lock_guard lock(mutex);
            sleeps.push_back(d.count());
            at += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        };
        return c;
    }
    // Lets time pass without adding to sleeps, for quiet spells that the publisher didn't ask for.
    void advance(double seconds) {
        std::lock_guard lock(mutex);
        at += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
};

std::vector<trace::Record> traced() { return trace::records(); }

// The result is the larger of the number offered and one more than the last number given for that
// address. After 250, offering 100 gives 251; after 50, offering 100 gives 100. Addresses don't
// affect each other.
TEST(PublisherSeq, NextSeq) {
    FakeClock fake;
    Publisher p({}, fake.clock());
    EXPECT_EQ(p.next_seq("a", 100), 100u);
    EXPECT_EQ(p.next_seq("a", 100), 101u);
    EXPECT_EQ(p.next_seq("b", 250), 250u);
    EXPECT_EQ(p.next_seq("b", 100), 251u);
    EXPECT_EQ(p.next_seq("c", 50), 50u);
    EXPECT_EQ(p.next_seq("c", 100), 100u);
}

TEST(PublisherStore, SequenceFollowsTheClockAndAlwaysRises) {
    FakeClock fake;
    Publisher p({}, fake.clock());
    DoorSpec spec(SigningKey::generate());
    const auto first = p.store(spec, Door::open);
    const auto second = p.store(spec, Door::open);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->seq, fake.unix);
    EXPECT_EQ(second->seq, fake.unix + 1);
    fake.unix -= 100;  // the clock steps back
    // With U as the starting time, the numbers so far are U and U + 1, and the clock now reads U -
    // 100. The next number must be U + 2, which is the present clock plus 102.
    EXPECT_EQ(p.store(spec, Door::open)->seq, fake.unix + 102);
    fake.unix += 1000;
    // The clock is now at U + 900, past the last number U + 2, so the sequence goes back to
    // following the clock.
    EXPECT_EQ(p.store(spec, Door::open)->seq, fake.unix);
    // The body is kept for the web server, and the record reads back.
    const auto kept = p.records()->get(spec.key.address());
    ASSERT_TRUE(kept.has_value());
    const auto packet = SignedPacket::from_relay(spec.key.address(), *kept);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->open(nullptr)->published_at, fake.unix);
}

// Makes n executors with distinct addresses and fresh random keys, so two calls never list the
// same devices. The index becomes the last part of an IPv4 address, which keeps n to 256 at most.
std::vector<Executor> listed(std::size_t n) {
    std::vector<Executor> out;
    for (std::size_t i = 0; i < n; ++i) {
        Executor e;
        e.device_pk = SigningKey::generate().address();
        e.relay_url = "m1:" + std::to_string(40000 + i);
        e.direct_addrs = {"192.0.2." + std::to_string(i) + ":41000"};
        out.push_back(e);
    }
    return out;
}

TEST(PublisherStore, ExecutorsInTheRecord) {
    FakeClock fake;
    Publisher p({}, fake.clock());
    DoorSpec spec(SigningKey::generate());
    // These parts of the spec are written through shared holders and read when a record is stored,
    // so a later write shows up in the next store without a new spec.
    spec.relay_url->write("m3:5000");
    spec.direct_addrs->write({"10.0.0.1:41000"});
    std::array<std::uint8_t, 32> cert{};
    cert.fill(0xab);
    spec.cert_hash->write(cert);
    spec.envelope_base = "https://10.0.0.1:8443";
    const auto others = listed(2);
    spec.executors->write(others);

    const auto own_first = p.store(spec, Door::open)->open(nullptr);
    ASSERT_TRUE(own_first.has_value());
    ASSERT_EQ(own_first->executors.size(), 3u);
    const Executor& own = own_first->executors[0];
    // The own executor leaves its key empty instead of repeating the address the record is already
    // signed under.
    EXPECT_EQ(own.device_pk, "");
    EXPECT_EQ(own.priority, 0);
    EXPECT_EQ(own.relay_url, "m3:5000");
    EXPECT_EQ(own.direct_addrs, std::vector<std::string>{"10.0.0.1:41000"});
    // Three bytes of 0xab encode as q6ur. The 32 bytes make ten such groups, and the two bytes
    // left over give q6s, for 43 characters without padding.
    EXPECT_EQ(own.cert_hash, "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s");
    EXPECT_EQ(own.envelope_base, "https://10.0.0.1:8443");
    for (std::size_t i = 1; i < 3; ++i) {
        // Executors after the first are cut down to their key and a priority equal to their
        // position, which saves room in the record. The address and relay given by listed must be
        // gone.
        Executor reduced;
        reduced.device_pk = others[i - 1].device_pk;
        reduced.priority = static_cast<std::uint8_t>(i);
        EXPECT_EQ(own_first->executors[i], reduced);
    }

    // Without own first, the first listed executor goes whole.
    const auto listed_first = p.store_with(spec, Door::open, Own::left_out)->open(nullptr);
    ASSERT_EQ(listed_first->executors.size(), 2u);
    EXPECT_EQ(listed_first->executors[0], others[0]);
    EXPECT_EQ(listed_first->executors[1].relay_url, std::nullopt);
    // Priorities count from the first entry actually written, so this executor has 1 here, where
    // it had 2 behind the own one.
    EXPECT_EQ(listed_first->executors[1].priority, 1);

    // With this set, position no longer decides priority and every entry gets 0.
    spec.equal_priority = true;
    const auto equal = p.store(spec, Door::open)->open(nullptr);
    ASSERT_TRUE(equal.has_value());
    for (const auto& e : equal->executors) EXPECT_EQ(e.priority, 0);
}

TEST(PublisherStore, SealedWhileTheSpecHasAKey) {
    FakeClock fake;
    Publisher p({}, fake.clock());
    DoorSpec spec(SigningKey::generate());
    const CapabilityKey cap = CapabilityKey::generate();
    spec.capability->write(cap);
    const auto sealed = p.store(spec, Door::open);
    // A reader without the key gets a distinct Sealed error, not a general parse failure, and so
    // can tell that a key is needed.
    EXPECT_EQ(sealed->open(nullptr).error().kind, RecordError::Sealed);
    EXPECT_TRUE(sealed->open(&cap).has_value());
    // Removing the key affects the next store; the new record opens without one.
    spec.capability->write(std::nullopt);
    EXPECT_TRUE(p.store(spec, Door::open)->open(nullptr).has_value());
}

TEST(PublisherStore, FittingDropsFromTheEndAndSaysSoOnce) {
    FakeClock fake;
    Publisher p({}, fake.clock());
    DoorSpec spec(SigningKey::generate());
    // Takes up space in the record so that the 13 executors, the own one and twelve listed, can't
    // all fit.
    spec.hours = std::string(100, 'h');
    const auto twelve = listed(12);
    spec.executors->write(twelve);
    const std::string address = spec.key.address();

    ::testing::internal::CaptureStderr();
    // Both stores run under one capture. Comparing the captured text with a single line below
    // shows that the second store, with the same numbers, stayed quiet.
    const auto first = p.store(spec, Door::open);
    const auto again = p.store(spec, Door::open);
    const std::string said_first = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && again);

    const auto record = first->open(nullptr);
    const std::size_t kept = record->executors.size();
    // At least one listed executor must have fitted and at least one must have been dropped, or
    // the checks that follow would say nothing about the cut.
    ASSERT_GT(kept, 1u);
    ASSERT_LT(kept, 13u);
    // Own executor first, then the listed ones in order.
    for (std::size_t i = 1; i < kept; ++i) EXPECT_EQ(record->executors[i].device_pk, twelve[i - 1].device_pk);
    // The pair is how many executors the record holds and how many there were to list, with the
    // own one counted in both.
    EXPECT_EQ(p.room(address), (std::pair<std::size_t, std::size_t>{kept, 13}));
    const std::string room_line = address + ": this space's record has room for " + std::to_string(kept) +
                                  " of the 13 computers it's on; the rest are found only through another copy of "
                                  "the space\n";
    EXPECT_EQ(said_first, room_line);
    // One more executor would not have fitted.
    FrameRecord bigger = *record;
    // The record holds the own executor and kept - 1 listed ones, so index kept - 1 is the first
    // that was dropped. With 5 kept, those are listed 0 to 3, and number 4 is tried here. It is
    // added in the reduced form, the smallest a later entry takes.
    bigger.executors.push_back(Executor{twelve[kept - 1].device_pk, {}, {}, {}, 1, {}});
    EXPECT_EQ(bigger.sign(spec.key).error().packet.kind, PacketError::TooLarge);

    // A closing record says nothing and leaves the room state alone.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(p.store(spec, Door::closed).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.room(address), (std::pair<std::size_t, std::size_t>{kept, 13}));

    // Other numbers are said again; fitting whole is said once.
    ::testing::internal::CaptureStderr();
    // Thirteen listed and the own one make 14, a new total, so the message comes again. Two listed
    // and the own one fit, and the store after that has nothing new to say.
    spec.executors->write(listed(13));
    ASSERT_TRUE(p.store(spec, Door::open).has_value());
    spec.executors->write(listed(2));
    ASSERT_TRUE(p.store(spec, Door::open).has_value());
    ASSERT_TRUE(p.store(spec, Door::open).has_value());
    const std::string said_later = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said_later.find("of the 14 computers"), std::string::npos) << said_later;
    const std::string again_line = address + ": this space's record lists every computer it's on again\n";
    EXPECT_TRUE(said_later.ends_with(again_line)) << said_later;
    // The first place the line is found is also the end of the text, so it was printed exactly
    // once.
    EXPECT_EQ(said_later.find(again_line), said_later.size() - again_line.size());
    EXPECT_EQ(p.room(address), std::nullopt);
}

TEST(PublisherStore, RecordTooLargeEvenEmptyFails) {
    FakeClock fake;
    Publisher p({}, fake.clock());
    DoorSpec spec(SigningKey::generate());
    // The hours text alone nearly fills the 1000 bytes. Dropping every executor still leaves the
    // record too large, so store has to return an error instead of a shortened record.
    spec.hours = std::string(990, 'h');
    spec.executors->write(listed(3));
    const auto r = p.store(spec, Door::open);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("v exceeds the BEP-44 1000-byte limit (")) << r.error().message;
    // A failed store must not leave anything behind for the web server to hand out.
    EXPECT_FALSE(p.records()->get(spec.key.address()).has_value());
    // The number taken stays used.
    EXPECT_EQ(p.next_seq(spec.key.address(), 0), fake.unix + 1);
}

// The pacing is a bucket of 80 turns per relay that refills at 16 a second. A turn returns how
// long the caller must wait: nothing while the bucket has turns, then 1/16 of a second for the
// first one beyond it.
TEST(PublisherPacing, TurnsOfOneRelay) {
    FakeClock fake;
    Publisher p({}, fake.clock());
    for (int i = 0; i < 80; ++i) EXPECT_EQ(p.turn("r").count(), 0) << i;
    EXPECT_DOUBLE_EQ(p.turn("r").count(), 1.0 / 16);
    EXPECT_EQ(p.turn("other").count(), 0);  // each relay has its own bucket

    Publisher q({}, fake.clock());
    for (int i = 0; i < 80; ++i) q.turn("r");
    // One second gives back 16 turns to the emptied bucket, so 16 are free and the seventeenth
    // waits.
    fake.advance(1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q.turn("r").count(), 0) << i;
    EXPECT_DOUBLE_EQ(q.turn("r").count(), 1.0 / 16);
    // At 16 a second an hour would bring 57600 turns; the cap keeps a burst after a pause to 80.
    fake.advance(3600);  // a long quiet spell fills the bucket only to 80
    for (int i = 0; i < 80; ++i) EXPECT_EQ(q.turn("r").count(), 0) << i;
    EXPECT_DOUBLE_EQ(q.turn("r").count(), 1.0 / 16);
}

// Stores a fresh open record for the key through p. This takes a sequence number in p and replaces
// the record p keeps, so a second call with the same key gives a higher number.
SignedPacket packet_at(Publisher& p, const SigningKey& key) {
    DoorSpec spec(key);
    return *p.store(spec, Door::open);
}

TEST(PublisherPush, NothingToDoOrNotAllowed) {
    FakeClock fake;
    TestRelay relay;
    // The same relay is listed four times so that a refusal traced once per relay would show up as
    // four records instead of one.
    Publisher p({relay.url(), relay.url(), relay.url(), relay.url()}, fake.clock());
    const SignedPacket packet = packet_at(p, SigningKey::generate());
    trace::clear();
    // An empty relay list returns at once and leaves no trace, unlike a push that isn't allowed,
    // which is traced.
    EXPECT_EQ(p.push_among({}, packet, NewerHeld::checked), 0u);
    EXPECT_TRUE(traced().empty());

    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "0");
    EXPECT_EQ(p.push(packet), 0u);
    const auto records = traced();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "skipped");
    EXPECT_EQ(records[0].reason, "publish-not-allowed");
    // The refusal concerns the whole push and is decided before any relay is chosen, so the record
    // carries no host.
    EXPECT_EQ(records[0].host, std::nullopt);
    EXPECT_EQ(records[0].address, packet.address);
    EXPECT_EQ(records[0].id.size(), 8u);
    EXPECT_FALSE(p.landed_within(packet.address, std::chrono::hours(1)));
    EXPECT_TRUE(relay.requests().empty());
}

TEST(PublisherPush, EveryRelayGetsItAndTheTraceSaysSo) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    FakeClock fake;
    TestRelay good, broken;
    // Answers every request with a plain server error. One relay failing must not keep the packet
    // from the other.
    broken.script([](const RelayRequest&) { return RelayReply{500, "oops", {}, {}, false}; });
    Publisher p({good.url(), broken.url()}, fake.clock());
    const SignedPacket packet = packet_at(p, SigningKey::generate());
    EXPECT_FALSE(p.landed_within(packet.address, std::chrono::seconds(1)));
    trace::clear();
    EXPECT_EQ(p.push(packet), 1u);
    EXPECT_EQ(good.stored("/" + packet.address), std::string(as_text(packet.body)));
    EXPECT_EQ(broken.requests().size(), 1u);  // no retry on 500
    auto records = traced();
    ASSERT_EQ(records.size(), 2u);
    // The order in which the two relays finish isn't fixed, so the successful one is moved to the
    // front before the fields are checked.
    if (records[0].outcome != "ready") std::swap(records[0], records[1]);
    // Both records belong to one push and share its id, which is how the outcomes at different
    // relays can be matched up.
    EXPECT_EQ(records[0].id, records[1].id);
    EXPECT_EQ(records[0].host, good.url().substr(std::string_view("http://").size()));  // the port kept
    EXPECT_EQ(records[0].reason, "stored");
    EXPECT_EQ(records[1].outcome, "failed");
    EXPECT_EQ(records[1].reason, "relay returned HTTP 500: oops");
    EXPECT_TRUE(p.landed_within(packet.address, std::chrono::seconds(1)));
    // The landing time is measured on the steady clock. After two seconds the push lies outside a
    // window of one second.
    fake.advance(2);
    EXPECT_FALSE(p.landed_within(packet.address, std::chrono::seconds(1)));
}

TEST(PublisherPush, PublishingStoresThenPushesLeniently) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    FakeClock fake;
    TestRelay taking, holding_newer;
    // This relay refuses with the text of a sequence conflict. Publishing treats that as success,
    // because an address already served by a newer record needs nothing more.
    holding_newer.script([](const RelayRequest&) { return RelayReply{409, "not the most recent", {}, {}, false}; });
    Publisher p({taking.url(), holding_newer.url()}, fake.clock());
    DoorSpec spec(SigningKey::generate());
    trace::clear();
    const auto packet = p.publish(spec, Door::open);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(taking.stored("/" + packet->address), std::string(as_text(packet->body)));
    // The kept copy and the pushed one are the same bytes, so the web server and the relays give
    // the same record.
    EXPECT_EQ(p.records()->get(packet->address), packet->body);
    const auto records = traced();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.outcome, "ready") << r.reason;
    EXPECT_EQ(holding_newer.requests().size(), 1u);  // lenient: no fetch to compare
}

TEST(PublisherPush, RetriesWaitAsTheRelaySays) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    // There are at most five attempts, with waits between them that double from 1 second. A 409
    // goes 1, 2, 4, 8, while a 429 is capped at 5 and so goes 1, 2, 4, 5. Retry-After replaces the
    // doubling under the same cap: 30 becomes 5, and 2 stays 2. A 404 isn't retried.
    struct Case {
        const char* what;
        std::vector<RelayReply> replies;  // the last one repeats
        std::vector<double> sleeps;
        std::size_t held;
        std::string reason;
    } cases[] = {
        {"conflicts then stored",
         {{409, "busy", {}, {}, false}, {409, "busy", {}, {}, false}, {409, "busy", {}, {}, false},
          {409, "busy", {}, {}, false}, {200, "", {}, {}, false}},
         {1, 2, 4, 8}, 1, "stored"},
        {"rate limited with a long wait",
         {{429, "", {{"Retry-After", "30"}}, {}, false}}, {5, 5, 5, 5}, 0, "relay is rate limiting (HTTP 429)"},
        {"rate limited without a wait", {{429, "", {}, {}, false}}, {1, 2, 4, 5}, 0, "relay is rate limiting (HTTP 429)"},
        {"rate limited with a short wait",
         {{429, "", {{"Retry-After", "2"}}, {}, false}, {204, "", {}, {}, false}}, {2}, 1, "stored"},
        {"not found", {{404, "", {}, {}, false}}, {}, 0, "relay returned HTTP 404"},
        {"conflicts five times", {{409, "", {}, {}, false}}, {1, 2, 4, 8}, 0, "relay returned HTTP 409"},
    };
    for (const auto& c : cases) {
        FakeClock fake;
        TestRelay relay;
        std::size_t n = 0;
        // The index stops at the last reply, so a list of one answers every attempt the same way.
        relay.script([&](const RelayRequest&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
        Publisher p({relay.url()}, fake.clock());
        const SignedPacket packet = packet_at(p, SigningKey::generate());
        trace::clear();
        EXPECT_EQ(p.push(packet), c.held) << c.what;
        EXPECT_EQ(fake.sleeps, c.sleeps) << c.what;
        // Each wait is followed by one more attempt, so there is one request more than there are
        // waits. Extra fetches would show here too.
        EXPECT_EQ(relay.requests().size(), c.sleeps.size() + 1) << c.what;
        ASSERT_EQ(traced().size(), 1u) << c.what;
        EXPECT_EQ(traced()[0].reason, c.reason) << c.what;
        // The trace counts the time of the attempts and the waits between them.
        double slept = 0;
        for (double s : c.sleeps) slept += s;
        // The fake clock moves just by the waits, so the time is exact: conflicts that are then
        // stored wait 1 + 2 + 4 + 8 seconds and are traced as 15000 ms. All attempts together make
        // a single trace record.
        EXPECT_EQ(traced()[0].ms, static_cast<std::uint64_t>(slept * 1000)) << c.what;
    }
}

TEST(PublisherPush, NewerRecordAtTheRelay) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    const SigningKey key = SigningKey::generate();
    TestRelay relay;
    // Another device put a record with a much higher number there.
    FakeClock other_clock;
    // Puts the other device's number 5000 above ours, since a first number is taken from the
    // clock.
    other_clock.unix += 5000;
    Publisher other({}, other_clock.clock());
    const SignedPacket theirs = packet_at(other, key);
    relay.put_stored("/" + key.address(), std::string(as_text(theirs.body)));
    // Every PUT is refused as a conflict, while other requests return nullopt and fall through to
    // the relay's usual handling. A fetch therefore still gets the stored record, which the
    // publisher needs in order to compare.
    relay.script([](const RelayRequest& req) -> std::optional<RelayReply> {
        if (req.method == "PUT") return RelayReply{409, "seq not the most recent", {}, {}, false};
        return std::nullopt;
    });

    FakeClock fake;
    Publisher p({relay.url()}, fake.clock());
    const SignedPacket ours = packet_at(p, key);
    trace::clear();
    // With NewerHeld::counts the conflict is enough: the relay holds something newer and is
    // counted as holding the address.
    EXPECT_EQ(p.push_among({relay.url()}, ours, NewerHeld::counts), 1u);
    EXPECT_EQ(traced().back().outcome, "ready");
    EXPECT_EQ(traced().back().reason, "newer-held");

    EXPECT_EQ(p.push(ours), 0u);  // not lenient, and the relay holds another packet
    EXPECT_EQ(traced().back().outcome, "failed");
    EXPECT_EQ(traced().back().reason, "newer-held");
    // The next record of the address goes above the relay's.
    EXPECT_GT(packet_at(p, key).seq, theirs.seq);

    // A relay that holds exactly this packet counts.
    relay.put_stored("/" + key.address(), std::string(as_text(ours.body)));
    // A new publisher with no numbers remembered for the address; p has already moved on to a
    // later record. The PUT is still answered with 409, so the push succeeds because the fetched
    // record equals the one being pushed.
    FakeClock fresh_clock;
    Publisher q({relay.url()}, fresh_clock.clock());
    EXPECT_EQ(q.push(ours), 1u);
    EXPECT_EQ(traced().back().outcome, "ready");
}

TEST(PublisherPush, OneAddressToOneRelayRunsInTurn) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    TestRelay relay;
    // Counts the requests being handled at the same time and the highest such count. Two pushes of
    // one address to one relay must not overlap, so the highest has to stay 1.
    std::atomic<int> in_flight{0}, most{0};
    // The relay holds the first push until the second has been started, so
    // the second meets the first in its lane or comes after it; never
    // before it.
    std::promise<void> arrived, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    relay.script([&](const RelayRequest&) -> std::optional<RelayReply> {
        const int now = ++in_flight;
        most = std::max(most.load(), now);
        // The exchange lets exactly one request take this branch. The others must pass by, because
        // setting the promise a second time would throw.
        if (first.exchange(false)) {
            arrived.set_value();
            released.wait();
        }
        --in_flight;
        return RelayReply{200, "", {}, {}, false};
    });
    // Two real threads meet at the relay here, so this test runs on the system clock and is
    // ordered by the promises instead of by time.
    Publisher p({relay.url()}, Publisher::Clock::system());
    const SigningKey key = SigningKey::generate();
    DoorSpec spec(key);
    // Stored first and so numbered lower. The pushes below go the other way round, newer before
    // older, which is the order that makes the older one pointless.
    const SignedPacket older = *p.store(spec, Door::open);
    const SignedPacket newer = *p.store(spec, Door::open);
    trace::clear();
    std::size_t held_newer = 0, held_older = 0;
    std::thread a([&] { held_newer = p.push(newer); });
    arrived.get_future().wait();  // the newer one holds the lane
    std::thread b([&] { held_older = p.push(older); });
    // The relay is let go after thread b has been created, whether or not b has reached the lane
    // yet. Both cases must end the same way.
    release.set_value();
    a.join();
    b.join();
    EXPECT_EQ(held_newer, 1u);
    EXPECT_EQ(held_older, 1u);  // skipped, and still counted as held
    // The older packet never reached the relay. Sending it could at best have been refused, as the
    // relay already had the newer one.
    EXPECT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(most.load(), 1);
    bool skipped = false;
    for (const auto& r : traced()) skipped = skipped || (r.outcome == "skipped" && r.reason == "superseded");
    EXPECT_TRUE(skipped);
}

// Sets the name and leaves the sequence number and publishing time to the publisher, which fills
// them in when it signs.
PersonRecord person_named(std::string name) {
    PersonRecord r;
    r.name = std::move(name);
    return r;
}

TEST(PublisherPerson, KeepsAnUnchangedRecordAndSignsAChangedOne) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    FakeClock fake;
    TestRelay relay;
    Publisher p({relay.url()}, fake.clock());
    const SigningKey key = SigningKey::generate();
    std::string name = "Ada";
    // Captures name by reference, so assigning to name further down changes what the next call
    // builds.
    auto builder = [&] { return person_named(name); };

    const auto first = p.person(builder, key, Source::kept, 3600);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(first->seq, fake.unix);

    // Time has passed but the content is the same. The comparison has to ignore the number and
    // time, or every call would sign and push a new record.
    fake.unix += 10;
    const auto same = p.person(builder, key, Source::kept, 3600);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->body, first->body);
    EXPECT_EQ(relay.requests().size(), 1u);  // nothing pushed

    name = "Ada L.";
    const auto changed = p.person(builder, key, Source::kept, 3600);
    ASSERT_TRUE(changed.has_value());
    // The new content gets a higher number, which relays need in order to accept it over the first
    // record.
    EXPECT_GT(changed->seq, first->seq);
    EXPECT_EQ(changed->open_person()->name, "Ada L.");
    EXPECT_EQ(changed->open_person()->published_at, fake.unix);
    EXPECT_EQ(relay.requests().size(), 2u);
    EXPECT_EQ(p.records()->get(key.address()), changed->body);
}

TEST(PublisherPerson, RenewsRecordsFromRelaysThatAreOld) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    // A record is renewed once it reaches nine tenths of the 3600 seconds given: 3239 is kept and
    // 3240 is renewed. One dated in the future has an age that can't be trusted and is renewed as
    // well.
    struct Case {
        std::int64_t age;  // seconds before now; negative lies in the future
        bool renewed;
    } cases[] = {{0, false}, {3239, false}, {3240, true}, {5000, true}, {-1, true}};
    const SigningKey key = SigningKey::generate();
    for (const auto& c : cases) {
        FakeClock fake;
        TestRelay relay;
        // The relay holds the same content published age seconds ago.
        PersonRecord held = person_named("Ada");
        held.seq = 5;
        // The subtraction is done in signed numbers so that an age of -1 adds a second and gives a
        // time just ahead of the clock.
        held.published_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(fake.unix) - c.age);
        const SignedPacket held_packet = *PersonRecord::sign(held, key);
        relay.put_stored("/" + key.address(), std::string(as_text(held_packet.body)));

        Publisher p({relay.url()}, fake.clock());
        const auto r = p.person([] { return person_named("Ada"); }, key, Source::relays, 3600);
        ASSERT_TRUE(r.has_value()) << c.age;
        // The content is the same in every case, so a different body can come just from a new
        // signing with a new number and time.
        EXPECT_EQ(r->body != held_packet.body, c.renewed) << c.age;
        // One request is the fetch of the current record; whatever is left over is pushes.
        const std::size_t puts = relay.requests().size() - 1;
        EXPECT_EQ(puts, c.renewed ? 1u : 0u) << c.age;
        if (!c.renewed) {
            // Keeping the relay's record also takes over its number 5, so that a later change is
            // signed as at least 6 even if the clock offers less.
            EXPECT_EQ(p.next_seq(key.address(), 0), 6u) << c.age;  // above the relay's number
        }
    }
}

TEST(PublisherPerson, AbsentOrBrokenCurrentRecordIsReplaced) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    FakeClock fake;
    TestRelay relay;
    const SigningKey key = SigningKey::generate();
    // Text that can't be read as a packet is treated like no record at all, and must not make the
    // call fail.
    relay.put_stored("/" + key.address(), "not a packet");
    Publisher p({relay.url()}, fake.clock());
    const auto r = p.person([] { return person_named("Ada"); }, key, Source::relays, 3600);
    ASSERT_TRUE(r.has_value());
    // There was no number to learn from the broken text, so the new record starts at the clock.
    EXPECT_EQ(r->seq, fake.unix);
    EXPECT_EQ(relay.stored("/" + key.address()), std::string(as_text(r->body)));

    // Without relays there is nothing to fetch from or push to, and the signed record is still
    // returned. Success means that a record exists, not that a relay took it.
    Publisher none({}, fake.clock());
    EXPECT_TRUE(none.person([] { return person_named("Ada"); }, key, Source::relays, 3600).has_value());
}

}  // namespace
}  // namespace tarnwick::hail::publisher_test

// Another person's home: their record and their home's doors found on test
// relays (the first valid record wins, an open and fresh home only, kept
// five minutes on the daemon's clock), and asking at doors that the test
// plays (devices in order, a 503 moves on, a refusal stops, the answers'
// texts as they reach callers).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/ways/ways.hpp"
#include "spaces_fixture.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/person_record.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::homes_test {
namespace {

using namespace std::chrono_literals;

// A daemon that knows two test relays, with the keys of one person and of their home. Tests plant
// signed records on the relays, call the lookups, and count the relays' GETs to tell a fresh
// question from a kept answer.
class Homes : public testing::SpacesTest {
protected:
    // The relays are members and so already have their addresses when the daemon is made. Their
    // order matters: tests rely on the first being asked before the second.
    void SetUp() override {
        d = make("work", Reaches{{first.url(), second.url()}, {}});
        ASSERT_TRUE(d);
    }

    std::string did() const { return "did:dht:" + person.address(); }
    // The form in which a person's record names the home and a caller gives a link: the address,
    // then the capability that opens the sealed record.
    std::string link() const { return "#" + home.address() + ":" + key.to_fragment(); }
    // Seconds on the daemon's clock, so that advancing that clock ages the records planted
    // earlier.
    std::uint64_t now() { return clock.now_ms() / 1000; }

    // The person's record on a relay, with a home link or none.
    void put_person(testing::TestRelay& relay, std::optional<std::string> home_link) {
        hail::PersonRecord record;
        // One counter serves both kinds of record, so a record planted later has a higher number
        // than those before it.
        record.seq = ++seq;
        record.published_at = now();
        record.name = "Ann";
        record.profile = std::move(home_link);
        auto packet = hail::PersonRecord::sign(record, person);
        ASSERT_TRUE(packet);
        // A relay serves a record under its signer's address, so a second put for the same person
        // on the same relay takes the place of the first.
        relay.put_stored("/" + person.address(), std::string(as_text(packet->body)));
    }
    // The home's record, sealed under the link's key, on the first relay.
    void put_home(bool open, std::uint64_t published_at, std::vector<hail::Executor> doors) {
        // The time is passed in rather than taken from now(), so that tests can plant a stale
        // record or one from the future.
        hail::FrameRecord record;
        record.frame_pk = home.address();
        record.seq = ++seq;
        record.open = open;
        record.published_at = published_at;
        record.executors = std::move(doors);
        // Signed by the home's key and sealed under the capability: a reader needs the link to
        // open it, not just the address.
        auto packet = record.sign_sealed(home, key);
        ASSERT_TRUE(packet);
        first.put_stored("/" + home.address(), std::string(as_text(packet->body)));
    }
    // Makes a new device key at each call, so two doors made here count as two devices.
    static hail::Executor door(const std::string& base) {
        hail::Executor e;
        e.device_pk = hail::SigningKey::generate().address();
        e.envelope_base = base;
        return e;
    }
    // The way expected for a door that has only a base: the base, then "/t/" and the home's
    // address.
    std::string way(const std::string& base) const { return base + "/t/" + home.address(); }
    // Sums the GETs of both relays since the start. Tests compare two readings: equal means that
    // no relay was asked in between.
    std::size_t gets() const {
        std::size_t n = 0;
        for (const auto* relay : {&first, &second})
            for (const auto& request : relay->requests()) n += request.method == "GET";
        return n;
    }

    // Declared ahead of the relays, so it is set before they and the daemon are made, and it
    // outlives the relays.
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};  // relays on plain http
    testing::TestRelay first;
    testing::TestRelay second;
    hail::SigningKey person = hail::SigningKey::generate();
    hail::SigningKey home = hail::SigningKey::generate();
    hail::CapabilityKey key = hail::CapabilityKey::generate();
    std::uint64_t seq = 0;
};

// ---- a person's record ----

TEST_F(Homes, ADidOfAnotherMethodAsksNoRelay) {
    // Another method, an address that is too short, an empty text and a prefix with nothing after
    // it. Each is turned down by its form, with the text given back in the message.
    for (const std::string bad : {"did:key:z6Mk", "did:dht:short", "", "did:dht:"}) {
        auto got = person_packet_of(*d, bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message, "not a did:dht DID: " + bad);
        auto doors = home_doors_of(*d, bad);
        ASSERT_FALSE(doors);
        EXPECT_EQ(doors.error().message, "not a did:dht DID: " + bad);
    }
    // Read after the loop, so it covers both calls for each of the four texts.
    EXPECT_EQ(gets(), 0u);
}

TEST_F(Homes, TheFirstRelayWithAValidPersonRecordWins) {
    auto none = person_packet_of(*d, did());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no record for " + did() + " on any relay");

    // The first relay holds a space record at the person's address: signed,
    // but not a person record. The second holds theirs.
    hail::FrameRecord space;
    // The signature is right for the address and the number 50 is far above the 1 that put_person
    // gives. Only the kind of record is wrong, so neither a check of the signature nor a choice by
    // the highest number would pass over it.
    space.frame_pk = person.address();
    space.seq = 50;
    space.open = true;
    auto not_a_person = space.sign(person);
    ASSERT_TRUE(not_a_person);
    first.put_stored("/" + person.address(), std::string(as_text(not_a_person->body)));
    put_person(second, link());
    auto got = person_packet_of(*d, did());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->seq, seq);
    ASSERT_TRUE(got->open_person());
    EXPECT_EQ(got->open_person()->profile, link());

    // Bytes that do not verify for the address are passed over too.
    first.put_stored("/" + person.address(), std::string(80, 'x'));
    // The first relay now holds bytes that are no record, and the lookup still goes on to the
    // second.
    EXPECT_TRUE(person_packet_of(*d, did()));
}

// ---- the home's doors ----

TEST_F(Homes, AHomeIsOpenOnlyWhenSaidAndFresh) {
    put_person(first, link());
    const hail::Executor only = door("https://ann.example");
    struct Case {
        const char* what;
        bool open;
        std::int64_t age;
        bool gives;
    };
    // The limit is three hours, 10,800 seconds: an age of 10,799 still opens and 10,800 does not.
    // A negative age stands for a time ahead of this clock and counts as fresh. A record that does
    // not say open is closed however new it is.
    const Case cases[] = {
        {"open, two hours old", true, 2 * 3600, true},
        {"open, a second short of three hours", true, 10'799, true},
        {"open, three hours old", true, 10'800, false},
        {"open, four hours old", true, 4 * 3600, false},
        {"open, published ahead of this clock", true, -600, true},
        {"not open, a minute old", false, 60, false},
    };
    for (const auto& c : cases) {
        // Worked out with signed numbers because an age may be negative: -600 gives a time ten
        // minutes ahead.
        put_home(c.open, static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) - c.age), {only});
        // Keeps no entry, which empties the cache; otherwise the doors kept by an earlier case
        // would answer for this one.
        d->caches().home_doors.retain([](const auto&, const auto&) { return false; });
        auto got = home_doors_of(*d, did());
        if (!c.gives) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message, "their home is closed") << c.what;
            // A closed home leaves nothing behind, so it can be found as soon as it opens.
            EXPECT_FALSE(d->caches().home_doors.get(did())) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what << ": " << got.error().message;
        EXPECT_EQ(got->ways, std::vector<std::string>{way("https://ann.example")}) << c.what;
        EXPECT_EQ(got->address, home.address());
        EXPECT_TRUE(got->key == key);
    }
}

TEST_F(Homes, WaysOfTheFirstDoorComeBeforeTheSecond) {
    put_person(first, link());
    hail::Executor one = door("https://one.example");
    // With a direct address and a certificate hash besides its base, this door gives two ways, and
    // the second door gives one: three in all.
    one.direct_addrs = {"203.0.113.5:4433"};
    one.cert_hash = base64url_encode(Bytes(32, 1));
    put_home(true, now(), {one, door("https://two.example")});
    auto got = home_doors_of(*d, did());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->ways.size(), 3u);
    EXPECT_EQ(got->ways.back(), way("https://two.example"));
    // The order of the first door's own ways is left open. The search stops short of the last
    // element, so the base way must stand somewhere ahead of the second door's.
    EXPECT_NE(std::find(got->ways.begin(), got->ways.end() - 1, way("https://one.example")), got->ways.end() - 1);
}

TEST_F(Homes, AHomeIsKeptFiveMinutes) {
    put_person(first, link());
    put_home(true, now(), {door("https://old.example")});
    ASSERT_TRUE(home_doors_of(*d, did()));
    // The count after the first lookup is the mark: while the home is kept it must not move.
    const std::size_t asked = gets();
    EXPECT_GT(asked, 0u);

    // The home moves; within 299 s the kept doors answer without a relay.
    put_home(true, now(), {door("https://new.example")});
    // One second short of five minutes: the relay already has the new door, yet the old one is
    // still the answer.
    clock.advance(299s);
    auto kept = home_doors_of(*d, did());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->ways, std::vector<std::string>{way("https://old.example")});
    EXPECT_EQ(gets(), asked);

    // At 300 s it is asked again and replaced.
    clock.advance(1s);
    // At exactly 300 seconds the kept entry no longer counts, so the limit itself is already too
    // old.
    auto fresh = home_doors_of(*d, did());
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->ways, std::vector<std::string>{way("https://new.example")});
    EXPECT_GT(gets(), asked);
    // The new answer is kept in its turn, so another call leaves the count where it is.
    const std::size_t again = gets();
    EXPECT_TRUE(home_doors_of(*d, did()));
    EXPECT_EQ(gets(), again);
}

TEST_F(Homes, FailuresAreNotKept) {
    // The record is valid but names no home, which has its own message, apart from a home whose
    // record is not found.
    put_person(first, std::nullopt);
    auto no_home = home_doors_of(*d, did());
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().message, "no home");

    // The next call asks at once, and finds the home once it is named.
    put_person(first, link());
    // The home is now named but has no record on a relay. The error changes although the clock has
    // not moved, so the first failure was not kept.
    auto unresolved = home_doors_of(*d, did());
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message, "no relay had a record for " + home.address());
    // An open home that names no doors is still found: the result is a success with no ways, and
    // it is left to the caller to deal with that.
    put_home(true, now(), {});
    auto empty = home_doors_of(*d, did());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->ways.empty());
}

TEST_F(Homes, ADoorOfALinkIsFoundAsTheTapFindsIt) {
    put_home(true, now(), {door("https://ann.example")});
    auto got = door_of_link(*d, link());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->ways, std::vector<std::string>{way("https://ann.example")});
    EXPECT_EQ(got->address, home.address());
    EXPECT_TRUE(got->key == key);

    // The same link is looked up again at once and sees the new record. Here a record without
    // doors is an error, unlike in home_doors_of.
    put_home(true, now(), {});
    auto none = door_of_link(*d, link());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "could not reach their Tarnwick (its record names no door)");
}

TEST_F(Homes, ARecordOfALinkIsTheFirstThatOpensUnderItsKey) {
    // On the second relay only, plain: a record that is not sealed opens
    // without the link's key; the first relay's 404 is passed over.
    hail::FrameRecord plain;
    // Planted unsealed and on the second relay only, so the lookup must both go on after the first
    // relay and read a plain record.
    plain.frame_pk = home.address();
    plain.seq = 3;
    plain.open = true;
    plain.published_at = now();
    plain.executors = {door("https://plain.example")};
    auto packet = plain.sign(home);
    ASSERT_TRUE(packet);
    second.put_stored("/" + home.address(), std::string(as_text(packet->body)));
    auto got = record_of_link(*d, link());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->address, home.address());
    EXPECT_TRUE(got->key == key);
    ASSERT_EQ(got->record.executors.size(), 1u);
    EXPECT_EQ(got->record.executors[0].envelope_base, "https://plain.example");

    // Sealed on the first relay: that one wins, the second is not asked.
    put_home(true, now(), {door("https://sealed.example")});
    // Taken before the lookup: exactly one more GET means that the first relay's answer ended the
    // search.
    const std::size_t before = gets();
    got = record_of_link(*d, link());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->record.executors.size(), 1u);
    EXPECT_EQ(got->record.executors[0].envelope_base, "https://sealed.example");
    EXPECT_EQ(gets(), before + 1);

    // Sealed under another key: it opens nowhere. A link that does not
    // read asks nothing.
    const std::string other = "#" + home.address() + ":" + hail::CapabilityKey::generate().to_fragment();
    // Puts a sealed record in place of the plain one, which would have opened under the other key
    // too. Now neither relay has a record that this link can open.
    second.put_stored("/" + home.address(), std::string(as_text(plain.sign_sealed(home, key)->body)));
    auto none = record_of_link(*d, other);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no relay had a record for " + home.address());
    const std::size_t asked = gets();
    auto unread = record_of_link(*d, "not a link");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().message, "a link is <address>:<capability>");
    // A text that is no link fails while it is read, before a relay is asked.
    EXPECT_EQ(gets(), asked);
}

TEST_F(Homes, AnInvitationToAnOwnSpaceSendsNothing) {
    // The space is made under number 7, so the same number gives its signing key from the seed
    // below, and the record planted for it is truly signed.
    const std::string address = own("Plans", 7);
    const std::string own_link = "#" + address + ":" + key.to_fragment();
    const hail::SigningKey space_key = d->vault().seed()->frame_key(7);
    hail::FrameRecord record;
    record.frame_pk = address;
    record.open = true;
    record.published_at = now();
    // The record names a door, so the refusal cannot come from a lack of doors to ask.
    record.executors = {door("https://127.0.0.1:9")};
    auto packet = record.sign_sealed(space_key, key);
    ASSERT_TRUE(packet);
    first.put_stored("/" + address, std::string(as_text(packet->body)));

    auto got = ask_at_home(*d, "INVITE.TAKE abc", own_link, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "that is your own invitation");
}

// ---- asking at doors ----

// Doors the test plays: each way answers as planted; what was asked is
// written down as "reach <ways>" and "<way> <line> <body>".
struct PlayedDoors {
    std::map<std::string, peer::PeerResult<std::pair<std::string, std::string>>> reached;  // by first way
    std::map<std::string, peer::PeerResult<peer::Reply>> answers;                          // by way
    std::vector<std::string> asked;

    // The steps point back to this object, so it must outlive them. A way that was not planted
    // makes at() throw, so a request the test did not foresee does not pass unseen. The kept and
    // forget steps are left unset here.
    AskSteps steps() {
        AskSteps s;
        s.reach = [this](const std::vector<std::string>& ways) {
            asked.push_back("reach " + ways.front());
            return reached.at(ways.front());
        };
        s.send = [this](const std::string& way, const std::string& line, std::string_view body) {
            asked.push_back(way + " " + line + " " + std::string(body));
            return answers.at(way);
        };
        return s;
    }
};

// A race that was won: the way that answered and the token "tok", which then shows in the lines
// sent as "s:tok".
peer::PeerResult<std::pair<std::string, std::string>> signed_in(const std::string& way) {
    return std::pair<std::string, std::string>{way, "tok"};
}
peer::PeerResult<peer::Reply> answer(std::uint16_t status, std::string body) { return peer::Reply{status, body}; }

// Once the daemon stops no ask leaves but what the stop says itself.
TEST_F(Homes, AStoppingDaemonAsksOnlyWhatTheStopSays) {
    // No ways are given, so an ask that is let through ends in the message about no door. "shut
    // down" can come only from the check of the stop, and at_stop lifts that check.
    const struct {
        bool stopping, at_stop;
        const char* error;
    } cases[] = {
        {false, false, "could not reach their Tarnwick (its record names no door)"},
        {true, false, "shut down"},
        {true, true, "could not reach their Tarnwick (its record names no door)"},
    };
    for (const auto& c : cases) {
        d->stopping.store(c.stopping);
        auto got = ask_at_doors(*d, {}, home.address(), key, "PRESENCE", "{}", true, c.at_stop);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error) << c.stopping << c.at_stop;
    }
}

TEST(AskAtDoors, DevicesInTurn) {
    const std::string a = "https://a.example/t/x", b = "https://b.example/t/x", c = "https://c.example/t/x";
    struct Case {
        const char* what;
        std::map<std::string, peer::PeerResult<std::pair<std::string, std::string>>> reached;
        std::map<std::string, peer::PeerResult<peer::Reply>> answers;
        std::optional<std::string> body;  // the result's body, else
        std::string error;                // its message
        std::vector<std::string> asked;
    };
    // Moving on and stopping are told apart here. A 503 or a device that is not reached leads to
    // the next device, and if none is left the last reason is the one said. A refused identity,
    // another failing status such as 404 or 504, or a request lost after signing in ends the ask,
    // and later devices are not tried. A 504 is worded as not reached, while a 404 or 409 gives
    // the door's own text.
    const std::vector<Case> cases{
        {"the first answers 503, the second 200",
         {{a, signed_in(a)}, {b, signed_in(b)}},
         {{a, answer(503, "busy")}, {b, answer(200, "welcome")}},
         "welcome",
         "",
         {"reach " + a, a + " KNOCK hi s:tok body", "reach " + b, b + " KNOCK hi s:tok body"}},
        {"the first refuses this identity",
         {{a, peer::fail_peer(peer::PeerError::refused("blocked"))}, {b, signed_in(b)}},
         {{b, answer(200, "welcome")}},
         std::nullopt,
         "peer refused this identity: blocked",
         {"reach " + a}},
        {"the first is unreachable, the second answers 404",
         {{a, peer::fail_peer(peer::PeerError::no_way({{a, "timed out"}}))}, {b, signed_in(b)}, {c, signed_in(c)}},
         {{b, answer(404, "nobody by that name")}, {c, answer(200, "welcome")}},
         std::nullopt,
         "nobody by that name",
         {"reach " + a, "reach " + b, b + " KNOCK hi s:tok body"}},
        {"a door answers 504",
         {{a, signed_in(a)}},
         {{a, answer(504, "their device is asleep")}},
         std::nullopt,
         "could not reach their Tarnwick (their device is asleep)",
         {"reach " + a, a + " KNOCK hi s:tok body"}},
        {"every device answers 503",
         {{a, signed_in(a)}, {b, signed_in(b)}},
         {{a, answer(503, "busy")}, {b, answer(503, "still busy")}},
         std::nullopt,
         "could not reach their Tarnwick (still busy)",
         {"reach " + a, a + " KNOCK hi s:tok body", "reach " + b, b + " KNOCK hi s:tok body"}},
        {"no device is reached",
         {{a, peer::fail_peer(peer::PeerError::no_way({{a, "timed out"}}))},
          {b, peer::fail_peer(peer::PeerError(Error{ErrorKind::unavailable, "no answer"}))}},
         {},
         std::nullopt,
         "could not reach their Tarnwick (no answer)",
         {"reach " + a, "reach " + b}},
        {"a request that fails on its way ends it",
         {{a, signed_in(a)}, {b, signed_in(b)}},
         {{a, peer::fail_peer(peer::PeerError::no_answer("a.example"))}, {b, answer(200, "welcome")}},
         std::nullopt,
         "no answer at a.example",
         {"reach " + a, a + " KNOCK hi s:tok body"}},
        {"a body that is not UTF-8 is said with its bad bytes replaced",
         {{a, signed_in(a)}},
         {{a, answer(409, "no\xff")}},
         std::nullopt,
         "no\xEF\xBF\xBD",
         {"reach " + a, a + " KNOCK hi s:tok body"}},
    };
    for (const auto& c_ : cases) {
        // Each case gets its own copy of the maps and an empty list of calls.
        PlayedDoors doors{c_.reached, c_.answers, {}};
        std::vector<std::string> ways;
        // The ways offered are the keys of the map, which is sorted, so they come as a, b, c. In
        // the 404 case c is offered too, and its absence from the calls shows that the answer
        // ended the ask.
        for (const auto& [way, reached] : c_.reached) ways.push_back(way);
        auto got = ask_over(doors.steps(), ways, "KNOCK hi", "body", true);
        if (c_.body) {
            ASSERT_TRUE(got) << c_.what << ": " << got.error().message;
            EXPECT_EQ(*got, *c_.body) << c_.what;
        } else {
            ASSERT_FALSE(got) << c_.what;
            EXPECT_EQ(got.error().message, c_.error) << c_.what;
        }
        EXPECT_EQ(doors.asked, c_.asked) << c_.what;
    }
}

TEST(AskAtDoors, NoWaysAtAll) {
    PlayedDoors doors;
    // The message is the same with and without signing in, and neither tries a door.
    for (const bool sign_in : {true, false}) {
        auto got = ask_over(doors.steps(), {}, "KNOCK", "", sign_in);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "could not reach their Tarnwick (its record names no door)");
    }
    EXPECT_TRUE(doors.asked.empty());
}

TEST(AskAtDoors, WaysOfOneDoorAreOneDevice) {
    // The same certificate hash at the end of both ways marks them as one door, though the
    // addresses differ.
    const std::string hash = "#" + base64url_encode(Bytes(32, 7));
    const std::string near = "wt://192.168.1.4:4433/x" + hash, far = "wt://203.0.113.5:4433/x" + hash;
    PlayedDoors doors;
    // Planted under the near way only, since the steps look a race up by its first way; a second
    // race for the far way would find nothing planted.
    doors.reached = {{near, peer::fail_peer(peer::PeerError::no_way({{near, "timed out"}, {far, "timed out"}}))}};
    auto got = ask_over(doors.steps(), {near, far}, "KNOCK", "", true);
    ASSERT_FALSE(got);
    // One race over both ways, and its whole text in the message.
    EXPECT_EQ(doors.asked, std::vector<std::string>{"reach " + near});
    EXPECT_EQ(got.error().message,
              "could not reach their Tarnwick (" + near + ": timed out; " + far + ": timed out)");
}

// With sign_in false there is no reach and no token: the line goes straight to the first way. The
// space at the end of the expected calls is the joint before an empty body.
TEST(AskAtDoors, WithoutSigningInTheLineGoesAsItIs) {
    const std::string a = "https://a.example/t/x", b = "https://b.example/t/x";
    PlayedDoors doors;
    doors.answers = {{a, answer(403, "members only")}, {b, answer(200, "fine")}};
    auto refused = ask_over(doors.steps(), {a, b}, "KEY.RESTARTING", "", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "members only");
    EXPECT_EQ(doors.asked, std::vector<std::string>{a + " KEY.RESTARTING "});

    doors.asked.clear();
    // Here a request without an answer leads on to the next door, whereas after signing in it ends
    // the ask. The 403 above, being an answer, did end it.
    doors.answers[a] = peer::fail_peer(peer::PeerError::no_answer("a.example"));
    auto got = ask_over(doors.steps(), {a, b}, "KEY.RESTARTING", "", false);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "fine");
    EXPECT_EQ(doors.asked, (std::vector<std::string>{a + " KEY.RESTARTING ", b + " KEY.RESTARTING "}));
}

TEST(AskAtDoors, AKeptTokenIsTriedOnceAndForgottenWhenRefused) {
    const std::string a = "https://a.example/t/x";
    // A kept token that works saves the reach. A 401 or no answer drops it, signs in anew and
    // sends the line once more with "tok". The token "o ld" has a space and would break the line
    // into other words, so it is dropped without being sent, and its planted answer must not show.
    const struct {
        const char* what;
        std::string kept_token;
        peer::PeerResult<peer::Reply> kept_answer;
        std::vector<std::string> asked;
        std::string body;
    } cases[] = {
        {"taken", "old", answer(200, "kept"), {a + " KNOCK s:old "}, "kept"},
        {"refused as a stranger", "old", answer(401, "say who you are before knocking"),
         {a + " KNOCK s:old ", "forget " + a, "reach " + a, a + " KNOCK s:tok "}, "fresh"},
        {"its way does not answer", "old", peer::fail_peer(peer::PeerError::no_answer("a.example")),
         {a + " KNOCK s:old ", "forget " + a, "reach " + a, a + " KNOCK s:tok "}, "fresh"},
        {"a token that is no line word", "o ld", answer(200, "never sent"),
         {"forget " + a, "reach " + a, a + " KNOCK s:tok "}, "fresh"},
    };
    for (const auto& c : cases) {
        // The answers stay empty because send is replaced below; only the reach is still taken
        // from the maps.
        PlayedDoors doors{{{a, signed_in(a)}}, {}, {}};
        AskSteps steps = doors.steps();
        bool first = true;
        steps.send = [&](const std::string& way, const std::string& line, std::string_view body) {
            doors.asked.push_back(way + " " + line + " " + std::string(body));
            // The exchange clears first on the first call whatever the line is, so the planted
            // answer can be given only then. In the "o ld" case the first line already ends in
            // "s:tok" and gets the fresh answer.
            if (std::exchange(first, false) && line.ends_with("s:" + c.kept_token)) return c.kept_answer;
            return answer(200, "fresh");
        };
        // Offers the same token however often it is asked, even after forget, so trying it just
        // once is shown to be the doing of ask_over.
        steps.kept = [&](const std::vector<std::string>& ways) -> std::optional<std::pair<std::string, std::string>> {
            return std::pair<std::string, std::string>{ways.front(), c.kept_token};
        };
        // Only writes the call down, which places the forgetting in order: after the failed try
        // and before the new reach.
        steps.forget = [&](const std::string& way) { doors.asked.push_back("forget " + way); };
        auto got = ask_over(steps, {a}, "KNOCK", "", true);
        ASSERT_TRUE(got) << c.what << ": " << got.error().message;
        EXPECT_EQ(*got, c.body) << c.what;
        EXPECT_EQ(doors.asked, c.asked) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::daemon::homes_test

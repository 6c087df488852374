// The ways of a space: this device's own ways and the filter that drops
// them with repeats, door rows turned into ways (a removed member's row and
// another person's loopback leading nowhere), and the full list of a
// space's ways with the order of its sources and their owner flags.

#include <gtest/gtest.h>

#include "daemon/rows/owner_tables.hpp"
#include "daemon/spaces_fixture.hpp"
#include "model/row_values.hpp"
#include "peer/locators.hpp"
#include "store/shelf.hpp"
#include "store/sync_state.hpp"
#include "substrate/publisher.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {

// GoogleTest looks for PrintTo by argument-dependent lookup, which does not search an unnamed
// namespace inside the type's own. So it stands here, before the unnamed namespace opens; moved
// below, failed comparisons would lose this readable form. A way with no device prints as "none".
void PrintTo(const ExchangeWay& w, std::ostream* out) {
    *out << "{" << w.way << ", " << (w.owner_door ? "owner" : "not owner") << ", " << w.device.value_or("none") << "}";
}

namespace {

// One certificate hash, 32 bytes of the value 7, goes both into the executors below and into the
// ways expected from them, so the two sides can be compared as whole strings.
const std::string k_hash = base64url_encode(Bytes(32, 7));

std::string wt_way(const std::string& host, const std::string& address) {
    return "wt://" + host + "/" + address + "#" + k_hash;
}

hail::Executor executor(const std::string& device, std::vector<std::string> direct) {
    hail::Executor e;
    e.device_pk = device;
    e.direct_addrs = std::move(direct);
    e.cert_hash = k_hash;
    return e;
}

// Gives the stored text of a door row. An empty url with an executor is a door known only by its
// direct addresses; an empty url without one names no way at all. The last field stays unset here,
// while a later test sets it to false to mark a copy kept on demand.
std::string door_value(const std::string& url, std::optional<hail::Executor> e = std::nullopt) {
    return space::DoorRow{url, std::move(e), 1'700'000'000, std::nullopt, std::nullopt}.to_text();
}

// Only key and value are filled in, the other fields of the op keep their defaults. The value is
// optional because store::Op allows an op without one.
store::Op row(const std::string& key, std::optional<std::string> value) {
    store::Op op;
    op.key = key;
    op.value = std::move(value);
    return op;
}

TEST(OwnWays, Prefixes) {
    struct Case {
        std::vector<std::string> direct;
        std::optional<std::string> relay;
        std::vector<std::string> prefixes;
    };
    const Case cases[] = {
        {{}, std::nullopt, {"http://127.0.0.1:41000/"}},
        {{"192.168.1.7:4433", "[2001:db8::1]:4433"}, std::nullopt,
         {"http://127.0.0.1:41000/", "wt://192.168.1.7:4433/", "wt://[2001:db8::1]:4433/"}},
        {{}, "https://relay.example:7443/", {"http://127.0.0.1:41000/", "wt://relay.example:7443/"}},
        {{}, "https://https://relay.example:7443//", {"http://127.0.0.1:41000/", "wt://relay.example:7443/"}},
        {{}, "wss://relay.example/", {"http://127.0.0.1:41000/", "wt://wss://relay.example/"}},
    };
    for (const auto& c : cases) EXPECT_EQ(own_way_prefixes("http://127.0.0.1:41000", c.direct, c.relay), c.prefixes);
}

TEST(OwnWays, DroppedWithRepeats) {
    const auto prefixes = own_way_prefixes("https://me.example", {"10.0.0.1:4433"}, std::nullopt);
    const std::vector<std::pair<std::string, bool>> ways{
        {"wt://10.0.0.1:4433/s#h", true},    // own
        {"wt://10.0.0.1:44331/s#h", true},   // another port: not own
        {"https://me.example/t/s", false},   // own
        {"https://you.example/t/s", true},
        {"https://you.example/t/s", false},  // a repeat: the first stays
        {"wt://10.0.0.1:4433/s#h", false},   // own again: never counted as seen
        {"wt://10.0.0.1:44331/s#h", false},
    };
    // Seven ways go in and two come out, in their first order. A repeat is told by the way alone:
    // the later entries with false are dropped, and the flag of the first one stays.
    EXPECT_EQ(drop_own_ways(ways, prefixes),
              (std::vector<std::pair<std::string, bool>>{{"wt://10.0.0.1:44331/s#h", true}, {"https://you.example/t/s", true}}));
    EXPECT_TRUE(drop_own_ways(std::vector<std::string>{}, prefixes).empty());
    // The overload for plain strings follows the same rule. With no prefixes nothing counts as
    // own, so only the second "a" goes.
    EXPECT_EQ(drop_own_ways(std::vector<std::string>{"a", "b", "a"}, {}), (std::vector<std::string>{"a", "b"}));
}

TEST(DoorRows, TheirWays) {
    const std::string me = "did:dht:me", bob = "did:dht:bob", gone = "did:dht:gone";
    // The roster holds bob alone. This person is not on it, yet their laptop row gives a way
    // below, so a person's own rows need no roster entry.
    RowsSeen seen{me + "#here", me, roles::MemberList{{roles::Member{bob, roles::Role::collaborator, ""}}}, std::nullopt};
    // The url rows mostly end in "/t/S", the space they were written for, while the call below
    // asks for "A". The rows from "door/nohash" on are malformed keys, unreadable or empty values,
    // and a key that is no door; each must be passed over without stopping the rest.
    const std::vector<store::Op> rows{
        row("door/" + me + "#here", door_value("https://here.example/t/S")),          // this device
        row("door/" + me + "#laptop", door_value("https://laptop.example/t/S")),      // rewritten for A
        row("door/" + bob + "#pc", door_value("", executor("pc", {"203.0.113.5:4433", "127.0.0.1:4433"}))),
        row("door/" + bob + "#pi", door_value("http://127.0.0.1:8080/t/S")),           // bob's loopback
        row("door/" + bob + "#ll", door_value("https://[fe80::1]:8443/t/S")),          // bob's link-local
        row("door/" + bob + "#any", door_value("http://0.0.0.0:8080/t/S")),            // this machine too
        row("door/" + bob + "#mapped", door_value("http://[::ffff:127.0.0.1]:8080/t/S")),
        row("door/" + gone + "#old", door_value("https://old.example/t/S")),           // not on the roster
        row("door/" + me + "#odd", door_value("https://odd.example/t/other")),         // not ending so: as it is
        row("door/nohash", door_value("https://x.example/t/S")),
        row("door/#dev", door_value("https://x.example/t/S")),
        row("door/" + me + "#", door_value("https://x.example/t/S")),
        row("door/" + me + "#a/b", door_value("https://x.example/t/S")),
        row("door/" + me + "#json", std::string("not json")),
        row("door/" + me + "#empty", door_value("")),
        row("seat/x", std::string("{}")),
    };
    EXPECT_EQ(ways_from_rows(rows, "S", "A", seen),
              (std::vector<DoorWay>{{me + "#laptop", "https://laptop.example/t/A"},
                                    {bob + "#pc", wt_way("203.0.113.5:4433", "A")},
                                    {me + "#odd", "https://odd.example/t/other"}}));
    // Asked for the space itself, a url is given back as it is.
    EXPECT_EQ(ways_from_rows({rows[1]}, "S", "S", seen).at(0).way, "https://laptop.example/t/S");
    // This person's own loopback is theirs to name.
    EXPECT_EQ(ways_from_rows({row("door/" + me + "#pi", door_value("http://127.0.0.1:8080/t/S"))}, "S", "S", seen).size(),
              1u);
    // Two profiles of one machine in test mode: another person's loopback
    // door is a way, and the roster still decides.
    seen.others_may_be_here = true;
    // rows[2], rows[3] and rows[7] are bob's pc, bob's loopback url and the door of the person who
    // is not on the roster.
    const auto near = ways_from_rows({rows[2], rows[3], rows[7]}, "S", "S", seen);
    EXPECT_EQ(near, (std::vector<DoorWay>{{bob + "#pc", wt_way("203.0.113.5:4433", "S")},
                                          {bob + "#pi", "http://127.0.0.1:8080/t/S"}}));
}

TEST(DoorRows, ByDevice) {
    // The ways of one device keep the order they came in, b1 before b2, although another device's
    // way lies between them. The devices themselves are sorted by the map.
    const auto grouped = doors_by_device({{"B", "b1"}, {"A", "a1"}, {"B", "b2"}});
    EXPECT_EQ(grouped, (std::map<std::string, std::vector<std::string>>{{"A", {"a1"}}, {"B", {"b1", "b2"}}}));
}

TEST(DoorRows, TheKeyOfAnExchangesMarks) {
    // The two ways differ in host but share the hash, as one machine does when reached from
    // outside and from its own network.
    const std::string a = wt_way("203.0.113.5:4433", "S"), b = wt_way("192.168.1.7:4433", "S");
    // Two ways to one door known by its device: one key for both.
    EXPECT_EQ(mark_key(ExchangeWay{a, true, "pc"}), "pc");
    // Neither the host nor the owner flag enters the key once the device is known.
    EXPECT_EQ(mark_key(ExchangeWay{b, false, "pc"}), "pc");
    // Unknown device: the way's door key, shared by every wt:// way to it.
    EXPECT_EQ(mark_key(ExchangeWay{a, true, std::nullopt}), "wt://#" + k_hash);
    EXPECT_EQ(mark_key(ExchangeWay{b, true, std::nullopt}), "wt://#" + k_hash);
    // An https way carries no certificate hash to go by, so without a device the whole url is its
    // key.
    EXPECT_EQ(mark_key(ExchangeWay{"https://x.example/t/S", true, std::nullopt}), "https://x.example/t/S");
}

// Sets up spaces whose rows come from elsewhere: each test fills a space's store through put_rows,
// then asks the daemon for ways. The space's folder must exist first, so own or copy is called
// before put_rows.
class SpaceWays : public testing::SpacesTest {
protected:
    // Appends rows to a space's log by hand, as other devices' merges would.
    void put_rows(const std::string& name, const std::function<void(store::Store&)>& fill) {
        const auto paths = door::shelf_paths(folder_of(name), door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(paths);
        // The store is local to this function and is gone before the test asks the daemon
        // anything. A failed ASSERT leaves only this function, so the calling test would run on
        // with its rows missing.
        auto rows = store::Store::open_with(paths->log, paths->meta, "test", store::Compaction::never, clock);
        ASSERT_TRUE(rows) << rows.error().text();
        fill(*rows);
    }
    // Every row written through here has the same author, also the door rows of different people.
    // Whose door it is must therefore come from the key.
    static void put(store::Store& rows, const std::string& key, const std::string& value) {
        ASSERT_TRUE(rows.put("member:did:dht:x", key, value));
    }
    // "settings/owner" naming `owner`, signed by the space's own key.
    static void put_owner(store::Store& rows, const hail::SigningKey& space_key, const std::string& owner) {
        // The space's address serves twice: it is the scope bound into the signed bytes, and it
        // forms the author "owner:did:dht:" plus address. Both must belong to space_key, or the
        // signature and the named author would not fit together.
        const std::string scope = space_key.address();
        store::Signer sign = [&](const store::OpRef& op) {
            return base64url_encode(space_key.sign(as_bytes(op.signed_bytes(scope))));
        };
        // The owner's did is pasted into the JSON without escaping, so it must hold no quotes or
        // backslashes. For "did:dht:alice" the value is {"did":"did:dht:alice"}.
        ASSERT_TRUE(rows.put_signed_as("owner:did:dht:" + scope, "settings/owner", R"({"did":")" + owner + R"("})",
                                       sign, std::nullopt));
    }
    std::string me() const { return d->user_did(); }
    std::string here() const { return device_name(*d); }
};

TEST_F(SpaceWays, AnOwnSpaceRecordFirstThenDoorRows) {
    // The 3 here and the 3 in frame_key below must stay equal. They make space_key the key behind
    // the address s, which the owner row and the signed record both rely on.
    const std::string s = own("plans", 3);
    const auto space_key = d->vault().seed()->frame_key(3);
    const std::string pc = hail::SigningKey::generate().address(), nas = hail::SigningKey::generate().address();
    put_rows("plans", [&](store::Store& rows) {
        put_owner(rows, space_key, me());
        put(rows, "member/did:dht:bob", R"({"role":"collaborator"})");
        put(rows, "door/" + here(), door_value("https://here.example/t/" + s));
        put(rows, "door/" + me() + "#laptop", door_value("https://laptop.example/t/" + s));
        put(rows, "door/" + me() + "#" + pc, door_value("", executor(pc, {"203.0.113.7:4433"})));
        put(rows, "door/did:dht:bob#box", door_value("https://box.example/t/" + s));
        put(rows, "door/did:dht:carol#x", door_value("https://carol.example/t/" + s));  // no member
    });
    // The owner's record names the pc (also a door row) and a device no row names.
    hail::FrameRecord record;
    record.frame_pk = s;
    record.open = true;
    record.published_at = 1'700'000'000;
    // The pc has the same address here as in its door row, so both sources yield the same way. The
    // nas has no row and can come from this record alone.
    record.executors = {executor(pc, {"203.0.113.7:4433"}), executor(nas, {"203.0.113.9:4433"})};
    auto packet = record.sign(space_key);
    ASSERT_TRUE(packet);
    // The signed body is put straight into the publisher's records under the space's address,
    // which is where ways_of gets the record's executors from in this test.
    d->publisher().records()->put(s, packet->body);

    std::vector<ExchangeWay> expected{
        {wt_way("203.0.113.7:4433", s), true, pc},
        {wt_way("203.0.113.9:4433", s), true, nas},
        {"https://laptop.example/t/" + s, true, "laptop"},
        {"https://box.example/t/" + s, false, "box"},
    };
    // The door rows come in the order of their keys.
    if (std::string("did:dht:bob") < me()) std::swap(expected[2], expected[3]);
    // The pc is listed once, at its place from the record. This device's own door and carol's are
    // absent, and bob's box comes without the owner flag because the owner row names this person.
    EXPECT_EQ(ways_of(*d, s), expected);
    EXPECT_EQ(doors_of(*d, s).size(), 4u);
}

TEST_F(SpaceWays, TheDoorsThatKeepASpaceLeaveOutCopiesKeptOnDemand) {
    const std::string s = own("plans", 3);
    const auto space_key = d->vault().seed()->frame_key(3);
    // Differs from door_value only in the last field, which is false instead of unset; that alone
    // must keep a device out of keeping_doors.
    const auto on_demand = [](const std::string& url) {
        return space::DoorRow{url, std::nullopt, 1'700'000'000, std::nullopt, false}.to_text();
    };
    put_rows("plans", [&](store::Store& rows) {
        put_owner(rows, space_key, me());
        put(rows, "door/" + me() + "#laptop", door_value("https://laptop.example/t/" + s));
        put(rows, "door/" + me() + "#phone", on_demand("https://phone.example/t/" + s));
    });
    // This record names no executors, so the doors found below can only come from the rows.
    hail::FrameRecord record;
    record.frame_pk = s;
    record.open = true;
    record.published_at = 1'700'000'000;
    auto packet = record.sign(space_key);
    ASSERT_TRUE(packet);
    d->publisher().records()->put(s, packet->body);

    const auto doors = keeping_doors(*d, s);
    ASSERT_TRUE(doors) << doors.error().message;
    ASSERT_EQ(doors->size(), 1u);
    EXPECT_EQ(doors->front().ways, std::vector<std::string>{"https://laptop.example/t/" + s});
    // The door's name is derived from its way with device_key; it is not the "laptop" of the row's
    // key.
    EXPECT_EQ(doors->front().name, peer::device_key("https://laptop.example/t/" + s));

    // With every other device keeping it on demand, no device is asked.
    put_rows("plans", [&](store::Store& rows) {
        // Writing the same key again replaces the laptop's earlier row, so now both the laptop and
        // the phone are kept on demand.
        put(rows, "door/" + me() + "#laptop", on_demand("https://laptop.example/t/" + s));
    });
    const auto none = keeping_doors(*d, s);
    // Having no keeper is a success with an empty list, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const auto asked = at_keeper(*d, s, "KV.LIST t/big.large/", {});
    ASSERT_TRUE(asked) << asked.error().message;
    // Two layers are told apart: the call itself succeeded, but the optional inside is empty
    // because there was no door to put the question to.
    EXPECT_FALSE(asked->has_value());
}

TEST_F(SpaceWays, AFreshCopyAsksOwnDevicesThenItsJoiningDoor) {
    // A freshly generated key, not one from this device's seed, makes this a space owned by
    // somebody else.
    const auto theirs_key = hail::SigningKey::generate();
    const std::string t = theirs_key.address();
    copy("theirs", t, [](space::Space& record) { record.replica->door = "https://joined.example/t/door"; });
    const std::string h = own("home", 0, [](space::Space& record) { record.home = true; });
    put_rows("home", [&](store::Store& rows) {
        // The home's rows lend the person's own devices to the other space: the laptop's url ends
        // in the home's address and must come back ending in t. Bob's box lies in the same rows
        // but is not this person's, so it is not asked.
        put(rows, "door/" + me() + "#laptop", door_value("https://laptop.example/t/" + h));
        put(rows, "door/did:dht:bob#box", door_value("https://box.example/t/" + h));
    });
    put_rows("theirs", [&](store::Store& rows) {
        // Alice has no member row either; her door counts because the signed owner row names her.
        // The door of did:dht:ex has neither and is dropped.
        put_owner(rows, theirs_key, "did:dht:alice");
        put(rows, "door/did:dht:alice#a1", door_value("https://alice.example/t/" + t));
        put(rows, "door/did:dht:ex#e1", door_value("https://ex.example/t/" + t));  // removed: no member row
    });
    // The laptop is not the owner's device, hence false. The joining door is taken as the owner's,
    // with no device known, and its url stays whole since it does not end in the space's address.
    const std::vector<ExchangeWay> fresh{
        {"https://laptop.example/t/" + t, false, "laptop"},
        {"https://joined.example/t/door", true, std::nullopt},
        {"https://alice.example/t/" + t, true, "a1"},
    };
    EXPECT_EQ(ways_of(*d, t), fresh);

    // Once synced, the person's own devices are no longer asked first.
    auto state = store::sync::State::load(folder_of("theirs"), clock);
    // Setting synced_at and saving the state in the space's folder is all that changes between the
    // two calls to ways_of.
    state.synced_at = 1'700'000'000;
    ASSERT_TRUE(state.save(folder_of("theirs"), clock));
    EXPECT_EQ(ways_of(*d, t), (std::vector<ExchangeWay>{fresh[1], fresh[2]}));
}

TEST_F(SpaceWays, TheDevicesOfThePersonsHome) {
    EXPECT_TRUE(device_doors(*d).empty());  // no home
    const std::string h = own("home", 0, [](space::Space& record) { record.home = true; });
    put_rows("home", [&](store::Store& rows) {
        put(rows, "door/" + here(), door_value("https://here.example/t/" + h));
        put(rows, "door/" + me() + "#laptop", door_value("https://laptop.example/base"));
        put(rows, "door/did:dht:bob#box", door_value("https://box.example/t/" + h));
    });
    const auto doors = device_doors(*d);
    ASSERT_EQ(doors.size(), 2u);
    // The ending "/t/" plus the home's address is taken off to leave the device's base url. The
    // laptop's url has no such ending and is given back whole.
    EXPECT_EQ(doors.at(device_did(*d)).first, "https://here.example");
    EXPECT_EQ(doors.at("laptop").first, "https://laptop.example/base");
    // The second part is the time written in the door row, the one door_value puts in.
    EXPECT_EQ(doors.at("laptop").second, 1'700'000'000u);
    EXPECT_EQ(ways_to(*d, h, h, me() + "#laptop"), std::vector<std::string>{"https://laptop.example/base"});
    // A device without a row gives an empty list rather than an error.
    EXPECT_TRUE(ways_to(*d, h, h, me() + "#nobody").empty());
}

}  // namespace
}  // namespace tarnwick::daemon

/*
 * Tests two choices made over stored rows: how a space's doors are ranked, and which seat row of a
 * session is the caller's. Doors are ordered by freshness, then by belonging to the owner, then by
 * being always on, then by the newer time, with ties left in their given order; a mapping then
 * turns each door into a result or drops it. my_seat and my_seat_row make the same choice, the
 * first giving a key and a row, the second a pointer into the caller's map.
 */
#include "model/doors_seats.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick::space::doors_seats_test {
namespace {

// A fixed clock, so ages in the cases are exact differences and do not depend on when the tests
// run.
constexpr std::uint64_t k_now = 1'700'000'000;
constexpr std::uint64_t k_hour = 3600;
const std::string k_owner = "did:dht:owner";

// Builds a door whose device name carries the owner, as the first of the pair. Without an uptime
// it ranks as not always on. The url is the same for all doors and plays no part in the order.
DoorPair door(std::string device, std::uint64_t at, std::optional<std::string> uptime = std::nullopt) {
    DoorRow row;
    row.url = "https://h/t/x";
    row.at = at;
    row.uptime = std::move(uptime);
    return {std::move(device), std::move(row)};
}

// The device names of the doors in rank order.
std::vector<std::string> ranked(const std::vector<DoorPair>& doors, std::optional<std::string_view> owner,
                                std::uint64_t now = k_now) {
    // The mapping turns every door into its name, so none is dropped and the result is the bare
    // order.
    return rank_doors(doors, owner, now, [](const DoorPair& d) { return std::optional<std::string>(d.first); });
}

// The boundary in numbers: three hours are 10800 seconds, so with now at 1700000000 a door at
// 1699989200 is fresh and one at 1699989199 is stale. The stale one then comes last although it is
// the owner's and always on.
TEST(RankDoors, EachRuleAtItsBoundary) {
    struct Case {
        const char* what;
        std::vector<DoorPair> doors;
        std::optional<std::string_view> owner;
        std::vector<std::string> want;
    };
    // A device of the owner is the owner's DID, a # and a device part. Adding a digit to this name
    // gives another device of the same person.
    const std::string mine = k_owner + "#m";
    const std::string theirs = "did:dht:other#t";
    // In the two cases about names, mine is one second older than the doors beside it, so it can
    // come first only through ownership.
    const std::vector<Case> cases = {
        {"freshness outranks ownership",
         {door(mine, k_now - 4 * k_hour), door(theirs, k_now - 2 * k_hour)}, k_owner, {theirs, mine}},
        {"always on outranks a newer at",
         {door(mine + "1", k_now - 60, "around"), door(mine + "2", k_now - 120, "always_on")}, k_owner,
         {mine + "2", mine + "1"}},
        {"intermittent and no uptime are not always on",
         {door(mine + "1", k_now - 60, "intermittent"), door(mine + "2", k_now - 30),
          door(mine + "3", k_now - 90, "always_on")},
         k_owner, {mine + "3", mine + "2", mine + "1"}},
        {"equal keys keep their given order",
         {door(mine + "b", k_now - 60, "always_on"), door(mine + "a", k_now - 60, "always_on")}, k_owner,
         {mine + "b", mine + "a"}},
        {"the owner's before others' among fresh doors",
         {door(theirs, k_now - 10, "always_on"), door(mine, k_now - 20)}, k_owner, {mine, theirs}},
        {"with no owner, ownership never changes the order",
         {door(theirs, k_now - 10), door(mine, k_now - 20)}, std::nullopt, {theirs, mine}},
        {"exactly three hours is fresh, one second more is stale",
         {door(mine + "old", k_now - 3 * k_hour - 1, "always_on"), door(theirs, k_now - 3 * k_hour)}, k_owner,
         {theirs, mine + "old"}},
        {"a newer at first among stale doors",
         {door(mine + "1", 5), door(mine + "2", 9)}, k_owner, {mine + "2", mine + "1"}},
        {"names that do not split count as not the owner's",
         {door(k_owner, k_now), door("#m", k_now), door(k_owner + "#a/b", k_now), door(mine, k_now - 1)}, k_owner,
         {mine, k_owner, "#m", k_owner + "#a/b"}},
        {"the person part is compared whole",
         {door(k_owner + "x#m", k_now), door(mine, k_now - 1)}, k_owner, {mine, k_owner + "x#m"}},
        // Times come from other devices: a far-future at never wraps into
        // staleness, and it stays the newest.
        {"a far-future at is fresh and newest",
         {door(mine + "1", k_now), door(mine + "2", std::numeric_limits<std::uint64_t>::max())}, k_owner,
         {mine + "2", mine + "1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ranked(c.doors, c.owner), c.want) << c.what;
}

TEST(RankDoors, EarlyClockAndDroppedResults) {
    // A clock earlier than three hours after the epoch makes nothing stale.
    const std::vector<DoorPair> doors = {door("did:dht:a#1", 0), door("did:dht:a#2", 10)};
    // Now is 100, less than the 10800 seconds of the window, where a plain unsigned subtraction
    // would wrap round. The doors rank by time, 10 before 0.
    EXPECT_EQ(ranked(doors, std::nullopt, 100), (std::vector<std::string>{"did:dht:a#2", "did:dht:a#1"}));
    // Doors the mapping turns into nothing are dropped; the rest keep rank.
    const auto kept = rank_doors(std::span<const DoorPair>(doors), std::nullopt, k_now, [](const DoorPair& d) {
        // The results take the mapping's own type, numbers here. The door at 0 maps to nothing and
        // leaves no gap.
        return d.second.at == 0 ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(d.second.at);
    });
    EXPECT_EQ(kept, (std::vector<std::uint64_t>{10}));
    EXPECT_TRUE(ranked({}, k_owner).empty());
}

// The shared row s is the caller's when they wrote it or when it is marked multi. If it is someone
// else's, or missing while a row stands at s/pp, the key becomes the personal one, and the row
// counts only if the caller wrote it. A key is given even when there is no row.
TEST(MySeat, SharedPersonalOrNone) {
    const std::string who = "did:dht:pp";
    const SeatRow mine{.address = "A-mine", .by = who};
    const SeatRow others{.address = "A-other", .by = "did:dht:qq"};
    const SeatRow shared{.address = "A-multi", .by = "did:dht:qq", .multi = true};
    const SeatRow personal{.address = "A-personal", .by = who};
    struct Case {
        const char* what;
        std::map<std::string, SeatRow> seats;
        SeatChoice want;
    };
    const std::vector<Case> cases = {
        {"neither row", {}, {"seat/s", std::nullopt}},
        {"the shared row is mine", {{"s", mine}}, {"seat/s", mine}},
        {"the shared row is someone else's", {{"s", others}}, {"seat/s/pp", std::nullopt}},
        {"someone else's, with my personal row", {{"s", others}, {"s/pp", personal}}, {"seat/s/pp", personal}},
        {"someone else's with multi", {{"s", shared}, {"s/pp", personal}}, {"seat/s", shared}},
        {"only my personal row", {{"s/pp", personal}}, {"seat/s/pp", personal}},
        {"a personal row under my key written by another",
         {{"s/pp", others}}, {"seat/s/pp", std::nullopt}},
        {"another session's rows", {{"t", mine}, {"t/pp", personal}}, {"seat/s", std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(my_seat(c.seats, "s", who), c.want) << c.what;
        // The row alone, found where the map holds it.
        const SeatRow* row = my_seat_row(c.seats, "s", who);
        EXPECT_EQ(row ? std::optional<SeatRow>(*row) : std::nullopt, c.want.row) << c.what;
        if (row) {
            // Comparing addresses shows that the pointer leads into the caller's map, so it is
            // good only while that entry lives. The map's keys lack the seat/ prefix that my_seat
            // adds.
            EXPECT_EQ(row, &c.seats.at(c.want.key.substr(std::string_view("seat/").size()))) << c.what;
        }
    }
    // The personal key takes the address without "did:dht:"; `by` must
    // still match the DID exactly.
    EXPECT_EQ(my_seat({{"s", SeatRow{.address = "x", .by = "pp"}}}, "s", who).key, "seat/s/pp");
}

// Asked in key order with the place the last one left, each id gives the
// row a search gives, wherever the place points: ids of every case above
// side by side, and ids asked twice, out of order, or not in the map.
TEST(MySeat, AskedInOrderFromTheLastPlaceAsBySearch) {
    const std::string who = "did:dht:pp";
    const SeatRow mine{.address = "A-mine", .by = who};
    const SeatRow others{.address = "A-other", .by = "did:dht:qq"};
    const SeatRow multi{.address = "A-multi", .by = "did:dht:qq", .multi = true};
    // The order of keys matters: '-' sorts before '/', so a-b stands between a and a/pp, and a
    // session's personal row need not come right after its shared row.
    const std::map<std::string, SeatRow> seats = {
        {"a", mine},         {"a-b", others}, {"a/pp", mine},   {"a/qq", others}, {"b", others},
        {"b/pp", mine},      {"c", multi},    {"c/pp", mine},   {"d/pp", mine},   {"e/pp", others},
        {"f", others},       {"g", mine},
    };
    // The empty id, ee and h have no rows, d and e have only personal ones, and the a after b and
    // the last g step backwards.
    const std::vector<std::string> asked = {"", "a", "a", "a-b", "b", "a", "c", "d", "e", "ee", "f", "g", "h", "g"};
    auto from = seats.begin();
    for (const auto& id : asked) {
        const SeatRow* searched = my_seat_row(seats, id, who);
        // The loop never moves `from` itself; the call does, and the next id starts from wherever
        // that left it.
        EXPECT_EQ(my_seat_row(seats, id, who, from), searched) << id;
    }
    // The end has no entry to read, so the lookup has to find its way back from there.
    from = seats.end();
    EXPECT_EQ(my_seat_row(seats, "a", who, from), &seats.at("a")) << "from the end";
}

}  // namespace
}  // namespace tarnwick::space::doors_seats_test

/*
 * Checks how session, seat and member rows are combined into answers about seats: which address a
 * session has, which seats a person may use and who runs each session. The single-family readers
 * sessions_in and seats_in lie underneath, and these tests fix which row wins when several speak
 * of one session. Rows are written to a fresh store first and then read as a whole.
 */
#include "rows/seat_rows.hpp"

#include <gtest/gtest.h>

#include "rows_fixture.hpp"

namespace tarnwick::space::seat_rows_test {
namespace {

class SeatRows : public testing::RowsTest {
protected:
    void put(std::string_view key, std::optional<std::string_view> value,
             std::string_view writer = "member:did:dht:p") {
        write(writer, key, value);
    }
};

// A seat row without a second slash beats any session row; among session rows the last in key
// order wins, so "s1" gets "S1" and not "S1-old".
TEST_F(SeatRows, KnownSeatsTakeSharedSeatRowsOverSessionRows) {
    put("session/did:dht:u#d/s1", R"({"seat":"S1-old"})");
    put("session/did:dht:u#e/s1", R"({"seat":"S1"})");  // later in key order
    put("session/did:dht:u#d/s2", R"({"seat":"S2-session"})");
    put("session/did:dht:u#d/s3", R"({"name":"no seat"})");
    put("session/did:dht:u#d/s4", R"({"seat":"S4"})");
    put("seat/s2", R"({"address":"S2-shared","by":"did:dht:u"})");
    // A personal seat does not stand in for the shared one: "s4" still takes its address from the
    // session row.
    put("seat/s4/qq", R"({"address":"S4-personal","by":"did:dht:qq"})");
    put("seat/s5/qq", R"({"address":"S5-personal","by":"did:dht:qq"})");
    put("seat/s6", R"({"address":"S1"})");
    put("seat/s7", R"({"address":""})");  // no address: not a seat row
    put("session/did:dht:u#d/s5/qq", R"({"seat":"S5-session"})");  // a personal seat's key is no shared seat

    const std::map<std::string, std::string> known = {
        {"s1", "S1"}, {"s2", "S2-shared"}, {"s4", "S4"}, {"s5/qq", "S5-session"}, {"s6", "S1"}};
    EXPECT_EQ(known_seats(rows()), known);
    // Personal addresses are listed as well, sorted and once each: "S1" serves both s1 and s6.
    // Overruled ones such as "S1-old" are left out.
    EXPECT_EQ(frame_addresses(rows()),
              (std::vector<std::string>{"S1", "S2-shared", "S4", "S4-personal", "S5-personal", "S5-session"}));
    // One id at a time, as the whole map says.
    const auto sessions = sessions_in(rows());
    const auto seats = seats_in(rows());
    // Includes ids that have only a personal seat row, such as "s4/qq" and "s5", for which nothing
    // may be returned.
    for (const char* id : {"s1", "s2", "s3", "s4", "s4/qq", "s5", "s5/qq", "s6", "s7", "none"}) {
        const auto at = known.find(id);
        EXPECT_EQ(known_seat(sessions, seats, id), at == known.end() ? std::nullopt : std::optional(at->second)) << id;
    }
}

// A person's own seat comes first, found by the address at the end of the key, "pp" for
// "did:dht:pp". Otherwise the shared seat counts if they wrote it or it is marked multi.
TEST_F(SeatRows, MySeatsAreTheSeatsAPersonMayUse) {
    const std::string who = "did:dht:pp";
    put("seat/s1", R"({"address":"A1","by":"did:dht:pp"})");
    put("seat/s2", R"({"address":"A2","by":"did:dht:qq"})");
    put("seat/s2/pp", R"({"address":"A2-mine","by":"did:dht:pp"})");
    put("seat/s3", R"({"address":"A3","by":"did:dht:qq","multi":true})");
    put("seat/s4", R"({"address":"A4","by":"did:dht:qq"})");
    put("seat/s5/pp", R"({"address":"A5-mine","by":"did:dht:pp"})");
    put("seat/s6/qq", R"({"address":"A6","by":"did:dht:qq"})");
    // Both the key's ending and `by` must name the person, so s7 is not theirs.
    put("seat/s7/pp", R"({"address":"A7","by":"did:dht:qq"})");  // my key, another's row
    const std::map<std::string, std::string> mine = {
        {"s1", "A1"}, {"s2", "A2-mine"}, {"s3", "A3"}, {"s5", "A5-mine"}};
    EXPECT_EQ(my_seats(rows(), who), mine);
    EXPECT_TRUE(my_seats(rows(), "did:dht:nobody").contains("s3")) << "a multi seat is anyone's";
}

TEST_F(SeatRows, RunnersAreCollaboratorsAndAboveAndTheLaterRowWins) {
    write_owner_row("settings/owner", R"({"did":"did:dht:own"})");
    // Only the first element spells out std::pair; the list's type is deduced from it and the
    // braces after it follow.
    for (const auto& [did, role] : {std::pair{"did:dht:aaron", "collaborator"}, {"did:dht:bob", "collaborator"},
                                    {"did:dht:carol", "admin"}, {"did:dht:vik", "viewer"},
                                    {"did:dht:zed", "collaborator"}})
        put(std::string("member/") + did, role);

    put("session/did:dht:bob#d/s1", R"({"since":100,"name":"bob"})");
    put("session/did:dht:carol#d/s1", R"({"since":200,"name":"carol"})");
    // Equal times: bob, the earlier in key order, keeps the session.
    put("session/did:dht:bob#d/s2", R"({"since":300,"name":"bob"})");
    put("session/did:dht:carol#d/s2", R"({"since":300,"name":"carol"})");
    // A `since` of 0 is timed by when the row was written, which is later
    // than any of these small times.
    put("session/did:dht:aaron#d/s3", R"({"name":"aaron"})");
    // s3 and s4 put the untimed row before and after the timed one in key order, so the time must
    // decide and not the position.
    put("session/did:dht:bob#d/s3", R"({"since":5,"name":"bob"})");
    put("session/did:dht:bob#d/s4", R"({"since":5,"name":"bob"})");
    put("session/did:dht:zed#d/s4", R"({"name":"zed"})");
    put("session/did:dht:vik#d/s5", R"({"since":1,"name":"vik"})");
    put("session/did:dht:stranger#d/s6", R"({"since":1,"name":"stranger"})");
    // A viewer's row is set aside before times are compared, so bob runs s7 with 1 against 900.
    put("session/did:dht:vik#d/s7", R"({"since":900,"name":"vik"})");
    put("session/did:dht:bob#d/s7", R"({"since":1,"name":"bob"})");
    // The owner has no member row; the owner row alone lets them run a session.
    put("session/did:dht:own#d/s8", R"({"since":1,"name":"owner"})");

    std::map<std::string, std::string> who_runs;
    for (const auto& [id, row] : runners_in(rows(), space())) {
        EXPECT_EQ(id, row.id);
        who_runs[id] = row.name;
    }
    const std::map<std::string, std::string> want = {
        {"s1", "carol"}, {"s2", "bob"}, {"s3", "aaron"}, {"s4", "zed"}, {"s7", "bob"}, {"s8", "owner"}};
    EXPECT_EQ(who_runs, want);
}

TEST_F(SeatRows, NoRowsNoSeatsNoRunners) {
    EXPECT_TRUE(known_seats(rows()).empty());
    EXPECT_TRUE(frame_addresses(rows()).empty());
    EXPECT_TRUE(my_seats(rows(), "did:dht:pp").empty());
    // The session row is readable, but with neither owner nor member rows nobody has the rung to
    // run it.
    put("session/did:dht:bob#d/s1", R"({"since":1})");
    EXPECT_TRUE(runners_in(rows(), space()).empty()) << "no roster: nobody runs";
}

}  // namespace
}  // namespace tarnwick::space::seat_rows_test

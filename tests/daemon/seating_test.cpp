// Seating a space's sessions and its page, settling the seat rows after
// rows arrive, and the seat keys shared with the person's shared devices.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "daemon/devices/devices.hpp"
#include "daemon/rows/batch_reads.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/seats/seats.hpp"
#include "model/keeper.hpp"
#include "spaces_fixture.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::seating_test {
namespace {

class Seating : public testing::SpacesTest {
protected:
    space::Space record_of(const std::string& name) { return *space::Space::load(folder_of(name), clock); }
    std::string slot(const std::string& space, const std::string& seat) const { return seat_key_slot(space, seat); }
    // Puts a key for the seat in the vault; its address.
    std::string hold(const std::string& space, const std::string& seat) {
        const auto key = hail::SigningKey::generate();
        EXPECT_TRUE(d->vault().put(slot(space, seat), key.secret().view()));
        return key.address();
    }
    static std::string other_address() { return hail::SigningKey::generate().address(); }
    static std::string seat_text(const std::string& address, const std::string& by, bool multi = false) {
        return space::SeatRow{address, by, multi}.to_text();
    }
    void session_row(const std::string& address, const std::string& by, const std::string& device,
                     const std::string& id, const std::string& seat = "") {
        std::string value = R"({"frame":"notes")";
        if (!seat.empty()) value += R"(,"seat":")" + seat + R"(")";
        value += "}";
        ASSERT_TRUE(write_row(*d, address, "session/" + by + "#" + device + "/" + id, value));
    }
    std::optional<std::string> row_value(const std::string& name, const std::string& key) const {
        auto op = last(rows_of(name), key);
        if (!op || !op->value) return std::nullopt;
        return *op->value;
    }
    static space::Session session(const std::string& id) {
        space::Session out;
        out.id = id;
        return out;
    }
    std::string me() const { return d->user_did(); }
    std::string my_address() const { return me().substr(std::string("did:dht:").size()); }
};

// ---- giving seats in memory ----

TEST_F(Seating, AnOwnSpaceWithoutSessionsStillSeatsItsPage) {
    const std::string address = own("mine", 3);
    auto record = record_of("mine");
    ASSERT_TRUE(record.sessions.empty());
    auto changed = seat_all(*d, address, record);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    ASSERT_EQ(record.seats.size(), 1u);  // page frame and default view are one id here
    EXPECT_EQ(session_address_of(*d, record, "space_fileview"), record.seats["space_fileview"]);
    EXPECT_FALSE(*seat_all(*d, address, record));  // seated once

    const std::string layout = own("laid", 4, [](space::Space& r) { r.layout_id = "board"; });
    auto laid = record_of("laid");
    EXPECT_TRUE(*seat_all(*d, layout, laid));
    EXPECT_EQ(laid.seats.size(), 2u);
    EXPECT_TRUE(laid.seats.contains("board"));
    EXPECT_TRUE(laid.seats.contains("space_fileview"));
}

TEST_F(Seating, ACopysPageIsSeatedOnlyFromItsRowsOrAKeyHeldHere) {
    copy("theirs", "copyaddress", [](space::Space& r) { r.home = true; });
    auto record = record_of("theirs");
    EXPECT_FALSE(*seat_known(*d, record, {}));
    EXPECT_TRUE(record.seats.empty());
    EXPECT_FALSE(d->vault().get(slot("copyaddress", "home_cards")));  // nothing minted

    const std::string named = other_address();
    EXPECT_TRUE(*seat_known(*d, record, KnownSeats{{{"home_cards", named}}, {}}));
    EXPECT_EQ(record.seats["home_cards"], named);

    auto held = record_of("theirs");
    const std::string key = hold("copyaddress", "home_cards");
    EXPECT_TRUE(*seat_known(*d, held, {}));
    EXPECT_EQ(held.seats["home_cards"], key);
}

TEST_F(Seating, EachSessionIsSeatedOnItsOwn) {
    const std::string address = own("mine", 5);
    const std::string announced = other_address();
    const std::string recorded_elsewhere = other_address();
    const std::string kept = hold(address, "kept");
    const std::string loose = hold(address, "loose");
    auto record = record_of("mine");
    for (const std::string id : {"announced", "moved", "kept", "loose", "fresh"}) record.sessions.push_back(session(id));
    record.seats = {{"announced", ""}, {"moved", recorded_elsewhere}, {"kept", kept}};
    const KnownSeats known{{}, {{"announced", announced}}};

    EXPECT_TRUE(*seat_known(*d, record, known));
    struct Case {
        std::string id;
        std::optional<std::string> address;  // none: a fresh key's
    };
    const std::vector<Case> cases = {
        {"announced", announced},  // this person's row, the key stays on the other device
        {"moved", std::nullopt},   // the recorded key is not here: a new one is made
        {"kept", kept},            // recorded and held: left
        {"loose", loose},          // no entry, a key held here
        {"fresh", std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(record.seats.contains(c.id)) << c.id;
        if (c.address) EXPECT_EQ(record.seats[c.id], *c.address) << c.id;
        else EXPECT_EQ(session_address_of(*d, record, c.id), record.seats[c.id]) << c.id;
    }
    EXPECT_NE(record.seats["moved"], recorded_elsewhere);
    EXPECT_FALSE(d->vault().get(slot(address, "announced")));
    EXPECT_FALSE(*seat_known(*d, record, known));  // settled
}

TEST_F(Seating, WantedSeatsAndMovedSeats) {
    const std::string address = own("mine", 6);
    auto record = record_of("mine");
    record.seats = {{"set", "A"}};
    const SeatMap known = {{"set", "B"}, {"mapped", "C"}};
    EXPECT_FALSE(seat_ids(*d, record, {{"set", true}}, known));  // a seat stays whatever the map says
    EXPECT_FALSE(seat_ids(*d, record, {{"bare", false}}, known));
    EXPECT_FALSE(record.seats.contains("bare"));
    EXPECT_TRUE(seat_ids(*d, record, {{"mapped", false}, {"minted", true}}, known));
    EXPECT_EQ(record.seats["mapped"], "C");
    EXPECT_TRUE(d->vault().get(slot(address, "minted")));

    const space::Space before = record;
    EXPECT_TRUE(seats_moved(before, record).empty());
    space::Space after = record;
    after.seats.erase("mapped");
    after.seats["set"] = "Z";
    after.seats["added"] = "Y";
    EXPECT_EQ(seats_moved(before, after),
              (std::vector<std::pair<std::string, std::string>>{{"added", "Y"}, {"set", "Z"}}));
}

TEST_F(Seating, KnownSeatsOfASpaceWithoutRowsAreEmpty) {
    const std::string address = own("mine", 7);
    const auto seats = known_seats(*d, address);
    ASSERT_TRUE(seats);
    EXPECT_TRUE(seats->all.empty() && seats->mine.empty());

    const std::string shared = other_address();
    const std::string personal = other_address();
    ASSERT_TRUE(write_row(*d, address, "seat/s1", seat_text(shared, "did:dht:ann")));
    ASSERT_TRUE(write_row(*d, address, "seat/s1/" + my_address(), seat_text(personal, me())));
    const auto read = known_seats(*d, address);
    EXPECT_EQ(read->all, (SeatMap{{"s1", shared}}));
    EXPECT_EQ(read->mine, (SeatMap{{"s1", personal}}));
}

// The seats the watcher gives a record are looked up one id at a time:
// for the ids it asks (its sessions' and its page's) they are what the
// whole maps say, and nothing else is in them.
TEST_F(Seating, TheSeatsForARecordAreTheKnownSeatsOfItsIds) {
    const std::string address = own("mine", 9);
    auto record = record_of("mine");
    record.sessions = {session("s1"), session("s2"), session("s3"), session("none")};
    const std::string shared = other_address();
    const std::string personal = other_address();
    const std::string page = other_address();
    ASSERT_TRUE(write_row(*d, address, "seat/s1", seat_text(shared, "did:dht:ann")));
    ASSERT_TRUE(write_row(*d, address, "seat/s1/" + my_address(), seat_text(personal, me())));
    ASSERT_TRUE(write_row(*d, address, "seat/s2", seat_text(shared, me())));
    ASSERT_TRUE(write_row(*d, address, "seat/" + page_frame(record), seat_text(page, me())));
    ASSERT_TRUE(write_row(*d, address, "seat/elsewhere", seat_text(other_address(), me())));
    session_row(address, "did:dht:ann", "dev2", "s3", "S3");
    session_row(address, "did:dht:ann", "dev2", "s4", "S4");

    const auto whole = known_seats(*d, address);
    ASSERT_TRUE(whole);
    const auto only = [](const SeatMap& map, const std::set<std::string>& ids) {
        SeatMap out;
        for (const auto& [id, seat] : map)
            if (ids.contains(id)) out.emplace(id, seat);
        return out;
    };
    const std::set<std::string> asked = {"s1", "s2", "s3", "none", page_frame(record), default_view(record)};
    const KnownSeats got = known_seats_for(record, *seats_and_sessions(*d, address), me());
    EXPECT_EQ(got.all, only(whole->all, asked));
    EXPECT_EQ(got.mine, only(whole->mine, asked));
    EXPECT_EQ(got.mine, (SeatMap{{"s1", personal}, {"s2", shared}, {page_frame(record), page}}));
    EXPECT_EQ(got.all.at("s3"), "S3");
}

// ---- settling after rows arrive ----

TEST_F(Seating, AnOwnSessionRowWithoutASeatIsSeatedAndAnnouncedInOneSettling) {
    const std::string address = own("mine", 8);
    session_row(address, me(), "dev1", "s1");
    session_row(address, "did:dht:ann", "dev2", "s2");  // another person's session: seated, not announced
    ASSERT_TRUE(settle_seats(*d, address));

    const auto record = record_of("mine");
    ASSERT_TRUE(record.seats.contains("s1"));
    ASSERT_TRUE(record.seats.contains("s2"));
    EXPECT_EQ(row_value("mine", "seat/s1"),
              R"({"address":")" + record.seats.at("s1") + R"(","by":")" + me() + R"("})");
    EXPECT_FALSE(row_value("mine", "seat/s2"));

    const auto count = rows_of("mine").size();
    ASSERT_TRUE(settle_seats(*d, address));
    EXPECT_EQ(rows_of("mine").size(), count);  // nothing more to say
}

// Counts the readings of space records.
class RecordReads : public EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    Result<std::string> read_file(const std::filesystem::path& path) override {
        if (path.filename() == "space.json") ++count;
        return EnvWrapper::read_file(path);
    }
    std::atomic<int> count{0};
};

// A settling of a live space whose one act was to save the seats its rows
// gave stands settled, as one that found nothing to do: the next settling
// reads nothing until the rows move again. One that also wrote a seat row
// leaves the next to run.
TEST_F(Seating, ASettlingThatOnlySavedTheSeatsTheRowsGaveStandsSettled) {
    d.reset();
    RecordReads reads(clock);
    auto made = Daemon::make(profile(), ListenAddress{"127.0.0.1", 41000}, {}, reads);
    ASSERT_TRUE(made) << made.error().message;
    d = *made;
    const std::string address = own("mine", 8);
    const auto live = raise(address);
    const auto settled_reading = [&] {
        reads.count = 0;
        EXPECT_TRUE(settle_seats(*d, address));
        return reads.count.load();
    };

    const std::string adopted = other_address();
    ASSERT_TRUE(write_row(*d, address, "seat/x1", seat_text(adopted, me())));
    session_row(address, me(), "laptop", "x1", "x1");
    EXPECT_GT(settled_reading(), 0);
    EXPECT_EQ(record_of("mine").seats.at("x1"), adopted);
    EXPECT_EQ(settled_reading(), 0);

    const std::string second = other_address();
    ASSERT_TRUE(write_row(*d, address, "seat/x2", seat_text(second, me())));
    EXPECT_GT(settled_reading(), 0);
    EXPECT_EQ(record_of("mine").seats.at("x2"), second);
    EXPECT_EQ(settled_reading(), 0);

    // A session of this person without a seat: seated, and its seat row
    // written, so the settling after it runs to find that done.
    session_row(address, me(), "laptop", "n1");
    EXPECT_GT(settled_reading(), 0);
    ASSERT_TRUE(row_value("mine", "seat/n1"));
    EXPECT_GT(settled_reading(), 0);
    EXPECT_EQ(settled_reading(), 0);
    d.reset();
}

TEST_F(Seating, ACopyAdoptsAnnouncedSeatsButNeverMintsForSessionRows) {
    copy("theirs", "copyaddress");
    const std::string announced = other_address();
    ASSERT_TRUE(write_row(*d, "copyaddress", "seat/s1", seat_text(announced, me())));
    session_row("copyaddress", me(), "dev1", "s9");
    ASSERT_TRUE(settle_seats(*d, "copyaddress"));
    const auto record = record_of("theirs");
    EXPECT_EQ(record.seats, (SeatMap{{"s1", announced}}));
    EXPECT_FALSE(d->vault().get(slot("copyaddress", "s9")));
}

TEST_F(Seating, PageSeatsAreTakenOnlyFromThoseWhoMayNameThem) {
    // An own space never takes a member's page seat; a copy takes the
    // owner's and never a plain member's.
    const std::string address = own("mine", 9);
    const std::string members = other_address();
    ASSERT_TRUE(write_row(*d, address, "seat/space_fileview", seat_text(members, "did:dht:ann")));
    ASSERT_TRUE(settle_seats(*d, address));
    EXPECT_FALSE(record_of("mine").seats.contains("space_fileview"));

    const std::string owner = "did:dht:" + other_address();
    // Two copies of spaces whose owner row, signed with the space's key,
    // names that owner.
    std::vector<std::string> at;
    for (const std::string name : {"theirs", "other"}) {
        const auto space_key = hail::SigningKey::generate();
        at.push_back(space_key.address());
        copy(name, space_key.address());
        const std::string did = "did:dht:" + space_key.address();
        ASSERT_TRUE(put_row(*d, space_key.address(), "settings/owner",
                            R"({"did":")" + owner + R"(","name":"Olive"})", "owner:" + did,
                            Signer{did, std::nullopt, space_key, {}}));
        ASSERT_EQ(owners_of(*d, space_key.address()).size(), 1u);
    }
    const std::string owners = other_address();
    ASSERT_TRUE(write_row(*d, at[0], "seat/space_fileview", seat_text(owners, owner)));
    ASSERT_TRUE(write_row(*d, at[1], "seat/space_fileview", seat_text(members, "did:dht:ann")));
    ASSERT_TRUE(settle_seats(*d, at[0]));
    ASSERT_TRUE(settle_seats(*d, at[1]));
    EXPECT_EQ(record_of("theirs").seats, (SeatMap{{"space_fileview", owners}}));
    EXPECT_TRUE(record_of("other").seats.empty());
    EXPECT_FALSE(row_value("theirs", "seat/space_fileview/" + my_address()));  // the owner's row stands for it
}

TEST_F(Seating, SeatRowsAreWrittenOnlyForKeysHeldHere) {
    const std::string address = own("mine", 10, [](space::Space& r) {
        r.sessions.push_back(session("listed"));
        r.sessions.push_back(session("taken"));
        r.sessions.push_back(session("away"));
    });
    auto record = record_of("mine");
    record.seats["listed"] = hold(address, "listed");
    record.seats["taken"] = hold(address, "taken");
    record.seats["away"] = other_address();  // its key is on another device
    ASSERT_TRUE(record.save(folder_of("mine"), clock));
    ASSERT_TRUE(write_row(*d, address, "seat/taken", seat_text(other_address(), "did:dht:ann")));

    ASSERT_TRUE(settle_seats(*d, address));
    EXPECT_EQ(row_value("mine", "seat/listed"), seat_text(record.seats["listed"], me()));
    // Another member holds the plain key: this person's row adds their address.
    EXPECT_EQ(row_value("mine", "seat/taken/" + my_address()), seat_text(record.seats["taken"], me()));
    EXPECT_FALSE(row_value("mine", "seat/away"));
    EXPECT_FALSE(row_value("mine", "seat/away/" + my_address()));
}

TEST_F(Seating, SeatKeysGoToSharedDevicesThatHostThePersonsSessions) {
    const std::string home = own("home", 1, [](space::Space& r) { r.home = true; });
    const std::string address = own("mine", 11);
    const auto shared = hail::SigningKey::generate();
    const auto own_device = hail::SigningKey::generate();
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
        for (const auto& [key, mine] : {std::pair{&shared, false}, std::pair{&own_device, true}}) {
            const std::string did = "did:dht:" + key->address();
            k.devices.push_back(did);
            k.notes[did].about.daemon = true;
            k.notes[did].mine = mine;
        }
    }));
    const std::string here = device_key(*d).address();
    session_row(address, me(), shared.address(), "s1");
    session_row(address, me(), own_device.address(), "s2");  // not shared: no row
    session_row(address, me(), here, "s3");                 // hosted here: no row
    session_row(address, "did:dht:ann", shared.address(), "s4");  // not this person's
    // Another space's row is never touched by this space's settling.
    const std::string elsewhere = seat_key_row(shared.address(), "otherspace", "x");
    ASSERT_TRUE(write_row(*d, home, elsewhere, "kept"));

    ASSERT_TRUE(settle_seats(*d, address));
    const auto record = record_of("mine");
    const std::string row = seat_key_row(shared.address(), address, "s1");
    EXPECT_EQ(row, "me/seatkey/" + shared.address() + "/" + address + "/s1");
    const auto value = row_value("home", row);
    ASSERT_TRUE(value);
    const auto sealed = base64url_decode(*value);
    ASSERT_TRUE(sealed);
    const auto opened = hail::delegation::open_with(shared, *sealed, as_bytes(row));
    ASSERT_TRUE(opened);
    const auto key = seat_key(*d, record, "s1");
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), Bytes(key->secret().view().begin(), key->secret().view().end()));
    EXPECT_FALSE(hail::delegation::open_with(own_device, *sealed, as_bytes(row)));
    EXPECT_FALSE(hail::delegation::open_with(shared, *sealed, as_bytes(row + "x")));
    for (const std::string id : {"s2", "s3", "s4"})
        for (const auto* device : {&shared, &own_device})
            EXPECT_FALSE(row_value("home", seat_key_row(device->address(), address, id))) << id;

    // Settling again leaves the row as it was: rows are compared by key.
    ASSERT_TRUE(settle_seats(*d, address));
    EXPECT_EQ(row_value("home", row), value);

    // No longer shared: the row goes at the next settling, the other
    // space's stays.
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) { k.notes["did:dht:" + shared.address()].mine = true; }));
    ASSERT_TRUE(settle_seats(*d, address));
    EXPECT_FALSE(row_value("home", row));
    EXPECT_TRUE(last(rows_of("home"), row));  // deleted, not never written
    EXPECT_EQ(row_value("home", elsewhere), "kept");
}

TEST_F(Seating, ADeviceWithoutTheIdentityWritesNoSeatKeyRows) {
    const std::string home = own("home", 1, [](space::Space& r) { r.home = true; });
    const std::string address = own("mine", 12);
    const auto shared = hail::SigningKey::generate();
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
        const std::string did = "did:dht:" + shared.address();
        k.devices.push_back(did);
        k.notes[did].about.daemon = true;
    }));
    session_row(address, me(), shared.address(), "s1");
    ASSERT_TRUE(settle_seats(*d, address));  // seats the session first
    ASSERT_TRUE(row_value("home", seat_key_row(shared.address(), address, "s1")));

    ASSERT_TRUE(write_row(*d, home, seat_key_row(shared.address(), address, "gone"), "x"));
    // This device gives the identity up, as a paired device holds none.
    const std::string person = me();
    ASSERT_TRUE(d->vault().become_device(as_bytes(person), as_bytes("{}")));
    ASSERT_FALSE(identity_key(*d));
    ASSERT_TRUE(settle_seats(*d, address));
    EXPECT_EQ(row_value("home", seat_key_row(shared.address(), address, "gone")), "x");  // left alone
}

// A live space settled with nothing to do is not settled again while
// nothing it reads changed; each of these changes, one after the other,
// makes the next settling do what it calls for.
TEST_F(Seating, ASettlingThatFoundNothingRunsAgainOnceWhatItReadsChanges) {
    const std::string home = own("home", 1, [](space::Space& r) { r.home = true; });
    const auto seat = hail::SigningKey::generate();  // not held here yet
    const std::string address = own("mine", 14, [&](space::Space& r) {
        r.sessions.push_back(session("s1"));
        r.seats["s1"] = seat.address();
    });
    const std::string later = hold(address, "s2");  // held, named by no record yet
    const auto shared = hail::SigningKey::generate();
    session_row(address, me(), shared.address(), "s1", seat.address());
    const auto live_home = raise(home);
    const auto live = raise(address);
    const std::string key_row = seat_key_row(shared.address(), address, "s1");
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool()> done;
    };
    const std::vector<Case> cases = {
        {"the seat's key put in the vault",
         [&] { ASSERT_TRUE(d->vault().put(slot(address, "s1"), seat.secret().view())); },
         [&] { return row_value("mine", "seat/s1").has_value(); }},
        {"the person's record naming the device shared",
         [&] {
             ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
                 const std::string did = "did:dht:" + shared.address();
                 k.devices.push_back(did);
                 k.notes[did].about.daemon = true;
             }));
         },
         [&] { return row_value("home", key_row).has_value(); }},
        {"the home's row deleted",
         [&] { ASSERT_TRUE(write_row(*d, home, key_row, std::nullopt)); },
         [&] { return row_value("home", key_row).has_value(); }},
        {"the space's record naming another seat",
         [&] {
             auto record = record_of("mine");
             record.sessions.push_back(session("s2"));
             record.seats["s2"] = later;
             ASSERT_TRUE(record.save(folder_of("mine"), clock));
         },
         [&] { return row_value("mine", "seat/s2").has_value(); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(settle_seats(*d, address)) << c.what;
        const auto count = rows_of("mine").size() + rows_of("home").size();
        ASSERT_TRUE(settle_seats(*d, address)) << c.what;
        ASSERT_EQ(rows_of("mine").size() + rows_of("home").size(), count) << c.what << ": nothing to do";
        ASSERT_NO_FATAL_FAILURE(c.change()) << c.what;
        ASSERT_FALSE(c.done()) << c.what << ": not done by the change itself";
        ASSERT_TRUE(settle_seats(*d, address)) << c.what;
        EXPECT_TRUE(c.done()) << c.what;
    }
}

TEST_F(Seating, NothingForATrialSpaceOrAnAddressNotHere) {
    const std::string address = own("trial", 13, [](space::Space& r) {
        r.trial = true;
        r.sessions.push_back(session("s1"));
    });
    session_row(address, me(), "dev1", "s2");
    ASSERT_TRUE(settle_seats(*d, address));
    EXPECT_TRUE(record_of("trial").seats.empty());
    EXPECT_TRUE(settle_seats(*d, "nothere"));
}

}  // namespace
}  // namespace tarnwick::daemon::seating_test

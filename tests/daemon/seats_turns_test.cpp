// Seat keys as this device holds them, the per-space turns, the exchange
// helpers, the frame stores and the identity this device signs as.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/seats/seats.hpp"
#include "daemon/sync/sync.hpp"
#include "spaces_fixture.hpp"
#include "substrate/delegation.hpp"

namespace tarnwick::daemon::seats_turns_test {
namespace {

namespace fs = std::filesystem;

// Both helpers work out by hand what the code under test must agree with. The seed path is built
// from a space index and a seat name: derived(4, "derived") asks for publish/4/frames/derived. A
// test therefore has to create its space with the same index it passes here, or the addresses will
// not match.
class Seats : public testing::SpacesTest {
protected:
    std::string slot(const std::string& space, const std::string& seat) const { return seat_key_slot(space, seat); }
    hail::SigningKey derived(std::uint64_t index, const std::string& seat) const {
        return d->vault().seed()->derive_key("publish/" + std::to_string(index) + "/frames/" + seat);
    }
};

TEST_F(Seats, ASeatKeyIsReadDerivedOrRefusedByTheRecord) {
    // Index 4 is repeated in the derived(4, ...) calls below; change one and the others must
    // follow.
    const std::string address = own("mine", 4);
    auto record = *space::Space::load(folder_of("mine"), clock);
    const auto stored = hail::SigningKey::generate();
    const auto contradicted = hail::SigningKey::generate();
    // Four slots are filled before the record is written: two with the same good key, one with a
    // key the record will contradict, and one with 31 bytes. The other seats start with nothing in
    // the vault.
    ASSERT_TRUE(d->vault().put(slot(address, "stored"), stored.secret().view()));
    ASSERT_TRUE(d->vault().put(slot(address, "listed"), stored.secret().view()));
    ASSERT_TRUE(d->vault().put(slot(address, "wrong"), contradicted.secret().view()));
    ASSERT_TRUE(d->vault().put(slot(address, "short"), Bytes(31, 1)));
    record.seats = {{"listed", stored.address()},     {"wrong", stored.address()},
                    {"derived", derived(4, "derived").address()}, {"underived", hail::SigningKey::generate().address()},
                    {"short", ""},                    {"empty", ""}};
    // An empty optional means the seat is refused, so one comparison covers both the address and
    // the refusal.
    struct Case {
        std::string seat;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {"stored", stored.address()},                // not in the map: the vault's key unchecked
        {"listed", stored.address()},
        {"wrong", std::nullopt},                     // the record names another address
        {"derived", derived(4, "derived").address()},  // from the seed, matching the record
        {"underived", std::nullopt},
        {"short", std::nullopt},                     // 31 bytes are no key
        {"empty", std::nullopt},
        {"missing", std::nullopt},
    };
    // This loop has to run before the vault checks below. Asking for "derived" is what writes its
    // key to the vault, and those checks dereference the slot without testing it.
    for (const auto& c : cases) EXPECT_EQ(session_address_of(*d, record, c.seat), c.address) << c.seat;
    EXPECT_EQ(d->vault().get(slot(address, "wrong"))->size(), 32u);  // left as it was
    EXPECT_EQ(hail::SigningKey(std::span<const std::uint8_t, 32>(d->vault().get(slot(address, "derived"))->data(), 32))
                  .address(),
              derived(4, "derived").address());  // written down, read from the vault from now on

    // The list is drawn from the record's seats, so "stored" is absent although the vault has a
    // key for it. Refused seats are skipped and do not make the call fail, which leaves two of the
    // six, in name order.
    const auto keys = seat_keys_of(*d, record);
    std::vector<std::string> seats;
    for (const auto& [seat, key] : keys) {
        seats.push_back(seat);
        EXPECT_EQ(key.size(), 32u);
    }
    EXPECT_EQ(seats, (std::vector<std::string>{"derived", "listed"}));
    // The vault still holds the keys at this point; with no seats in the record they are not
    // listed.
    record.seats.clear();
    EXPECT_TRUE(seat_keys_of(*d, record).empty());
}

TEST_F(Seats, ACopyNeverDerivesAndMintingReplaces) {
    copy("theirs", "copyaddress");
    auto record = *space::Space::load(folder_of("theirs"), clock);
    // The address named is one this device's seed does yield, at index 900. The lookup still
    // returns nothing and leaves the slot empty, so the seat key of a copy has to be in the vault
    // already.
    record.seats = {{"s", derived(900, "s").address()}};
    EXPECT_FALSE(seat_key(*d, record, "s"));
    EXPECT_FALSE(d->vault().get(slot("copyaddress", "s")));

    // Both calls write the same slot, so the second key overwrites the first. The record is then
    // pointed at each address in turn: the second is found, the first contradicts the vault and is
    // refused.
    const auto first = mint_seat(*d, record, "s");
    const auto second = mint_seat(*d, record, "s");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    record.seats = {{"s", *second}};
    EXPECT_EQ(session_address_of(*d, record, "s"), *second);
    record.seats = {{"s", *first}};
    EXPECT_FALSE(seat_key(*d, record, "s"));  // only the second key is kept
}

TEST_F(Seats, TheAddressOfACopyIsItsRecordsWhateverItsIndex) {
    copy("theirs", "copyaddress");
    EXPECT_EQ(address_of(*d, *space::Space::load(folder_of("theirs"), clock)), "copyaddress");
    // The own space has a high index too, and its address is still the one it was created with.
    const std::string mine = own("mine", 900);
    EXPECT_EQ(address_of(*d, *space::Space::load(folder_of("mine"), clock)), mine);
}

class Turning : public testing::SpacesTest {};

TEST_F(Turning, OneTurnPerSpaceAndNoneAcrossSpaces) {
    // Asking twice for one space must give the same lock object, since two separate locks would
    // not keep callers apart. The filing turn of the same space is a different object and can be
    // held alongside.
    auto a = exchange_turn(d->turns(), "a");
    EXPECT_EQ(a, exchange_turn(d->turns(), "a"));
    EXPECT_NE(a, filing_turn(d->turns(), "a"));
    // This guard has to stay alive through the next checks. The try_lock results below are
    // temporaries, so those turns are free again at the end of their own statements.
    auto held = a->try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(exchange_turn(d->turns(), "b")->try_lock());  // another space waits for nothing
    EXPECT_TRUE(filing_turn(d->turns(), "a")->try_lock());    // nor does the filing turn
    // A blocking caller waits until the holder lets go.
    std::promise<void> took;
    // The thread uses locals by reference, so it must be joined before they go out of scope.
    std::thread waiter([&] {
        auto guard = a->lock_blocking();
        took.set_value();
    });
    auto taken = took.get_future();
    // A zero wait reads the state without pausing. While the guard is held the waiter cannot have
    // set the promise, however the threads are scheduled.
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The release has to come before the wait, or this thread would wait on the waiter while the
    // waiter waits for the lock.
    held->release();
    taken.wait();
    // The promise is set while the waiter still holds its guard. Only the join guarantees the
    // guard is gone, which the last check relies on.
    waiter.join();
    EXPECT_FALSE(a->locked());
}

TEST_F(Turning, ACopyInTurnIsFoundOnlyOnceTheTurnIsHeld) {
    auto turn = exchange_turn(d->turns(), "copyaddress");
    auto held = turn->try_lock();
    std::optional<Result<CopyInTurn>> got;
    // The answer arrives through a callback, so got has two layers: the optional says whether the
    // callback ran, the Result inside says whether the copy was found.
    copy_in_turn(*d, "copyaddress", [&](Result<CopyInTurn> r) { got = std::move(r); });
    EXPECT_FALSE(got);            // waiting for the turn
    copy("theirs", "copyaddress");  // made while it waited: found
    // Nothing pauses between this release and the next check, so the waiting callback is expected
    // to have run by the time release returns.
    held->release();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->folder, folder_of("theirs"));
    EXPECT_TRUE(turn->locked());
    got.reset();  // dropping it frees the turn
    EXPECT_FALSE(turn->locked());

    std::optional<Result<CopyInTurn>> missing;
    copy_in_turn(*d, "nothere", [&](Result<CopyInTurn> r) { missing = std::move(r); });
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(missing->error().message, "this device did not join nothere");
    // A failed lookup carries no guard, so the turn is not kept by the error still held in
    // missing.
    EXPECT_TRUE(exchange_turn(d->turns(), "nothere")->try_lock());  // free again at once
}

TEST(Refused, OneLineForRowsLeftOutAndNoneForNone) {
    ::testing::internal::CaptureStderr();
    // The captured text is compared whole, so the call with 0 rows is shown to print nothing, not
    // even an empty line.
    note_refused("space", "did:dht:peer", "_files", 0);
    note_refused("space", "did:dht:peer", "_files", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "space: 3 row(s) of _files from did:dht:peer left out: not their authors'\n");
}

class FrameStores : public testing::SpacesTest {
protected:
    void SetUp() override {
        // The base set-up comes first because own needs the daemon it prepares.
        SpacesTest::SetUp();
        home = own("home", 1, [](space::Space& r) { r.home = true; });
    }
    // Passing false leaves a folder without frame.json, which the exchange test uses as a folder
    // that is no frame. The stream is a temporary, so the file is closed before the path is
    // returned.
    fs::path frame(const std::string& id, bool manifest = true) {
        const fs::path folder = profile() / "frames" / id;
        fs::create_directories(folder);
        if (manifest) std::ofstream(folder / "frame.json") << "{}";
        return folder;
    }
    // Nothing comes back both when the key was never written and when its last op carries no
    // value.
    std::optional<std::string> named(const std::string& id) const {
        auto op = last(rows_of("home"), "me/store/" + id);
        return op ? op->value : std::nullopt;
    }
    std::string home;
};

TEST_F(FrameStores, AFrameIdFollowsTheRule) {
    // The length limit is tried on both sides, 64 letters accepted and 65 refused. No folders are
    // made for these ids, so acceptance here does not depend on a frame being installed.
    const std::vector<std::pair<std::string, bool>> cases = {
        {std::string(64, 'a'), true}, {"notes_2", true},         {std::string(65, 'a'), false},
        {"", false},                  {"Notes", false},          {"no-dash", false},
        {"dot.s", false},             {"sl/ash", false},
    };
    for (const auto& [id, ok] : cases) {
        auto store = frame_store(*d, id);
        EXPECT_EQ(store.has_value(), ok) << id;
        if (!store) {
            EXPECT_EQ(store.error().message, "not a frame of the library") << id;
        }
    }
    auto empty = frame_store_at(*d, fs::path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "a frame held in a space keeps no store of its own");
}

TEST_F(FrameStores, AStoreIsOpenedOnceAndNamedInTheHomeWhenNew) {
    const fs::path notes = frame("notes");
    // Asking whether a store is open must not open it, so no data folder may appear.
    EXPECT_FALSE(frame_store_if_open(*d, notes));
    EXPECT_FALSE(fs::exists(notes / "data"));

    // The vector gets its full size before the threads start, so each writes its own element and
    // nothing is reallocated under them.
    std::vector<std::shared_ptr<RowStore>> handles(8);
    std::vector<std::thread> openers;
    for (std::size_t i = 0; i < handles.size(); ++i)
        openers.emplace_back([&, i] {
            // What frame_store returns is local to the thread, so its hold ends there and the next
            // opener can go on; only the shared handle is kept.
            auto held = frame_store(*d, "notes");
            if (held) handles[i] = held->handle;
        });
    for (auto& opener : openers) opener.join();
    for (const auto& handle : handles) EXPECT_EQ(handle, handles[0]);
    // Eight null handles would also be equal to each other, so the first must be shown to exist.
    ASSERT_TRUE(handles[0]);
    EXPECT_EQ(frame_store_if_open(*d, notes)->handle, handles[0]);
    // Its opener hands the store on unlocked.
    auto handed = opened(*frame_store_at(*d, notes));
    EXPECT_EQ(handed, handles[0]);
    EXPECT_TRUE(frame_store_if_open(*d, notes));  // not held: would wait otherwise
    EXPECT_EQ(named("notes"), "1");
    const auto rows = rows_of("home").size();

    // A store already named is not named again.
    const fs::path other = frame("other");
    // The name is written by hand before the store is first opened. The count may then grow by
    // this one row only; a second naming would make it two.
    ASSERT_TRUE(write_row(*d, home, "me/store/other", "1"));
    ASSERT_TRUE(frame_store_at(*d, other));
    EXPECT_EQ(rows_of("home").size(), rows + 1);
}

TEST_F(FrameStores, TheStoresToExchangeAreNamedAndPresentHere) {
    // Four situations are set up: "kept" has a row and a manifest, "found" has a store on disk but
    // no row, "bare" has a row but no manifest, and "elsewhere" has a row and no folder. Only the
    // first two are to be exchanged.
    frame("kept");
    const fs::path found = frame("found");
    frame("bare", false);
    fs::create_directories(found / "data");
    std::ofstream(found / "data" / "store.jsonl") << "";
    ASSERT_TRUE(write_row(*d, home, "me/store/kept", "1"));
    ASSERT_TRUE(write_row(*d, home, "me/store/elsewhere", "1"));
    ASSERT_TRUE(write_row(*d, home, "me/store/bare", "1"));
    EXPECT_EQ(frame_stores_to_exchange(*d, home), (std::vector<std::string>{"found", "kept"}));
    EXPECT_EQ(named("found"), "1");  // named on the way
}

TEST_F(FrameStores, HeldShelvesOfASpaceNotLiveAreOpenedAfresh) {
    const door::Shelf table{door::Shelf::Table{"votes"}};
    auto first = hold(*d, nullptr, folder_of("home"), table);
    ASSERT_TRUE(first);
    EXPECT_EQ(*hold(*d, nullptr, folder_of("home"), table), *first);  // shared while held
    ASSERT_TRUE((*first)->lock()->put("owner:x", "a", "1"));
    // A weak pointer watches the store without keeping it open. Once first is reset it must
    // expire, which shows that hold keeps no owning reference of its own.
    const std::weak_ptr<RowStore> was = *first;
    first->reset();
    EXPECT_TRUE(was.expired());
    auto again = hold(*d, nullptr, folder_of("home"), table);
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->lock()->get("a"));  // read from disk anew
    // The last handle is dropped before the space is raised, so the live space does not start
    // beside an open shelf. From then on hold hands out the live space's own shelf.
    again->reset();

    auto live = raise(home);
    auto cached = hold(*d, live, live->folder, table);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *live->shelf(table));
}

TEST_F(FrameStores, TheSignerIsThisDeviceUnderThePerson) {
    const Signer made = signer(*d);
    EXPECT_EQ(made.did, d->user_did() + "#" + device_did(*d));
    EXPECT_EQ(made.key.address(), device_did(*d));
    ASSERT_TRUE(made.delegation);
    auto delegation = hail::SignedDelegation::from_base64url(*made.delegation);
    ASSERT_TRUE(delegation);
    EXPECT_EQ(delegation->delegation.scope, "mine");
    EXPECT_EQ(delegation->delegation.expires - delegation->delegation.issued, 2'592'000u);
    // Checking at the moment of issue keeps the result independent of the clock.
    EXPECT_TRUE(delegation->verify(device_did(*d), delegation->delegation.issued));
    EXPECT_EQ(device_name(*d), made.did);
    // A did:dht: prefix is eight characters long, so what is left to compare is the bare address.
    EXPECT_EQ(identity_key(*d)->address(), d->user_did().substr(8));
    EXPECT_EQ(device_did(*d).size(), 52u);
}

}  // namespace
}  // namespace tarnwick::daemon::seats_turns_test

// Applying a space's publish rows: what the door serves, which frame
// records are signed (everything when forced, only what changed when not),
// withdrawn frames closed, the own record's seal following its open files,
// and runs racing with publish writes never leaving a withdrawn address
// served or its record open.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "daemon/caches.hpp"
#include "daemon/published/targets.hpp"
#include "daemon/published/things.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/live_doors.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/pass.hpp"
#include "daemon/views.hpp"
#include "daemon/ways/own_ways.hpp"
#include "door/live_space.hpp"
#include "model/reach.hpp"
#include "opening_fixture.hpp"
#include "rows/published.hpp"
#include "substrate/frame_record.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {
namespace {

using testing::OpeningTest;

// Runs publish rows for one space with two seats through the daemon and compares the outcome in
// three places: the targets in the live space, its set of signed addresses, and the record the
// publisher last kept for an address. SetUp makes the space and stores its seat keys; open() must
// come before any helper that reads `live`. publish() writes a row and has it applied, while
// apply() only runs the applying step, so a test can tell a changed row from a forced run. Further
// tests use a copy of another owner's space and the sync pass.
class PublishedApply : public OpeningTest {
protected:
    void SetUp() override {
        OpeningTest::SetUp();
        // Key 3 of the vault's seed gives the address, and own() is handed the same 3 below, just
        // as the chat test uses 4 twice. Change the two together, or the tests look at another
        // address than the space's.
        address = d->vault().seed()->frame_key(3).address();
        own("pub", 3, [this](space::Space& record) {
            for (const std::string id : {"f1", "f2"}) {
                // Both sessions show the same frame "notes" but have a seat address each, so what
                // is served and signed has to follow the seat and not the frame's name.
                space::Session session;
                session.id = id;
                session.frame = "notes";
                record.sessions.push_back(session);
                record.seats[id] = seats.at(id).address();
            }
        });
        // The record holds only the seats' addresses. The secrets go into the vault under a slot
        // made of the space's address and the session id, and without them no frame record could
        // be signed.
        for (const auto& [id, key] : seats) ASSERT_TRUE(d->vault().put(seat_key_slot(address, id), key.secret().view()));
    }

    void open() {
        ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
        live = live_space(*d, address);
        ASSERT_TRUE(live);
    }
    // A reach of nullopt withdraws the thing. The tests read targets and records as soon as this
    // returns, with no apply() in between, so they rely on the write having applied the rows by
    // then.
    void publish(const std::string& key, std::optional<std::string_view> reach, bool rotate = false) {
        const auto done = on_runtime([&] { return put_published(*d, address, key, reach, rotate); });
        ASSERT_TRUE(done) << done.error().message;
    }
    // Applies the rows as they stand without writing one. Tests need it for forced runs and after
    // putting a row straight into the store, where no publish call has applied it.
    void apply(Force force) {
        on_runtime([&] {
            apply_published(*d, address, force);
            return true;
        });
    }
    // The record last signed here for an address, as its packet body.
    std::optional<Bytes> signed_at(const std::string& at) const { return d->publisher().records()->get(at); }
    std::string seat(const std::string& id) const { return seats.at(id).address(); }
    // The key the row under `key` carries.
    std::optional<hail::CapabilityKey> row_key(const std::string& key) const {
        // The lock lives until the function returns, so the row cannot change while its mark is
        // being parsed.
        auto rows = live->rows->lock();
        const auto op = rows->get(key);
        if (!op || !op->value) return std::nullopt;
        // Every step can end in nullopt: no row or a deleted one, a value that is no mark, a mark
        // without a key such as "open", or a key text that does not decode. In "link:7:" followed
        // by a key, that last part is the secret.
        auto mark = space::Reach::parse_mark(*op->value);
        if (!mark || !mark->secret) return std::nullopt;
        auto parsed = hail::CapabilityKey::from_fragment(*mark->secret);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }
    // The publisher keeps only the body, so the address has to be supplied again to rebuild the
    // packet. A null key opens plain records only. As nullopt also stands for a missing record or
    // a body that is no packet, tests that expect it show by another check that a record is there.
    std::optional<hail::FrameRecord> opened(const std::string& at, const hail::CapabilityKey* key) const {
        const auto body = signed_at(at);
        if (!body) return std::nullopt;
        auto packet = hail::SignedPacket::from_relay(at, *body);
        if (!packet) return std::nullopt;
        auto record = packet->open(key);
        if (!record) return std::nullopt;
        return *record;
    }
    std::set<std::string, std::less<>> served() const {
        std::set<std::string, std::less<>> out;
        for (const auto& [at, targets] : live->published.get()) out.insert(at);
        return out;
    }

    // Generated anew for each test, as gtest builds a fixture object per test, so no expectation
    // may name a fixed seat address.
    std::map<std::string, hail::SigningKey> seats{{"f1", hail::SigningKey::generate()},
                                                  {"f2", hail::SigningKey::generate()}};
    std::string address;
    // Null until open() has run; the shared pointer then keeps the live state for the rest of the
    // test.
    std::shared_ptr<door::LiveSpace> live;
};

TEST_F(PublishedApply, ASpaceThatPublishesNothingSignsNothingAndSetsNoMark) {
    open();
    EXPECT_TRUE(live->published.get().empty());
    EXPECT_TRUE(live->signed_addresses.get().empty());
    // The `fresh` cache holds the republish mark that the sync pass looks at. With nothing
    // published there is nothing to sign again later, so no mark is set.
    EXPECT_FALSE(d->caches().fresh.contains(address));
    EXPECT_FALSE(signed_at(seat("f1")));
}

// One space goes through four stages: three publishes, an unforced run that signs nothing, a
// forced run that signs both frames, and a changed row that signs f1 alone. Each stage is compared
// with bodies read just before it, so the stages cannot be reordered.
TEST_F(PublishedApply, ForcedRunsSignEveryFrameAndUnforcedOnlyWhatChanged) {
    open();
    publish("publish/frames/f1", "link");
    publish("publish/frames/f2", "open");
    publish("publish/files/doc.txt", "link");
    // Three rows give three addresses: each frame is served at its seat's address, the file at the
    // address of the space itself.
    EXPECT_EQ(served(), (std::set<std::string, std::less<>>{address, seat("f1"), seat("f2")}));
    EXPECT_EQ(live->signed_addresses.get(), (std::set<std::string, std::less<>>{seat("f1"), seat("f2")}))
        << "a file address signs no frame record";
    EXPECT_TRUE(d->caches().fresh.contains(address));

    // put_published draws the key itself, so the test has to read it back from the row. It is used
    // again further down to write a later generation with the same key.
    const auto f1_key = row_key("publish/frames/f1");
    ASSERT_TRUE(f1_key);
    const auto linked = opened(seat("f1"), &*f1_key);
    ASSERT_TRUE(linked) << "a link frame's record is sealed with the row's key";
    EXPECT_TRUE(linked->open);
    ASSERT_FALSE(linked->executors.empty()) << "an open record names this door";
    EXPECT_FALSE(opened(seat("f1"), nullptr)) << "and does not open without it";
    const auto plain = opened(seat("f2"), nullptr);
    ASSERT_TRUE(plain) << "an open frame's record is plain";
    EXPECT_TRUE(plain->open);

    const auto f1 = signed_at(seat("f1"));
    const auto f2 = signed_at(seat("f2"));
    apply(Force::no);
    EXPECT_EQ(signed_at(seat("f1")), f1) << "nothing changed, nothing signed";
    EXPECT_EQ(signed_at(seat("f2")), f2);

    // No row differs here. Whole bodies are compared, and the test relies on a newly signed record
    // never having the bytes of the one before, even when it says the same.
    apply(Force::yes);
    EXPECT_NE(signed_at(seat("f1")), f1) << "a forced run signs every frame again";
    EXPECT_NE(signed_at(seat("f2")), f2);

    // The generation moves on while the key stays: the record is signed again.
    const auto before = signed_at(seat("f1"));
    const auto f2_before = signed_at(seat("f2"));
    // Put straight into the store, because publish() would draw another key and apply the row at
    // once. The mark goes from generation 1 to 7 with its key unchanged, so a comparison of keys
    // alone would miss the change and leave f1's old record standing.
    ASSERT_TRUE(live->rows->lock()->put("owner:" + d->user_did(), "publish/frames/f1",
                                        "link:7:" + f1_key->to_fragment()));
    apply(Force::no);
    EXPECT_NE(signed_at(seat("f1")), before);
    EXPECT_EQ(signed_at(seat("f2")), f2_before);
}

TEST_F(PublishedApply, AWithdrawnFrameIsClosedPlainTheDoorToldAndTheAddressLeavesTheSet) {
    open();
    publish("publish/frames/f1", "members");
    ASSERT_TRUE(served().contains(seat("f1")));
    // Subscribed after the first publish, so the message found below belongs to the withdrawal.
    // try_receive() does not wait for one: it must already be there when publish() returns.
    auto told = live->changed.subscribe();
    publish("publish/frames/f1", std::nullopt);
    EXPECT_FALSE(served().contains(seat("f1")));
    EXPECT_FALSE(live->signed_addresses.get().contains(seat("f1")));
    EXPECT_TRUE(std::holds_alternative<std::uint8_t>(told.try_receive())) << "the door is told";
    // The frame reached members, so its record was sealed until now. Opening the last one without
    // a key shows that the seal went with the row, and that whoever could not read the old record
    // can still learn that the frame is closed.
    const auto closed = opened(seat("f1"), nullptr);
    ASSERT_TRUE(closed) << "the closing record is plain";
    EXPECT_FALSE(closed->open);
    EXPECT_TRUE(closed->executors.empty());
}

TEST_F(PublishedApply, TheOwnRecordIsPlainWhileAFileIsOpenAndSealedAgainAfter) {
    open();
    const auto cap = record_cap_for(*d, address);
    ASSERT_TRUE(cap) << "raising kept the record capability";
    // The spec is fetched under the doors' mutex once and used after the lock is gone. It is the
    // live door's own spec, not a copy, so each case below sees the capability cell as the run
    // before it left it.
    const auto spec = [this] {
        std::lock_guard lock(d->live_doors().mutex);
        return d->live_doors().doors.at(address).spec;
    }();
    ASSERT_TRUE(spec->capability->read());
    const auto sealed_at_open = signed_at(address);

    struct Case {
        const char* name;
        const char* key;
        std::optional<std::string_view> reach;
        // Whether the capability cell holds a key after the step.
        bool sealed;
        // Whether the space's own record has another body than after the step before.
        bool announced;
    };
    // The steps build on one another. The open files after each are: none, none, b, b and c, c,
    // none. Only going from none to one (third step) and from one to none (sixth) changes the seal
    // and signs the record. The link file and the open frame stay published throughout and never
    // count.
    const Case cases[] = {
        {"a file published by link keeps the seal", "publish/files/a.txt", "link", true, false},
        {"a frame published open keeps it too", "publish/frames/f2", "open", true, false},
        {"an open file makes the record plain", "publish/files/b.txt", "open", false, true},
        {"a second open file changes nothing", "publish/files/c.txt", "open", false, false},
        {"one open file still left", "publish/files/b.txt", std::nullopt, false, false},
        {"no open file seals it again", "publish/files/c.txt", std::nullopt, true, true},
    };
    auto last = sealed_at_open;
    for (const auto& c : cases) {
        publish(c.key, c.reach);
        EXPECT_EQ(spec->capability->read().has_value(), c.sealed) << c.name;
        const auto now = signed_at(address);
        EXPECT_EQ(now != last, c.announced) << c.name;
        if (c.announced) {
            // Both ways of opening are tried, as each has to fail when the other works: a plain
            // record does not open with the kept capability, and a sealed one does not open
            // without it.
            EXPECT_EQ(opened(address, nullptr).has_value(), !c.sealed) << c.name;
            EXPECT_EQ(opened(address, &*cap).has_value(), c.sealed) << c.name;
        }
        last = now;
    }
}

TEST_F(PublishedApply, AChatKeepsNoSealAndSignsNoRecordOfItsOwn) {
    const std::string chat = d->vault().seed()->frame_key(4).address();
    own("chat", 4, [](space::Space& record) { record.chat = "c1"; });
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, chat, OpenMode::background); }));
    // An open file is the row that makes an ordinary space sign its own record anew, so it is the
    // one to try on a chat.
    ASSERT_TRUE(on_runtime([&] { return put_published(*d, chat, "publish/files/x", "open", false); }));
    EXPECT_TRUE(live_space(*d, chat)->published.get().contains(chat)) << "its door serves the file";
    EXPECT_FALSE(signed_at(chat)) << "but its record is never signed";
}

// Another device's rows that do not parse, or whose keys do not decode,
// publish nothing: no target, no link, no record, and no row is written.
TEST_F(PublishedApply, HostileRowsOfAnotherDevicePublishNothing) {
    open();
    // Counted after open(), so that only the rows put below can make up the difference at the end.
    const std::size_t rows_before = live->rows->lock()->list("").size();
    const std::string other = "owner:did:dht:other";
    // Each value fails in its own way: a zero generation, a key text that does not decode, an
    // unknown word, an open mark with something behind it, a generation that is no number, and a
    // key that is too short.
    const struct {
        const char* key;
        const char* value;
    } rows[] = {
        {"publish/frames/f1", "link:0:AAAA"},
        {"publish/frames/f2", "link:1:not-a-key"},
        {"publish/files/a", "everyone"},
        {"publish/files/b", "open:abc"},
        {"publish/files/c", "members:x:AAAA"},
        {"publish/files/d", "members:2:short"},
    };
    for (const auto& row : rows) ASSERT_TRUE(live->rows->lock()->put(other, row.key, row.value)) << row.key;
    // Forced, so that no row is passed over merely because nothing seems to have changed.
    apply(Force::yes);
    EXPECT_TRUE(live->published.get().empty());
    EXPECT_TRUE(live->signed_addresses.get().empty());
    EXPECT_FALSE(signed_at(seat("f1")));
    EXPECT_FALSE(signed_at(seat("f2")));
    EXPECT_FALSE(d->caches().fresh.contains(address));
    const auto kept = space(*d, address);
    ASSERT_TRUE(kept);
    // The record key passed in is a well-formed one made for this call, so it cannot be the reason
    // why a link comes back without its key.
    const json links = published_links_of(address, kept->record, published_of(*d, address),
                                          space::RecordKey{hail::CapabilityKey::generate().to_fragment(), 1}, {},
                                          d->user_did());
    for (const auto& [thing, link] : links.items()) EXPECT_FALSE(link.contains("key")) << thing;
    EXPECT_EQ(live->rows->lock()->list("").size(), rows_before + std::size(rows)) << "nothing of ours written";
}

// Runs of one space racing with publish and unpublish writes: once they are
// done, the door serves exactly what the rows publish, and a frame left
// unpublished is neither served nor counted signed.
TEST_F(PublishedApply, RunsRacingWithWritesLeaveTheTargetsTheRowsAsk) {
    open();
    // On a runtime of their own, so that their pushes end with it.
    daemon::Runtime racing{1, 6};
    // Keeps the appliers looping. The writer clears it after its last write; until then their
    // futures never become ready and the wait below would not end.
    std::atomic<bool> writing{true};
    std::vector<std::future<void>> ended;
    // Starts a job and keeps a future for its end. A promise can only be moved, so it sits behind
    // a shared pointer: that keeps the closure copyable and the promise alive until the job has
    // set it.
    const auto run = [&](std::function<void()> work) {
        auto done = std::make_shared<std::promise<void>>();
        ended.push_back(done->get_future());
        racing.blocking([work = std::move(work), done] {
            work();
            done->set_value();
        });
    };
    // The first applier always forces and the other two never do, so both kinds of run meet the
    // writes. `i` is captured by value because the loop variable is gone while the jobs still run.
    for (int i = 0; i < 3; ++i)
        run([&, i] {
            while (writing.load()) apply_published(*d, address, i == 0 ? Force::yes : Force::no);
        });
    std::atomic<bool> wrote{true};
    run([&] {
        // f1 swaps between link and open, f2 between members and withdrawn. A rotation is asked
        // for in every third round, which falls on link rounds (0, 6, 12) as well as open ones (3,
        // 9), where there is no key to rotate.
        for (int round = 0; round < 40; ++round) {
            const bool even = round % 2 == 0;
            // Once a write fails, the && skips all later ones and `wrote` stays false until it is
            // checked after the wait.
            wrote = wrote && put_published(*d, address, "publish/frames/f1", even ? "link" : "open", round % 3 == 0);
            wrote = wrote && put_published(*d, address, "publish/frames/f2",
                                           even ? std::optional<std::string_view>("members") : std::nullopt, false);
        }
        // Round 39 leaves f1 open and f2 withdrawn, so both closing writes change something. The
        // withdrawal of f1 comes last, when an applier that read the rows earlier may still be at
        // work.
        wrote = wrote && put_published(*d, address, "publish/frames/f2", "members", false);
        wrote = wrote && put_published(*d, address, "publish/frames/f1", std::nullopt, false);
        writing = false;
    });
    // The jobs use `writing` and `wrote` by reference, and an applier may still be finishing a run
    // begun before the last write, so nothing is compared until all have ended.
    for (auto& one : ended) one.wait();
    ASSERT_TRUE(wrote.load());

    const auto kept = space(*d, address);
    ASSERT_TRUE(kept);
    // The wanted targets are worked out afresh from the record and the stored rows. Equal sizes
    // together with every wanted address being installed mean that both maps hold the same
    // addresses.
    const PublishedMap wanted = published_ways(address, kept->record, published_of(*d, address));
    const PublishedMap installed = live->published.get();
    ASSERT_EQ(installed.size(), wanted.size());
    for (const auto& [at, targets] : wanted) {
        ASSERT_TRUE(installed.contains(at)) << at;
        ASSERT_EQ(installed.at(at).size(), targets.size());
        // A key from an earlier round would show that an older run had installed its targets last.
        EXPECT_EQ(installed.at(at)[0].key, targets[0].key) << at;
    }
    EXPECT_TRUE(installed.contains(seat("f2")));
    EXPECT_FALSE(installed.contains(seat("f1"))) << "the unpublished frame is not served";
    EXPECT_FALSE(live->signed_addresses.get().contains(seat("f1")));
    // An older run that signed late must not leave the withdrawn frame's
    // record open at a higher sequence number than the closing one.
    const auto last = opened(seat("f1"), nullptr);
    ASSERT_TRUE(last) << "the last record of the withdrawn frame is plain";
    EXPECT_FALSE(last->open);
}

}  // namespace
}  // namespace tarnwick::daemon

namespace tarnwick::daemon {
namespace {

// A copy of someone else's space served here, with the record kept for it.
TEST_F(PublishedApply, ACopyWaitsForTheOwnersDeviceUntilItsRecordNamesThisDoor) {
    open();
    ASSERT_TRUE(waits_for_owner(*d, address).empty()) << "the owner's own device waits for nothing";
    const auto own_view = info_of(*d, address);
    ASSERT_TRUE(own_view) << own_view.error().message;
    EXPECT_FALSE(own_view->contains("waits")) << "an own space's view has no waits";
    const auto door = own_door(*d);
    ASSERT_TRUE(door);
    // The test plays the owner too: this key gives the copy its address and signs the records
    // written for it below.
    const hail::SigningKey theirs = hail::SigningKey::generate();
    copy("theirs", theirs.address());
    const auto copy_live = raise(theirs.address());
    // Joined, so that its view has the key it is shown with.
    const auto joined_key = hail::CapabilityKey::generate();
    ASSERT_TRUE(d->vault().put("joined", as_bytes(json{{theirs.address(), hex_encode(joined_key.bytes().view())}}.dump())));
    const auto cap = hail::CapabilityKey::generate();
    // Has a device key of its own, so a record listing only this executor does not name the door
    // of this device.
    hail::Executor owners_door;
    owners_door.device_pk = hail::SigningKey::generate().address();
    owners_door.direct_addrs = {"192.0.2.1:4610"};

    struct Case {
        const char* name;
        bool sealed;
        bool cap_kept;
        bool open_file;
        bool names_this_door;
        // Compared in order: "publish" stands before "device" when both apply.
        std::vector<std::string> waits;
    };
    // "publish" is expected where a sealed record meets an open file, "device" where the record
    // can be read and does not name this door. In the third case the capability is not kept, so
    // the record cannot be read and nothing is said of the device.
    const Case cases[] = {
        {"a plain record naming only the owner's door", false, true, false, false, {"device"}},
        {"sealed while a file is open", true, true, true, false, {"publish", "device"}},
        {"sealed, open file, the seal not kept here", true, false, true, false, {"publish"}},
        {"a record that names this door", true, true, false, true, {}},
    };
    for (const auto& c : cases) {
        hail::DoorSpec spec(theirs);
        std::vector<hail::Executor> executors{owners_door};
        if (c.names_this_door) executors.push_back(*door);
        spec.executors->write(executors);
        if (c.sealed) spec.capability->write(cap);
        // A publisher apart from the daemon's signs the record, so the daemon can learn of it only
        // from the file written below.
        hail::Publisher signer({});
        const auto packet = signer.store_with(spec, hail::Door::open, hail::Own::left_out);
        ASSERT_TRUE(packet);
        testing::spill(folder_of("theirs") / "_meta" / "record", as_text(packet->body));
        // The cases share one vault, so each sets or clears the capability itself; otherwise the
        // third would still find the one kept by the second.
        if (c.cap_kept) ASSERT_TRUE(d->vault().put(record_cap_slot(theirs.address()), cap.bytes().view()));
        else (void)d->vault().delete_row(record_cap_slot(theirs.address()));
        // Written in every case for the same reason: the nullopt of the last case deletes the
        // "open" left by the third.
        ASSERT_TRUE(copy_live->rows->lock()->put("owner:did:dht:them", "publish/files/a",
                                                 c.open_file ? std::optional<std::string>("open") : std::nullopt));
        EXPECT_EQ(waits_for_owner(*d, theirs.address()), c.waits) << c.name;
        // The copy's view says the same, last, and nothing when nothing waits.
        const auto view = info_of(*d, theirs.address());
        ASSERT_TRUE(view) << view.error().message;
        if (c.waits.empty()) {
            EXPECT_FALSE(view->contains("waits")) << c.name;
        } else {
            EXPECT_EQ((*view)["waits"], ordered_json(c.waits)) << c.name;
            EXPECT_EQ(std::prev(view->end()).key(), "waits") << c.name;
        }
    }
}

}  // namespace
}  // namespace tarnwick::daemon

namespace tarnwick::daemon {
namespace {

// The sync pass signs a space's published records again only once its
// republish mark has lapsed.
TEST_F(PublishedApply, TheSyncPassForcesARunOnceTheMarkLapsed) {
    open();
    publish("publish/frames/f1", "open");
    const auto signed_first = signed_at(seat("f1"));
    ASSERT_TRUE(signed_first);
    // The publish above has set the mark, so this pass finds it standing and must leave the
    // record's bytes alone.
    on_runtime([&] {
        sync_pass(*d);
        return true;
    });
    EXPECT_EQ(signed_at(seat("f1")), signed_first) << "the mark stands: nothing is signed again";
    // Moves the fixture's clock, not real time. The mark then counts as gone without anybody
    // removing it, and the second pass signs f1 again and sets a new one.
    clock.advance(std::chrono::seconds(3601));
    EXPECT_FALSE(d->caches().fresh.contains(address));
    on_runtime([&] {
        sync_pass(*d);
        return true;
    });
    EXPECT_NE(signed_at(seat("f1")), signed_first) << "a lapsed mark signs every published frame again";
    EXPECT_TRUE(d->caches().fresh.contains(address));
}

}  // namespace
}  // namespace tarnwick::daemon

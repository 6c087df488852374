// The row watcher of a live space: which effects each row key sets off and
// in what order, the catch-up pass after a burst longer than the broadcast,
// a watcher that keeps neither the daemon nor the space alive; and its own
// appliers: the owner's key kept and forgotten, the frame that draws a
// space, and the doors that keep a space whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "rows/row_readers.hpp"
#include "spaces_fixture.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::row_watcher_test {
namespace {

namespace fs = std::filesystem;

// Every effect asked for, noted by its name in order.
class Noting : public RowEffects {
public:
    void apply_roster() override { note("roster"); }
    void apply_cap_row() override { note("cap"); }
    void apply_renderer() override { note("renderer"); }
    void apply_published() override { note("published"); }
    void note_on_demand() override { note("on demand"); }
    void refresh_others() override { note("others"); }
    void settle_seats() override { note("seats"); }
    void settle_hosts() override { note("hosts"); }
    void settle_owner_key() override { note("owner key"); }
    void mirror_held() override { note("mirrors"); }
    Result<void> reconcile_sessions() override {
        note("sessions");
        return sessions;
    }
    void apply_me_rows() override { note("me"); }
    void tell_pages(std::string_view topic) override { note("pages " + std::string(topic)); }
    void tell_changed(std::string_view topic) override { note("changed " + std::string(topic)); }
    bool is_home() override { return home; }

    bool home = false;
    Result<void> sessions;

protected:
    virtual void note(std::string what) = 0;
};

// Notes into a list of the test's.
class Recorder final : public Noting {
public:
    explicit Recorder(std::vector<std::string>& calls) : calls_(calls) {}

private:
    void note(std::string what) override { calls_.push_back(std::move(what)); }
    std::vector<std::string>& calls_;
};

std::vector<std::string> dispatched(std::string_view key, bool home = false) {
    std::vector<std::string> calls;
    Recorder effects(calls);
    effects.home = home;
    dispatch_row("spaceA", key, effects);
    return calls;
}

TEST(RowDispatch, EachKeySetsOffItsRowsOfTheTableInOrder) {
    using Calls = std::vector<std::string>;
    const Calls seats_published{"seats", "published"};
    struct Case {
        std::string key;
        bool home;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"member/did:dht:ann", false, {"roster", "seats", "published", "cap", "changed spaces"}},
        {"session/did:dht:ann#dev/s1", false, {"roster", "seats", "published", "mirrors", "sessions", "pages sessions"}},
        {"settings/dropped/s1",
         false,
         {"roster", "seats", "published", "mirrors", "sessions", "pages sessions", "changed spaces"}},
        {"seat/s1", false, {"roster", "seats", "published", "hosts", "published"}},
        {"offer/s1/dev", false, {"roster", "hosts", "published"}},
        {"host/s1/dev", false, {"roster", "hosts", "published"}},
        {"door/did:dht:ann#dev",
         true,
         {"roster", "on demand", "others", "changed status", "published", "changed devices", "pages sessions"}},
        {"door/did:dht:ann#dev", false, {"roster", "on demand", "others", "published", "pages sessions"}},
        {"allow/did:dht:ann#dev", false, {"roster", "pages sessions"}},
        {"publish/files/", false, {"roster", "published", "changed spaces"}},
        {"settings/owner/someone", false, {"roster", "owner key", "changed spaces"}},
        {"settings/renderer", false, {"roster", "renderer", "changed spaces"}},
        {"settings/kept_layout", false, {"roster", "renderer", "changed spaces"}},
        {"settings/renderers", false, {"roster", "changed spaces"}},
        {"settings/cap", false, {"roster", "cap", "changed spaces"}},
        {"settings/cap/2", false, {"roster", "changed spaces"}},
        {"settings/name", false, {"roster", "changed spaces"}},
        {"link/Photos", false, {"roster"}},
        {"me/book/ann", false, {"roster", "me"}},
        {"notes/plan", false, {}},
        {"t/tasks/1", false, {}},
        {"~push", false, {}},
        {"members/ann", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatched(c.key, c.home), c.calls) << c.key << (c.home ? " (home)" : "");
}

TEST(RowDispatch, AFailedSessionReconcileIsSaid) {
    std::vector<std::string> calls;
    Recorder effects(calls);
    effects.sessions = fail(ErrorKind::io, "the frame would not start");
    ::testing::internal::CaptureStderr();
    dispatch_row("spaceA", "session/x", effects);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "spaceA: session rows: the frame would not start\n");
}

TEST(RowDispatch, ABatchRunsEachStepOnceAndSaysAFailedReconcileOnce) {
    std::vector<std::string> calls;
    Recorder effects(calls);
    effects.sessions = fail(ErrorKind::io, "the frame would not start");
    const std::vector<std::optional<std::string>> batch{"session/a", std::nullopt, "session/b", "notes/plan"};
    ::testing::internal::CaptureStderr();
    dispatch_rows("spaceA", batch, effects);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "spaceA: session rows: the frame would not start\n");
    // The catch-up pass's steps, those the last session row runs after it
    // moved to its place.
    EXPECT_EQ(calls, (std::vector<std::string>{"cap", "renderer", "others", "me", "hosts", "changed spaces", "roster",
                                               "seats", "published", "mirrors", "sessions", "pages sessions"}));
}

TEST(RowDispatch, TheCatchUpPassAppliesEveryKindOnce) {
    std::vector<std::string> calls;
    Recorder effects(calls);
    catch_up("spaceA", effects);
    EXPECT_EQ(calls, (std::vector<std::string>{"roster", "seats", "cap", "renderer", "published", "others", "me", "hosts",
                                               "sessions", "pages sessions", "changed spaces"}));
}

// A live space's watcher with its effects recorded, on a runtime of one
// blocking thread so that a task posted after a row runs after its drain.
class Watching : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("watched", 3);
        live = raise(address);
        writer = "owner:" + d->user_did();
    }
    void TearDown() override {
        live.reset();
        d.reset();  // the watchers go with the daemon, before the runtime
    }

    void watch() {
        watch_rows(*d, runtime, live, [this](Daemon&, const std::shared_ptr<door::LiveSpace>&) {
            return std::make_unique<Shared>(*this);
        });
    }
    void put(const std::string& key, std::optional<std::string> value = "{}") {
        auto rows = live->rows->lock();
        ASSERT_TRUE(rows->put(writer, key, value));
    }
    // Waits until the watcher has handled everything appended so far.
    void settle() {
        std::promise<void> done;
        runtime.blocking([&] { done.set_value(); });
        done.get_future().wait();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    // Records into the fixture; the first roster can be held until let go.
    class Shared final : public Noting {
    public:
        explicit Shared(Watching& t) : t_(t) {}
        void apply_roster() override {
            Noting::apply_roster();
            std::unique_lock lock(t_.mutex);
            if (!t_.hold_first) return;
            t_.holding = true;
            t_.changed.notify_all();
            t_.changed.wait(lock, [&] { return !t_.hold_first; });
        }

    private:
        void note(std::string what) override {
            std::lock_guard lock(t_.mutex);
            t_.recorded.push_back(std::move(what));
        }
        Watching& t_;
    };

    Runtime runtime{1, 1};
    std::string address;
    std::string writer;
    std::shared_ptr<door::LiveSpace> live;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> recorded;
    bool hold_first = false;
    bool holding = false;
};

TEST_F(Watching, RowsWrittenAndDeletedHereSetOffTheirEffectsInOrder) {
    watch();
    // Each row on its own: rows that arrive together are a batch (below).
    put("notes/plan");
    settle();
    put("link/Photos");
    settle();
    put("member/did:dht:ann", std::nullopt);  // a deletion counts as a write
    settle();
    live->rows->lock()->push_from("daemon", "{}", std::nullopt);
    settle();
    put("me/book/ann");
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"roster", "roster", "seats", "published", "cap", "changed spaces",
                                                 "roster", "me"}));
}

TEST_F(Watching, ABurstLongerThanTheBroadcastIsCaughtUpInOnePass) {
    hold_first = true;
    watch();
    put("link/0");
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    // 300 more rows while the watcher is busy: it misses the oldest of them.
    for (int i = 1; i <= 300; ++i) put("link/" + std::to_string(i));
    {
        std::lock_guard lock(mutex);
        hold_first = false;
    }
    changed.notify_all();
    settle();
    // The pass and the rows still in the broadcast are one batch: each step
    // once, the roster where the last row put it.
    EXPECT_EQ(calls(), (std::vector<std::string>{"roster", "seats", "cap", "renderer", "published", "others", "me",
                                                 "hosts", "sessions", "pages sessions", "changed spaces", "roster"}));
}

TEST_F(Watching, RowsArrivingTogetherSetOffEachEffectOnceWhereItsLastRunWas) {
    hold_first = true;
    watch();
    put("link/0");
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    // Arrive while the watcher is busy, so it reads them as one batch.
    for (int i = 0; i < 50; ++i) {
        put("seat/s" + std::to_string(i));
        put("session/did:dht:ann#laptop/s" + std::to_string(i));
    }
    put("seat/last");
    put("notes/plan");
    {
        std::lock_guard lock(mutex);
        hold_first = false;
    }
    changed.notify_all();
    settle();
    // A session row's steps, then a seat row's: the order each row has alone.
    EXPECT_EQ(calls(), (std::vector<std::string>{"roster", "mirrors", "sessions", "pages sessions", "roster", "seats",
                                                 "hosts", "published"}));
}

TEST_F(Watching, AWatcherKeepsNeitherTheDaemonNorTheSpaceAlive) {
    watch();
    const std::weak_ptr<Daemon> weak = d;
    d.reset();
    EXPECT_TRUE(weak.expired());
    put("member/did:dht:ann");
    settle();
    EXPECT_TRUE(calls().empty());
}

TEST_F(Watching, RaisingAgainReplacesTheWatcher) {
    watch();
    watch();
    put("link/Photos");
    settle();
    EXPECT_EQ(calls(), std::vector<std::string>{"roster"});
}

// ---- the owner's key of someone else's space ----

class OwnerKey : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = space_key.address();
        copy("theirs", address);
        row_key = roles::owner_row_key(d->user_did());
    }
    std::string me() const { return d->user_did().substr(8); }
    // The "key" member as a new owner's device finds it.
    static std::string sealed(const std::string& to, ByteView bytes, const std::string& aad) {
        auto blob = hail::delegation::seal_to(to, bytes, as_bytes(aad));
        EXPECT_TRUE(blob);
        return base64url_encode(*blob);
    }
    std::string value_with(const std::string& key) const {
        return R"({"did":")" + d->user_did() + R"(","key":")" + key + R"(","name":"Me"})";
    }
    // Writes the owner row as a writer, signed by `by`.
    void write(const std::optional<std::string>& value, const std::string& writer, const hail::SigningKey& by) {
        const Signer signer{"did:dht:" + by.address(), std::nullopt, by, {}};
        ASSERT_TRUE(put_row(*d, address, row_key, value, writer, signer));
    }
    void write_own(const std::optional<std::string>& value) { write(value, "owner:did:dht:" + address, space_key); }
    std::optional<SecretBytes> slot() const { return d->vault().get(record_key_slot(address)); }

    hail::SigningKey space_key = hail::SigningKey::generate();
    std::string address;
    std::string row_key;
};

TEST_F(OwnerKey, OnlyAValidRowForThisPersonLeavesAKeyInTheVault) {
    const auto other = hail::SigningKey::generate();
    const ByteView secret = space_key.secret().view();
    struct Case {
        std::string name;
        std::function<void()> write;
    };
    const std::vector<Case> refused = {
        {"a member's writer",
         [&] { write(value_with(sealed(me(), secret, row_key)), "member:did:dht:" + other.address(), other); }},
        {"the space's writer but another's signature",
         [&] { write(value_with(sealed(me(), secret, row_key)), "owner:did:dht:" + address, other); }},
        {"a key that is not base64url", [&] { write_own(value_with(sealed(me(), secret, row_key) + "=")); }},
        {"a key sealed to another person", [&] { write_own(value_with(sealed(other.address(), secret, row_key))); }},
        {"a key sealed under another row", [&] { write_own(value_with(sealed(me(), secret, "settings/owner/x"))); }},
        {"a key of the wrong length", [&] { write_own(value_with(sealed(me(), as_bytes("sixteen bytes!!!"), row_key))); }},
        {"a value that is not JSON", [&] { write_own("not json"); }},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : refused) {
        c.write();
        settle_owner_key(*d, address);
        EXPECT_FALSE(slot()) << c.name;
    }
    settle_owner_key(*d, address);  // said once, not on every pass
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line = address + ": the row " + row_key + " does not open here\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;

    write_own(value_with(sealed(me(), secret, row_key)));
    settle_owner_key(*d, address);
    ASSERT_TRUE(slot());
    EXPECT_EQ(hail::SigningKey(std::span<const std::uint8_t, 32>(slot()->data(), 32)).address(), address);
    auto held = record_key_of(*d, address);
    ASSERT_TRUE(held && *held);
}

TEST_F(OwnerKey, AKeyHeldStaysADeletionForgetsItAndAJunkSlotIsReplaced) {
    const auto first = sealed(me(), space_key.secret().view(), row_key);
    write_own(value_with(first));
    settle_owner_key(*d, address);
    const auto first_held = slot();
    ASSERT_TRUE(first_held);
    const Bytes kept(first_held->view().begin(), first_held->view().end());

    std::array<std::uint8_t, 32> other{};
    other.fill(9);
    write_own(value_with(sealed(me(), other, row_key)));
    settle_owner_key(*d, address);
    const auto still = slot();
    ASSERT_TRUE(still);
    EXPECT_TRUE(std::ranges::equal(kept, still->view()));  // never replaced by a later row

    write_own(std::nullopt);
    settle_owner_key(*d, address);
    EXPECT_FALSE(slot());

    // A slot of any other length holds no key: the row fills it again.
    ASSERT_TRUE(d->vault().put(record_key_slot(address), as_bytes("short")));
    write_own(value_with(first));
    settle_owner_key(*d, address);
    ASSERT_TRUE(slot());
    EXPECT_EQ(slot()->size(), 32u);
}

TEST_F(OwnerKey, AnOwnSpaceTakesNothingFromItsRows) {
    const std::string mine = own("mine", 4);
    address = mine;
    const auto key = d->vault().seed()->frame_key(4);
    write(value_with(sealed(me(), key.secret().view(), row_key)), "owner:did:dht:" + mine, key);
    settle_owner_key(*d, mine);
    EXPECT_FALSE(d->vault().get(record_key_slot(mine)));
}

// ---- the frame that draws a space ----

class Drawing : public testing::SpacesTest {
protected:
    std::shared_ptr<door::FrameRun> run(const std::string& id) {
        return std::make_shared<door::FrameRun>(door::FrameRun{id, "", ""});
    }
    std::vector<std::string> heard(Broadcast<std::string>::Receiver& feed) {
        std::vector<std::string> out;
        for (auto got = feed.try_receive(); std::holds_alternative<std::string>(got); got = feed.try_receive())
            out.push_back(std::get<std::string>(got));
        return out;
    }
};

TEST_F(Drawing, TheBuiltInViewDrawsWithoutAStartAndTheNoticeFollows) {
    const std::string plain = own("plain", 1);
    const std::string home = own("home", 2, [](space::Space& r) { r.home = true; });
    auto at_plain = raise(plain);
    auto at_home = raise(home);
    auto feed = d->feed().changes.subscribe();

    // Already drawn by the built-in view: only the seats and the notice.
    const auto view = run("space_fileview");
    at_plain->drawer.set(view);
    apply_renderer(*d, plain);
    EXPECT_EQ(at_plain->drawer.get(), view);
    EXPECT_EQ(heard(feed), std::vector<std::string>{"spaces"});

    // Back from a chosen layout: the view kept beside it draws again.
    at_home->drawer.set(run("gallery"));
    const auto cards = run("home_cards");
    at_home->kept_drawer.set(cards);
    apply_renderer(*d, home);
    EXPECT_EQ(at_home->drawer.get(), cards);
    EXPECT_EQ(at_home->kept_drawer.get(), nullptr);

    // Nothing kept: the drawer stays as it is, and nothing is started.
    apply_renderer(*d, home);
    EXPECT_EQ(at_home->drawer.get(), cards);
    EXPECT_EQ(heard(feed), (std::vector<std::string>{"spaces", "spaces"}));

    // Not live here: nothing at all.
    const std::string idle = own("idle", 3);
    apply_renderer(*d, idle);
    EXPECT_TRUE(heard(feed).empty());
}

TEST_F(Drawing, AChosenFrameThatCannotStartLeavesTheDrawerAsItWas) {
    const std::string address = own("chosen", 1, [](space::Space& r) { r.renderer = "gallery"; });
    auto live = raise(address);
    const auto view = run("space_fileview");
    live->drawer.set(view);
    apply_renderer(*d, address);  // the frame packages that say what draws are not built
    EXPECT_EQ(live->drawer.get(), view);
    ASSERT_TRUE(edit_space(*d, address, [](space::Space& r) {
        r.layout_id = "kept";
        return true;
    }));
    apply_renderer(*d, address);  // frame sessions, which would start it, are not built
    EXPECT_EQ(live->drawer.get(), view);
    EXPECT_EQ(live->kept_drawer.get(), nullptr);
}

// ---- the doors that keep a space whole ----

class KeepingDoors : public testing::SpacesTest {
protected:
    void door_row(const std::string& address, const std::string& name, std::optional<bool> keeps) {
        space::DoorRow row;
        row.url = "https://door.example/t/" + address;
        row.keeps = keeps;
        ASSERT_TRUE(write_row(*d, address, "door/" + name, row.to_text()));
    }
    // A table of the live space whose readers are these.
    void table_read_by(const std::shared_ptr<door::LiveSpace>& live, const std::string& name,
                       const std::map<std::string, std::uint64_t>& readers) {
        auto store = live->shelf(door::Shelf{door::Shelf::Table{name}});
        ASSERT_TRUE(store);
        auto held = (*store)->lock();
        ASSERT_TRUE(held->put("owner:" + d->user_did(), "row", "{}"));
        held->meta().readers = readers;
        ASSERT_TRUE(held->save_meta());
    }
    std::map<std::string, std::uint64_t> readers_of(const std::shared_ptr<door::LiveSpace>& live,
                                                    const std::string& name) {
        auto store = live->shelf(door::Shelf{door::Shelf::Table{name}});
        return (*store)->lock()->meta().readers;
    }
};

TEST_F(KeepingDoors, LargeTablesForgetThePeopleWhoKeepTheSpaceOnlyOnDemand) {
    const std::string address = own("shared", 1);
    auto live = raise(address);
    const std::map<std::string, std::uint64_t> all{{"did:dht:ann#a1", 5}, {"did:dht:bob#b1", 7}, {"did:dht:cat#c1", 3}};
    for (const std::string name : {"big.large", "notes", "a/.large", "photos/raw.large"}) table_read_by(live, name, all);
    door_row(address, "did:dht:ann#a1", false);  // ann keeps it on demand only
    door_row(address, "did:dht:bob#b1", std::nullopt);
    door_row(address, "did:dht:cat#c1", false);
    door_row(address, "did:dht:cat#c2", true);  // cat keeps it whole elsewhere

    note_on_demand(*d, address);
    EXPECT_EQ(live->doors.get(), (std::set<std::string, std::less<>>{"did:dht:bob#b1", "did:dht:cat#c2"}));
    const std::map<std::string, std::uint64_t> kept{{"did:dht:bob#b1", 7}, {"did:dht:cat#c1", 3}};
    EXPECT_EQ(readers_of(live, "big.large"), kept);
    EXPECT_EQ(readers_of(live, "photos/raw.large"), kept);
    EXPECT_EQ(readers_of(live, "notes"), all);
    EXPECT_EQ(readers_of(live, "a/.large"), all);

    // The same doors again: nothing changes, even a reader back since.
    table_read_by(live, "big.large", all);
    note_on_demand(*d, address);
    EXPECT_EQ(readers_of(live, "big.large"), all);
}

TEST_F(KeepingDoors, TheHomeAChatAndAnOnDemandCopyKeepTheirReaders) {
    const std::map<std::string, std::uint64_t> all{{"did:dht:ann#a1", 5}};
    const std::string home = own("home", 1, [](space::Space& r) { r.home = true; });
    const std::string chat = own("chat", 2, [](space::Space& r) { r.chat = "did:dht:ann"; });
    copy("theirs", "theiraddress", [](space::Space& r) { r.replica->on_demand = true; });
    for (const std::string& address : {home, chat, std::string("theiraddress")}) {
        auto live = raise(address);
        table_read_by(live, "big.large", all);
        door_row(address, "did:dht:ann#a1", false);
        door_row(address, "did:dht:bob#b1", std::nullopt);
        note_on_demand(*d, address);
        EXPECT_EQ(live->doors.get(), (std::set<std::string, std::less<>>{"did:dht:bob#b1"})) << address;
        EXPECT_EQ(readers_of(live, "big.large"), all) << address;
    }
}

}  // namespace
}  // namespace tarnwick::daemon::row_watcher_test

// The full exchange with one door through scripted steps: what the sign-in
// may change here (a renewed delegation, the space's keys, tier and role),
// the files in between, the statuses kept and when "joined" is told.

#include <gtest/gtest.h>

#include "daemon/console.hpp"
#include "daemon/feed.hpp"
#include "daemon/sync/sync.hpp"
#include "model/row_values.hpp"
#include "model/row_keys.hpp"
#include "daemon/rows/rows.hpp"
#include "scripted_door.hpp"
#include "spaces_fixture.hpp"
#include "store/walk.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::full_exchange_test {
namespace {

namespace fs = std::filesystem;
namespace ss = store::sync;

// Plays the door's side of an exchange for sync_from. The test plants view, delegation and keys,
// and sign_in hands them out; operations and shelves report success and move nothing, so what
// changes in a run comes from the sign-in and from the files. Those go through file_door to the
// ScriptedDoor. What the exchange asked with is written down for the test to read.
class Scripted : public ExchangeSteps {
public:
    // Handed out as it is, so a test can leave out or spoil single fields to see how the exchange
    // reads them.
    json view;
    std::optional<std::string> delegation;
    // The space's record key first, then the seat keys by seat id. Left empty, the sign-in hands
    // over no keys at all.
    std::optional<std::pair<hail::SigningKey, std::vector<std::pair<std::string, hail::SigningKey>>>> keys;
    // Counts across runs and is not reset, so zero proves that no opening was tried.
    std::size_t sign_ins = 0;
    // Borrowed, not owned. It must be set before file_door() is called, which the fixture does in
    // SetUp.
    testing::ScriptedDoor* door = nullptr;
    // What the last opening was asked with.
    std::optional<hail::SignedCard> card_asked;
    bool key_settled_asked = false;
    std::optional<std::string> device_asked;
    // Stays empty until shelves() runs, so a test that resets it first can tell "not told" from
    // "told false".
    std::optional<bool> own_door;  // what the other shelves were told of the door

    Result<Opened> sign_in(const OpeningAsk& ask) override {
        ++sign_ins;
        card_asked = ask.card;
        key_settled_asked = ask.key_settled;
        device_asked = ask.device;
        // The first key of the ask is given back as the one in use, so the ask must hold at least
        // one. The token is a fixed word, as no step here checks it.
        Opened opened{"tok", ask.keys.front(), view, std::nullopt, delegation, std::nullopt, 0, std::nullopt};
        if (keys) {
            opened.current = peer::KeyCurrent{SecretArray<32>(keys->first.secret().view()), {}};
            for (const auto& [id, key] : keys->second)
                opened.current->seats.emplace_back(id, SecretArray<32>(key.secret().view()));
        }
        return opened;
    }
    // The exchange is expected to bring two shelves with the files' one second. Each is reported
    // with nothing sent, which is where the two entries of the result's "sent" come from.
    Result<OpsDone> operations(const std::vector<ShelfStore>& shelves, const DoorAt&, DoorMarks&) override {
        EXPECT_EQ(shelves.size(), 2u);
        EXPECT_EQ(shelves[1].name, "_files");
        OpsDone ops;
        for (const auto& s : shelves) ops.sent[s.name] = 0;
        return ops;
    }
    // The files' shelf must come last. Only the own mark of the door is noted; the tally and the
    // table marks stay as they came.
    Result<void> shelves(const std::vector<ShelfStore>& shelves, const DoorAt& at, const ShelvesAsk&, Tally&,
                         ss::TableMarks&) override {
        EXPECT_EQ(shelves.back().name, "_files");
        own_door = at.own;
        return {};
    }
    // The caller gets to own and destroy what is returned, while the ScriptedDoor has to outlive
    // it: its files and request counts are read after the run. So a thin object that forwards each
    // call is handed out in its place.
    std::unique_ptr<files::FileDoor> file_door(const DoorAt&) override {
        struct Borrowed : files::FileDoor {
            testing::ScriptedDoor& d;
            explicit Borrowed(testing::ScriptedDoor& door) : d(door) {}
            peer::PeerResult<std::optional<std::string>> get_file(std::string_view p) override { return d.get_file(p); }
            peer::PeerResult<bool> get_parts(std::string_view p, std::uint64_t n, const fs::path& s) override {
                return d.get_parts(p, n, s);
            }
            peer::PeerResult<std::uint16_t> put_any(std::string_view p, std::optional<std::string_view> b,
                                                    const fs::path& l, std::string_view h, std::uint64_t n) override {
                return d.put_any(p, b, l, h, n);
            }
            peer::PeerResult<std::uint16_t> delete_file(std::string_view p, std::optional<std::string_view> b) override {
                return d.delete_file(p, b);
            }
        };
        return std::make_unique<Borrowed>(*door);
    }
};

// A profile that keeps a copy of one space, "shared", whose record key the test itself holds. That
// lets a test hand out the space's true keys or a stranger's and see which are taken.
class FullExchange : public testing::SpacesTest {
protected:
    // The base's SetUp goes first, since the steps below work on the daemon it prepares. The copy
    // is kept under the address of record_key, and a capability for that address is put in the
    // vault's "joined" entry. The view starts out as a plain collaborator's; tests change it
    // before run().
    void SetUp() override {
        SpacesTest::SetUp();
        address = record_key.address();
        copy("shared", address);
        const auto cap = hail::CapabilityKey::generate();
        ASSERT_TRUE(d->vault().put("joined", as_bytes(json{{address, hex_encode(cap.bytes().view())}}.dump())));
        steps.door = &door;
        steps.view = json{{"role", "collaborator"}, {"name", "Shared Space"}};
    }
    // One exchange with no device named for the door, so nothing tells whose door it is.
    Result<Exchanged> run() { return sync_from(*d, address, "wt://door:1/x#c", std::nullopt, steps); }
    // Loads the space from its folder again at each call, so a test sees what the exchange wrote
    // down. It reads the replica unchecked and so serves for a copy only.
    space::Replica replica() { return *space::Space::load(folder_of("shared"))->replica; }
    // The feed's change counter: it rises when a change is told, so two readings around a run show
    // whether one was.
    std::uint64_t joined() const { return d->feed().change_seq.load(); }

    hail::SigningKey record_key = hail::SigningKey::generate();
    std::string address;
    Scripted steps;
    testing::ScriptedDoor door;
};

TEST_F(FullExchange, ACopyNotKeptHereEndsBeforeAnyRequest) {
    // The address is of a key made on the spot, so no copy is kept under it. That sign_ins stays 0
    // shows the check comes before the opening.
    auto out = sync_from(*d, hail::SigningKey::generate().address(), "wt://x", std::nullopt, steps);
    EXPECT_FALSE(out);
    EXPECT_EQ(steps.sign_ins, 0u);
}

TEST_F(FullExchange, FilesArriveAndJoinedIsToldOnlyForAChange) {
    // The scripted shelves step brings no rows, so the test writes the file's row itself, as
    // another person's, and leaves only the bytes to be fetched from the door.
    auto files = hold(*d, nullptr, folder_of("shared"), door::Shelf{door::Shelf::Table{"_files"}});
    ASSERT_TRUE(files);
    door.files["hello.txt"] = "hi";
    // The row has to agree with what the door serves: the BLAKE3 hash of "hi" and its size, 2
    // bytes.
    ASSERT_TRUE((*files)->lock()->put("owner:did:dht:other", "hello.txt",
                                      ss::FileOp{blake3_hex(as_bytes(std::string("hi"))), 2, false, false}.to_text()));
    // Lets the test's own hold on the shelf go before the exchange works on the same copy.
    files->reset();
    // Read after the row is planted, so that only what the exchange itself tells is counted.
    const auto before = joined();
    auto out = run();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(testing::slurp(folder_of("shared") / "hello.txt"), "hi");
    EXPECT_GT(joined(), before);
    EXPECT_EQ(space::Space::load(folder_of("shared"))->name, "Shared Space");
    // One entry for each of the two shelves, even though nothing was sent.
    EXPECT_EQ(out->sent.size(), 2u);

    // The second run meets the same view and a file already in place, so the counter must stand
    // exactly where the first run left it.
    const auto after_first = joined();
    { auto again = run(); ASSERT_TRUE(again) << again.error().message; }
    EXPECT_EQ(joined(), after_first);  // nothing changed: no notice
}

TEST_F(FullExchange, AMembersDoorCannotOpenTheCopy) {
    // The view claims more than the copy has. The claim is passed over and not treated as an
    // error: the run succeeds and the tier stays at members.
    steps.view["tier"] = "open";
    ASSERT_TRUE(run());
    EXPECT_EQ(replica().tier, space::Tier::members);
}

TEST_F(FullExchange, AViewWithoutRoleMakesAViewerThatSendsNothing) {
    steps.view.erase("role");
    // Gives the exchange something it could upload; without this file the count of zero PUTs would
    // prove nothing about the role.
    testing::spill(folder_of("shared") / "mine.txt", "local");
    ASSERT_TRUE(run());
    EXPECT_EQ(replica().role, roles::Role::viewer);
    EXPECT_EQ(door.count("PUT"), 0u);
}

TEST_F(FullExchange, OnlyTheSpacesOwnKeysAreKept) {
    // One stranger's key is offered both as the record key and as the key of seat "s1". Its
    // address is not the space's, so neither entry may reach the vault, while the run itself still
    // succeeds.
    const auto stranger = hail::SigningKey::generate();
    steps.keys.emplace(stranger, std::vector<std::pair<std::string, hail::SigningKey>>{{"s1", stranger}});
    ASSERT_TRUE(run());
    EXPECT_FALSE(d->vault().get("record_key/" + address));
    EXPECT_FALSE(d->vault().get("seat_key/" + address + "/s1"));

    // Replaces the whole planted value, so this time there is the true record key and no seat.
    steps.keys.emplace(record_key, std::vector<std::pair<std::string, hail::SigningKey>>{});
    ASSERT_TRUE(run());
    const auto kept = d->vault().get("record_key/" + address);
    ASSERT_TRUE(kept);
    // Compares the first 32 bytes of the entry, the length of the secret.
    EXPECT_TRUE(std::equal(kept->data(), kept->data() + 32, record_key.secret().view().data()));
}

TEST_F(FullExchange, ADelegationOnAProfileOfItsOwnIsDropped) {
    // This profile holds an identity of its own and needs no delegation. The text is not even a
    // readable one, and the exchange still has to succeed.
    steps.delegation = "anything";
    ASSERT_TRUE(run());
    EXPECT_FALSE(d->vault().get("delegation"));
}

// The ways of a space name a door by its device key alone: the door rows
// say whose device it is, so that the person's own devices are asked for
// the current key and exchange the own and frame stores.
TEST_F(FullExchange, ADoorNamedByItsDeviceKeyIsKnownByItsDoorRow) {
    // Bare device keys, without the person they belong to; just the rows written below tie them to
    // one.
    const std::string mine = hail::SigningKey::generate().address();
    const std::string theirs = hail::SigningKey::generate().address();
    const std::string other = hail::SigningKey::generate().address();  // a device key on two rows
    const std::string someone = "did:dht:" + hail::SigningKey::generate().address();
    // Makes the text of a door row dated at the given second, with one direct address and a
    // certificate hash of the right length, 32 bytes in base64url.
    auto row = [](std::uint64_t at) {
        hail::Executor e;
        e.direct_addrs = {"10.0.0.2:4433"};
        e.cert_hash = base64url_encode(Bytes(32, 7));
        return space::DoorRow{"https://10.0.0.2:4433/t/x", e, at, std::nullopt, std::nullopt}.to_text();
    };
    // The fixture's clock counts milliseconds, while the rows carry seconds.
    const std::uint64_t at = clock.now_ms() / 1000;
    ASSERT_TRUE(write_row(*d, address, space::door_key(d->user_did(), mine), row(at)));
    ASSERT_TRUE(write_row(*d, address, space::door_key(someone, theirs), row(at)));
    // The other person's row is written before the person's own for the same device key, so taking
    // simply the first one written would give the wrong answer.
    ASSERT_TRUE(write_row(*d, address, space::door_key(someone, other), row(at)));
    ASSERT_TRUE(write_row(*d, address, space::door_key(d->user_did(), other), row(at)));
    // A bare key becomes "person#key" by its row: "mine" is the person's own door and "theirs" is
    // not. The key on two rows goes to the person's own. A name that already has its person passes
    // unchanged, "ghost" has no row and stays as it is, and no device stays none.
    const struct {
        std::optional<std::string> device;
        std::optional<std::string> named;
        bool own;
    } cases[] = {
        {mine, d->user_did() + "#" + mine, true},
        {theirs, someone + "#" + theirs, false},
        {other, d->user_did() + "#" + other, true},
        {d->user_did() + "#" + mine, d->user_did() + "#" + mine, true},
        {"ghost", "ghost", false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.value_or("(none)"));
        // Cleared for each case, or the value of the case before could pass for this one's.
        steps.own_door.reset();
        ASSERT_TRUE(sync_from(*d, address, "wt://door:1/x#c", c.device, steps));
        EXPECT_EQ(steps.device_asked, c.named);
        EXPECT_EQ(steps.own_door, std::optional(c.own));
    }
}

TEST_F(FullExchange, TheOpeningCarriesTheHeldCardAndAsksKeysOnlyOfAWholeIdentity) {
    // No card held yet (none is signed here): the opening goes without one.
    ASSERT_TRUE(run());
    EXPECT_FALSE(steps.card_asked);
    // A profile holding the person's identity may be handed the keys.
    EXPECT_FALSE(steps.key_settled_asked);

    hail::SignedCard card;
    card.did = d->user_did();
    card.name = "Me";
    card.at = 7;
    // Only from here on does the daemon hold a card; the next opening must carry it unchanged.
    d->keep_own_card(card, std::nullopt);
    ASSERT_TRUE(run());
    ASSERT_TRUE(steps.card_asked);
    EXPECT_EQ(*steps.card_asked, card);

    // A device of another person's account under a delegation of its own
    // device is handed no key by any door: the key counts as settled.
    const auto user = hail::SigningKey::generate();
    // Another person signs a delegation for this vault's device key, dated by the fixture's clock
    // in seconds.
    const auto made = hail::person::delegate_as(user, d->vault().device_key().address(), hail::person::k_scope_device,
                                                clock.now_ms() / 1000);
    ASSERT_TRUE(made);
    // Turns the profile from a whole identity into a device of that person, which is why this part
    // comes last in the test.
    ASSERT_TRUE(d->vault().become_device(as_bytes(user.address()), as_bytes(made->to_base64url())));
    ASSERT_TRUE(run());
    EXPECT_TRUE(steps.key_settled_asked);
}

TEST_F(FullExchange, ARenewedDelegationIsKeptOnlyWhenItIsThisDevicesAndOutlastsTheKeptOne) {
    const std::uint64_t now = clock::now_secs();
    const auto user = hail::SigningKey::generate();
    const std::string device = d->vault().device_key().address();
    const auto text = [](const auto& made) { return made ? made->to_base64url() : std::string(); };
    // Dated 50 seconds back to leave room on both sides: the table below has one dated 100 seconds
    // back, which is older, and the one accepted at the end is dated now.
    const std::string kept = text(hail::person::delegate_as(user, device, hail::person::k_scope_device, now - 50));
    ASSERT_TRUE(d->vault().become_device(as_bytes(user.address()), as_bytes(kept)));
    const auto other = hail::SigningKey::generate();
    struct Case {
        const char* what;
        std::string delegation;
    };
    // The first text does not parse, and the others are signed delegations that fail on the
    // device, the person or the time. The lapsed one was made its whole lifetime and ten seconds
    // ago, so it ended ten seconds back. The last is still valid, but it ends 50 seconds before
    // the kept one.
    const Case refused[] = {
        {"not a delegation", "anything"},
        {"another device's", text(hail::person::delegate_as(user, other.address(), hail::person::k_scope_device, now))},
        {"another person's", text(hail::person::delegate_as(other, device, hail::person::k_scope_device, now))},
        {"lapsed", text(hail::person::delegate_as(user, device, hail::person::k_scope_device,
                                                  now - hail::k_delegation_lifetime - 10))},
        {"older than the kept one", text(hail::person::delegate_as(user, device, hail::person::k_scope_device, now - 100))},
    };
    // The cases share one vault. Each has to leave the kept delegation in place, so each starts
    // from the same state.
    for (const auto& c : refused) {
        steps.delegation = c.delegation;
        ASSERT_TRUE(run()) << c.what;  // the exchange goes on
        EXPECT_EQ(d->vault().get_str("delegation"), kept) << c.what;
    }
    // Same person and same device, dated now: it ends 50 seconds after the kept one and so takes
    // its place.
    const std::string fresh = text(hail::person::delegate_as(user, device, hail::person::k_scope_device, now));
    steps.delegation = fresh;
    ASSERT_TRUE(run());
    EXPECT_EQ(d->vault().get_str("delegation"), fresh);
}

TEST(ExchangeRules, TierTakenOnlyFromAnOwnersDoorOrAgreeingSettings) {
    using space::Tier;
    const json open{{"tier", "open"}};
    struct Case {
        json view;
        bool owners;
        std::optional<Tier> settings;
        std::optional<Tier> taken;
    };
    // The copy stands at members in each case. An owner's door may raise it to open by itself;
    // from another door the settings must say open too, and settings that say own give nothing. A
    // tier already held, an unknown word, a number, or a view that is no object leaves the tier
    // alone and does not throw.
    const Case cases[] = {
        {open, true, std::nullopt, Tier::open},
        {open, false, std::nullopt, std::nullopt},
        {open, false, Tier::own, std::nullopt},
        {open, false, Tier::open, Tier::open},
        {json{{"tier", "members"}}, true, std::nullopt, std::nullopt},  // the same: nothing to change
        {json{{"tier", "everyone"}}, true, std::nullopt, std::nullopt},
        {json{{"tier", 3}}, true, std::nullopt, std::nullopt},
        {json::array(), true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(files::tier_to_take(c.view, Tier::members, c.owners, c.settings), c.taken) << c.view.dump();
}

TEST(ExchangeRules, RolesAndKeysOfAView) {
    EXPECT_EQ(files::view_role(json{{"role", "admin"}}), roles::Role::admin);
    // An unknown or missing role falls to viewer, so a view that is not understood gives no right
    // to send.
    EXPECT_EQ(files::view_role(json{{"role", "boss"}}), roles::Role::viewer);
    EXPECT_EQ(files::view_role(json::object()), roles::Role::viewer);
    // A name of the wrong type reads as an empty one, not as an error.
    EXPECT_EQ(files::view_name(json{{"name", 5}}), "");
    const auto k = hail::SigningKey::generate();
    EXPECT_TRUE(files::is_record_key(k.secret().view(), k.address()));
    // A secret counts as the record key only when its own address is the space's, so another key's
    // address turns it down.
    EXPECT_FALSE(files::is_record_key(k.secret().view(), hail::SigningKey::generate().address()));
    EXPECT_TRUE(files::is_seat_key(k.secret().view(), k.address()));
    // With no address known for the seat there is nothing to compare with, and the key is turned
    // down.
    EXPECT_FALSE(files::is_seat_key(k.secret().view(), std::nullopt));
}

}  // namespace
}  // namespace tarnwick::daemon::full_exchange_test

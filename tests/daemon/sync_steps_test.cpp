// The steps of one exchange with one door against a scripted door on the
// real transport: the opening's requests (when CARD.PUT and KEY.CURRENT are
// sent), the operations step's order, counts and marks, the other shelves'
// failures and table marks, and the trust matrix: doors of the person's own
// device, a collaborator's, a viewer's and one no door row names, against
// the rows, the file rows, a table and the own and frame stores.

#include <fstream>
#include <iostream>
#include <sstream>

#include "daemon/sync/full_exchange.hpp"
#include "daemon/sync/kept_sign_ins.hpp"
#include "daemon/sync/steps.hpp"
#include "peer/verbs.hpp"
#include "op_builder.hpp"
#include "peer/peer_test_util.hpp"
#include "rows/row_auth.hpp"
#include "store/own_files.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::sync_steps_test {
namespace {

using namespace peer::test;
using tarnwick::testing::key_of;
using tarnwick::testing::op;

std::string did_of(const hail::SigningKey& key) { return "did:dht:" + key.address(); }

// Builds the body of a SYNC answer. The reader keeps `high` as its mark for the door, and the next
// exchange asks from there. `merged` is fixed at 0, so a count a test sees above 0 was made on
// this side.
std::string answer_of(const std::vector<store::Op>& ops, std::uint64_t high, json extra = json::object()) {
    json list = json::array();
    for (const auto& o : ops) list.push_back(json::parse(o.to_json_text()));
    json out{{"merged", 0}, {"ops", list}, {"high", high}};
    // Added last, so a key in `extra` replaces a standard one of the same name.
    for (auto& [k, v] : extra.items()) out[k] = v;
    return out.dump();
}

// What standard error got while it lived.
class ErrCapture {
public:
    ErrCapture() : old_(std::cerr.rdbuf(out_.rdbuf())) {}
    // The old buffer goes back before out_ is destroyed; otherwise std::cerr would be left writing
    // into a dead stream.
    ~ErrCapture() { std::cerr.rdbuf(old_); }
    std::string text() const { return out_.str(); }

private:
    // Must stay declared before old_: members are built in this order, and old_'s initialiser
    // already hands out_'s buffer to std::cerr.
    std::ostringstream out_;
    std::streambuf* old_;
};

// Runs a scripted door that notes each request line and answers by its kind. A test sets answers
// with answer(), runs a step of the program against the door, then compares seen() and the stores
// with what it expects. The space has an owner ("me"), a collaborator and a viewer, each with a
// key of their own, and a stranger who has no row.
class SyncSteps : public peer::test::PeerTest {
public:
    void SetUp() override {
        PeerTest::SetUp();
        // The script runs while a step waits for its answer, so what it shares with the test is
        // guarded by the mutex. Requests that start with "HELLO o:" are answered before anything
        // is noted and never show in seen(). A kind without a set answer gets 200: an empty list
        // of rows for SYNC, and "{}" for the rest.
        door.script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            const std::string line = request.substr(0, request.find('\n'));
            std::lock_guard lock(mutex);
            lines.push_back(line);
            // The body starts after the line's newline. The min covers a request with no newline,
            // where the line's size plus one would lie past the end and substr would throw; such a
            // request has an empty body.
            bodies[kind_of(line)] = request.substr(std::min(request.size(), line.size() + 1));
            const auto found = answers.find(kind_of(line));
            if (found == answers.end()) return {reply(200, line.starts_with("SYNC") ? answer_of({}, 0) : "{}")};
            return {reply(found->second.first, found->second.second)};
        });
    }
    // "HELLO", "rows", "t:<table>", "o:<id>", "d:<frame>", else the verb.
    static std::string kind_of(const std::string& line) {
        // The third word decides for SYNC. In "SYNC 9 s:tok" it is the session, so no shelf is
        // named and the kind is "rows"; a third word that is not a session is the shelf itself.
        // "SYNC.LEVEL - s:tok" has another first word and is returned as "SYNC.LEVEL".
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) return "";
        if (words[0] != "SYNC") return words[0];
        if (words.size() > 2 && !words[2].starts_with("s:")) return words[2];
        return "rows";
    }
    // The kinds in the order the requests came. It takes the mutex itself, so a test must not hold
    // it while calling.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(kind_of(l));
        return out;
    }
    // An answer stays until it is replaced or `answers` is cleared; clearing `lines` between cases
    // leaves it in force.
    void answer(const std::string& kind, int status, std::string body) {
        std::lock_guard lock(mutex);
        answers[kind] = {status, std::move(body)};
    }

    std::shared_ptr<door::Exclusive<store::Store>> open_store(const std::string& name) {
        // Tests that loop over cases put a number in the name, so that each case starts with a
        // file, rows and marks of its own.
        auto opened = store::Store::open(temp.path() / name, "me");
        EXPECT_TRUE(opened) << opened.error().text();
        return std::make_shared<door::Exclusive<store::Store>>(std::move(*opened));
    }
    void write(door::Exclusive<store::Store>& s, const std::string& writer, const std::string& key,
               const std::string& value, const hail::SigningKey& by) {
        const std::string scope = space();
        // The store calls this back with the row it is about to keep, so the signature covers the
        // stamp the store gave it. The space's address is signed too, which ties the row to this
        // space.
        store::Signer sign = [&](const store::OpRef& o) { return roles::sign_row(by, scope, o); };
        auto written = s.lock()->put_signed_as(writer, key, value, sign, std::nullopt);
        ASSERT_TRUE(written) << written.error().text();
        // from_door reads this to stamp its rows after the ones written here.
        stamped = std::max(stamped, written->hlc);
    }
    // An op as the door hands it over, signed by `by` for the space.
    store::Op from_door(const std::string& writer, const std::string& key, const std::string& value,
                        const hail::SigningKey& by) {
        // Rows from the door share one origin, "door", so each needs its own number to be a row of
        // its own.
        ++oseq;
        // Stamped now, as a door's clock would: signed once stamped.
        std::uint64_t now = 0;
        {
            auto clock = clock_rows->lock();
            // The row itself is of no use; writing it moves the store's clock on, and hlc() then
            // gives a current stamp.
            EXPECT_TRUE(clock->put("w", "tick", "v"));
            now = clock->hlc();
        }
        // After every row written here so far, as a door that has seen them
        // would stamp it: within one millisecond the stores' own clocks can
        // run ahead of this one's.
        now = stamped = std::max(now, stamped + 1);
        store::Op o = op(key).writer(writer).value(value).by("door", oseq).hlc(now);
        o.sig = roles::sign_row(by, space(), o);
        return o;
    }
    // The space's rows: the person owns it, one collaborator and one viewer,
    // and a door row for a device of each.
    std::shared_ptr<door::Exclusive<store::Store>> space_rows(const std::string& name) {
        auto rows = open_store(name);
        // The root of all rights: the space's own key names the person as owner. The member rows
        // below are signed by that person, and each door row by the person whose device it names.
        // With these six rows a signature can be checked against a role.
        write(*rows, "owner:did:dht:" + space(), "settings/owner", R"({"did":")" + me() + "\"}", space_key);
        write(*rows, "owner:" + me(), "member/" + did_of(collab_key), "collaborator", me_key);
        write(*rows, "owner:" + me(), "member/" + did_of(viewer_key), "viewer", me_key);
        write(*rows, "member:" + me(), "door/" + me() + "#laptop", R"({"url":"wt://laptop"})", me_key);
        write(*rows, "member:" + did_of(collab_key), "door/" + did_of(collab_key) + "#box", R"({"url":"wt://box"})",
              collab_key);
        write(*rows, "member:" + did_of(viewer_key), "door/" + did_of(viewer_key) + "#pad", R"({"url":"wt://pad"})",
              viewer_key);
        return rows;
    }
    std::string space() const { return space_key.address(); }
    std::string me() const { return did_of(me_key); }
    // A door reached with the fixed token "tok", signed in as the owner. With no device it stands
    // for a door that no door row has to name.
    DoorAt at(std::optional<std::string> device) const { return DoorAt{way, space(), key, "tok", me(), device}; }

    const hail::SigningKey space_key = hail::SigningKey::generate();
    const hail::SigningKey me_key = hail::SigningKey::generate();
    const hail::SigningKey collab_key = hail::SigningKey::generate();
    const hail::SigningKey viewer_key = hail::SigningKey::generate();
    // No row of space_rows names this key. What it signs has a sound signature and no right behind
    // it, which is what the forged rows need.
    const hail::SigningKey stranger_key = hail::SigningKey::generate();
    tarnwick::testing::TempFolder temp;
    // The order of these members matters, as they are initialised from top to bottom: the door
    // needs space_key, `way` needs the door, and clock_rows further down needs the temp folder.
    ScriptedDoor door{io(), "127.0.0.1", {space_key.address()}};
    const std::string way = door.way("127.0.0.1", space_key.address());
    const hail::CapabilityKey key = key_of(1);
    std::uint64_t oseq = 0;
    std::uint64_t stamped = 0;  // the latest stamp of a row written or made here
    // Serves from_door as a clock and is never exchanged.
    std::shared_ptr<door::Exclusive<store::Store>> clock_rows = open_store("clock.jsonl");

    // Guards the three members below, which the door's script and the test both use.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::map<std::string, std::string> bodies;  // the last body of each kind
    std::map<std::string, std::pair<int, std::string>> answers;
};

// --- The opening ---

class OpeningStep : public SyncSteps {
protected:
    // The plainest opening: the person's own laptop, no card, no keys held, no kept sign-in. A
    // test changes just the fields it is about. A missing device turns into the laptop, so a test
    // that wants none must set the field afterwards. The signer's key is new on each call, so two
    // calls do not give the same signer.
    OpeningAsk ask(std::optional<std::string> device = std::nullopt) {
        return OpeningAsk{.way = way,
                          .address = space(),
                          .keys = {key_of(1)},
                          .signer = peer::Signer{me() + "#here", std::nullopt, hail::SigningKey::generate()},
                          .card = {},
                          .seat_ids = {},
                          .key_settled = false,
                          .record_key_held = false,
                          .owner_row_removed = false,
                          .person = me(),
                          .device = device ? device : std::optional<std::string>(me() + "#laptop"),
                          .kept = {},
                          .card_photo = {}};
    }
    // Two cards with the same `at` have the same text, which lets a test build the expected card
    // again instead of keeping it.
    hail::SignedCard card(std::uint64_t at) {
        hail::SignedCard c;
        c.did = me();
        c.name = "Me";
        c.at = at;
        return c;
    }
};

// The card goes out when the door has none or an older one: 4 at the door against 5 here sends it,
// 5 against 5 and 6 against 5 do not. The door tells its copy's stamp in the HELLO answer, so
// CARD.PUT can only come after HELLO, and it comes before SPACE.
TEST_F(OpeningStep, WhenTheCardIsSent) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> card_at;  // the door's copy
        std::optional<std::uint64_t> ours;
        bool sent;
    };
    const Case cases[] = {
        {"same card", 5, 5, false},  {"older at the door", 4, 5, true}, {"newer at the door", 6, 5, false},
        {"none at the door", std::nullopt, 5, true}, {"no card here", 4, std::nullopt, false},
    };
    for (const auto& c : cases) {
        lines.clear();
        json hello{{"token", "tok"}};
        // Left out of the answer altogether when the door has no card.
        if (c.card_at) hello["card_at"] = *c.card_at;
        answer("HELLO", 200, hello.dump());
        answer("SPACE", 200, R"({"role":"viewer"})");
        auto a = ask();
        if (c.ours) a.card = card(*c.ours);
        auto opened = open_sync(std::move(a));
        ASSERT_TRUE(opened) << c.what << ": " << opened.error().message();
        const auto expected = c.sent ? std::vector<std::string>{"HELLO", "CARD.PUT", "SPACE"}
                                     : std::vector<std::string>{"HELLO", "SPACE"};
        EXPECT_EQ(seen(), expected) << c.what;
        EXPECT_EQ(opened->token, "tok");
    }
}

TEST_F(OpeningStep, ARefusedCardIsNoErrorAndLeavesNoLine) {
    answer("HELLO", 200, R"({"token":"tok"})");
    answer("CARD.PUT", 403, "no");
    answer("SPACE", 200, R"({"role":"viewer"})");
    auto a = ask();
    a.card = card(3);
    // In place before the opening runs, so that any line about the refusal would be caught. The
    // 403 must not stop the opening either: SPACE still follows.
    ErrCapture err;
    auto opened = open_sync(std::move(a));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(seen(), (std::vector<std::string>{"HELLO", "CARD.PUT", "SPACE"}));
    EXPECT_EQ(err.text(), "");
}

TEST_F(OpeningStep, TheCardGoesInItsOfferFormWithItsPhoto) {
    answer("HELLO", 200, R"({"token":"tok"})");
    answer("SPACE", 200, R"({"role":"viewer"})");
    for (const std::optional<std::string>& photo : {std::optional<std::string>(), std::optional<std::string>("\xff\xd8\xff")}) {
        auto a = ask();
        a.card = card(3);
        if (photo) a.card_photo = Bytes(photo->begin(), photo->end());
        ASSERT_TRUE(open_sync(std::move(a)));
        // Held to the end of this round only. The script needs the same mutex, so a lock that
        // lasted into the next open_sync would leave the door unable to answer.
        std::lock_guard lock(mutex);
        const json sent = json::parse(bodies["CARD.PUT"]);
        EXPECT_EQ(sent["card"], json::parse(card(3).to_json_text()));
        // The photo travels as base64url text. The bytes ff d8 ff split into the six-bit values
        // 63, 61, 35 and 63, which read "_9j_"; the underscore is what tells this alphabet from
        // plain base64. Without a photo the field is null.
        EXPECT_EQ(sent["photo"], photo ? json("_9j_") : json()) << sent.dump();
    }
}

// KEY.CURRENT is asked when all of this holds: the view's role is owner, as a word or as an object
// with that key; the device is the person's own; the owner row is not removed; the key is not
// settled; and something is lacking here, either the record key or the seat of a listed session.
// With seats {s1} and sessions s1 and s2, s2 is lacking and the key is asked; with both held it is
// not.
TEST_F(OpeningStep, WhenTheCurrentKeyIsAsked) {
    const std::string me_laptop = me() + "#laptop";
    struct Case {
        const char* what;
        json view;
        bool record_held;
        std::set<std::string> seats;
        bool removed, settled;
        std::optional<std::string> device;
        bool asked;
    };
    const json two = json::array({json{{"id", "s1"}}, json{{"id", "s2"}}});
    const Case cases[] = {
        {"admin", {{"role", "admin"}}, false, {}, false, false, me_laptop, false},
        {"owner, all held", {{"role", "owner"}, {"sessions", two}}, true, {"s1", "s2"}, false, false, me_laptop, false},
        {"owner, one seat new", {{"role", "owner"}, {"sessions", two}}, true, {"s1"}, false, false, me_laptop, true},
        {"owner, no record key, no sessions", {{"role", "owner"}, {"sessions", json::array()}}, false, {}, false,
         false, me_laptop, true},
        {"owner, record key, no sessions", {{"role", "owner"}, {"sessions", json::array()}}, true, {}, false, false,
         me_laptop, false},
        {"items without a text id", {{"role", "owner"}, {"sessions", json::array({json{{"id", 7}}, 3})}}, true, {},
         false, false, me_laptop, false},
        {"role as an object", {{"role", {{"owner", json::object()}}}}, false, {}, false, false, me_laptop, true},
        {"an unknown word", {{"role", "Owner"}}, false, {}, false, false, me_laptop, false},
        {"owner row removed", {{"role", "owner"}}, false, {}, true, false, me_laptop, false},
        {"key settled", {{"role", "owner"}}, false, {}, false, true, me_laptop, false},
        // The door's view says owner, but it is not the person's device.
        {"a collaborator's door", {{"role", "owner"}}, false, {}, false, false, did_of(collab_key) + "#box", false},
        {"no door row", {{"role", "owner"}}, false, {}, false, false, std::nullopt, false},
    };
    // One readable key serves as both the record key and the seat's key in the answer, since only
    // its presence is looked at. The answer names one seat, s2, hence the size of 1 below.
    const std::string k = base64url_encode(key_of(9).bytes().view());
    for (const auto& c : cases) {
        lines.clear();
        answer("HELLO", 200, R"({"token":"tok","door":")" + me_laptop + "\"}");
        answer("SPACE", 200, c.view.dump());
        answer("KEY.CURRENT", 200, json{{"key", k}, {"seats", {{"s2", k}}}}.dump());
        auto a = ask();
        a.record_key_held = c.record_held;
        a.seat_ids = c.seats;
        a.owner_row_removed = c.removed;
        a.key_settled = c.settled;
        // Set on the finished ask, because ask() would turn a missing device into the laptop and
        // the last case would test the wrong thing.
        a.device = c.device;
        auto opened = open_sync(std::move(a));
        ASSERT_TRUE(opened) << c.what << ": " << opened.error().message();
        const auto kinds = seen();
        const bool asked = std::ranges::find(kinds, "KEY.CURRENT") != kinds.end();
        EXPECT_EQ(asked, c.asked) << c.what;
        // Since the door answers each KEY.CURRENT with 200 and good keys, a current key is there
        // exactly when it was asked for.
        EXPECT_EQ(opened->current.has_value(), c.asked) << c.what;
        if (opened->current) {
            EXPECT_EQ(opened->current->seats.size(), 1u);
        }
    }
}

TEST_F(OpeningStep, AnswersThatGiveNoKeysAndFailures) {
    answer("HELLO", 200, R"({"token":"tok","delegation":{"a":1},"door":"someone else"})");
    answer("SPACE", 200, R"({"role":"owner"})");
    answer("KEY.CURRENT", 404, "no key here");
    auto opened = open_sync(ask());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->current);  // a status other than 200 gives none
    EXPECT_FALSE(opened->delegation);  // the signer has none of its own
    EXPECT_EQ(opened->via, std::optional<std::string>("someone else"));

    auto with = ask();
    // The door's HELLO answer is the same as before and carries a delegation both times. It is
    // passed on now because the signer has one too.
    with.signer.delegation = "dlg";
    opened = open_sync(std::move(with));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->delegation);

    // The same status means more here than for a card or a key: a 403 to SPACE is read as not
    // being a member, and callers can tell it by its kind.
    answer("SPACE", 403, "members only");
    auto refused = open_sync(ask());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(peer::PeerError::Kind::not_a_member));

    answer("HELLO", 403, "no");
    lines.clear();
    EXPECT_FALSE(open_sync(ask()));
    // With HELLO refused there is no session, so neither SPACE nor KEY.CURRENT is tried.
    EXPECT_EQ(seen(), std::vector<std::string>{"HELLO"});
    auto none = ask();
    // An empty list of keys must come back as an error that names the space.
    none.keys.clear();
    auto no_keys = open_sync(std::move(none));
    ASSERT_FALSE(no_keys);
    EXPECT_EQ(no_keys.error().message(), "no key to hail " + space() + " with");
}

TEST_F(OpeningStep, AKeptSignInOpensWithoutAHello) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> kept_card_at;  // the card the door took before
        std::uint64_t ours;
        std::vector<std::string> lines;
        std::optional<std::uint64_t> card_at;  // what the opening says the door holds
    };
    const Case cases[] = {
        {"card taken before", 5, 5, {"SPACE"}, 5},
        {"a newer card here", 5, 6, {"CARD.PUT", "SPACE"}, 6},
        {"no card at the door", std::nullopt, 6, {"CARD.PUT", "SPACE"}, 6},
    };
    // A sign-in would fail the opening outright, so a case passes only if the kept token is used
    // without one.
    answer("HELLO", 500, "no sign-in is wanted here");
    answer("SPACE", 200, R"({"role":"collaborator"})");
    answer("CARD.PUT", 204, "");
    for (const auto& c : cases) {
        lines.clear();
        auto a = ask();
        a.card = card(c.ours);
        // Stands in for the answer of an earlier HELLO: its token, the stamp of the card the door
        // then held, and the door's name all flow into the opening as if it had just signed in.
        a.kept = peer::Hello{"kept-token", std::nullopt, c.kept_card_at, std::string("the door")};
        auto opened = open_sync(std::move(a));
        ASSERT_TRUE(opened) << c.what << ": " << opened.error().message();
        EXPECT_EQ(seen(), c.lines) << c.what;
        EXPECT_EQ(opened->token, "kept-token") << c.what;
        EXPECT_EQ(opened->via, std::optional<std::string>("the door")) << c.what;
        // The stamp moves up only when the door takes the card: kept 5 and ours 6 gives 6 after a
        // CARD.PUT, for which 204 is good enough. Callers can keep this value for the next
        // opening.
        EXPECT_EQ(opened->card_at, c.card_at) << c.what;
        std::lock_guard lock(mutex);
        // The session is the last word of a request line, so this shows that the kept token was
        // really sent and not just returned.
        EXPECT_TRUE(lines.back().ends_with(" s:kept-token")) << c.what << ": " << lines.back();
    }
    // A refused card is not taken as held.
    answer("CARD.PUT", 403, "no");
    auto a = ask();
    a.card = card(9);
    a.kept = peer::Hello{"kept-token", std::nullopt, 5, std::nullopt};
    auto opened = open_sync(std::move(a));
    ASSERT_TRUE(opened);
    // Ours is 9 and the door refused it, so the opening still says 5. Were it to say 9, a later
    // opening with this value would take the card as delivered and not offer it again.
    EXPECT_EQ(opened->card_at, std::optional<std::uint64_t>(5));
}

TEST_F(OpeningStep, ReachingADeviceSignsInOnceForTheBookAndTheOpening) {
    answer("HELLO", 200, R"({"token":"tok"})");
    answer("SPACE", 200, R"({"role":"collaborator"})");
    SignIns book;
    // One signer for both calls and all rounds; the one ask() makes has a new key each time, so it
    // is replaced below.
    const peer::Signer me_here{me() + "#here", std::nullopt, hail::SigningKey::generate()};
    auto signer = std::make_shared<const peer::Signer>(me_here);
    for (int i = 0; i < 3; ++i) {
        auto reached = reach_keeping(book, {way}, space(), {key_of(1)}, signer, {});
        ASSERT_TRUE(reached) << reached.error().message();
        EXPECT_EQ(*reached, way);
        auto a = ask();
        a.signer = me_here;
        auto opened = open_keeping(book, program_steps(), std::move(a));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->token, "tok");
    }
    // Three rounds of reaching and opening make one HELLO: the first reach signs in and leaves the
    // session in the book, and the openings and later reaches take it from there. SPACE is still
    // asked on each opening, so the role is read anew.
    EXPECT_EQ(seen(), (std::vector<std::string>{"HELLO", "SPACE", "SPACE", "SPACE"}));
    // A door that forgot the session: the opening signs in once more.
    answer("SPACE", 403, "members only");
    lines.clear();
    auto a = ask();
    a.signer = me_here;
    // The kept session is tried first, its refusal leads to one new HELLO, and the second SPACE is
    // refused as well. The opening then gives up; without that bound a door that refuses a member
    // for good would be asked over and over.
    EXPECT_FALSE(open_keeping(book, program_steps(), std::move(a)));
    EXPECT_EQ(seen(), (std::vector<std::string>{"SPACE", "HELLO", "SPACE"}));
}

// --- The trust matrix ---

struct DoorCase {
    const char* what;
    // A function of the fixture, as the names hold keys that are generated anew for each test.
    std::function<std::optional<std::string>(const SyncSteps&)> device;
    // Whether ordinary rows from this door are taken: notes, file rows and tables.
    bool writes;
    // Whether the door is the person's own device, which the own and frame stores ask for. It is
    // narrower than `writes`: the owner's door and a collaborator's may write and are still not
    // own.
    bool own;
};

// A door may write when a door row names its device and the person of that row is the owner or a
// collaborator. A full name must match person and device together; a bare device key is looked up
// among the door rows.
TEST_F(SyncSteps, WhoTheDoorRowsSayMayWrite) {
    auto rows = space_rows("space.jsonl");
    auto held = rows->lock();
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {me() + "#laptop", true},
        {did_of(collab_key) + "#box", true},
        {did_of(viewer_key) + "#pad", false},
        {me() + "#ghost", false},                       // no door row by that name
        {did_of(stranger_key) + "#laptop", false},      // a device of the same name, someone else's
        {"not a device", false},
        // A device key alone, as the ways of a space name a door's device.
        {"laptop", true},
        {"box", true},
        {"pad", false},                                 // only a viewer's row names it
        {"ghost", false},
        {std::nullopt, true},                           // the owner's doors name no device
    };
    for (const auto& [device, writes] : cases)
        EXPECT_EQ(door_writes(*held, space(), device, me()), writes) << device.value_or("(none)");
    EXPECT_TRUE(own_device(me() + "#laptop", me()));
    EXPECT_FALSE(own_device(did_of(collab_key) + "#box", me()));
    // The opposite of what door_writes says for a door without a device: it may write, but nothing
    // shows that it is the person's own, so own stores stay away from it.
    EXPECT_FALSE(own_device(std::nullopt, me()));
}

// Each case runs the two steps in the order the program needs: exchange_ops merges the space's
// rows and works out from them whether the door may write, and that verdict goes into
// exchange_shelves. The answers are the same for each door, so a difference in the stores comes
// from the door's standing alone.
TEST_F(SyncSteps, TheTrustMatrix) {
    const DoorCase cases[] = {
        {"own device", [](const SyncSteps& t) { return std::optional(t.me() + "#laptop"); }, true, true},
        {"collaborator", [](const SyncSteps& t) { return std::optional(did_of(t.collab_key) + "#box"); }, true, false},
        {"viewer", [](const SyncSteps& t) { return std::optional(did_of(t.viewer_key) + "#pad"); }, false, false},
        {"no door row", [](const SyncSteps& t) { return std::optional(did_of(t.stranger_key) + "#laptop"); }, false,
         false},
        // As the program's ways name doors: the joining door with no device,
        // the others by their device key alone.
        {"the owner's door", [](const SyncSteps&) { return std::optional<std::string>(); }, true, false},
        {"a collaborator's device key", [](const SyncSteps&) { return std::optional<std::string>("box"); }, true,
         false},
        {"a viewer's device key", [](const SyncSteps&) { return std::optional<std::string>("pad"); }, false, false},
        // A first exchange: the door's own row comes in the same answer.
        {"a device whose row comes now", [](const SyncSteps&) { return std::optional<std::string>("fresh"); }, true,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        const std::string tag = std::to_string(n);
        auto rows = space_rows("rows" + tag + ".jsonl");
        auto files = open_store("files" + tag + ".jsonl");
        auto notes = open_store("notes" + tag + ".jsonl");
        auto own = open_store("own" + tag + ".jsonl");
        auto frame = open_store("frame" + tag + ".jsonl");
        // One answer per shelf: honest rows with forged ones.
        const std::string newcomer = did_of(hail::SigningKey::generate());
        // The stranger's two rows are properly signed with the stranger's own key. They must fall
        // because that key has no role here, not because of a bad signature. The last row names
        // the device "fresh" and matters most to the last case.
        answer("rows", 200,
               answer_of({from_door("owner:" + me(), "member/" + newcomer, "viewer", me_key),         // honest
                          from_door("member:" + did_of(stranger_key), "member/" + did_of(stranger_key), "owner",
                                    stranger_key),                                                     // forged
                          from_door("owner:" + did_of(stranger_key), "settings/owner",
                                    R"({"did":")" + did_of(stranger_key) + "\"}", stranger_key),       // forged
                          from_door("member:" + did_of(collab_key), "notes/1", "hi", collab_key),      // ordinary
                          from_door("member:" + me(), "door/" + me() + "#fresh", R"({"url":"wt://fresh"})",
                                    me_key)},                                                          // honest
                         5));
        answer("t:_files", 200,
               answer_of({from_door("member:" + did_of(collab_key), "docs/a.txt", "{}", collab_key)}, 1));
        answer("t:notes", 200, answer_of({from_door("member:" + did_of(collab_key), "n1", "x", collab_key)}, 1));
        answer("o:s1", 200, answer_of({from_door("member:" + me(), "k", "mine", me_key)}, 1));
        answer("d:f1", 200, answer_of({from_door("member:" + me(), "k", "mine", me_key)}, 1));
        lines.clear();
        const DoorAt door_at = at(c.device(*this));
        DoorMarks marks;
        auto ops = exchange_ops({{"", rows}, {"_files", files}}, door_at, marks);
        ASSERT_TRUE(ops) << c.what << ": " << ops.error().message();
        // For "fresh" no row exists before the exchange. Its door row comes in this very answer
        // and is signed by the owner, so the verdict must be reached after such rows are merged;
        // deciding earlier would give false and lose notes/1 from the same answer.
        EXPECT_EQ(ops->writes, c.writes) << c.what;
        {
            auto held = rows->lock();
            EXPECT_TRUE(held->get("member/" + newcomer)) << c.what;  // honest reserved rows always merge
            EXPECT_FALSE(held->get("member/" + did_of(stranger_key))) << c.what;
            // The forged row has the later stamp, so its age would not keep it out; only the check
            // of the signer's right does.
            EXPECT_EQ(held->get("settings/owner")->value->find(me()) != std::string::npos, true) << c.what;
            EXPECT_EQ(held->get("notes/1").has_value(), c.writes) << c.what;
        }
        EXPECT_EQ(files->lock()->get("docs/a.txt").has_value(), c.writes) << c.what;

        // The shelves step gets the verdict handed to it. Passing true for a viewer's door would
        // let its table rows in.
        ShelvesAsk ask{.folder = temp.path(), .writes = ops->writes, .scopes = {space()}, .tracked = {},
                       .marks_kept = {}, .marks_off = false, .removals = {}};
        Tally tally;
        store::sync::TableMarks table_marks;
        // _files is in this list too, though the operations step has done it. The count of one
        // request further down shows that this step passes over it.
        auto shelves = exchange_shelves({{"_files", files}, {"notes", notes}, {"o:s1", own}, {"d:f1", frame}},
                                        door_at, ask, tally, table_marks);
        ASSERT_TRUE(shelves) << c.what << ": " << shelves.error().message();
        EXPECT_EQ(notes->lock()->get("n1").has_value(), c.writes) << c.what;
        // Own and frame stores: only with the person's own devices, both ways.
        EXPECT_EQ(own->lock()->get("k").has_value(), c.own) << c.what;
        EXPECT_EQ(frame->lock()->get("k").has_value(), c.own) << c.what;
        const auto asked = seen();
        // A door that is not own is not even asked, so no row of these stores is sent to it
        // either; refusing its answer alone would come too late.
        EXPECT_EQ(std::ranges::count(asked, "o:s1"), c.own ? 1 : 0) << c.what;
        EXPECT_EQ(std::ranges::count(asked, "d:f1"), c.own ? 1 : 0) << c.what;
        EXPECT_EQ(std::ranges::count(asked, "t:_files"), 1) << c.what;  // only the operations step's
        // A shelf that was skipped has no entry at all, which differs from an entry of 0 for one
        // exchanged with nothing to send.
        EXPECT_EQ(tally.sent.contains("o:s1"), c.own) << c.what;
    }
}

// --- The operations step ---

// A member's removal that comes with the rows keeps that member's later
// file rows out, unless this side is that member: a removed person's own
// devices still hand over what they wrote since.
TEST_F(SyncSteps, TheOperationsStepTakesARemovedPersonsLaterRowsOnlyOnTheirOwnCopies) {
    const std::string collab = did_of(collab_key);
    struct Case {
        const char* what;
        std::string self;  // the person this side signs in as
        bool taken;
    };
    const Case cases[] = {{"the owner's copy", me(), false}, {"the removed member's own copy", collab, true}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string tag = std::to_string(++n);
        auto rows = space_rows("removed-rows" + tag + ".jsonl");
        auto files = open_store("removed-files" + tag + ".jsonl");
        // Made before the late file row, so from_door gives it the earlier stamp and the file row
        // counts as written after the removal.
        store::Op removal = from_door("owner:" + me(), "member/" + collab, "", me_key);
        // from_door always sets a value, and a removal is a row without one. The signature made
        // there covered the empty text, so the row is signed again after the change.
        removal.value.reset();
        removal.sig = roles::sign_row(me_key, space(), removal);
        answer("rows", 200, answer_of({removal}, 1));
        answer("t:_files", 200, answer_of({from_door("member:" + collab, "docs/late.txt", "{}", collab_key)}, 1));
        DoorAt door_at{way, space(), key, "tok", c.self, collab + "#box"};
        // Only in the second case is the collaborator's box a device of the person signed in here.
        door_at.own = c.self == collab;
        DoorMarks marks;
        auto ops = exchange_ops({{"", rows}, {"_files", files}}, door_at, marks);
        ASSERT_TRUE(ops) << c.what << ": " << ops.error().message();
        // The removal itself is merged on both sides; what differs is what it does to the file row
        // that comes after it.
        EXPECT_TRUE(rows->lock()->get("member/" + collab)->is_deletion()) << c.what;
        // On the owner's copy the removed member is listed among the removals, and the late row
        // stays out. On the member's own copy the list leaves that person out and the row is
        // taken.
        EXPECT_EQ(ops->removals.contains(collab), !c.taken) << c.what;
        EXPECT_EQ(files->lock()->get("docs/late.txt").has_value(), c.taken) << c.what;
    }
}

TEST_F(SyncSteps, TheOperationsStepsOrderCountsAndMarks) {
    auto rows = space_rows("space.jsonl");
    auto files = open_store("files.jsonl");
    write(*files, "member:" + me(), "docs/x", "{}", me_key);
    answer("rows", 200, answer_of({from_door("member:" + me(), "notes/1", "hi", me_key)}, 9));
    // The file rows' answer carries more than rows: the paths the door wants and its marks for the
    // tables. Both come out of the step below.
    answer("t:_files", 200,
           answer_of({}, 0, {{"want", {"docs/x"}}, {"marks", {{"notes", "3.1"}}}, {"mark", "0.0"}}));
    DoorMarks marks;
    const std::string device = me() + "#laptop";
    auto done = exchange_ops({{"", rows}, {"_files", files}}, at(device), marks);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(seen(), (std::vector<std::string>{"rows", "t:_files"}));
    // No mark is kept for this door yet, so the exchange starts from 0.
    EXPECT_EQ(lines[0], "SYNC 0 s:tok");
    EXPECT_EQ(done->sent.at(""), 6u);  // the six rows written here
    EXPECT_EQ(done->sent.at("_files"), 1u);
    // Counted by what this side took in, notes/1; the answer's own "merged" says 0.
    EXPECT_EQ(done->merged, 1u);
    EXPECT_EQ(done->want, std::vector<std::string>{"docs/x"});
    EXPECT_EQ(marks.copy(), (std::optional<std::map<std::string, std::string>>{{{"notes", "3.1"}}}));
    // The marks are kept under the door's device, never the way.
    EXPECT_EQ(rows->lock()->meta().peers.at(device), 9u);
    EXPECT_FALSE(rows->lock()->meta().peers.contains(way));

    // The next exchange goes on from the marks; nothing new: all counts 0.
    lines.clear();
    answer("rows", 200, answer_of({}, 9));
    answer("t:_files", 200, answer_of({}, 0, {{"marks", json::array({1, 2})}}));
    done = exchange_ops({{"", rows}, {"_files", files}}, at(device), marks);
    ASSERT_TRUE(done);
    // Goes on from the 9 kept above. A mark that was not saved would show here as "SYNC 0" and
    // send everything again.
    EXPECT_EQ(lines[0], "SYNC 9 s:tok");
    // notes/1 is new in this store since the last exchange, yet it is not sent: it came from this
    // door.
    EXPECT_EQ(done->sent.at(""), 0u);
    EXPECT_EQ(done->sent.at("_files"), 0u);
    EXPECT_EQ(done->merged, 0u);
    // The map from the first exchange must not linger, or old marks would pass for the door's
    // present state.
    EXPECT_FALSE(marks.copy());  // marks that are not a map count as none sent
}

TEST_F(SyncSteps, AFailedShelfEndsTheOperationsStep) {
    auto rows = space_rows("space.jsonl");
    auto files = open_store("files.jsonl");
    DoorMarks marks;
    // Set beforehand, so that a step that clears the marks too early would be noticed.
    marks.set(std::map<std::string, std::string>{{"kept", "1.1"}});
    answer("rows", 500, "broken");
    EXPECT_FALSE(exchange_ops({{"", rows}, {"_files", files}}, at(me() + "#laptop"), marks));
    EXPECT_EQ(seen(), std::vector<std::string>{"rows"});  // the file rows are not exchanged
    EXPECT_TRUE(marks.copy());

    // Rows that do not read change no store and no mark.
    lines.clear();
    // The answer names a `high` of 3 with a row that cannot be read. If the mark moved to 3, the
    // next exchange would start after that row and never ask for it again, so neither rows nor
    // mark may change.
    answer("rows", 200, R"({"high":3,"ops":[{"nonsense":1}]})");
    const auto before = rows->lock()->ops().size();
    EXPECT_FALSE(exchange_ops({{"", rows}, {"_files", files}}, at(me() + "#laptop"), marks));
    EXPECT_EQ(rows->lock()->ops().size(), before);
    EXPECT_FALSE(rows->lock()->meta().peers.contains(me() + "#laptop"));

    // The rows go through, the file rows fail: the rows stay merged.
    lines.clear();
    marks.set(std::nullopt);
    answer("rows", 200, answer_of({from_door("member:" + me(), "notes/2", "hi", me_key)}, 1));
    answer("t:_files", 500, "broken");
    EXPECT_FALSE(exchange_ops({{"", rows}, {"_files", files}}, at(me() + "#laptop"), marks));
    // The two shelves are not one transaction: rows merged before the failure are kept, and a
    // later exchange goes on from there.
    EXPECT_TRUE(rows->lock()->get("notes/2"));
    EXPECT_FALSE(marks.copy());

    // Only the rows: the marks are not touched and nothing is wanted.
    marks.set(std::map<std::string, std::string>{{"kept", "1.1"}});
    // Without _files in the list the step makes no file exchange, which is where the marks and
    // wants come from; the marks set before therefore stay.
    answer("rows", 200, answer_of({}, 1));
    auto only = exchange_ops({{"", rows}}, at(std::nullopt), marks);
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->want.empty());
    EXPECT_TRUE(marks.copy());
    EXPECT_TRUE(only->writes);  // no device named: the owner's door
}

// --- The other shelves ---

TEST_F(SyncSteps, TheOtherShelvesFailures) {
    auto notes = open_store("notes.jsonl");
    auto own = open_store("own.jsonl");
    auto frame = open_store("frame.jsonl");
    // Writes are allowed and the device is the person's own laptop, so all three shelves take part
    // and a missing request can only be due to the failure before it.
    ShelvesAsk ask{.folder = temp.path(), .writes = true, .scopes = {}, .tracked = {}, .marks_kept = {},
                   .marks_off = false, .removals = {}};
    const auto device = me() + "#laptop";
    struct Case {
        const char* failing;
        // A failed table ends the step, and the shelves after it are not asked. A failed own or
        // frame store costs only itself: it leaves a line on standard error and the others still
        // go.
        bool ends;
        std::vector<std::string> after;  // the shelves asked
    };
    const Case cases[] = {
        {"t:notes", true, {"t:notes"}},
        {"o:s1", false, {"t:notes", "o:s1", "d:f1"}},
        {"d:f1", false, {"t:notes", "o:s1", "d:f1"}},
    };
    for (const auto& c : cases) {
        // Clears the failure of the previous case; the shelves without an answer then get the
        // script's empty list.
        answers.clear();
        lines.clear();
        answer(c.failing, 500, "broken");
        Tally tally;
        store::sync::TableMarks marks;
        ErrCapture err;
        auto done = exchange_shelves({{"notes", notes}, {"o:s1", own}, {"d:f1", frame}}, at(device), ask, tally, marks);
        EXPECT_EQ(done.has_value(), !c.ends) << c.failing;
        EXPECT_EQ(seen(), c.after) << c.failing;
        if (!c.ends) {
            const std::string shelf = c.failing;
            // The line names both the space and the shelf, so a reader of the log can tell which
            // store failed.
            EXPECT_NE(err.text().find(space() + ": " + shelf + ": "), std::string::npos) << err.text();
            // No entry, so a failed shelf cannot be mistaken for one that had nothing to send.
            EXPECT_FALSE(tally.sent.contains(shelf));
        }
    }
}

TEST_F(SyncSteps, TableMarksKeptClearedAndStartedAfresh) {
    std::filesystem::create_directories(temp.path());
    { std::ofstream(temp.path() / "notes.table.jsonl") << "x\n"; }
    { std::ofstream(temp.path() / "tasks.table.jsonl") << "yy\n"; }
    const std::string notes_here = *store::sync::table_mark(temp.path(), "notes");
    const std::string tasks_here = *store::sync::table_mark(temp.path(), "tasks");
    using Tables = std::map<std::string, std::pair<std::string, std::string>>;
    // Each table holds a pair: the door's mark and the mark of the table file here, as they stood
    // at the last exchange. "gone" has no file in the folder, so no mark can be read for it now.
    const store::sync::TableMarks before{"door-a", {{"notes", {"1", "old"}}, {"tasks", {"2", "old"}},
                                                    {"gone", {"3", "old"}}}};
    struct Case {
        const char* what;
        std::string peer;
        std::vector<std::string> kept;
        bool off;
        std::map<std::string, std::string> door;
        store::sync::TableMarks after;
    };
    // With marks off everything is forgotten. With the same door, notes gets 9 and its present
    // mark here, tasks keeps its pair as the door said nothing of it, and gone is dropped because
    // it is not in `kept`. A new door starts empty, since marks of door-a mean nothing to door-b.
    // A table whose mark cannot be read here keeps its old pair.
    const Case cases[] = {
        {"off", "door-a", {"notes"}, true, {{"notes", "9"}}, {}},
        {"the same door", "door-a", {"notes", "tasks"}, false, {{"notes", "9"}},
         {"door-a", Tables{{"notes", {"9", notes_here}}, {"tasks", {"2", "old"}}}}},
        {"a new door", "door-b", {"notes", "tasks"}, false, {{"tasks", "7"}},
         {"door-b", Tables{{"tasks", {"7", tasks_here}}}}},
        {"a mark that cannot be read here", "door-a", {"notes", "tasks", "gone"}, false, {{"gone", "8"}},
         {"door-a", Tables{{"notes", {"1", "old"}}, {"tasks", {"2", "old"}}, {"gone", {"3", "old"}}}}},
    };
    for (const auto& c : cases) {
        // A copy, as record_marks changes the marks in place and each case must start from the
        // same ones.
        auto marks = before;
        record_marks(marks, c.peer, temp.path(), c.kept, c.off, c.door);
        EXPECT_EQ(marks, c.after) << c.what;
    }
}

TEST_F(SyncSteps, TrackedTablesRecordTheDoorsMark) {
    { std::ofstream(temp.path() / "notes.table.jsonl") << "x\n"; }
    // The store that is exchanged and the table file whose mark is read are two files here; the
    // mark comes from notes.table.jsonl in the ask's folder.
    auto notes = open_store("notes.jsonl");
    auto other = open_store("other.jsonl");
    answer("t:notes", 200, answer_of({}, 0, {{"mark", "5.5"}}));
    answer("t:other", 200, answer_of({}, 0, {{"mark", "6.6"}}));
    ShelvesAsk ask{.folder = temp.path(), .writes = true, .scopes = {}, .tracked = {"notes"},
                   .marks_kept = {}, .marks_off = false, .removals = {}};
    Tally tally;
    store::sync::TableMarks marks;
    ASSERT_TRUE(exchange_shelves({{"notes", notes}, {"other", other}}, at(me() + "#laptop"), ask, tally, marks));
    EXPECT_EQ(marks.door, me() + "#laptop");
    // The door sent a mark for "other" as well, but it is not tracked, so its 6.6 is left out.
    ASSERT_EQ(marks.tables.size(), 1u);
    EXPECT_EQ(marks.tables.at("notes").first, "5.5");
    EXPECT_EQ(marks.tables.at("notes").second, *store::sync::table_mark(temp.path(), "notes"));
}

TEST_F(SyncSteps, OwnFilesFetchedAndSent) {
    namespace own = store::ownfiles;
    auto store = open_store("own.jsonl");
    const auto files = *own::root(temp.path(), "s1");
    std::filesystem::create_directories(files);
    { std::ofstream(files / "b.txt") << "hello B"; }
    {
        auto held = store->lock();
        // Writes rows for the files found in the own folder, here b.txt. Only a file named by such
        // a row can be sent when a door wants it.
        ASSERT_TRUE(own::name_local(*held, temp.path(), "s1"));
        // Named by another device, not here yet.
        const own::Named a{blake3_hex(as_bytes("hello A")), 7, false};
        // A row with no file behind it: the hash and the size of 7 bytes say what a.txt must be,
        // and its absence from the folder is what makes the step fetch it.
        ASSERT_TRUE(held->put("frame:s1", std::string(own::k_row_prefix) + "a.txt", a.to_text()));
    }
    const auto device = me() + "#laptop";
    ShelvesAsk ask{.folder = temp.path(), .writes = true, .scopes = {}, .tracked = {}, .marks_kept = {},
                   .marks_off = false, .removals = {}};
    struct Case {
        const char* what;
        int status;  // of the own store's exchange
    };
    const Case cases[] = {
        {"exchanged", 200},
        // Its exchange failed: what is lacking here is still fetched, nothing is sent.
        {"a failed exchange", 500},
    };
    for (const auto& c : cases) {
        // The case before has fetched it; without removing it there would be nothing lacking and
        // no OWN.FILE.
        std::filesystem::remove(files / "a.txt");
        lines.clear();
        answers.clear();
        // Of the three wanted paths only b.txt may be sent. "../b.txt" leads out of the own folder
        // and c.txt is named by no row here, so a single OWN.PUT is expected.
        answer("o:s1", c.status,
               c.status == 200 ? answer_of({}, 0, {{"want", {"b.txt", "../b.txt", "c.txt"}}}) : "broken");
        answer("OWN.FILE", 200, "hello A");
        answer("OWN.PUT", 200, "");
        Tally tally;
        store::sync::TableMarks marks;
        ErrCapture err;
        auto done = exchange_shelves({{"o:s1", store}, {"o:s1/notes", open_store("own_notes.jsonl")}}, at(device),
                                     ask, tally, marks);
        ASSERT_TRUE(done) << c.what;
        // The shelves first, then the own files; an own table gets none.
        std::vector<std::string> expected{"o:s1", "o:s1/notes", "OWN.FILE"};
        if (c.status == 200) expected.push_back("OWN.PUT");
        EXPECT_EQ(seen(), expected) << c.what;
        // Taken after seen(), which locks the same mutex; std::mutex cannot be locked twice by one
        // thread.
        std::lock_guard lock(mutex);
        EXPECT_NE(std::ranges::find(lines, "OWN.FILE s1 a.txt s:tok"), lines.end()) << c.what;
        if (c.status == 200) {
            EXPECT_NE(std::ranges::find(lines, "OWN.PUT s1 b.txt s:tok"), lines.end()) << c.what;
        }
        std::ifstream in(files / "a.txt");
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, "hello A") << c.what;
    }

    // A door that hands over other bytes than those named: nothing is kept.
    std::filesystem::remove(files / "a.txt");
    answer("o:s1", 200, answer_of({}, 0));
    // These 5 bytes match neither the size nor the hash in the row. The step still succeeds, and
    // the file stays lacking, so a later exchange can fetch it again.
    answer("OWN.FILE", 200, "not A");
    Tally tally;
    store::sync::TableMarks marks;
    ASSERT_TRUE(exchange_shelves({{"o:s1", store}}, at(device), ask, tally, marks));
    EXPECT_FALSE(std::filesystem::exists(files / "a.txt"));
}

TEST_F(SyncSteps, TheLevelQuestion) {
    const peer::Door door_at{way, space(), key, "tok"};
    struct Case {
        int status;
        std::string body;
        bool ok;
        bool level;
        std::string mark;
    };
    // A 200 with readable JSON always gives an answer, but a field of the wrong type counts as not
    // said: "true" as text is not level, and 5 is no mark. Text that is not JSON and any other
    // status are errors, so a caller can tell "not level" from "no answer".
    const Case cases[] = {
        {200, R"({"level":true,"mark":"0123456789abcdef"})", true, true, "0123456789abcdef"},
        {200, R"({"level":"true","mark":5})", true, false, ""},
        {200, "[1]", true, false, ""},
        {200, "not json", false, false, ""},
        {403, "sign in", false, false, ""},
        {404, "no", false, false, ""},
    };
    for (const auto& c : cases) {
        answer("SYNC.LEVEL", c.status, c.body);
        auto got = peer::sync_level(door_at, "-");
        EXPECT_EQ(got.has_value(), c.ok) << c.body;
        if (got) {
            EXPECT_EQ(got->level, c.level) << c.body;
            EXPECT_EQ(got->mark, c.mark) << c.body;
        }
    }
    // The two refusals have messages of their own: 404 means the door has no level to tell, 401
    // that the session is not accepted.
    answer("SYNC.LEVEL", 404, "no");
    EXPECT_EQ(peer::sync_level(door_at, "-").error().message(), "the door says no level");
    answer("SYNC.LEVEL", 401, "");
    EXPECT_EQ(peer::sync_level(door_at, "-").error().message(), "the door refused the session");
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.back(), "SYNC.LEVEL - s:tok");
}

}  // namespace
}  // namespace tarnwick::daemon::sync_steps_test

// What two real programs refuse about invitations, each refusal with the
// answer a person sees and nothing joined: codes spent, never minted,
// tampered with or lapsed; an offer taken up by someone it was not made
// for, or at a door that is not the inviter's home; a space the taker
// keeps already; and a member removed from A's space, whose copy gets
// nothing more, who can invite nobody from it, and whose pending telling
// is dropped unsent. A third person's program, C, takes what B may not.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "folder_snapshot.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::invite_refusals_program_test {
namespace {

namespace fs = std::filesystem;
using Said = std::pair<std::string, int>;
using Answer = std::pair<std::uint16_t, std::string>;
using Clock = std::chrono::steady_clock;

// Three ticks of the sync loop, the longest a copy waits for a change.
constexpr auto k_ticks = std::chrono::seconds(90);

// A person the test plays by hand at a door.
struct Person {
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did = "did:dht:" + key.address();
};

// What a side keeps that a refusal must leave alone: its copies of other
// people's spaces, the joined list and the invitations that wait.
struct Held {
    std::set<std::string> copies;
    std::set<std::string> joined;
    std::set<std::string> waiting;
    bool operator==(const Held&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Held& held) {
        return out << "copies " << json(held.copies).dump() << ", joined " << json(held.joined).dump()
                   << ", waiting " << json(held.waiting).dump();
    }
};

class InviteRefusals : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        c.name = "C";
        c.data = temp() / "c";
    }
    void TearDown() override {
        if (c.running) stop(c);
        TwoDaemons::TearDown();
    }

    std::string logs() const {
        std::string out;
        for (const Side* side : {&a, &b, &c})
            if (side->running) out += "\n--- " + side->name + " ---\n" + side->running->err();
        return out;
    }
    // The text as JSON; an empty object when it is none.
    static json parsed(const std::string& text) {
        json out = json::parse(text, nullptr, false);
        return out.is_discarded() ? json::object() : out;
    }

    Held held(Side& side) {
        Held out;
        for (const auto& [found, record] : space::every(side.folder(), Env::system()))
            if (record.replica) out.copies.insert(record.replica->address);
        const auto [joined, joined_status] = owner_ask(side, "GET", "joined");
        EXPECT_EQ(joined_status, 200) << joined;
        for (const auto& one : parsed(joined)) out.joined.insert(one.value("address", ""));
        const auto [waiting, waiting_status] = owner_ask(side, "GET", "invitations");
        EXPECT_EQ(waiting_status, 200) << waiting;
        const json listed = parsed(waiting);
        for (const auto& one : listed.is_object() ? listed.value("invitations", json::array()) : listed)
            if (one.is_object()) out.waiting.insert(one.value("id", one.value("address", "")));
        return out;
    }
    // The dids on A's roster of a space.
    std::set<std::string> roster(const std::string& space) {
        const auto [members, status] = owner_ask(a, "GET", "spaces/" + space + "/members");
        EXPECT_EQ(status, 200) << members;
        std::set<std::string> out;
        const json listed = parsed(members);
        for (const auto& one : listed.is_object() ? listed.value("members", json::array()) : listed)
            if (one.is_object()) out.insert(one.value("did", ""));
        return out;
    }
    // A fresh link to the space minted on A.
    std::string minted(const std::string& space, const char* role = "viewer") {
        const auto [said, status] = owner_post(a, "spaces/" + space + "/invite", json{{"role", role}}.dump());
        EXPECT_EQ(status, 200) << said << logs();
        return parsed(said).value("link", "");
    }

    // A's home as an invitation link leads to it.
    struct Home {
        std::string address;
        std::optional<hail::CapabilityKey> key;
    };
    Home home_of(const std::string& invitation) {
        Home home;
        auto keys = daemon::parse_link_keys(invitation);
        EXPECT_TRUE(keys) << (keys ? "" : keys.error().message);
        if (!keys) return home;
        home.address = keys->address;
        home.key = keys->door_key;
        return home;
    }
    std::string home_way(const Home& home) const {
        return "wt://127.0.0.1:" + std::to_string(door_port(a)) + "/" + home.address + "#" + base64url_encode(a.pin);
    }
    Answer at_home(const Home& home, const std::string& line, std::string_view body = {}) {
        auto reply = peer::wt::request(home_way(home), home.address, *home.key, line, body);
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }
    // " s:<token>" of a sign-in at A's home as `who`.
    std::string signed_in_home(const Home& home, const Person& who) {
        auto token = peer::sign_in(home_way(home), home.address, *home.key, peer::Signer{who.did, std::nullopt, who.key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? " s:" + *token : std::string();
    }
    // The same at A's door of the space itself.
    std::string signed_in_space(const Person& who) {
        auto token = peer::sign_in(way(a), address, *cap, peer::Signer{who.did, std::nullopt, who.key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? " s:" + *token : std::string();
    }

    // Stops A and runs it again in test mode with `name` set to `value`.
    void restart_a_with(const char* name, const char* value) {
        stop(a);
        owner_tokens.clear();
        ScopedEnv setting{name, value};
        ASSERT_NO_FATAL_FAILURE(run_open(a));
    }
    // Waits, at most `bound`, until `done`.
    static bool within(Clock::duration bound, const std::function<bool()>& done) {
        const auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }
    static bool within_patience(const std::function<bool()>& done) { return within(k_patience, done); }
    // How many times A's standard error holds `text`.
    std::size_t said_on_a(const std::string& text) const {
        const std::string err = a.running->err();
        std::size_t count = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
        return count;
    }

    Side c;
};

// Every refusal of a code or an offer, on A's real home: what the person
// taking it hears, and that neither B nor C joined anything or found
// anything waiting, nor did anyone reach A's roster.
TEST_F(InviteRefusals, CodesAndOffers) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    const json taken = join_by_invitation();
    ASSERT_FALSE(HasFailure()) << logs();
    ASSERT_EQ(taken.value("address", ""), address) << taken;
    ASSERT_NO_FATAL_FAILURE(start_testing(c));  // a profile of its own, nothing kept yet
    peer::run_on(client.io);
    const Home home = home_of(link);
    ASSERT_FALSE(home.address.empty());
    const Held b_kept = held(b);
    const Held c_kept = held(c);
    EXPECT_EQ(b_kept.copies, std::set<std::string>{address});
    EXPECT_EQ(c_kept, Held{});
    const std::set<std::string> members = {a.person, b.person};
    ASSERT_EQ(roster(address), members);

    // A spent code: B's second take answers from memory, said as taken
    // before; C's is refused.
    const auto [again, again_status] = owner_post(b, "join", json{{"link", link}}.dump());
    EXPECT_EQ(again_status, 200) << again;
    json remembered = parsed(again);
    EXPECT_EQ(remembered.value("again", false), true) << again;
    remembered.erase("again");
    EXPECT_EQ(remembered, taken);

    // Links C takes, each refused by A's home or by C's own reading.
    const std::string home_part = link.substr(0, link.rfind('+') + 1);
    std::string tampered = link;
    {
        // One letter of the home's capability changed: a key A never gave.
        const auto colon = tampered.find(':');
        char& letter = tampered[colon + 5];
        letter = letter == 'A' ? 'B' : 'A';
    }
    struct Case {
        const char* what;
        std::string link;
        Said said;
    };
    const std::vector<Case> cases = {
        {"a code B spent", link, {"this invitation has been used", 400}},
        {"a code never minted", home_part + std::string(24, 'f'), {"this space takes no invitations", 400}},
        // The capability keys the home's record, so no record is found.
        {"a tampered capability", tampered, {"could not reach their Tarnwick (no relay holds its record)", 400}},
    };
    for (const Case& one : cases) {
        EXPECT_EQ(owner_post(c, "join", json{{"link", one.link}}.dump()), one.said) << one.what << logs();
        EXPECT_EQ(held(c), c_kept) << one.what;
    }

    // An offer made to one person and taken up by another: X redeems a
    // fresh code by hand and is offered the place; Y's accept of X's offer
    // is refused, as is X's own accept at the door of the space instead of
    // the home; X's accept at the home then stands, so the offer was good.
    const std::string fresh = minted(address);
    const Person x, y;
    const auto [redeemed_status, redeemed] =
        at_home(home, "INVITE.REDEEM " + *daemon::invite_code(fresh) + signed_in_home(home, x));
    ASSERT_EQ(redeemed_status, 200) << redeemed << logs();
    const json offer = parsed(redeemed);
    const std::string accept = offer["space"].value("accept", "");
    ASSERT_EQ(accept.size(), 24u) << redeemed;
    EXPECT_EQ(offer.value("from", ""), a.person) << redeemed;
    EXPECT_EQ(at_home(home, "INVITE.ACCEPT " + accept + signed_in_home(home, y)),
              Answer(403, "that offer has been taken up, or has expired"));
    EXPECT_EQ(at_home(home, "INVITE.ACCEPT " + accept), Answer(401, "say who you are before taking up an offer"));
    auto at_space = peer::wt::request(way(a), address, *cap, "INVITE.ACCEPT " + accept + signed_in_space(x), "");
    ASSERT_TRUE(at_space) << at_space.error().message();
    EXPECT_EQ(Answer(at_space->status, at_space->body), Answer(404, "this space takes no invitations"));
    EXPECT_EQ(roster(address), members) << "nobody joined A's space by a refused offer";
    const auto [accepted_status, accepted] = at_home(home, "INVITE.ACCEPT " + accept + signed_in_home(home, x));
    EXPECT_EQ(accepted_status, 200) << accepted;
    EXPECT_EQ(parsed(accepted), (json{{"role", "viewer"}, {"space", address}})) << accepted;
    EXPECT_EQ(roster(address), (std::set<std::string>{a.person, b.person, x.did}));
    EXPECT_EQ(at_home(home, "INVITE.ACCEPT " + accept + signed_in_home(home, x)),
              Answer(403, "that offer has been taken up, or has expired"));

    // An invitation into a space B keeps already: A's home spends the code,
    // B keeps nothing new and its copy stays the one it had.
    const std::string into_kept = minted(address);
    EXPECT_EQ(owner_post(b, "join", json{{"link", into_kept}}.dump()), Said("this device keeps that space", 400))
        << logs();
    EXPECT_EQ(held(b), b_kept);
    EXPECT_EQ(copy_on(b), copy);

    // A code that lapsed unspent: A's invitations live a second in this run
    // of A; C takes the link only once a peek at A's home finds it no more.
    ASSERT_NO_FATAL_FAILURE(restart_a_with("TARNWICK1_TEST_INVITE_SECS", "1"));
    const std::string lapsing = minted(address);
    const std::string peek = "INVITE.PEEK " + *daemon::invite_code(lapsing);
    ASSERT_TRUE(within_patience([&] { return at_home(home, peek).first == 404; })) << at_home(home, peek).second;
    EXPECT_EQ(owner_post(c, "join", json{{"link", lapsing}}.dump()), Said("this space takes no invitations", 400))
        << logs();
    EXPECT_EQ(held(c), c_kept);
    EXPECT_EQ(roster(address), (std::set<std::string>{a.person, b.person, x.did}));

    stop(c);
    stop(b);
    stop(a);
}


// A member removed: after A removes B from the space, B's copy gets none
// of A's later changes though B asks for them, and B, an admin before,
// can invite nobody from its copy; a telling that waits for B, stopped,
// is dropped unsent once B is removed from that space too, while the one
// of a space B stays in reaches B's home once B is up.
TEST_F(InviteRefusals, RemovedMember) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    // A presence pass every two seconds, so that the tellings are retried
    // while the test waits.
    ScopedEnv passes{"TARNWICK1_TEST_PRESENCE_SECS", "2"};
    const json taken = join_by_invitation(roles::Role::admin);
    ASSERT_FALSE(HasFailure()) << logs();
    ASSERT_EQ(taken.value("role", ""), "admin") << taken;
    peer::run_on(client.io);
    const fs::path owned = owned_folder();
    ASSERT_FALSE(owned.empty());

    // While B is a member: A's change reaches B's copy, and B invites.
    write(owned / "before.txt", "while a member");
    const auto b_has = [&](const std::string& name) { return snapshot(copy).contains(name); };
    ASSERT_TRUE(within(k_ticks + k_patience, [&] { return b_has("before.txt"); }))
        << json(snapshot(copy)).dump() << logs();
    const auto b_invites = [&] { return owner_post(b, "spaces/" + address + "/invite", json{{"role", "viewer"}}.dump()); };
    ASSERT_TRUE(within_patience([&] { return b_invites().second == 200; })) << b_invites().first << logs();

    // A removes B.
    const auto [removed, removed_status] =
        owner_post(a, "spaces/" + address + "/members", json{{"did", b.person}, {"member", false}}.dump());
    ASSERT_EQ(removed_status, 200) << removed << logs();
    EXPECT_EQ(roster(address), std::set<std::string>{a.person});

    // A's next change: A lists it, B asks three exchanges, its copy never
    // has it.
    write(owned / "after.txt", "after the removal");
    ASSERT_TRUE(within_patience([&] {
        const auto [level, status] = owner_ask(a, "GET", "spaces/" + address + "/level");
        return status == 200 && level.find("after.txt") != std::string::npos;
    })) << logs();
    for (int i = 0; i < 3; ++i) {
        const auto [said, status] = owner_post(b, "joined/" + address + "/sync", "");
        EXPECT_EQ(status, 400) << said;
        EXPECT_NE(said.find("peer refused this identity: this link was rotated"), std::string::npos) << said;
    }
    EXPECT_FALSE(b_has("after.txt")) << json(snapshot(copy)).dump() << logs();
    EXPECT_TRUE(b_has("before.txt"));
    // B invites nobody from its copy now.
    EXPECT_EQ(b_invites(), Said("inviting people to a space takes the manager role", 400)) << logs();

    // Two more spaces of A, and B added to both while B is stopped: each
    // telling fails and waits for the presence pass.
    const auto made = [&](const char* name) {
        const auto [said, status] = owner_post(a, "spaces", json{{"name", name}}.dump());
        EXPECT_EQ(status, 200) << said;
        return parsed(said).value("address", "");
    };
    const std::string dropped = made("Dropped");
    const std::string kept = made("Kept");
    ASSERT_FALSE(dropped.empty() || kept.empty());
    stop(b);
    for (const std::string& space : {dropped, kept}) {
        const auto [said, status] =
            owner_post(a, "spaces/" + space + "/members", json{{"did", b.person}, {"role", "viewer"}}.dump());
        ASSERT_EQ(status, 200) << said;
    }
    const auto tellings = [&](const std::string& space) { return said_on_a(space + ": inviting " + b.person + ": "); };
    ASSERT_TRUE(within_patience([&] { return tellings(dropped) >= 1 && tellings(kept) >= 1; })) << logs();
    // B removed from one of them before it is up again.
    const auto [out, out_status] =
        owner_post(a, "spaces/" + dropped + "/members", json{{"did", b.person}, {"member", false}}.dump());
    ASSERT_EQ(out_status, 200) << out;
    const std::size_t dropped_tries = tellings(dropped);
    const std::size_t kept_tries = tellings(kept);
    // Two passes later (the kept space's telling tried twice more), the
    // dropped one was never tried again.
    ASSERT_TRUE(within_patience([&] { return tellings(kept) >= kept_tries + 2; })) << logs();
    EXPECT_EQ(tellings(dropped), dropped_tries) << logs();

    // B up again: the kept space's invitation reaches its home, the
    // dropped one's never.
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    owner_tokens.clear();
    ASSERT_TRUE(within_patience([&] { return held(b).waiting.contains(kept); })) << logs();
    EXPECT_FALSE(held(b).waiting.contains(dropped));
    EXPECT_EQ(tellings(dropped), dropped_tries) << logs();

    stop(b);
    stop(a);
    // Nothing is left for the presence pass to tell.
    on_owner([&](daemon::Daemon& d) { EXPECT_TRUE(daemon::me_entries(d, "me/telling/").empty()); });
}

}  // namespace
}  // namespace tarnwick::testing::invite_refusals_program_test

// Pairing routes in process: the query readers refuse a key given twice
// and a missing `url`; an offer without an open home answers 503 with its
// sentence as plain text and mints nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/door_here.hpp"
#include "daemon/devices/offers.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/qr.hpp"
#include "model/keeper_device.hpp"
#include "substrate/keys.hpp"
#include "daemon/spaces_fixture.hpp"
#include "vault/profile_file.hpp"
#include "web/owner_pairing.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_pairing_test {
namespace {

using testing::as;

// Requests go straight into `Site::serve` with no socket between, under a local grant and from a
// loopback peer, so what the tests see is decided by the route and the state of `d`.
class OwnerPairing : public testing::SpacesTest {
protected:
    void SetUp() override {
        // The base goes first because `d` comes from it. A failed assertion in `SetUp` keeps gtest
        // from running the test body, so no test works on a missing daemon.
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
    }
    Response ask(std::string method, const std::string& target) {
        Request r;
        r.method = std::move(method);
        r.target = target;
        r.peer = "127.0.0.1";
        r.principal = as(daemon::Grant::local);
        std::optional<Response> answer;
        // The callback writes into a local by reference, so the answer has to arrive before
        // `serve` returns. If none does, the test is marked failed and gets a response of status 0
        // instead of reading an empty optional.
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << target;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }

    // Declared before `site` so that it is destroyed after it: the router is built on what
    // `timers.after()` returned.
    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerPairing, QueriesAreReadOnceAndOffersWithoutAHomeAnswer503) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;  // empty: not compared
    };
    const std::string no_home(daemon::k_no_home_to_open);
    // No home is open here, yet the doubled keys answer 400 and not 503, so the query is read
    // before the home is looked for. A bare `back` counts as given, which makes `?back&back=1` a
    // repeat.
    const std::vector<Case> cases = {
        {"GET", "/owner/api/qr", 400, "the query needs `url`"},
        {"GET", "/owner/api/qr?url=a&url=b", 400, "the query gives `url` more than once"},
        {"POST", "/owner/api/pair?go=qr&go=home", 400, "the query gives `go` more than once"},
        {"POST", "/owner/api/pair/browser?back&back=1", 400, "the query gives `back` more than once"},
        {"POST", "/owner/api/pair/browser?back=0", 503, no_home},
        {"POST", "/owner/api/pair/browser", 503, no_home},
    };
    for (const auto& c : cases) {
        const Response got = ask(c.method, c.target);
        EXPECT_EQ(got.status, c.status) << c.target << ": " << got.body;
        if (!c.body.empty()) {
            EXPECT_EQ(got.body, c.body) << c.target;
        }
    }
    // Counted after all six requests, so it covers the two whose query was accepted as well as the
    // four refused at the query.
    EXPECT_EQ(d->caches().claim_codes.size(), 0u);
}

TEST_F(OwnerPairing, TheQrDrawsAnyTextAndTheLoopbackOfferIsASignInLink) {
    // `%20` has to come out as a space, and the unknown key `other` is passed over without a
    // refusal.
    const Response qr = ask("GET", "/owner/api/qr?url=hello%20there&other=1");
    ASSERT_EQ(qr.status, 200) << qr.body;
    const json drawn = json::parse(qr.body);
    EXPECT_EQ(drawn["url"], "hello there");
    EXPECT_EQ(drawn["svg"], daemon::qr_svg("hello there"));
    // The parsed object cannot show which member was written first, so the order is checked on the
    // raw text.
    EXPECT_TRUE(qr.body.starts_with(R"({"svg":)")) << qr.body;

    // Set before the offer is asked for, because the link is built on this base. No home is open
    // in this test either, yet this route answers 200 where `pair/browser` answers 503.
    d->set_public_base("http://127.0.0.1:41000");
    const Response offer = ask("POST", "/owner/api/pair?go=settings");
    ASSERT_EQ(offer.status, 200) << offer.body;
    const json made = json::parse(offer.body);
    EXPECT_EQ(made["lan"], false);
    EXPECT_EQ(made["expires_in"], 120);
    // The comparison stops at `#`; what follows it is not compared.
    EXPECT_TRUE(made["url"].get<std::string>().starts_with("http://127.0.0.1:41000/owner/enter?go=settings#"));
}

TEST_F(OwnerPairing, TheRemoteRoomAnswersItsFlagAndAServerIsAlwaysOn) {
    struct Case {
        std::string target;
        int status;
        std::string body;
        bool link_says;  // what the door's link reads after the answer
    };
    // The rows run in order on one daemon and each starts from the state the last one left. A
    // repeated `on` answers the same again, and the two 404 rows, one differing from `on` in case
    // alone, leave the link reading true.
    const std::vector<Case> cases = {
        {"/owner/api/remote_room/on", 200, R"({"on":true,"fixed":false})", true},
        {"/owner/api/remote_room/on", 200, R"({"on":true,"fixed":false})", true},
        {"/owner/api/remote_room/maybe", 404, "", true},
        {"/owner/api/remote_room/ON", 404, "", true},
        {"/owner/api/remote_room/off", 200, R"({"on":false,"fixed":false})", false},
    };
    const auto link = daemon::daemon_link(*d).lock();
    ASSERT_TRUE(link);
    for (const auto& c : cases) {
        const Response got = ask("POST", c.target);
        EXPECT_EQ(got.status, c.status) << c.target << ": " << got.body;
        EXPECT_EQ(got.body, c.body) << c.target;
        EXPECT_EQ(link->remote_room(), c.link_says) << c.target;
    }

    // Set after the loop, so the rows above ran without it. From here both words are refused, even
    // `on`, which asks for the state the room already reports.
    testing::ScopedEnv serve("TARNWICK1_SERVE", "1");
    for (const std::string to : {"on", "off"}) {
        const Response got = ask("POST", "/owner/api/remote_room/" + to);
        EXPECT_EQ(got.status, 409) << to;
        EXPECT_EQ(got.body, daemon::k_server_room_fixed) << to;
    }
    EXPECT_EQ(daemon::remote_room(*d), (daemon::RemoteRoom{true, true}));
    EXPECT_EQ(link->remote_room(), true);
    // The loop ended on `off`, and the stored flag still says so while the room reads as on: the
    // server's answer comes from the environment and is not written to the profile.
    EXPECT_FALSE(vault::profile_flag(d->dir(), "remote_room"));
}

TEST(RosterLocal, ALoopbackPeerAndAVisibleLoopbackHostOnly) {
    struct Case {
        std::optional<std::string> peer;
        std::optional<std::string> host;
        bool local;
    };
    // Peer and host must both pass. Other 127.x.x.x peers count as loopback, and a port or IPv6
    // brackets on the host are accepted, but a trailing tab or capital letters are not.
    const std::vector<Case> cases = {
        {"127.0.0.1", "localhost:41000", true},
        {"127.3.4.5", "127.0.0.1", true},
        {"::1", "[::1]:41000", true},
        {std::nullopt, "localhost:41000", false},  // relayed from another device
        {"192.168.1.20", "localhost:41000", false},
        {"127.0.0.1", std::nullopt, false},
        {"127.0.0.1", "evil.example", false},
        {"127.0.0.1", "localhost\t", false},
        {"127.0.0.1", "LOCALHOST", false},
    };
    for (const auto& c : cases) {
        Request r;
        r.peer = c.peer;
        // A row without a host sends no header at all, which is a different case from an empty
        // one.
        if (c.host) r.headers.emplace_back("Host", *c.host);
        EXPECT_EQ(roster_request_is_local(r), c.local) << c.peer.value_or("-") << " " << c.host.value_or("-");
    }
}

// Adds an open home to the pairing fixture, which the roster routes are tested against.
class OwnerRoster : public OwnerPairing {
protected:
    void SetUp() override {
        OwnerPairing::SetUp();
        const std::string home = own("Home", 4, [](space::Space& r) {
            r.home = true;
            r.tier = space::Tier::own;
        });
        // Kept in a member because a local of `SetUp` would be gone before the test body runs.
        live = raise(home);
        // Checked here so that a home that cannot be written to stops the test at once and does
        // not show up later as a puzzling status.
        ASSERT_TRUE(daemon::home_key_to_write(*d));
    }
    // Unlike `ask`, this lets the test pick the peer and the host, the two things that make a
    // request local. The grant stays local throughout, so a 403 comes from where the request
    // arrived and not from who sent it.
    Response post(const std::string& body, std::optional<std::string> peer, std::string host = "localhost:41000") {
        Request r;
        r.method = "POST";
        r.target = "/owner/api/roster";
        r.body = body;
        r.peer = std::move(peer);
        r.headers.emplace_back("Host", std::move(host));
        r.headers.emplace_back("Content-Type", "application/json");
        r.principal = as(daemon::Grant::local);
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer);
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    // Makes a new key on each call, so two identities in one test do not collide.
    static std::string bare() { return "did:dht:" + hail::SigningKey::generate().address(); }

    std::shared_ptr<door::LiveSpace> live;
};

TEST_F(OwnerRoster, OnlyThisComputerAddsAndAnyDeviceRemoves) {
    const std::string phone = bare();
    const std::string add = R"({"did":")" + phone + R"("})";
    const Response relayed = post(add, std::nullopt);
    EXPECT_EQ(relayed.status, 403);
    EXPECT_EQ(relayed.body, "a device is added by pairing: its mark compared, and your yes");
    // A loopback peer is not enough: with a foreign `Host` the same body is refused.
    EXPECT_EQ(post(add, "127.0.0.1", "tarnwick.example").status, 403);
    EXPECT_TRUE(d->keeper().devices.empty());

    const Response here = post(add, "127.0.0.1");
    ASSERT_EQ(here.status, 200) << here.body;
    const json added = json::parse(here.body);
    EXPECT_EQ(added["owners"], json::array({d->user_did(), phone}));
    EXPECT_TRUE(here.body.starts_with(R"({"delegation":)")) << here.body;

    // A relayed repeat of an owner identity is no new device.
    EXPECT_EQ(post(add, std::nullopt).status, 200);
    // Removal goes through with no peer, the very condition under which adding was refused above.
    // It answers a null `delegation` and the owners that remain.
    const Response removed = post(R"({"did":")" + phone + R"(","mine":false})", std::nullopt);
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(json::parse(removed.body), json::parse(R"({"delegation":null,"owners":[")" + d->user_did() + R"("]})"));

    const Response listed = ask("GET", "/owner/api/roster");
    EXPECT_EQ(listed.body, R"([")" + d->user_did() + R"("])");
}

TEST_F(OwnerRoster, RefusalsAnswerTheirStatusAndChangeNothing) {
    const std::string friend_did = bare();
    // Being in the book is what turns the first row below into a 409; the name given here comes
    // back in its sentence.
    ASSERT_TRUE(daemon::set_book(*d, friend_did, "Ann"));
    keeper::About toaster;
    toaster.kind = "toaster";
    struct Case {
        std::string body;
        int status;
        std::string answer;  // empty: not compared
    };
    // These are posted from loopback under a local host, so they get past the check on where a
    // request comes from and each is refused for its body.
    const std::vector<Case> cases = {
        {R"({"did":")" + friend_did + R"("})", 409,
         "that is Ann's identity, a contact of yours, never a device of yours"},
        {R"({"did":"did:dht:nope"})", 400, "not a did:dht DID: did:dht:nope"},
        {R"({"did":")" + bare() + R"(","about":)" + toaster.serialize().dump() + "}", 400, "unknown device kind: toaster"},
        {R"({"mine":true})", 422, ""},
    };
    for (const auto& c : cases) {
        const Response got = post(c.body, "127.0.0.1");
        EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(got.body, c.answer);
        }
    }
    EXPECT_TRUE(d->keeper().devices.empty());
}

TEST_F(OwnerPairing, ARemoteOfferWithoutAHomeIsRefusedAndMintsNothing) {
    const Response got = ask("POST", "/owner/api/remote-pair");
    // The sentence is the one `pair/browser` gives without a home, but the status here is 400 and
    // not 503.
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(got.body, daemon::k_no_home_to_open);
    EXPECT_EQ(d->caches().claim_codes.size(), 0u);
}

}  // namespace
}  // namespace tarnwick::web::owner_pairing_test

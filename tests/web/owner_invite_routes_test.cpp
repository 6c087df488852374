// Being connected by a link through the site: the bodies each route reads,
// a contact invitation minted at the home (or the live invite instead),
// the reasons a link is not left with someone, a peek at one's own link and
// at a home no relay knows, and what a join does with each kind of link.

#include <gtest/gtest.h>

#include <regex>

#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/caps.hpp"
#include "daemon/spaces/spaces.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_invite_routes_test {
namespace {

const std::string k_contact_no_home = "400 an invitation is spent at your home, and this profile has none";
// Differs from the contact sentence so that a case shows which of the two kinds of invite the
// route chose.
const std::string k_contact_no_live = "400 a live invite is answered at your home, and this profile has none";

class OwnerInviteRoutes : public RosterSite {
protected:
    Response post(const std::string& route, const std::string& body) {
        return ask("POST", "/owner/api/" + route, body);
    }
    // For requests that should succeed. Another status is recorded as a failure and gives back a
    // null value, because the ASSERT macros can't be used in a function that returns something;
    // the caller carries on with that null.
    json posted(const std::string& route, const std::string& body) {
        const Response answer = post(route, body);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.status == 200 ? json::parse(answer.body) : json();
    }
    // Returns a copy keyed by invitation id, so a map taken earlier does not change when a later
    // request mints.
    std::map<std::string, daemon::Invite> kept() {
        return on_runtime([&] { return daemon::invites(*d); });
    }
    // Writes the follow row directly, without going through a route. A failed ASSERT here leaves
    // this helper but not the test that called it.
    void follow(const std::string& did) {
        ASSERT_TRUE(on_runtime(
            [&] { return daemon::me_put(*d, daemon::k_follow_prefix, did, json{{"did", did}, {"since", 1}}); }));
    }
    // A link to a space that is neither here nor on any relay.
    static std::string foreign_link(const std::string& tail = "") {
        // The address and the capability are new on every call, so a test that needs the same link
        // twice must keep it. A tail such as `+code` makes it an invitation link; without one it
        // is a plain link to a space.
        return "#" + hail::SigningKey::generate().address() + ":" + hail::CapabilityKey::generate().to_fragment() +
               tail;
    }
};

// No home is set up here, so a 422 from `invite` also shows that the body is read before the home
// is asked for.
TEST_F(OwnerInviteRoutes, EachRouteReadsItsBodyBeforeAnyWork) {
    const struct {
        std::string route;
        std::string body;
        std::string answer;
    } cases[] = {
        {"invite", R"({"live":"yes"})", "422 the field `live` must be true or false"},
        {"invite", R"({"live":null})", "422 the field `live` must be true or false"},
        {"invite", R"({"to":1})", "422 the field `to` must be text or null"},
        {"invite", "[]", "422 the body must be a JSON object"},
        {"invitation", "{}", "422 the body lacks the field `link`"},
        {"invitation", R"({"link":null})", "422 the field `link` must be text"},
        {"invitation", R"({"link":"#a:b+c","door":1})", "422 the field `door` must be text or null"},
        {"join", R"({"door":"x"})", "422 the body lacks the field `link`"},
        {"join", R"({"link":7})", "422 the field `link` must be text"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(post(c.route, c.body)), c.answer) << c.route << " " << c.body;
    for (const std::string route : {"invite", "invitation", "join"}) {
        // Text that does not parse is a 400, whereas `[]` above parses, has the wrong shape and is
        // a 422.
        EXPECT_EQ(post(route, "{").status, 400) << route;
        // Built by hand with no content type set. Its body `{}` is valid JSON, yet the answer is
        // 415 and not the 422 for a lacking `link`, so the content type is checked before the body
        // is read.
        Request bare;
        bare.method = "POST";
        bare.target = "/owner/api/" + route;
        bare.body = "{}";
        bare.peer = "127.0.0.1";
        bare.principal = testing::as(daemon::Grant::local);
        std::promise<Response> answered;
        site->serve(std::move(bare), [&](Response a) { answered.set_value(std::move(a)); });
        // Waiting on the future keeps `answered`, which the callback holds by reference, in scope
        // until the answer has been set.
        EXPECT_EQ(answered.get_future().get().status, 415) << route;
    }
}

TEST_F(OwnerInviteRoutes, WithoutAHomeNothingIsMinted) {
    // `live` alone picks the sentence. Naming someone in `to` changes neither, so the missing home
    // is reported before anything is said about that person.
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {"{}", k_contact_no_home},
        {R"({"to":null,"live":false})", k_contact_no_home},
        {R"({"to":"did:dht:someone"})", k_contact_no_home},
        {R"({"live":true})", k_contact_no_live},
        {R"({"live":true,"to":"did:dht:someone"})", k_contact_no_live},
    };
    for (const auto& c : cases) EXPECT_EQ(said(post("invite", c.body)), c.answer) << c.body;
}

TEST_F(OwnerInviteRoutes, AContactInvitationIsKeptAtTheHomeUnderItsId) {
    live_home();
    const json made = posted("invite", "{}");
    ASSERT_TRUE(made.is_object());
    // Just `link` and `id`: with no one named in `to` there is neither a `left` nor a `why`.
    EXPECT_EQ(made.size(), 2u) << made;
    const std::string link = made["link"].get<std::string>();
    // The result is dereferenced unchecked, so `live_home()` has to come first.
    const auto [address, capability] = *on_runtime([&] { return daemon::home_link(*d); });
    std::smatch code;
    // The link reads `#address:capability+code`, the code being 24 lowercase hex digits. `code`
    // holds iterators into `link`, which is why the link is kept in a named string.
    ASSERT_TRUE(std::regex_match(link, code, std::regex("#" + address + ":(.+)\\+([0-9a-f]{24})"))) << link;
    EXPECT_EQ(code[1], capability);
    // The id is the hash of the code alone, so the row can be found from a link without the code
    // being the key.
    EXPECT_EQ(made["id"], daemon::invite_hash(code[2].str()));

    const auto rows = kept();
    ASSERT_EQ(rows.size(), 1u);
    // A reference into `rows`, so the map must be a named variable that outlives it.
    const daemon::Invite& row = rows.at(made["id"].get<std::string>());
    EXPECT_TRUE(row.home);
    EXPECT_EQ(row.space, "") << "an invitation to connect names no space";
    EXPECT_EQ(row.for_, "");
    // Comparing the difference keeps the check independent of the clock.
    EXPECT_EQ(row.expires - row.minted, daemon::k_invite_life_s);

    // The live invite instead: `to` is not looked at, and no row is kept.
    const json live = posted("invite", R"({"live":true,"to":"did:dht:nobody"})");
    EXPECT_EQ(live["live"], true);
    EXPECT_EQ(live["id"], daemon::invite_id(live["link"].get<std::string>()).value_or(""));
    // The same unfollowed person would earn a `why` on a contact invitation; its absence shows
    // that `to` was passed over.
    EXPECT_FALSE(live.contains("why"));
    // Still the one row from the contact invitation above.
    EXPECT_EQ(kept().size(), 1u);
}

TEST_F(OwnerInviteRoutes, ALinkIsLeftOnlyWithSomeoneFollowedWhoseHomeAnswers) {
    live_home();
    // Nothing is published for this key, while `no_home` gets a record below that names no home.
    // The two lookups fail at different points but lead to the same sentence.
    const hail::SigningKey no_record = hail::SigningKey::generate();
    const hail::SigningKey no_home = hail::SigningKey::generate();
    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();
    const std::string unpublished = "did:dht:" + no_record.address();
    const std::string homeless = "did:dht:" + no_home.address();
    // Both must be followed, or they would be stopped at the first check with the stranger's
    // answer.
    follow(unpublished);
    follow(homeless);
    put_person(no_home, std::nullopt);
    const struct {
        std::string to;
        std::string why;
    } cases[] = {
        {stranger, "Follow them first."},
        {unpublished, "Their Tarnwick could not be reached."},
        {homeless, "Their Tarnwick could not be reached."},
    };
    for (const auto& c : cases) {
        const json made = posted("invite", json{{"to", c.to}}.dump());
        EXPECT_EQ(made["why"], c.why) << c.to;
        // `left` and `why` exclude each other in these answers: a reason is given because the link
        // was left with no one.
        EXPECT_FALSE(made.contains("left")) << c.to;
        // The invitation stands all the same, left with no one.
        const auto rows = kept();
        ASSERT_TRUE(rows.contains(made["id"].get<std::string>())) << c.to;
        EXPECT_EQ(rows.at(made["id"].get<std::string>()).for_, "") << c.to;
    }
    // Three cases, three rows: failing to leave a link does not take back its minting.
    EXPECT_EQ(kept().size(), 3u);
}

TEST_F(OwnerInviteRoutes, APeekKnowsOnesOwnLinksAndAnUnknownHomeTimesOut) {
    live_home();
    const std::string mine = created("mine");
    const auto [address, capability] = *on_runtime([&] { return daemon::home_link(*d); });
    // Has the shape of a code, but no invitation was minted with it, so `own` in the answers below
    // says nothing about whether the invitation exists.
    const std::string code = std::string(24, 'a');
    // Freshly made and not the capability of `mine`, so the case using it shows that a link counts
    // as one's own by its address alone.
    const std::string cap = hail::CapabilityKey::generate().to_fragment();
    // A link to one's own home without a code gets the 400, not `own`, so the code is looked for
    // first. In `+ ` the outer trim removes the space and leaves the code empty.
    const struct {
        std::string link;
        std::string answer;
    } cases[] = {
        {"#" + address + ":" + capability + "+" + code, R"(200 {"own":true})"},
        {" \n#" + address + ":" + capability + "+" + code + "\t", R"(200 {"own":true})"},
        // The web form of the same link.
        {"https://" + address + ".example.org/#" + capability + "+" + code, R"(200 {"own":true})"},
        {"#" + mine + ":" + cap + "+" + code, R"(200 {"own":true})"},
        {"#" + address + ":" + capability + "+", "400 that link carries no invitation"},
        {"#" + address + ":" + capability, "400 that link carries no invitation"},
        {"#" + address + ":" + capability + "+ ", "400 that link carries no invitation"},
        {foreign_link("+" + code), "504 could not reach their Tarnwick (no relay holds its record)"},
        {"#notanaddress:" + cap + "+" + code, "400 that is not a space address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(said(post("invitation", json{{"link", c.link}}.dump())), c.answer) << c.link;
    EXPECT_EQ(kept().size(), 0u) << "a peek spends and keeps nothing";
}

TEST_F(OwnerInviteRoutes, AJoinTakesACodeAndJoinsAPlainLinkHere) {
    live_home();
    const std::string mine = created("mine");
    const std::string cap = hail::CapabilityKey::generate().to_fragment();
    // A link with a code goes to the taking of invitations, in either form:
    // its home is on no relay here, and a failed take is the route's 400.
    const std::string other = hail::SigningKey::generate().address();
    // The second link's code is just `abc`: a short code still sends the link to the taking of
    // invitations, and its length is not what refuses it here.
    for (const std::string& link :
         {"#" + other + ":" + cap + "+" + std::string(24, 'b'), "https://" + other + ".example.org/#" + cap + "+abc"})
        EXPECT_EQ(said(post("join", json{{"link", link}}.dump())),
                  "400 could not reach their Tarnwick (no relay holds its record)")
            << link;

    // Taken before the two refused joins so that the comparison after them would show any entry
    // they had written.
    const auto before = on_runtime([&] { return daemon::joined_map(*d).value(); });
    // Without a plus this is a plain join, and it is refused because `mine` was created on this
    // device.
    EXPECT_EQ(said(post("join", json{{"link", "#" + mine + ":" + cap}, {"door", "way"}}.dump())),
              "400 this device keeps that space; there is nothing to join");
    EXPECT_EQ(said(post("join", json{{"link", "#nope:" + cap}}.dump())), "400 that is not a space address");
    EXPECT_EQ(on_runtime([&] { return daemon::joined_map(*d).value(); }), before) << "a refused join writes nothing";

    const std::string link = foreign_link();
    // Cuts out what lies between `#` and `:`. For `#ab:cd` the colon is at 3, so two characters
    // are taken from position 1, giving `ab`.
    const std::string address = link.substr(1, link.find(':') - 1);
    // The link is trimmed before it is read. No relay knows this space, yet the join answers 200,
    // so a plain join does not depend on reaching it.
    const json joined = posted("join", json{{"link", "  " + link + "\n"}, {"door", "quic://door"}}.dump());
    EXPECT_EQ(joined, json({{"address", address}}));
    EXPECT_TRUE(on_runtime([&] { return daemon::joined_map(*d).value(); }).contains(address));
    const auto copy = on_runtime([&] { return daemon::replica_dir(*d, address); });
    ASSERT_TRUE(copy) << copy.error().message;
    // `replica` is optional and is dereferenced on the next line; its presence is also what marks
    // the new directory as a copy of someone else's space.
    ASSERT_TRUE(copy->record.replica);
    // The door from the body is kept unchanged in the copy's record.
    EXPECT_EQ(copy->record.replica->door, "quic://door");
}

}  // namespace
}  // namespace tarnwick::web::owner_invite_routes_test

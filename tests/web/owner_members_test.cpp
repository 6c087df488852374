// A space's roster through the site, principals attached: what a change
// writes and answers, when a removal resets the link, the step-down of an
// Owner on a copy that holds the space's key, and what a refusal leaves.

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/roles.hpp"
#include "rows/row_readers.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "vault/vault.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_members_test {
namespace {

class OwnerMembers : public RosterSite {
protected:
    Response change(const std::string& address, const std::string& body,
                    daemon::Principal who = as(daemon::Grant::local)) {
        return ask("POST", "/owner/api/spaces/" + address + "/members", body, std::move(who));
    }
    // The generation of the space's link; 0 before its first reset.
    std::uint64_t link_generation(const std::string& address) {
        return daemon::from_log(*d, address, [](const store::Store& rows) -> std::uint64_t {
            const auto cap = space::cap_row_in(rows);
            return cap ? cap->n : 0;
        });
    }

    // A copy of someone else's space whose Owners are the person and, when
    // given, another; the person's Ownership in its own row unless `legacy`
    // (then under "settings/owner" alone). The space's key is kept in the
    // vault when `key_held`.
    struct Copy {
        std::string address;
        hail::CapabilityKey secret;
    };
    Copy owned_copy(const std::string& name, const std::optional<std::string>& other, bool key_held,
                    bool legacy = false) {
        const auto secret = hail::CapabilityKey::generate();
        const std::string address = hail::SigningKey(secret.bytes().view()).address();
        copy(name, address);
        const std::string me = d->user_did();
        const std::string mine = legacy ? std::string(roles::k_owner_key) : roles::owner_row_key(me);
        EXPECT_TRUE(daemon::put_owner_row(*d, address, mine, secret, json{{"did", me}}.dump()));
        if (other) {
            EXPECT_TRUE(daemon::put_owner_row(*d, address, roles::owner_row_key(*other), secret,
                                              json{{"did", *other}}.dump()));
        }
        if (key_held) {
            EXPECT_TRUE(d->vault().put("record_key/" + address, secret.bytes().view()));
        }
        return {address, secret};
    }

};

TEST_F(OwnerMembers, RolesAreGivenAndChangedAndTheRosterAnswersEachTime) {
    EXPECT_EQ(said(ask("GET", "/owner/api/spaces/nosuchaddress/members")), "200 []");
    const std::string address = created("roster");
    const std::string ana = fresh_did();
    const std::string ben = fresh_did();
    const std::string me = d->user_did();
    const auto owner_entry = json::parse(ask("GET", "/owner/api/spaces/" + address + "/members").body);
    ASSERT_EQ(owner_entry.size(), 1u) << owner_entry.dump();
    EXPECT_EQ(owner_entry[0]["did"], me);

    const struct {
        std::string body;
        std::string entry;  // this person's roster entry after the change
    } steps[] = {
        // Only `did`: a viewer, the empty name left out.
        {json{{"did", ana}}.dump(), json{{"did", ana}, {"role", "viewer"}}.dump()},
        {json{{"did", ana}, {"role", "collaborator"}, {"name", "Ana"}}.dump(),
         R"({"did":")" + ana + R"(","role":"collaborator","name":"Ana"})"},
        {json{{"did", ana}, {"role", "admin"}, {"name", ""}, {"other", 1}}.dump(),
         R"({"did":")" + ana + R"(","role":"admin"})"},
        {json{{"did", ben}, {"name", "Ben"}, {"member", true}}.dump(),
         R"({"did":")" + ben + R"(","role":"viewer","name":"Ben"})"},
    };
    for (const auto& step : steps) {
        const Response answer = change(address, step.body);
        ASSERT_EQ(answer.status, 200) << step.body << ": " << answer.body;
        EXPECT_EQ(header(answer.headers, "content-type"), std::optional<std::string_view>("application/json"));
        // The entry's keys in their order: did, role, name.
        EXPECT_NE(answer.body.find(step.entry), std::string::npos) << answer.body;
    }
    // Members in key order first, the Owner last; the GET gives the same.
    const Response roster = ask("GET", "/owner/api/spaces/" + address + "/members");
    const auto list = json::parse(roster.body);
    ASSERT_EQ(list.size(), 3u) << roster.body;
    EXPECT_EQ(list[2]["did"], me);
    EXPECT_EQ(list[2]["role"], "owner");
    EXPECT_LT(("member/" + list[0]["did"].get<std::string>()), ("member/" + list[1]["did"].get<std::string>()));
}

TEST_F(OwnerMembers, RefusalsAnswerExactlyAndWriteNothing) {
    const std::string address = created("refusals");
    const std::string ana = fresh_did();
    ASSERT_EQ(change(address, json{{"did", ana}, {"role", "collaborator"}}.dump()).status, 200);
    const auto members_before = rows_of(address, "member/");
    const auto owners_before = rows_of(address, "settings/owner");
    const std::string from_room = "403 an Owner is made from the control room";
    // An agent never reaches the roster's writes: the path rules refuse it.
    const std::string keepers = "403 that changes who can reach what \u2014 the keeper does that";
    const struct {
        std::string body;
        daemon::Principal who;
        std::string answer;
    } cases[] = {
        {R"({"role":"viewer"})", as(daemon::Grant::local), "422 the body lacks the field `did`"},
        {json{{"did", ana}, {"role", "Admin"}}.dump(), as(daemon::Grant::local),
         "422 the field `role` must be one of viewer, collaborator, admin, owner"},
        {json{{"did", ana}, {"role", nullptr}, {"member", "yes"}}.dump(), as(daemon::Grant::local),
         "422 the field `member` must be true or false"},
        {json{{"did", 5}}.dump(), as(daemon::Grant::local), "422 the field `did` must be text"},
        {json{{"did", ana}, {"name", 1}}.dump(), as(daemon::Grant::local), "422 the field `name` must be text"},
        {"[]", as(daemon::Grant::local), "422 the body must be a JSON object"},
        {R"({"did":"did:dht:nope"})", as(daemon::Grant::local), "400 not a did:dht DID: did:dht:nope"},
        {R"({"did":"someone"})", as(daemon::Grant::manage), "400 not a did:dht DID: someone"},
        // The owner role from the home or an agent: refused before the did
        // is even read, so a bad one does not change the answer.
        {R"({"did":"x","role":"owner"})", as(daemon::Grant::home), from_room},
        {json{{"did", ana}}.dump(), as(daemon::Grant::agent), keepers},
        {json{{"did", ana}, {"role", "owner"}}.dump(), testing::agent_named("helper"), keepers},
        // From the control room it reaches the member write's own checks.
        {json{{"did", ana}, {"role", "owner"}}.dump(), as(daemon::Grant::local),
         "400 only a Manager can be made an Owner"},
        {json{{"did", ana}, {"role", "owner"}}.dump(), as(daemon::Grant::manage),
         "400 only a Manager can be made an Owner"},
        {json{{"did", d->user_did()}, {"member", false}}.dump(), as(daemon::Grant::local),
         "400 the last Owner cannot step down"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(change(address, c.body, c.who)), c.answer) << c.body;
    EXPECT_EQ(rows_of(address, "member/"), members_before);
    EXPECT_EQ(rows_of(address, "settings/owner"), owners_before);

    Request plain;
    plain.method = "POST";
    plain.target = "/owner/api/spaces/" + address + "/members";
    plain.body = json{{"did", ana}}.dump();
    plain.peer = "127.0.0.1";
    plain.principal = as(daemon::Grant::local);
    std::promise<Response> answered;
    auto answer = answered.get_future();
    site->serve(std::move(plain), [&answered](Response a) { answered.set_value(std::move(a)); });
    EXPECT_EQ(answer.get().status, 415);
    const Response broken = change(address, R"({"did":)");
    EXPECT_EQ(broken.status, 400);
    EXPECT_TRUE(broken.body.starts_with("the body is not valid JSON: ")) << broken.body;
    EXPECT_EQ(rows_of(address, "member/"), members_before);
}

TEST_F(OwnerMembers, RemovingAMemberWithARowResetsTheLinkOnce) {
    const std::string address = created("removals");
    const std::string ana = fresh_did();
    const std::string stranger = fresh_did();
    ASSERT_EQ(change(address, json{{"did", ana}, {"role", "collaborator"}}.dump()).status, 200);
    const std::uint64_t before = link_generation(address);

    // Nobody's row: a deletion is written, the link stays as it was.
    const Response none = change(address, json{{"did", stranger}, {"member", false}}.dump());
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(link_generation(address), before);
    EXPECT_EQ(row_at(address, "member/" + stranger), "-");
    EXPECT_NE(none.body.find(ana), std::string::npos) << "the roster is unchanged";

    // The owner role of a removal makes no Owner: the home may remove.
    const Response gone = change(address, json{{"did", ana}, {"member", false}, {"role", "owner"}}.dump(),
                                 as(daemon::Grant::home));
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body.find(ana), std::string::npos) << gone.body;
    EXPECT_EQ(link_generation(address), before + 1);
    EXPECT_EQ(row_at(address, "member/" + ana), "-");

    // Again: the row is already a deletion, so the link is not reset again.
    ASSERT_EQ(change(address, json{{"did", ana}, {"member", false}}.dump()).status, 200);
    EXPECT_EQ(link_generation(address), before + 1);
}

TEST_F(OwnerMembers, AFailedLinkResetAfterARemovalIsTheAnswerAndTheRemovalStands) {
    const std::string address = created("unsealable");
    // An identity of small order: a key nothing can be sealed to, so every
    // reset of this space's link fails while it stays on the roster.
    const std::array<std::uint8_t, 32> zero{};
    const std::string unsealable = "did:dht:" + hail::record::encode_pk(zero);
    const std::string ana = fresh_did();
    const Response added = change(address, json{{"did", unsealable}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_EQ(change(address, json{{"did", ana}}.dump()).status, 200);
    const std::uint64_t before = link_generation(address);

    const Response answer = change(address, json{{"did", ana}, {"member", false}}.dump());
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.starts_with("the member was removed, but the space's link was not reset: "))
        << answer.body;
    EXPECT_EQ(link_generation(address), before);
    EXPECT_EQ(row_at(address, "member/" + ana), "-");
}

TEST_F(OwnerMembers, AnOwnerStepsDownOnACopyThatHoldsTheKeyAndNeverRemovesAnother) {
    const std::string other = fresh_did();
    const std::string me = d->user_did();
    const auto leave = [&](const std::string& address, const std::string& did) {
        return change(address, json{{"did", did}, {"member", false}}.dump());
    };

    const Copy last = owned_copy("alone", std::nullopt, true);
    const Copy keyless = owned_copy("keyless", other, false);
    const Copy legacy = owned_copy("legacy", other, true, true);
    const struct {
        std::string address;
        std::string did;
        std::string answer;
    } refused[] = {
        {last.address, me, "400 the last Owner cannot step down"},
        {keyless.address, me, "400 this computer does not hold the key"},
        {keyless.address, other, "400 nobody can remove an Owner; an Owner can only step down"},
        {legacy.address, me, "400 the Owner whose computer keeps the space cannot step down yet"},
    };
    for (const auto& c : refused) {
        const auto owners_before = rows_of(c.address, "settings/owner");
        EXPECT_EQ(said(leave(c.address, c.did)), c.answer) << c.did;
        EXPECT_EQ(rows_of(c.address, "settings/owner"), owners_before) << c.did;
    }
    EXPECT_TRUE(d->vault().get("record_key/" + last.address)) << "a refusal keeps the key";

    const Copy shared = owned_copy("shared", other, true);
    const Response stepped = leave(shared.address, me);
    ASSERT_EQ(stepped.status, 200) << stepped.body;
    EXPECT_EQ(stepped.body, R"([{"did":")" + other + R"(","role":"owner"}])");
    EXPECT_EQ(row_at(shared.address, roles::owner_row_key(me)), "-");
    EXPECT_FALSE(d->vault().get("record_key/" + shared.address)) << "the space's key leaves this device";
}

}  // namespace
}  // namespace tarnwick::web::owner_members_test

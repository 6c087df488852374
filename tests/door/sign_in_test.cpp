// Signing in: the proof before the nonce, the freshness window at its
// edges, device delegations, the keeper's devices, the link rules, lapsed
// devices, and the HELLO answer built around the sign-in.

#include "door/sign_in.hpp"

#include "sign_in_fixture.hpp"

namespace tarnwick::door::sign_in_test {
namespace {

using testing::SignInFixture;

// A thin layer over sign_in for the tests below. The first helper signs a proof and calls the verb
// directly, without dispatch, and the second flattens either outcome into a status and a text, so
// that one comparison covers success and refusal alike.
struct SignIn : SignInFixture {
    std::variant<json, Reply> as(const hail::SigningKey& key, const std::string& did, const std::string& nonce_text,
                                 const std::optional<std::string>& delegation = std::nullopt,
                                 std::optional<Ctx> context = std::nullopt) {
        // The proof is signed for the fixture's own audience, space "space" behind k_door_hash,
        // which is the hash ctx() carries too. Passing another context changes what the door knows
        // about the caller but not what the proof was made for.
        const std::string proof = hail::person::prove(key, audience(), nonce_text);
        return sign_in(*live, context ? *context : ctx(), did, nonce_text, proof, delegation);
    }
    // A json result counts as status 200 with its dump as the text, so a test that expects a
    // refusal prints the whole answer when the sign-in passes. A Reply has to hold Bytes here,
    // because std::get throws on any other form.
    static std::pair<int, std::string> refusal(const std::variant<json, Reply>& got) {
        if (!std::holds_alternative<Reply>(got)) return {200, std::get<json>(got).dump()};
        const auto& b = std::get<Reply::Bytes>(std::get<Reply>(got).form);
        return {b.status, b.body};
    }
};

TEST_F(SignIn, APersonSignsInAndGetsASession) {
    auto got = as(visitor, visitor_did(), nonce());
    ASSERT_TRUE(std::holds_alternative<json>(got)) << refusal(got).second;
    const json& out = std::get<json>(got);
    EXPECT_EQ(out["did"], visitor_did());
    EXPECT_EQ(out["device"], visitor_did());
    EXPECT_EQ(out["delegation"], nullptr);
    ASSERT_EQ(out["token"].get<std::string>().size(), 43u);
    // The token is looked up again on the live space, which shows that the session was stored and
    // not just described in the answer. For a person signing with their own key, person and device
    // are the same did and no delegation is kept.
    auto session = live->access->session_for(out["token"].get<std::string>());
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, (SessionOf{visitor_did(), visitor_did(), std::nullopt}));
}

TEST_F(SignIn, RefusalsCarryTheirSentence) {
    // Nearly all the cases share this one nonce, so the sign-in after the loop can show that none
    // of the refusals used it up.
    const std::string when = nonce();
    struct Case {
        const char* what;
        std::string did, nonce_text, proof;
        std::optional<std::string> delegation;
        int status;
        std::string sentence;
    };
    const std::string good = hail::person::prove(visitor, audience(), when);
    // Same key and same nonce as the good proof, but signed for another door's audience. Only the
    // audience differs, so the refusal must come from there.
    const std::string other_door = hail::person::prove(visitor, audience("another-door"), when);
    const std::vector<Case> cases = {
        {"not a did", "someone", when, good, std::nullopt, 400, "bad did"},
        {"another door's proof", visitor_did(), when, other_door, std::nullopt, 401, "signature does not verify"},
        {"another key's proof", visitor_did(), when, hail::person::prove(device, audience(), when), std::nullopt, 401,
         "signature does not verify"},
        {"a device without a delegation", keeper_did() + "#" + device.address(), when,
         hail::person::prove(device, audience(), when), std::nullopt, 401, "no delegation vouches for this device"},
        {"a device with a broken delegation", keeper_did() + "#" + device.address(), when,
         hail::person::prove(device, audience(), when), std::string("%%%"), 401,
         "no delegation vouches for this device"},
        {"a nonce that is no time", visitor_did(), "soon-x", hail::person::prove(visitor, audience(), "soon-x"),
         std::nullopt, 401, "clock 1700000000000"},
    };
    // In the last case the proof over "soon-x" is valid, so it is the unreadable time that
    // refuses. The sentence then carries the door's clock in milliseconds, here the fixture's
    // standing 1700000000000.
    for (const auto& c : cases) {
        auto got = sign_in(*live, ctx(), c.did, c.nonce_text, c.proof, c.delegation);
        EXPECT_EQ(refusal(got), std::pair(c.status, c.sentence)) << c.what;
    }
    // None of them spent the nonce: the good proof still signs in with it.
    EXPECT_EQ(refusal(sign_in(*live, ctx(), visitor_did(), when, good, std::nullopt)).first, 200);
    // Only the good proof opened a session; the refused attempts left nothing behind.
    EXPECT_EQ(live->access->session_count(), 1u);
}

TEST_F(SignIn, NoncesAreFreshWithinTheWindowAndSpentOnce) {
    struct Case {
        std::int64_t age_ms;
        bool fresh;
    };
    // Both edges are inclusive: 300'000 ms off the clock passes in either direction and 300'001 ms
    // does not. A negative age lies in the future, so Case{-300'000} yields a nonce that starts
    // with 1700000300000. The clock stands still, which keeps these ages exact to the millisecond.
    for (const Case c : {Case{0, true}, Case{299'999, true}, Case{300'000, true}, Case{-300'000, true},
                         Case{300'001, false}, Case{-300'001, false}}) {
        const std::string n = nonce(c.age_ms);
        auto first = refusal(as(visitor, visitor_did(), n));
        if (!c.fresh) {
            EXPECT_EQ(first, std::pair(401, std::string("clock 1700000000000"))) << c.age_ms;
            // A stale nonce was never accepted, so there is no second use to check.
            continue;
        }
        EXPECT_EQ(first.first, 200) << c.age_ms;
        // The nonce is still inside the window here, so freshness alone would let it through
        // again; the record of spent nonces is what refuses it.
        EXPECT_EQ(refusal(as(visitor, visitor_did(), n)), std::pair(401, std::string(k_nonce_used))) << c.age_ms;
    }
}

TEST_F(SignIn, ANonceStaysSpentAcrossARaiseOfTheSpace) {
    // The book is held outside the space. The fixture's raise passes a null book to Access, so
    // this test builds its own spaces around a shared one.
    auto book = std::make_shared<Nonces>(env);
    auto raise_with_book = [&] {
        // Each call replaces the space and its Access, sessions included, while the book lives on
        // through the local pointer. The row store is null, as this sign-in reads no rows.
        live = std::make_unique<LiveSpace>(
            "space", "doorkey", keeper_did(), temp.path(), space::Space{}, nullptr,
            std::make_unique<Access>(space::Tier::open, roles::MemberList{}, std::nullopt, book, env), daemon,
            std::nullopt);
    };
    raise_with_book();
    const std::string n = nonce();
    EXPECT_EQ(refusal(as(visitor, visitor_did(), n)).first, 200);
    raise_with_book();
    EXPECT_EQ(refusal(as(visitor, visitor_did(), n)), std::pair(401, std::string(k_nonce_used)));
}

TEST_F(SignIn, SignInsPerPeerAreBounded) {
    Ctx from_one = ctx();
    from_one.peer = "203.0.113.7";
    // Each turn takes a new nonce, so the refusal after the loop comes from the count for this
    // peer and not from a nonce used twice. ASSERT stops at the first early refusal, since the
    // check below would mean nothing after it.
    for (std::size_t i = 0; i < k_nonces_per_peer; ++i)
        ASSERT_EQ(refusal(as(visitor, visitor_did(), nonce(), std::nullopt, from_one)).first, 200) << i;
    EXPECT_EQ(refusal(as(visitor, visitor_did(), nonce(), std::nullopt, from_one)),
              std::pair(401, std::string(k_nonce_flood)));
    // The same person signs in again from a different peer and passes, so the bound follows the
    // peer and not the did.
    Ctx from_other = ctx();
    from_other.peer = "198.51.100.1";
    EXPECT_EQ(refusal(as(visitor, visitor_did(), nonce(), std::nullopt, from_other)).first, 200);
}

TEST_F(SignIn, ADeviceSignsInUnderItsDelegation) {
    // A device the keeper's list holds: its own delegation rides on the session.
    daemon->owners = {keeper_did(), device_did()};
    const std::string word = delegation().to_base64url();
    // The did names both sides, the keeper before the "#" and the device's address after it, and
    // the proof is signed with the device's key. The delegation is what ties the two together.
    auto got = as(device, keeper_did() + "#" + device.address(), nonce(), word);
    ASSERT_TRUE(std::holds_alternative<json>(got)) << refusal(got).second;
    const json& out = std::get<json>(got);
    EXPECT_EQ(out["did"], keeper_did());
    EXPECT_EQ(out["device"], device_did());
    // A null here means that no renewed delegation was handed out. The session still keeps the one
    // the device presented, as the next check shows.
    EXPECT_EQ(out["delegation"], nullptr);
    EXPECT_EQ(live->access->session_for(out["token"].get<std::string>())->delegation, word);
    EXPECT_EQ(daemon->seen_devices, std::vector<std::string>{device_did()});

    // With an identity key to sign with, the door renews the delegation.
    daemon->renewed = delegation();
    auto renewed = as(device, keeper_did() + "#" + device.address(), nonce(), word);
    ASSERT_TRUE(std::holds_alternative<json>(renewed));
    EXPECT_EQ(std::get<json>(renewed)["delegation"]["delegation"]["steward"], device.address());
    EXPECT_EQ(live->access->session_for(std::get<json>(renewed)["token"].get<std::string>())->delegation,
              daemon->renewed->to_base64url());
}

TEST_F(SignIn, ADeviceTheKeeperNoLongerListsIsRefused) {
    const std::string word = delegation().to_base64url();
    const std::string did = keeper_did() + "#" + device.address();
    // SetUp lists only the keeper as an owner, so the device is unlisted throughout this test. Its
    // delegation stays valid the whole time; only what the daemon and the home say changes between
    // the steps.
    const std::pair<int, std::string> refused{401, std::string(k_no_longer_keepers)};
    // Not knowing where the home lives refuses; so does keeping the home here.
    EXPECT_EQ(refusal(as(device, did, nonce(), word)), refused);
    daemon->home_elsewhere = false;
    EXPECT_EQ(refusal(as(device, did, nonce(), word)), refused);
    // The home lives elsewhere: only a deleted device row refuses.
    daemon->home_elsewhere = true;
    EXPECT_EQ(refusal(as(device, did, nonce(), word)).first, 200);
    // The home is built on the same row store as the live space, so rows written through
    // live->rows below are the ones the home sees.
    auto home = std::make_shared<LiveSpace>("home", "doorkey", keeper_did(), temp.path(), space::Space{}, live->rows,
                                            std::make_unique<Access>(space::Tier::own, roles::MemberList{},
                                                                     std::nullopt, nullptr, env),
                                            daemon, std::nullopt);
    daemon->home = "home";
    daemon->spaces["home"] = home;
    ASSERT_TRUE(live->rows->lock()->put("owner:" + keeper_did(), "me/device/" + device_did(), "{}"));
    EXPECT_EQ(refusal(as(device, did, nonce(), word)).first, 200);
    // Putting nullopt deletes the row. The step at the top of this block passed without any such
    // row, so a missing row is no refusal, while one that was written and then deleted is.
    ASSERT_TRUE(live->rows->lock()->put("owner:" + keeper_did(), "me/device/" + device_did(), std::nullopt));
    EXPECT_EQ(refusal(as(device, did, nonce(), word)), refused);
}

TEST_F(SignIn, ALapsedDeviceSignsIntoTheHomeOnly) {
    // Issued 31 days, or 2'678'400 seconds, before the fixture's clock, which is old enough to
    // count as lapsed.
    const std::string word = delegation(31 * 86'400).to_base64url();
    const std::string did = keeper_did() + "#" + device.address();
    const std::pair<int, std::string> unvouched{401, "no delegation vouches for this device"};
    // With the device among the owners, the rule about unlisted devices does not interfere. The
    // outcome then turns on the age of the delegation, on whether this is the home, and on the
    // identity key.
    daemon->owners = {keeper_did(), device_did()};
    daemon->answers_identity = true;
    daemon->identity = keeper;
    EXPECT_EQ(refusal(as(device, did, nonce(), word)), unvouched);  // not the home

    space::Space home;
    home.home = true;
    // This replaces the live space but keeps the daemon, so the owners and the identity set above
    // still apply to the home.
    raise(home);
    auto got = as(device, did, nonce(), word);
    ASSERT_TRUE(std::holds_alternative<json>(got)) << refusal(got).second;
    EXPECT_EQ(std::get<json>(got)["lapsed"], true);
    // The key is absent altogether, unlike the null that a device with a delegation in force gets
    // when nothing was renewed.
    EXPECT_FALSE(std::get<json>(got).contains("delegation"));
    EXPECT_TRUE(live->access->lapsed_for(std::get<json>(got)["token"].get<std::string>()));

    // The same device, word and home are refused once the identity key is gone, so being the home
    // is not enough by itself.
    daemon->identity.reset();  // this device holds no identity key
    EXPECT_EQ(refusal(as(device, did, nonce(), word)), unvouched);
}

TEST_F(SignIn, LinkRulesOfTheContext) {
    Ctx rotated = ctx();
    rotated.linked = false;
    rotated.rotated = true;
    EXPECT_EQ(refusal(as(visitor, visitor_did(), nonce(), std::nullopt, rotated)),
              std::pair(403, std::string(k_link_rotated)));
    // The keeper has an owner role in the member list and passes over the rotated link; the
    // visitor has no role and depends on the link.
    EXPECT_EQ(refusal(as(keeper, keeper_did(), nonce(), std::nullopt, rotated)).first, 200);

    space::Space trial;
    trial.trial = true;
    raise(trial);
    Ctx here = ctx();
    here.this_machine = true;
    // The order matters: the visitor first signs in from elsewhere and is not marked as a look,
    // then from this machine and is. Both sign-ins use one Access, so the unmarked state has to be
    // checked first.
    EXPECT_EQ(refusal(as(visitor, visitor_did(), nonce(), std::nullopt, ctx())).first, 200);
    EXPECT_FALSE(live->access->is_look(visitor_did()));
    EXPECT_EQ(refusal(as(visitor, visitor_did(), nonce(), std::nullopt, here)).first, 200);
    EXPECT_TRUE(live->access->is_look(visitor_did()));
}

using Hello = SignInFixture;

TEST_F(Hello, WithoutADidAnswersTheViewsAndNoToken) {
    auto reply = ask("HELLO o:whatever");
    ASSERT_EQ(bytes(reply).status, 200) << bytes(reply).body;
    json out = body_json(reply);
    EXPECT_FALSE(out.contains("token"));
    EXPECT_EQ(out["me"]["did"], nullptr);
    EXPECT_EQ(out["me"]["tier"], "link");
    EXPECT_TRUE(out.contains("space"));
    EXPECT_EQ(out["door"], "doorkey");
    EXPECT_FALSE(out.contains("card_at"));
}

TEST_F(Hello, WithADidSignsInAndAnswersAsTheNewSession) {
    daemon->card_at = 1234;
    auto reply = ask(hello(visitor, visitor_did(), nonce()));
    ASSERT_EQ(bytes(reply).status, 200) << bytes(reply).body;
    json out = body_json(reply);
    EXPECT_EQ(out["did"], visitor_did());
    // The request came in on a context without a session, yet the view already speaks as the
    // visitor. The views are therefore answered after the sign-in and with its result.
    EXPECT_EQ(out["me"]["did"], visitor_did());
    EXPECT_EQ(out["card_at"], 1234);
    EXPECT_EQ(out["door"], "doorkey");
    EXPECT_TRUE(live->access->session_for(out["token"].get<std::string>()));
}

TEST_F(Hello, ARefusedSignInIsTheWholeAnswer) {
    const std::string n = nonce();
    ASSERT_EQ(bytes(ask(hello(visitor, visitor_did(), n))).status, 200);
    auto again = ask(hello(visitor, visitor_did(), n));
    EXPECT_EQ(bytes(again).status, 401);
    // The body is the bare refusal text, with no views around it.
    EXPECT_EQ(bytes(again).body, k_nonce_used);
}

TEST_F(Hello, ARefusedViewIsFoldedIn) {
    raise(space::Space{}, space::Tier::own);  // ME is refused to anyone but the keeper
    auto reply = ask(hello(visitor, visitor_did(), nonce()));
    // The sign-in itself worked, so the status stays 200, and the view's own 403 travels inside
    // "me" with its text.
    ASSERT_EQ(bytes(reply).status, 200) << bytes(reply).body;
    EXPECT_EQ(body_json(reply)["me"],
              (json{{"refused", 403}, {"text", "this space belongs to whoever keeps this device"}}));
}

TEST_F(Hello, OnARotatedLinkWithoutARole) {
    Ctx rotated = ctx();
    rotated.linked = false;
    rotated.rotated = true;
    // No did is given, so there is no role that could excuse the rotated link, and the 403
    // replaces the whole answer.
    auto reply = ask("HELLO", rotated);
    EXPECT_EQ(bytes(reply).status, 403);
    EXPECT_EQ(bytes(reply).body, k_link_rotated);
}

}  // namespace
}  // namespace tarnwick::door::sign_in_test

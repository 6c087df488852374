// The named keys through the owner API: a key made, described, filled and
// cleared, the name rule and the product's own name, a drop twice, a
// frame's use allowed then refused, hostile names and bodies that leave the
// vault as it was, the grants that may only read, and the topic told only
// after a change. No answer ever holds a value.

#include <gtest/gtest.h>

#include <string>

#include "daemon/named_keys.hpp"
#include "vault/vault.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_keys_test {
namespace {

// In whole seconds, as `created`, `updated` and `since` are compared; SetUp multiplies by 1000
// because the test clock is set in milliseconds.
constexpr std::uint64_t k_t0 = 1'700'000'000;
const std::string k_space = std::string(52, 'y');
const std::string k_frame = "weather_frame";

// The keys are looked at two ways here: through the routes, as a client would, and through the
// vault entry under them, so a test can tell a refusal that wrote nothing from one that merely
// answered with an error.
class OwnerKeys : public RosterSite {
protected:
    void SetUp() override {
        RosterSite::SetUp();
        clock.set_wall(k_t0 * 1000);
        (void)told();
    }
    // The name goes into the path as it is given, with no escaping, so a test can send `%2F`,
    // `%00` or a broken escape and leave the decoding to the server.
    Response put_key(const std::string& name, const std::string& body,
                     daemon::Principal who = as(daemon::Grant::local)) {
        return ask("PUT", "/owner/api/keys/" + name, body, std::move(who));
    }
    Response decide(const std::string& name, const std::string& frame, const std::string& body,
                    daemon::Principal who = as(daemon::Grant::local)) {
        return ask("POST", "/owner/api/keys/" + name + "/uses/" + k_space + "/" + frame, body, std::move(who));
    }
    json view() {
        const Response got = ask("GET", "/owner/api/keys");
        EXPECT_EQ(got.status, 200) << got.body;
        return json::parse(got.body);
    }
    // Asks for a new listing on each call, so a value taken earlier does not follow later changes.
    // A name that is not listed gives a JSON null, which the drop test compares with nullptr.
    json key(const std::string& name) {
        const json all = view();
        for (const json& k : all["keys"])
            if (k["name"] == name) return k;
        return nullptr;
    }
    // The stored text itself, or "" when there is no entry. Equal text before and after a request
    // shows that the request changed nothing.
    std::string entry() { return d->vault().get_str("keys").value_or(""); }
    // Records the ask directly in the daemon, as undecided, so the use starts with `granted` null.
    // The address is space, slash, frame, the same two parts that `decide` puts in its path.
    void frame_asks(const std::string& name) {
        library::Manifest m;
        m.frame_type = library::FrameType::tandem;
        m.permissions_backend.keys = {{name, "reads the forecast"}};
        ASSERT_TRUE(daemon::ask_keys(*d, k_space + "/" + k_frame, m, daemon::NewUses::undecided).value());
    }
};

TEST_F(OwnerKeys, AKeyIsMadeDescribedFilledAndClearedWithoutItsValueEverShown) {
    EXPECT_EQ(said(put_key("weather", "{}")), "204 ");
    json made = key("weather");
    EXPECT_EQ(made["set"], false);
    EXPECT_EQ(made["description"], "");
    EXPECT_EQ(made["created"], k_t0);
    EXPECT_EQ(made["created"], made["updated"]);

    // With five seconds between the writes, `created` must stay at k_t0 while `updated` moves to
    // k_t0 + 5.
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(said(put_key("weather", R"({"description":"  the forecast \n","value":"  s3cr3t-value "})")), "204 ");
    const Response listed = ask("GET", "/owner/api/keys");
    // Looks through the raw body, not a parsed field, so the value would be found under whatever
    // name it was sent.
    EXPECT_EQ(listed.body.find("s3cr3t"), std::string::npos) << listed.body;
    made = key("weather");
    EXPECT_EQ(made["description"], "the forecast");
    EXPECT_EQ(made["set"], true);
    EXPECT_EQ(made["created"], k_t0);
    EXPECT_EQ(made["updated"], k_t0 + 5);

    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(said(put_key("weather", R"({})")), "204 ");
    made = key("weather");
    EXPECT_EQ(made["set"], true) << "an absent value stays";
    EXPECT_EQ(made["description"], "the forecast");
    // An empty body is still a change: `updated` moves on to k_t0 + 10 though description and
    // value stay.
    EXPECT_EQ(made["updated"], k_t0 + 10);
    EXPECT_EQ(said(put_key("weather", R"({"value":" \t "})")), "204 ");
    EXPECT_EQ(key("weather")["set"], false) << "a blank value clears it";
    // Four accepted writes, one "keys" each; the listings between them add nothing.
    EXPECT_EQ(told(), (std::vector<std::string>{"keys", "keys", "keys", "keys"}));
}

TEST_F(OwnerKeys, TheNameRuleAndTheProductsOwnNameRefuseBeforeAnythingIsKept) {
    const std::string rule = "400 a key name is 1–32 of a-z, 0-9 and _";
    const struct {
        std::string name;
        std::string answer;
    } cases[] = {
        {std::string(32, 'k'), "204 "},
        {"a_1", "204 "},
        {std::string(33, 'k'), rule},
        {"Weather", rule},
        {"weather-key", rule},
        {"a%2Fb", rule},
        {"a%00b", rule},
        {std::string(10'000, 'k'), rule},
        {"tarnwick", R"(400 the key "tarnwick" is Tarnwick's own: it is signed as it is asked for and never kept)"},
        {"a%zz", "400 that path has a % that names no character"},
    };
    for (const auto& c : cases) {
        // Read again for each case, because the two accepted names change the entry that later
        // refusals are measured against.
        const std::string before = entry();
        const Response got = put_key(c.name, R"({"value":"v"})");
        EXPECT_EQ(said(got), c.answer) << c.name.substr(0, 40);
        if (got.status != 204) {
            EXPECT_EQ(entry(), before) << "nothing written for " << c.name.substr(0, 40);
        }
    }
    EXPECT_EQ(told(), (std::vector<std::string>{"keys", "keys"})) << "refusals tell nothing";
}

TEST_F(OwnerKeys, HostileBodiesAreRefusedByTheReader) {
    ASSERT_EQ(said(put_key("weather", "{}")), "204 ");
    const std::string before = entry();
    (void)told();
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {R"({"value":5})", 422},
        {R"({"description":null})", 422},
        {R"([])", 422},
        {R"({"value":"a","value":"b"})", 400},
        {"{not json", 400},
        {std::string("{\"value\":\"a\0b\"}", 14), 400},
    };
    // 400 is for text that does not read as one clear JSON value, such as a key given twice; 422
    // is for JSON that reads well but has the wrong shape or type.
    for (const auto& c : cases) EXPECT_EQ(put_key("weather", c.body).status, c.status) << c.body;
    // Built by hand with no Content-Type header. The body itself would be accepted, so the 415 is
    // about the header alone.
    Request plain;
    plain.method = "PUT";
    plain.target = "/owner/api/keys/weather";
    plain.body = R"({"value":"v"})";
    plain.peer = "127.0.0.1";
    plain.principal = as(daemon::Grant::local);
    std::optional<Response> answer;
    site->serve(std::move(plain), [&answer](Response r) { answer = std::move(r); });
    // serve must have called back by now; nothing here waits for a later answer.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 415);
    EXPECT_EQ(entry(), before);
    EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(OwnerKeys, DroppingTwiceAnswersGoneThenNotKept) {
    ASSERT_EQ(said(put_key("weather", R"({"value":"v"})")), "204 ");
    (void)told();
    EXPECT_EQ(said(ask("DELETE", "/owner/api/keys/weather")), "204 ");
    EXPECT_EQ(key("weather"), nullptr);
    EXPECT_EQ(said(ask("DELETE", "/owner/api/keys/weather")), "404 ");
    EXPECT_EQ(told(), std::vector<std::string>{"keys"}) << "a 404 tells nothing";
}

TEST_F(OwnerKeys, AFramesUseIsAllowedThenRefusedAndAnUnaskedOneIsNot) {
    frame_asks("weather");
    json use = key("weather")["uses"][0];
    EXPECT_EQ(use["address"], k_space + "/" + k_frame);
    EXPECT_EQ(use["granted"], nullptr);

    EXPECT_EQ(said(decide("weather", k_frame, R"({"granted":true})")), "204 ");
    EXPECT_EQ(key("weather")["uses"][0]["granted"], true);
    EXPECT_EQ(said(decide("weather", k_frame, R"({"granted":false})")), "204 ");
    use = key("weather")["uses"][0];
    // `granted` has three states: null before an answer, then true or false. False must not fall
    // back to null, or the frame would look as if it were still waiting.
    EXPECT_EQ(use["granted"], false) << "refused, not undecided";
    EXPECT_EQ(use["since"], k_t0);
    (void)told();

    const std::string before = entry();
    const std::string never = R"(400 that frame has not asked for the key "weather")";
    // Key and frame must match an ask together: first a known key with another frame, then a known
    // frame with another key.
    EXPECT_EQ(said(decide("weather", "other_frame", R"({"granted":true})")), never);
    EXPECT_EQ(said(decide("nothing", k_frame, R"({"granted":true})")),
              R"(400 that frame has not asked for the key "nothing")");
    EXPECT_EQ(decide("weather", k_frame, R"({"granted":"yes"})").status, 422);
    EXPECT_EQ(decide("weather", k_frame, R"({})").status, 422);
    EXPECT_EQ(entry(), before);
    EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(OwnerKeys, TheHomeAndAgentGrantsMayOnlyRead) {
    frame_asks("weather");
    const std::string before = entry();
    for (const auto& [who, refusal] :
         {std::pair{as(daemon::Grant::home), "403 this surface may read that, but not change it — the control room can"},
          std::pair{testing::agent_named("helper"), "403 that changes who can reach what — the keeper does that"}}) {
        EXPECT_EQ(ask("GET", "/owner/api/keys", std::nullopt, who).status, 200);
        EXPECT_EQ(said(put_key("weather", R"({"value":"v"})", who)), refusal);
        EXPECT_EQ(said(ask("DELETE", "/owner/api/keys/weather", std::nullopt, who)), refusal);
        EXPECT_EQ(said(decide("weather", k_frame, R"({"granted":true})", who)), refusal);
    }
    // The manage grant makes the kind of change the other two were denied, so the refusals above
    // depend on who asks.
    EXPECT_EQ(said(put_key("weather", R"({"description":"from the phone"})", as(daemon::Grant::manage))), "204 ");
    EXPECT_NE(entry(), before);
}

}  // namespace
}  // namespace tarnwick::web::owner_keys_test

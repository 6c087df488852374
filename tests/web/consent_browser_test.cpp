// The consent page, /v/a/, in Debian's Chromium, headless, on the daemon's
// own web server: an outside site on another loopback origin opens it and
// asks; the browser holds a key and a delegation this test made. What the
// site is handed must pass `verify_proof` here, over the site's real origin
// and its nonce, and nothing may be signed or sent before the person's
// yes. answer.js's decisions are tried as a table in the same browser.
// The screenshot lands in screenshots/consent_page.png.

#include <chrono>

#include "chromium.hpp"
#include "served_site.hpp"
#include "substrate/delegation.hpp"
#include "substrate/proof.hpp"
#include "substrate/text.hpp"

namespace tarnwick::web::consent_browser_test {
namespace {

namespace fs = std::filesystem;

// The seed is one byte repeated 32 times, so a given fill yields the same key and address on each
// run, and two fills such as 7 and 9 give two distinct identities.
hail::SigningKey key_filled(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return hail::SigningKey(seed);
}

// The PKCS #8 form WebCrypto imports an Ed25519 seed from.
std::string pkcs8_hex(const hail::SigningKey& key) {
    const auto& secret = key.secret();
    // The prefix is constant and the secret follows it in hex, so the browser script receives the
    // private key as plain text inside the setup JSON.
    return "302e020100300506032b657004220420" + hail::hex_encode(ByteView(secret.data(), secret.size()));
}

// Real time in Unix seconds, for the delegations that `verify_proof` judges against the current
// clock. The table of answer.js calls uses the fixed `k_now` instead.
std::uint64_t wall_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The delegation names the address of the key that signs it, so the issuer and the signature
// always belong together. `device` is a bare address, without the "did:dht:" prefix; the times are
// Unix seconds.
hail::SignedDelegation signed_for(const hail::SigningKey& user, std::string_view device, std::string_view scope,
                                  std::uint64_t issued, std::uint64_t expires) {
    auto made = hail::Delegation{user.address(), std::string(device), std::string(scope), issued, expires}.sign(user);
    EXPECT_TRUE(made);
    return *made;
}

class ConsentPage : public testing::ServedSite {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the base class runs, so no server is started on a
        // machine without a browser, and gtest does not run the test body.
        if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
        testing::ServedSite::SetUp();
    }
    static fs::path shots() {
        const fs::path dir = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
        // An existing directory is no error here, so repeated runs reuse it and overwrite what
        // they find.
        fs::create_directories(dir);
        return dir;
    }
    // The two roles stay apart: `user` signs delegations and never leaves this process, while
    // `device` is the key the browser is given and signs proofs with.
    const hail::SigningKey user = key_filled(7);
    const hail::SigningKey device = key_filled(9);
};

// A fixed moment keeps the table's second-exact edges reproducible: each case passes its own time
// as an argument, so the real clock plays no part.
constexpr std::uint64_t k_now = 1'700'000'000;
constexpr std::uint64_t k_week = 604'800;

// answer.js: each call with the answer it must give.
struct Call {
    const char* why;
    json call;  // the function's name, then its arguments
    // Compared as a whole JSON value, so an extra or missing field fails the case. Null is the
    // expected result where `ask_of` must reject a message.
    json want;
};

// Builds calls and expected answers from the same keys, so both sides name the same addresses.
// Results are later matched by position, which makes the order of this list part of the contract
// with the browser script.
std::vector<Call> answer_calls(const hail::SigningKey& user, const hail::SigningKey& device) {
    const std::string me = "did:dht:" + device.address();
    // An empty `steward` means the browser's own device key. Passing another address makes a
    // properly signed delegation that is for someone else, as the "another key" case needs.
    const auto kept = [&](std::string_view scope, std::uint64_t issued, std::uint64_t expires,
                          std::string_view steward = {}) {
        return json::parse(
            signed_for(user, steward.empty() ? device.address() : steward, scope, issued, expires).to_json_text());
    };
    // What `account` must return for a usable delegation: the signer is the person's did with the
    // device address as its fragment, the expiry is copied out, and the signed delegation is
    // passed on unchanged.
    const auto offered = [&](const json& delegation, bool renew) {
        return json{{"person", "did:dht:" + user.address()},
                    {"signer", "did:dht:" + user.address() + "#" + device.address()},
                    {"expires", delegation["delegation"]["expires"]},
                    {"renew", renew},
                    {"delegation", delegation}};
    };
    // Issued 60 seconds before `k_now`, so a call at `k_now - 61` falls one second before the
    // start and must answer "not yet".
    const json month = kept("device", k_now - 60, k_now + 30 * 86'400);
    // This and the next two straddle the renewal limit: 604,799 seconds left asks for renewal,
    // 604,800 and 604,801 do not, so the comparison must be strictly less than a week.
    const json under = kept("device", k_now - 60, k_now + k_week - 1);
    const json edge = kept("device", k_now - 60, k_now + k_week);
    const json over = kept("device", k_now - 60, k_now + k_week + 1);
    // Expires at `k_now` itself. The end is inclusive: at `k_now` it is still offered with zero
    // seconds left, and at `k_now + 1` it has lapsed.
    const json last = kept("device", k_now - 60, k_now);
    const json mine = kept("mine", k_now - 60, k_now + 30 * 86'400);
    // Each broken variant is a copy of `month` with one change, so the expected "malformed" can be
    // laid to that change alone.
    json unsigned_one = month;
    unsigned_one.erase("sig");
    json bad_frame = month;
    bad_frame["delegation"]["frame"] = "did:dht:" + user.address();
    json text_time = month;
    // The same moment as the number it replaces, 1,700,000,000 - 60, so only the type is wrong.
    text_time["delegation"]["issued"] = "1699999940";

    // Only the origin and the nonce survive from a valid ask; the kind and any other field of the
    // message are dropped.
    const json ask = {{"origin", "http://127.0.0.1:5000"}, {"nonce", "n-1"}};
    const json sign_in = {{"kind", "tarnwick.sign-in"}, {"nonce", "n-1"}};
    // Takes json rather than a string so that a case can put a number where the nonce belongs.
    const auto asked = [](json nonce) { return json{{"kind", "tarnwick.sign-in"}, {"nonce", std::move(nonce)}}; };
    // 256 characters is the longest nonce accepted; the case after it appends one more and must
    // get null.
    const std::string longest(256, 'n');
    // A refusal carries no reason, did or nonce, so a site cannot tell a "no" from an absent
    // account or a failed proof.
    const json refused = {{"kind", "tarnwick.answer"}, {"answer", "refused"}};

    // Brace lists follow the JSON library's rule: a list made up solely of pairs that start with a
    // string becomes an object, anything else an array. So `{{"none", "lapsed"}}` is an object,
    // while a call, which starts with the function's name, stays an array.
    return {
        {"nothing kept", {"account", nullptr, me, k_now}, {{"none", "no delegation"}}},
        {"a month left", {"account", month, me, k_now}, offered(month, false)},
        {"just under a week left renews", {"account", under, me, k_now}, offered(under, true)},
        {"a week left exactly does not", {"account", edge, me, k_now}, offered(edge, false)},
        {"just over a week left does not", {"account", over, me, k_now}, offered(over, false)},
        {"its last second still offers, and renews", {"account", last, me, k_now}, offered(last, true)},
        {"a second after its end", {"account", last, me, k_now + 1}, {{"none", "lapsed"}}},
        {"a second before it starts", {"account", month, me, k_now - 61}, {{"none", "not yet"}}},
        {"the whole account", {"account", mine, me, k_now}, offered(mine, false)},
        {"another browser's key", {"account", kept("device", k_now - 60, k_now + k_week * 4, user.address()), me, k_now},
         {{"none", "another key"}}},
        {"a scope that vouches for nothing", {"account", kept("member", k_now - 60, k_now + k_week * 4), me, k_now},
         {{"none", "scope"}}},
        {"no signature", {"account", unsigned_one, me, k_now}, {{"none", "malformed"}}},
        {"a did where an address belongs", {"account", bad_frame, me, k_now}, {{"none", "malformed"}}},
        {"a time as text", {"account", text_time, me, k_now}, {{"none", "malformed"}}},
        {"renews under a week", {"renews", k_now + k_week - 1, k_now}, true},
        {"not at a week", {"renews", k_now + k_week, k_now}, false},
        {"not once it ended", {"renews", k_now - 1, k_now}, false},
        {"an ask", {"ask_of", "http://127.0.0.1:5000", sign_in}, ask},
        {"the origin is the event's, never the message's",
         {"ask_of", "http://127.0.0.1:5000", {{"kind", "tarnwick.sign-in"}, {"nonce", "n-1"}, {"origin", "https://bank.example"}}},
         ask},
        {"an opaque origin", {"ask_of", "null", sign_in}, nullptr},
        {"an origin with a path", {"ask_of", "http://127.0.0.1:5000/x", sign_in}, nullptr},
        {"another kind of message", {"ask_of", "http://127.0.0.1:5000", {{"kind", "hello"}, {"nonce", "n-1"}}}, nullptr},
        {"no message", {"ask_of", "http://127.0.0.1:5000", nullptr}, nullptr},
        {"a text for a message", {"ask_of", "http://127.0.0.1:5000", "tarnwick.sign-in"}, nullptr},
        {"an empty nonce", {"ask_of", "http://127.0.0.1:5000", asked("")}, nullptr},
        {"a nonce of two words", {"ask_of", "http://127.0.0.1:5000", asked("n 1")}, nullptr},
        {"a number for a nonce", {"ask_of", "http://127.0.0.1:5000", asked(17)}, nullptr},
        {"the longest nonce", {"ask_of", "http://127.0.0.1:5000", asked(longest)},
         {{"origin", "http://127.0.0.1:5000"}, {"nonce", longest}}},
        {"one character longer", {"ask_of", "http://127.0.0.1:5000", asked(longest + "n")}, nullptr},
        {"a yes", {"answer", ask, offered(month, false), "PROOF"},
         {{"kind", "tarnwick.answer"},
          {"answer", "signed-in"},
          {"did", "did:dht:" + user.address() + "#" + device.address()},
          {"person", "did:dht:" + user.address()},
          {"nonce", "n-1"},
          {"proof", "PROOF"},
          {"delegation", month}}},
        {"a no", {"answer", ask, nullptr}, refused},
        {"an account but no proof", {"answer", ask, offered(month, false), nullptr}, refused},
        {"the site by its host and port", {"site_name", "http://127.0.0.1:5000"}, "127.0.0.1:5000"},
    };
}

// The first message of `kind` a page received, or null.
json message_of(const json& got, std::string_view kind) {
    // The data may be anything a window posted, so its presence and type are tested before its
    // kind is read. The whole record is returned, not just its data, because callers also check
    // the origin.
    for (const auto& m : got)
        if (m.contains("data") && m["data"].is_object() && m["data"].value("kind", std::string()) == kind) return m;
    // Callers assert `is_object()` on the result before indexing it, which turns an answer that
    // never came into a readable failure.
    return nullptr;
}

// One browser run plays all the scenes and the table, then reports a single JSON object;
// everything below only judges that report. A failure in the script therefore shows up before any
// single scene is examined.
TEST_F(ConsentPage, SignsOnlyAfterYesAndAnswersTheAskingOriginAlone) {
    const std::uint64_t now = wall_seconds();
    // Thirty days left is well over the week, so this one must bring no word on renewing. The
    // issue time lies an hour back, so the delegation has already begun when the browser reads it.
    const auto kept = signed_for(user, device.address(), "device", now - 3600, now + 30 * 86'400);
    // Three days is 259,200 seconds, under the limit of 604,800, so this one is still valid but
    // due for renewal.
    const auto renewing = signed_for(user, device.address(), "device", now - 3600, now + 3 * 86'400);
    const json setup = {{"pkcs8_hex", pkcs8_hex(device)},
                        {"public_hex", hail::hex_encode(device.public_key().bytes())},
                        {"delegation", json::parse(kept.to_json_text())},
                        {"renewing", json::parse(renewing.to_json_text())}};
    const auto calls = answer_calls(user, device);
    // Only the calls are sent. The expected answers stay here, so the script cannot echo them
    // back.
    json call_list = json::array();
    for (const auto& c : calls) call_list.push_back(c.call);

    const auto run = testing::run_browser(testing::source_root() / "tests/web/browser/consent_page.cjs",
                                          {std::to_string(port), shots().string(), setup.dump(), call_list.dump()});
    if (run.skip) GTEST_SKIP() << *run.skip;
    ASSERT_TRUE(run.result.is_object()) << run.output;
    const json& r = run.result;
    // These checks run from the outside in: an object, no error, then the cases. Later code
    // indexes into `cases` and relies on them.
    ASSERT_FALSE(r.contains("error")) << run.output;
    ASSERT_TRUE(r.contains("cases")) << run.output;
    EXPECT_EQ(r["did"], "did:dht:" + device.address()) << "the test's key is the one device.js answers with";

    const json results = r.value("calls", json::array());
    // A fatal check, because the loop below indexes `results` by the positions of `calls`.
    ASSERT_EQ(results.size(), calls.size()) << run.output;
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(results[i], calls[i].want) << calls[i].why;

    // Framed only by its own origin; an opener of any origin keeps its handle.
    const json headers = r.value("headers", json::object());
    EXPECT_EQ(headers.value("content-security-policy", std::string()), "frame-ancestors 'self'");
    // A same-origin value of this header would cut the link between the page and an opener from
    // another origin, and the scenes below depend on messages passing between the two.
    EXPECT_FALSE(headers.contains("cross-origin-opener-policy")) << headers.dump();

    const std::string site = r.value("site_origin", std::string());
    const std::string signer = "did:dht:" + user.address() + "#" + device.address();
    // Repeats what a real site would do with the answer: parse the delegation, then check the
    // proof against its own origin and nonce. An unreadable delegation counts as false too, so a
    // negative check means something only beside a positive one on the same answer.
    const auto verifies = [&](const json& answer, std::string_view audience, std::string_view nonce) {
        auto delegation = hail::SignedDelegation::from_json(answer.value("delegation", json()));
        if (!delegation) return false;
        return hail::person::verify_proof(answer.value("did", std::string()), audience, nonce,
                                          answer.value("proof", std::string()), *delegation, wall_seconds())
            .has_value();
    };
    // A mutable copy, since indexing a mutable object with a missing key yields null, where a
    // const one has no defined result.
    json cases = r["cases"];

    // Yes: before it, the page asked and showed, and signed and sent
    // nothing; after it, one answer the site's origin can check.
    {
        json& yes = cases["yes"];
        EXPECT_EQ(yes["state"], "asking") << yes.dump();
        EXPECT_EQ(yes["said"], "Sign in to " + site.substr(7) + "?");
        EXPECT_EQ(yes["who"], "did:dht:" + user.address());
        EXPECT_EQ(yes["signs"], 0) << "nothing is signed before yes";
        EXPECT_EQ(yes["violations"], json::array()) << "the page's own style and scripts pass its policy";
        // Before the yes the site has heard only that the page is ready, with no hint of whether
        // an account exists.
        ASSERT_EQ(yes["got"].size(), 1u) << yes.dump();
        EXPECT_EQ(yes["got"][0]["data"], (json{{"kind", "tarnwick.ready"}}));
        EXPECT_EQ(yes["got"][0]["from_consent"], true);
        const json after = yes.value("after", json::array());
        // One message came before the yes, so two in all means the yes added exactly one.
        ASSERT_EQ(after.size(), 2u) << yes.dump();
        const json answer = message_of(after, "tarnwick.answer");
        ASSERT_TRUE(answer.is_object()) << yes.dump();
        // The sender's origin is the daemon's, which is how the site can tell the consent page
        // from any other window.
        EXPECT_EQ(answer["origin"], "http://127.0.0.1:" + std::to_string(port));
        const json& said = answer["data"];
        EXPECT_EQ(said["answer"], "signed-in");
        EXPECT_EQ(said["did"], signer);
        EXPECT_EQ(said["nonce"], "yes-nonce-1");
        EXPECT_TRUE(verifies(said, site, "yes-nonce-1")) << said.dump();
        // The origin the ask named in its data is not what was signed.
        EXPECT_FALSE(verifies(said, "https://bank.example", "yes-nonce-1"));
        // The very answer accepted above fails once the nonce changes, so a proof cannot serve for
        // a second ask.
        EXPECT_FALSE(verifies(said, site, "yes-nonce-2"));
    }

    // No: the site is told, and nothing was signed.
    {
        json& no = cases["no"];
        EXPECT_EQ(no["signs_at_no"], 0);
        const json answer = message_of(no.value("after", json::array()), "tarnwick.answer");
        ASSERT_TRUE(answer.is_object()) << no.dump();
        // Whole-object equality also shows that no did, proof or delegation slips out with a
        // refusal.
        EXPECT_EQ(answer["data"], (json{{"kind", "tarnwick.answer"}, {"answer", "refused"}}));
    }

    // A window of another origin asked first;
    // a malformed ask of the opener and a later one changed nothing.
    {
        json& others = cases["others"];
        // Without this, the empty list below could merely mean that the other window never reached
        // the consent page.
        EXPECT_EQ(others["found"], true) << "the other window held the consent window";
        EXPECT_EQ(others["said"], "Sign in to " + site.substr(7) + "?") << others.dump();
        EXPECT_EQ(others["other_got"], json::array()) << "the other origin is told nothing";
        const json answer = message_of(others.value("after", json::array()), "tarnwick.answer");
        ASSERT_TRUE(answer.is_object()) << others.dump();
        // The nonce tells which ask was served, since the answer carries back the one from the ask
        // it accepted.
        EXPECT_EQ(answer["data"]["nonce"], "site-nonce-2");
        EXPECT_TRUE(verifies(answer["data"], site, "site-nonce-2"));
    }

    // Closed without a word: the same refusal.
    {
        // Nobody presses a button in this scene, so the record is read from `got` rather than
        // `after`.
        const json answer = message_of(cases["closed"].value("got", json::array()), "tarnwick.answer");
        ASSERT_TRUE(answer.is_object()) << cases["closed"].dump();
        EXPECT_EQ(answer["data"]["answer"], "refused");
    }

    // Near its end, the delegation is offered with a word on renewing it.
    {
        json& renew = cases["renew"];
        EXPECT_EQ(renew["state"], "asking") << renew.dump();
        // Only the closing words are pinned, leaving the text before them free. The type test
        // comes first because `get<std::string>()` throws on null.
        EXPECT_TRUE(renew["renew"].is_string() &&
                    renew["renew"].get<std::string>().ends_with("Open Tarnwick on this computer to renew it."))
            << renew.dump();
        // `contains` is needed because indexing a missing key would give null as well, and the
        // check would pass without the field ever having been reported.
        EXPECT_TRUE(cases["yes"].contains("renew") && cases["yes"]["renew"].is_null())
            << "a month left says nothing of renewing";
        const json answer = message_of(renew.value("after", json::array()), "tarnwick.answer");
        ASSERT_TRUE(answer.is_object()) << renew.dump();
        // Being due for renewal does not weaken the delegation: the proof still verifies until it
        // ends.
        EXPECT_TRUE(verifies(answer["data"], site, "renew-nonce"));
        EXPECT_EQ(answer["data"]["delegation"], json::parse(renewing.to_json_text()));
    }

    // No account: no yes on offer, and a refusal like any other.
    {
        json& none = cases["none"];
        EXPECT_EQ(none["state"], "none") << none.dump();
        EXPECT_EQ(none["said"], "No Tarnwick account here");
        EXPECT_EQ(none["yes_shown"], false);
        EXPECT_EQ(none["back"], "Back to " + site.substr(7));
        EXPECT_EQ(none["signs"], 0);
        const json answer = message_of(none.value("after", json::array()), "tarnwick.answer");
        ASSERT_TRUE(answer.is_object()) << none.dump();
        // Exactly the object a "no" produces, so the site does not learn that this browser has no
        // account.
        EXPECT_EQ(answer["data"], (json{{"kind", "tarnwick.answer"}, {"answer", "refused"}}));
    }

    // The asking tab moved to another origin: the answer is not delivered there.
    EXPECT_EQ(cases["moved"]["got"], json::array()) << cases["moved"].dump();

    // Framed by the site, the page never loads its logic; framed by its own
    // origin, the logic stops before it listens or offers anything.
    EXPECT_EQ(cases["framed_outside"]["logic_fetched"], 0) << cases["framed_outside"].dump();
    // Not even the ready message arrives, so a framing site gets no sign of life from the page.
    EXPECT_EQ(cases["framed_outside"]["got"], json::array());
    // Here the script did load and set this state itself, unlike the outside frame, where it was
    // never fetched.
    EXPECT_EQ(cases["framed_self"]["state"], "framed") << cases["framed_self"].dump();
    EXPECT_EQ(cases["framed_self"]["buttons"], 0);
    EXPECT_EQ(cases["framed_self"]["got"], json::array());
}

}  // namespace
}  // namespace tarnwick::web::consent_browser_test

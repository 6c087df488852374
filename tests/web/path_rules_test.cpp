// The grants table and the principal's extraction: who may use which
// method on which path under /owner/api/, the refusal order and sentences,
// and the bearer header taken byte for byte.

#include <gtest/gtest.h>

#include "web/path_rules.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::path_rules_test {
namespace {

using daemon::Grant;
using daemon::Principal;

// Checks the owner API's access rules at three levels: whether a path is on a list of patterns,
// whether a grant may use a method on a path, and what a whole request yields. The first tests
// call plain functions and need no daemon. The later ones give extract_principal a request with a
// real session token and get back either a principal or a finished refusal, with a clock moved by
// hand to reach a session's end.
TEST(Listed, PatternsMatchDecodedSegments) {
    const std::string_view one[] = {"spaces/*/online"};
    const std::string_view rest[] = {"seal/**"};
    // One star takes exactly one segment, which may be empty; a/b is two and does not fit.
    EXPECT_TRUE(listed(one, "spaces//online"));
    EXPECT_FALSE(listed(one, "spaces/a/b/online"));
    EXPECT_FALSE(listed(one, "spaces/a"));
    // Two stars take any number of segments, none included. Segments are compared whole, so sealed
    // is not under seal.
    EXPECT_TRUE(listed(rest, "seal"));
    EXPECT_TRUE(listed(rest, "seal/x/y"));
    EXPECT_FALSE(listed(rest, "sealed"));
    EXPECT_TRUE(listed(vault_only(), "%73eal")) << "an escaped letter is the letter";
    // The path is split before it is decoded: seal%2Fx is one segment reading "seal/x", which is
    // not "seal".
    EXPECT_FALSE(listed(vault_only(), "seal%2Fx/y")) << "an escaped slash stays in its segment";
    EXPECT_TRUE(listed(std::span<const std::string_view>(), "spaces/%ZZ")) << "a path that does not decode is listed";
    EXPECT_TRUE(listed(one, "spaces/%C3/online")) << "bytes that are not UTF-8 do not decode";
    // The same empty list with a path that does decode, showing that the bad escape alone made the
    // difference above.
    EXPECT_FALSE(listed(std::span<const std::string_view>(), "spaces"));
    // The sizes are pinned, so a pattern added to or dropped from a table fails here even if no
    // case below touches it; change the number together with the table.
    EXPECT_EQ(vault_only().size(), 14u);
    EXPECT_EQ(home_writes().size(), 19u);
    EXPECT_EQ(agent_closed().size(), 57u);
}

// The path is what follows /owner/api/, unlike in Refused below, which holds the whole target.
struct Ask {
    Grant grant;
    const char* method;
    const char* path;
    bool allowed;
};

TEST(Allows, EachGrantReachesWhatItsRowSays) {
    // The method is judged as written: home may GET mail but not HEAD it. Reading is not open to
    // everyone either, since home cannot GET restore and an agent cannot GET os_notifications.
    // Local passes even with a path that does not decode.
    const Ask cases[] = {
        {Grant::local, "POST", "seal", true},
        {Grant::local, "POST", "spaces/%ZZ", true},
        {Grant::manage, "GET", "seal/x", false},
        {Grant::manage, "DELETE", "profiles/a/b", false},
        {Grant::manage, "POST", "spaces", true},
        {Grant::home, "GET", "mail", true},
        {Grant::home, "GET", "restore", false},
        {Grant::home, "POST", "spaces/a/files/x/y", true},
        {Grant::home, "POST", "spaces/a/files", true},
        {Grant::home, "POST", "spaces/a/rotate", false},
        {Grant::home, "HEAD", "mail", false},
        {Grant::home, "PUT", "display", true},
        {Grant::agent, "PUT", "roster", false},
        {Grant::agent, "GET", "roster", true},
        {Grant::agent, "POST", "spaces/a/entries", true},
        {Grant::agent, "POST", "spaces/a/access", false},
        {Grant::agent, "OPTIONS", "mail", false},
        {Grant::agent, "GET", "os_notifications", false},
    };
    for (const auto& ask : cases)
        EXPECT_EQ(allows(testing::as(ask.grant), ask.method, ask.path), ask.allowed)
            << daemon::to_string(ask.grant) << " " << ask.method << " " << ask.path;
}

TEST(Bearer, TheHeaderIsTakenByteForByte) {
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    // Nothing is trimmed, so the token starts with a space and will match no session, as the 401
    // test below shows.
    EXPECT_EQ(bearer_token("Bearer  abc"), " abc") << "a second space belongs to the token";
    EXPECT_EQ(bearer_token("bearer abc"), std::nullopt);
    EXPECT_EQ(bearer_token("Bearer"), std::nullopt);
    // A DEL byte spoils the whole header, while a tab is kept as part of the token.
    EXPECT_EQ(bearer_token("Bearer a\x7f"), std::nullopt);
    EXPECT_EQ(bearer_token("Bearer a\tb"), "a\tb");
}

class PrincipalTest : public testing::WebTest {
protected:
    // The token is a real one for the grant, so a refusal comes from the path and method and not
    // from a missing session. An unexpected success returns an empty response, which then fails
    // the caller's checks too.
    Response refusal(Grant grant, const char* method, const char* path) {
        const std::string token = token_for(testing::as(grant));
        auto got = extract_principal(*d, owner(method, path, token));
        EXPECT_FALSE(got) << method << " " << path;
        return got ? Response{} : got.error();
    }
};

struct Refused {
    Grant grant;
    const char* method;
    const char* path;
    int status;
    std::string_view sentence;
};

TEST_F(PrincipalTest, RefusalsComeInOrderWithTheirSentences) {
    // The rows fix the order of the checks. A bad escape is a 400 before any grant is considered,
    // and the vault list comes before the agent's own: an agent posting to restore is told
    // k_vault_only, not k_agent_refused.
    const Refused cases[] = {
        {Grant::home, "POST", "/owner/api/spaces/%ZZ", 400, k_bad_escape},
        {Grant::home, "POST", "/owner/api/spaces/%5", 400, k_bad_escape},
        {Grant::home, "POST", "/owner/api/restore", 403, k_vault_only},
        {Grant::agent, "POST", "/owner/api/restore", 403, k_vault_only},
        {Grant::manage, "POST", "/owner/api/seal", 403, k_vault_only},
        {Grant::agent, "PUT", "/owner/api/roster", 403, k_agent_refused},
        {Grant::home, "POST", "/owner/api/spaces/a/rotate", 403, k_read_only},
    };
    for (const auto& c : cases) {
        const Response r = refusal(c.grant, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.sentence) << c.path;
        EXPECT_EQ(header(r.headers, "content-type"), k_plain);
    }
    // The rows compare with the constants themselves, so a reworded sentence would pass there;
    // this line pins the text of one.
    EXPECT_EQ(k_agent_refused, "that changes who can reach what \u2014 the keeper does that");
}

TEST_F(PrincipalTest, NoUsableBearerIsA401) {
    const std::string token = token_for(Principal{});
    // In turn: no header, a scheme in the wrong case, a second space that joins the token, no
    // token at all, and a well-formed token that was never issued. All must look alike from
    // outside.
    const std::vector<Headers> heads = {
        {},
        {{"Authorization", "bearer " + token}},
        {{"Authorization", "Bearer  " + token}},
        {{"Authorization", "Bearer"}},
        {{"Authorization", "Bearer " + std::string(64, 'f')}},
    };
    for (const auto& head : heads) {
        auto got = extract_principal(*d, request("GET", "/owner/api/me", {}, head));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, 401);
        EXPECT_EQ(got.error().body, k_session_required);
    }
    // The same token in a proper header works, so the failures above were due to the headers
    // alone.
    EXPECT_TRUE(extract_principal(*d, owner("GET", "/owner/api/me", token)));
}

TEST_F(PrincipalTest, AnAttachedPrincipalWinsOverTheHeader) {
    const std::string token = token_for(Principal{});
    // The header's token alone would be allowed to seal, as its principal is local; the refusal
    // can only come from the attached home principal.
    Request relayed = owner("POST", "/owner/api/seal", token);
    relayed.principal = testing::as(Grant::home);
    auto got = extract_principal(*d, relayed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().body, k_vault_only);
}

TEST_F(PrincipalTest, ASessionLivesTwelveHoursAfterItsLastUse) {
    const std::string token = token_for(Principal{});
    // Five steps of 11 hours make 55, far past the twelve a session lasts unused, so it survives
    // only because each use renews it.
    for (int i = 0; i < 5; ++i) {
        clock.advance(std::chrono::hours(11));
        ASSERT_TRUE(extract_principal(*d, owner("GET", "/owner/api/me", token))) << "renewed by each use";
    }
    // Exactly twelve hours is already too long; the limit itself is not included.
    clock.advance(std::chrono::hours(12));
    auto gone = extract_principal(*d, owner("GET", "/owner/api/me", token));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 401);
}

}  // namespace
}  // namespace tarnwick::web::path_rules_test

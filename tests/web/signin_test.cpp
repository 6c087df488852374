// Sign-in by one-time code and the long poll, served through the site as
// the listener hands requests over; and what a listener refuses first.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "daemon/feed.hpp"
#include "substrate/publisher.hpp"
#include "web/guard.hpp"
#include "web/public_handlers.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::signin_test {
namespace {

using std::chrono::seconds;

// Serves sign-in, the long poll and the report log through the site, and tries the listener's
// first refusal on its own. A one-time code minted on the daemon is posted in exchange for a
// session token, and the session's principal is then read back from the daemon. Time moves only by
// hand: the clock ages codes and the window of failed attempts, and the timers end a waiting poll.
// The parts meet in the daemon's change feed, where a sign-in also wakes a poll that is waiting.
class SigninTest : public testing::WebTest {
protected:
    // The defaults describe a browser on this computer. Peer and listener can be set apart from
    // each other, because the grant given depends on both.
    Response sign_in(const std::string& body, std::string type = "application/json", std::string peer = "127.0.0.1",
                     Listener listener = Listener::loopback) {
        Request r = request("POST", "/owner/api/session", body, {{"Content-Type", std::move(type)}});
        r.peer = std::move(peer);
        r.listener = listener;
        return answer_of(serve(std::move(r)));
    }
    // The code is pasted in without escaping, so it must hold no quote or backslash.
    static std::string with_code(const std::string& code) { return R"({"code":")" + code + "\"}"; }
    // Use it only on a 200: a refusal's body is plain text, and parsing it would throw. The result
    // is empty when the daemon knows no session for the token.
    std::optional<daemon::Principal> principal_of(const Response& answer) {
        auto token = json::parse(answer.body).at("token").get<std::string>();
        auto session = daemon::session_principal(*d, token);
        return session ? std::optional(session->principal) : std::nullopt;
    }
};

TEST_F(SigninTest, ACodeGivesOneTokenOnce) {
    const std::string code = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    const Response first = sign_in(with_code(code));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(header(first.headers, "content-type"), k_json);
    const json body = json::parse(first.body);
    // The token is the only key in the answer, so nothing about the principal is told to the
    // client here.
    ASSERT_EQ(body.size(), 1u);
    EXPECT_TRUE(std::regex_match(body.at("token").get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(principal_of(first)->grant, daemon::Grant::local);

    // The code is spent by the first success, and a spent code gets the same 401 as an unknown
    // one.
    const Response again = sign_in(with_code(code));
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, "bootstrap code invalid or already used");
}

struct BadBody {
    std::string body;
    std::string type;
    int status;
};

TEST_F(SigninTest, BodiesThatAreNotASessionRequest) {
    const std::string code = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    // Each status has its own cause: 415 for a content type that is not JSON, 400 for text that
    // does not parse or repeats a key, 422 for JSON of the wrong shape. The last row is a valid
    // request, since extra keys are ignored; its empty code is looked up and fails with 401.
    const BadBody cases[] = {
        {R"({"code":5})", "application/json", 422},
        {R"({})", "application/json", 422},
        {R"([])", "application/json", 422},
        {with_code(code), "text/plain", 415},
        {with_code(code), "", 415},
        {R"({"code":)", "application/json", 400},
        {R"({"code":"a","code":"b"})", "application/json", 400},
        {R"({"code":"","extra":1})", "application/json", 401},
    };
    for (const auto& c : cases) EXPECT_EQ(sign_in(c.body, c.type).status, c.status) << c.body << " " << c.type;
    // The media type is compared without regard to case, and its parameters are ignored.
    EXPECT_EQ(sign_in(with_code(code), "Application/JSON; charset=utf-8").status, 200)
        << "the code was not spent by refused bodies";
}

TEST_F(SigninTest, ExpiryAndTheFailureWindow) {
    const std::string late = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    // The code is out of date after 121 seconds. The first try says so with 410 and removes it, so
    // the second finds nothing and gets 401.
    clock.advance(seconds(121));
    EXPECT_EQ(sign_in(with_code(late)).status, 410);
    EXPECT_EQ(sign_in(with_code(late)).status, 401) << "an expired code is spent";

    const std::string good = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    // The 410 and the 401 above count as failures too: 2 + 8 = 10 fills the window, so the next
    // attempt is refused whatever code it brings.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sign_in(with_code("nope")).status, 401) << "with the two above, ten";
    const Response blocked = sign_in(with_code(good));
    EXPECT_EQ(blocked.status, 429) << "ten failures within the minute";
    EXPECT_EQ(blocked.body, "too many failed attempts \u2014 wait a minute");
    // This has to be long enough for the window to pass and short enough for the code to live: the
    // code is now 60 seconds old, and only the one aged 121 seconds was too old.
    clock.advance(seconds(60));
    EXPECT_EQ(sign_in(with_code(good)).status, 200) << "unspent by the 429, good once the window moved on";
}

TEST_F(SigninTest, FromTheNetworkALocalCodeManagesAndBadCodesThereLockOutNobodyHere) {
    const std::string lan_code = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    // The peer is the loopback address on purpose. The listener decides, so a code minted for a
    // local principal still yields only manage.
    const Response over_lan = sign_in(with_code(lan_code), "application/json", "127.0.0.1", Listener::lan);
    ASSERT_EQ(over_lan.status, 200);
    EXPECT_EQ(principal_of(over_lan)->grant, daemon::Grant::manage) << "the LAN listener is never this computer";

    const std::string agent_code = daemon::mint_bootstrap_for(*d, testing::agent_named("a"));
    // The network lowers local to manage, but it raises nothing: an agent's code stays an agent's.
    const Response agent = sign_in(with_code(agent_code), "application/json", "10.0.0.9", Listener::lan);
    EXPECT_EQ(principal_of(agent)->grant, daemon::Grant::agent);
    const std::string mapped = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    EXPECT_EQ(principal_of(sign_in(with_code(mapped), "application/json", "::ffff:127.0.0.1"))->grant,
              daemon::Grant::manage)
        << "a mapped IPv4 address is not loopback";

    // Twelve failures are more than the ten that block. The sign-in below still succeeds, so
    // failures from that peer on the LAN listener are counted apart from those made here.
    for (int i = 0; i < 12; ++i) sign_in(with_code("nope"), "application/json", "10.0.0.9", Listener::lan);
    const std::string here = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    const Response local = sign_in(with_code(here));
    ASSERT_EQ(local.status, 200);
    EXPECT_EQ(principal_of(local)->grant, daemon::Grant::local);
}

class EventsTest : public testing::WebTest {
protected:
    // The result is empty while the poll waits, so this helper is for queries that are answered at
    // once.
    std::optional<Response> poll(const std::string& query) {
        return serve(owner("GET", "/owner/api/events" + query, token));
    }
    std::string token;
    // The base goes first because the token is issued by the daemon it sets up.
    void SetUp() override {
        WebTest::SetUp();
        token = token_for(testing::as(daemon::Grant::home));
    }
};

TEST_F(EventsTest, AWaitingPollAnswersTheNextTopic) {
    // Read before the poll starts: a poll that gives the current number has seen everything and
    // must wait, and the next change will be this number plus one.
    const std::uint64_t seq = d->feed().change_seq.load();
    // It must outlive the waiting poll, as the callback fills it only when the change below
    // arrives.
    std::optional<Response> answer;
    site->serve(owner("GET", "/owner/api/events?after=" + std::to_string(seq), token),
                [&answer](Response r) { answer = std::move(r); });
    EXPECT_FALSE(answer) << "it waits";
    // With no `wait` in the query, one timer of 25 seconds is set.
    EXPECT_EQ(timers.delays(), std::vector<std::chrono::milliseconds>{seconds(25)});
    // The poll is answered inside this call, with no timer fired. Its body names the topic and the
    // number but leaves out the extra {"a":1}.
    daemon::changed_with(*d, "spaces", json::parse(R"({"a":1})"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"changed":"spaces","seq":)" + std::to_string(seq + 1) + "}");
    timers.fire();  // the timer after the answer changes nothing
}

TEST_F(EventsTest, WaitAfterAndTimeOut) {
    // The feed is still at 0. A wait of 0 answers at once, and so does a cursor of 7, which lies
    // ahead of the feed and could otherwise wait for changes it would not recognise.
    EXPECT_EQ(answer_of(poll("?wait=0")).body, R"({"changed":null,"seq":0})");
    EXPECT_EQ(answer_of(poll("?after=7")).body, R"({"changed":null,"seq":0})") << "a stale cursor answers at once";
    // Only whole numbers from zero up are taken, and anything else is refused instead of being
    // read as a default.
    EXPECT_EQ(answer_of(poll("?wait=-1")).status, 400);
    EXPECT_EQ(answer_of(poll("?wait=1.5")).status, 400);
    EXPECT_EQ(answer_of(poll("?after=x")).status, 400);

    std::optional<Response> late;
    // The cursor equals the feed's 0, so this poll really waits; the unknown key is ignored.
    site->serve(owner("GET", "/owner/api/events?wait=100&after=0&other=1", token),
                [&late](Response r) { late = std::move(r); });
    // The list holds this one delay alone, so the polls above that were answered or refused at
    // once left no timer behind.
    EXPECT_EQ(timers.delays(), std::vector<std::chrono::milliseconds>{seconds(60)}) << "capped at a minute";
    timers.fire();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, R"({"changed":null,"seq":0})");
}

TEST_F(SigninTest, AnotherSignInWakesALongPoll) {
    const std::string token = token_for(daemon::Principal{});
    // Read after token_for, so that whatever issuing the token did to the feed is already counted.
    const std::uint64_t seq = d->feed().change_seq.load();
    std::optional<Response> answer;
    site->serve(owner("GET", "/owner/api/events?wait=30&after=" + std::to_string(seq), token),
                [&answer](Response r) { answer = std::move(r); });
    // The sign-in is served in full while the poll is pending, and the poll is answered along the
    // way.
    ASSERT_EQ(sign_in(with_code(daemon::mint_bootstrap_for(*d, daemon::Principal{}))).status, 200);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"changed":"session","seq":)" + std::to_string(seq + 1) + "}");
}

// The host is what the request claims and the peer is where it comes from; several rows differ
// only in how these two disagree.
struct Guarded {
    const char* path;
    const char* host;
    Listener listener;
    const char* peer;
    std::string_view refusal;  // empty: goes on
};

TEST(ListenerRefusal, HostFrameCodeAndInternalRoutes) {
    const OwnHosts loopback = OwnHosts::loopback(8080, "192.168.1.5");
    const OwnHosts lan = OwnHosts::lan("10.99.0.2", 4443);
    const Guarded cases[] = {
        {"/healthz", "127.0.0.1:8080", Listener::loopback, "127.0.0.1", ""},
        {"/healthz", "localhost:8080", Listener::loopback, "127.0.0.1", ""},
        {"/healthz", "[::1]:8080", Listener::loopback, "::1", ""},
        {"/healthz", "192.168.1.5:8080", Listener::loopback, "192.168.1.9", ""},
        {"/healthz", "evil.example:8080", Listener::loopback, "127.0.0.1", k_foreign_host},
        {"/healthz", "127.0.0.1:8081", Listener::loopback, "127.0.0.1", k_foreign_host},
        {"/healthz", "", Listener::loopback, "127.0.0.1", k_foreign_host},
        {"/boot/abc", "127.0.0.1:8080", Listener::loopback, "127.0.0.1", k_no_frame_code},
        {"/code/a/b.js", "127.0.0.1:8080", Listener::loopback, "127.0.0.1", k_no_frame_code},
        {"/v/h/frames/x.js", "127.0.0.1:8080", Listener::loopback, "127.0.0.1", k_no_frame_code},
        {"/ctl", "localhost:8080", Listener::loopback, "127.0.0.1", ""},
        {"/ctl", "127.0.0.1:8080", Listener::loopback, "127.0.0.1", k_arbiter_at_localhost},
        // The hosted arbiter's workers' code, at localhost alone.
        {"/boot/abc", "localhost:8080", Listener::loopback, "127.0.0.1", ""},
        {"/code/0/frame.js", "localhost:8080", Listener::loopback, "::1", ""},
        {"/v/h/frames/x.js", "localhost:8080", Listener::loopback, "127.0.0.1", k_no_frame_code},
        {"/boot/abc", "[::1]:8080", Listener::loopback, "::1", k_no_frame_code},
        {"/arbiter/", "localhost:8080", Listener::loopback, "127.0.0.1", ""},
        {"/arbiter/", "127.0.0.1:8080", Listener::loopback, "127.0.0.1", k_arbiter_at_localhost},
        {"/framecore.js", "[::1]:8080", Listener::loopback, "::1", k_arbiter_at_localhost},
        {"/shim.js", "192.168.1.5:8080", Listener::loopback, "192.168.1.9", k_arbiter_at_localhost},
        {"/net", "127.0.0.1:8080", Listener::loopback, "127.0.0.1", k_arbiter_at_localhost},
        {"/fs", "localhost:8080", Listener::loopback, "192.168.1.9", k_this_computer},
        {"/boot/abc", "localhost:8080", Listener::loopback, "192.168.1.9", k_this_computer},
        {"/arbiter/", "10.99.0.2:4443", Listener::lan, "10.99.0.7", k_arbiter_at_localhost},
        {"/ctl", "192.168.1.5:8080", Listener::loopback, "192.168.1.9", k_this_computer},
        {"/fs", "192.168.1.5:8080", Listener::loopback, "192.168.1.9", k_this_computer},
        {"/report", "192.168.1.5:8080", Listener::loopback, "192.168.1.9", k_this_computer},
        {"/healthz", "10.99.0.2:4443", Listener::lan, "10.99.0.7", ""},
        {"/healthz", "127.0.0.1:4443", Listener::lan, "10.99.0.7", k_foreign_host},
        {"/ctl", "10.99.0.2:4443", Listener::lan, "127.0.0.1", k_this_computer},
        {"/net", "10.99.0.2:4443", Listener::lan, "10.99.0.7", k_this_computer},
        {"/owner/api/session", "10.99.0.2:4443", Listener::lan, "10.99.0.7", ""},
    };
    for (const auto& c : cases) {
        Request r;
        r.method = "GET";
        r.target = c.path;
        // An empty host leaves the header out altogether, so that row tests a request without one.
        if (*c.host) r.headers.emplace_back("Host", c.host);
        r.peer = c.peer;
        r.listener = c.listener;
        // The listener picks the set of names, so each row is judged against the site it arrived
        // at.
        const auto refused = listener_refusal(r, c.listener == Listener::lan ? lan : loopback);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refused) << c.path << " " << c.host;
        } else {
            // An assertion and not an expectation, as the next lines read the refusal.
            ASSERT_TRUE(refused) << c.path << " " << c.host;
            EXPECT_EQ(refused->status, 403);
            EXPECT_EQ(refused->body, c.refusal) << c.path << " " << c.host;
        }
    }
}

class ReportTest : public testing::WebTest {};

TEST_F(ReportTest, AppendsFromItsOwnPagesIntoAPrivateCappedFile) {
    const auto log = temp() / "report.log";
    testing::ScopedEnv set{"TARNWICK1_REPORT_LOG", log.c_str()};
    // The report route exists only in a router built while the variable is set, so the fixture's
    // site is replaced after setting it.
    site = full_router(d, timers.after());
    const Headers own = {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}};
    const Response first = answer_of(serve(request("POST", "/report", "boot", own)));
    EXPECT_EQ(first.body, "ok");
    EXPECT_EQ(header(first.headers, "access-control-allow-origin"), "*");
    // A request without an Origin header is accepted; only an origin that is present and does not
    // match is refused, as below.
    EXPECT_EQ(answer_of(serve(request("POST", "/report", "probe", {{"Host", "127.0.0.1:8080"}}))).body, "ok");
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    // The mask leaves just the permission bits: reading and writing for the file's owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const Headers foreign = {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}};
    EXPECT_EQ(answer_of(serve(request("POST", "/report", "spam", foreign))).status, 403);
    // A lone 0xff byte is not UTF-8, so it is a 400 even from the site's own page.
    EXPECT_EQ(answer_of(serve(request("POST", "/report", std::string("\xff"), own))).status, 400);
    const std::string big(2 * 1024 * 1024, 'x');
    // Nine bodies of 2 MiB make 18 MiB. Their answers are not looked at; what counts is the size
    // and content of the file afterwards.
    for (int i = 0; i < 9; ++i) serve(request("POST", "/report", big, own));
    std::ifstream in(log, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each entry ends with a line of three dashes. The first two are still at the start, so the
    // cap holds by leaving out later text and not by dropping the oldest.
    EXPECT_TRUE(kept.starts_with("boot\n---\nprobe\n---\n"));
    EXPECT_LE(kept.size(), k_report_log_most);
    EXPECT_EQ(kept.find("spam"), std::string::npos);

    // The directories do not exist, so the log cannot be opened, and the sender is still told ok.
    testing::ScopedEnv unwritable{"TARNWICK1_REPORT_LOG", (temp() / "no" / "such" / "dir.log").c_str()};
    site = full_router(d, timers.after());
    EXPECT_EQ(answer_of(serve(request("POST", "/report", "x", own))).body, "ok");
}

TEST_F(ReportTest, PublicRoutes) {
    const Response hi = answer_of(serve(request("GET", "/")));
    // The page's length is pinned, so any edit to its text has to change this number as well.
    EXPECT_EQ(hi.body.size(), 142u);
    EXPECT_EQ(header(hi.headers, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer_of(serve(request("GET", "/healthz"))).body, "ok");
    const Response missing = answer_of(serve(request("GET", "/r/abc")));
    EXPECT_EQ(missing.status, 404);
    // The header that lets other origins read the answer is there on a 404 too, not just on a hit.
    EXPECT_EQ(header(missing.headers, "access-control-allow-origin"), "*");
    // The record is put straight into the publisher's store, so the route is tested without
    // publishing anything.
    d->publisher().records()->put("yyyy", tarnwick::Bytes{1, 2, 3});
    const Response found = answer_of(serve(request("GET", "/r/yyyy")));
    // The bytes come back raw; the length is given so that exactly three are compared.
    EXPECT_EQ(found.body, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(header(found.headers, "cache-control"), "no-store");
    EXPECT_EQ(answer_of(serve(request("GET", "/r/YYYY"))).status, 404) << "letter case matters";
}

}  // namespace
}  // namespace tarnwick::web::signin_test

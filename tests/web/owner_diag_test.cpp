// The owner's diagnostics routes: the trace as JSON Lines, the usage query,
// the stats' counts, and feedback from its checks to the stand-in endpoint
// that files it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/loopback_http.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/spaces/spaces.hpp"
#include "diag/trace.hpp"
#include "door/live_space.hpp"
#include "substrate/test_relay.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_diag_test {
namespace {

using tarnwick::testing::LoopbackHttp;
using tarnwick::testing::ScopedEnv;

class OwnerDiag : public RosterSite {};

TEST_F(OwnerDiag, TheTraceIsJsonLines) {
    // The trace is reached through free functions that take no daemon, so lines recorded earlier
    // in the process could still be there. The next check needs it empty: that answers 200 with no
    // body, still typed as JSON Lines.
    trace::clear();
    Response got = ask("GET", "/owner/api/trace");
    EXPECT_EQ(said(got), "200 ");
    bool typed = false;
    for (const auto& [name, value] : got.headers) typed = typed || (name == "content-type" && value == "application/x-ndjson");
    EXPECT_TRUE(typed);

    trace::hail(trace::id(), "wt://h:1/a", "a", "ready", 3, "answered");
    trace::refresh(trace::id(), std::nullopt, "a", "skipped", 0, "publish-not-allowed");
    got = ask("GET", "/owner/api/trace");
    ASSERT_EQ(got.status, 200);
    ASSERT_TRUE(got.body.ends_with('\n'));
    // Two records give two newlines: the last line is ended like the one before it, so a reader
    // can append or split without a special case.
    EXPECT_EQ(std::count(got.body.begin(), got.body.end(), '\n'), 2);
    // Compared as text because parsing into sorted keys would hide that `id` is written first.
    EXPECT_TRUE(got.body.starts_with(R"({"id":")")) << got.body;
}

// A `since` is refused when it is no number, negative, fractional or given twice, while an unknown
// parameter beside it is ignored.
TEST_F(OwnerDiag, UsageReadsItsSince) {
    const struct {
        const char* target;
        int status;
    } cases[] = {
        {"/owner/api/usage", 200},
        {"/owner/api/usage?since=0", 200},
        {"/owner/api/usage?since=99999999999&other=x", 200},
        {"/owner/api/usage?since=abc", 400},
        {"/owner/api/usage?since=-1", 400},
        {"/owner/api/usage?since=1.5", 400},
        {"/owner/api/usage?since=1&since=2", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("GET", c.target).status, c.status) << c.target;
    const json all = json::parse(ask("GET", "/owner/api/usage").body);
    EXPECT_FALSE(all["samples"].empty());
    // The same time as in the table, later than any sample: it answers 200 with an empty list,
    // where the query without `since` has just returned samples.
    const json none = json::parse(ask("GET", "/owner/api/usage?since=99999999999").body);
    EXPECT_TRUE(none["samples"].empty());
}

// Shared with the report preview below. A body that is not JSON becomes a discarded value rather
// than an exception.
json stats_of(const Response& got) {
    EXPECT_EQ(got.status, 200) << got.body;
    return json::parse(got.body, nullptr, false);
}

TEST_F(OwnerDiag, StatsOfAFreshDevice) {
    const json got = stats_of(ask("GET", "/owner/api/stats"));
    // The single record is the person's, which makes the total 1; the other counts start at 0.
    EXPECT_EQ(got["records"], json::parse(R"({"computer":0,"files":0,"frames":0,"person":1,"person_public":false,
                                             "spaces":0,"total":1})"));
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    // The JSON type sorts its keys, so this list is alphabetical whatever order the route writes.
    // A member added to the stats has to be added here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"arbiter", "data_bytes", "open", "opening", "owner_sessions", "records",
                                              "spaces", "uptime_secs"}));
    EXPECT_EQ(got["open"], 0);
    EXPECT_EQ(got["arbiter"], false);
    EXPECT_GT(got["data_bytes"].get<std::uint64_t>(), 0u);
}

TEST_F(OwnerDiag, StatsCountWhatOpenSpacesPublish) {
    const std::string garden = own("Garden", 3);
    own("Shut", 5);  // kept here, never opened
    auto opened = on_runtime([&] { return daemon::open_announcing(*d, garden, daemon::OpenMode::background); });
    ASSERT_TRUE(opened) << opened.error().message;
    auto live = daemon::live_space(*d, garden);
    ASSERT_TRUE(live);
    const std::string file_at = hail::SigningKey::generate().address();
    const std::string frame_at = hail::SigningKey::generate().address();
    // Sets the published map by hand, so the counts rest on known entries. Each key is a record's
    // address and each value lists its targets, a space and a path within it.
    live->published.write([&](auto& map) {
        map[garden] = {door::PublishedTarget{garden, "files"}, door::PublishedTarget{garden, "frames/clock"}};
        map[file_at] = {door::PublishedTarget{garden, "files"}};
        map[frame_at] = {door::PublishedTarget{garden, "frames/notes"}};
    });
    const json got = stats_of(ask("GET", "/owner/api/stats"));
    // The space's own record counts as the space; a frame there is a frame.
    EXPECT_EQ(got["records"]["files"], 1);
    // `frames/clock` under the garden's own address and `frames/notes` under `frame_at` make two.
    // The garden's `files` target counts as the space, so only `file_at` counts as a file.
    EXPECT_EQ(got["records"]["frames"], 2);
    EXPECT_EQ(got["records"]["spaces"], 1);
    // Person 1, files 1, frames 2 and spaces 1 make 5, plus the computer count, which is read from
    // the answer because this test does not fix it.
    EXPECT_EQ(got["records"]["total"], 1 + 1 + 2 + got["records"]["computer"].get<int>() + 1);
    EXPECT_EQ(got["open"], 1) << "the space not opened does not count";
    EXPECT_EQ(got["spaces"], 2) << "the list holds both";
}

// A daemon whose feedback base address is the environment's at its start.
class FeedbackTo : public RosterSite {
protected:
    // Set in the constructor, which gtest runs before SetUp, so the variable is in place for
    // whatever SetUp starts.
    explicit FeedbackTo(const std::string& base) : env_("TARNWICK1_FEEDBACK_URL", base.c_str()) {}
    Response send(const json& body) { return ask("POST", "/owner/api/feedback", body.dump()); }

private:
    ScopedEnv env_;
};

class ToStandIn : public FeedbackTo {
protected:
    // The two trailing slashes are deliberate input: requests are still expected at
    // `/base/feedback`, with no doubled slash. `stand_in` must be static, since it is called here
    // before the base class and the `server` member exist.
    ToStandIn() : FeedbackTo(stand_in().url("/base//")) {}
    static LoopbackHttp& stand_in() {
        static LoopbackHttp server(1000);
        return server;
    }
    LoopbackHttp& server = stand_in();
};

TEST_F(ToStandIn, RefusalsSendNothing) {
    const std::string path = "/base/feedback";
    // The server is shared with the other test of this class, so the check at the end compares
    // with this count rather than with zero.
    const std::size_t before = server.served(path);
    // Text of blanks and tabs counts as empty, and five pictures is one over the four that the
    // answer names. The refusals come from the daemon itself, as the unchanged request count
    // shows.
    const struct {
        json body;
        const char* said;
    } cases[] = {
        {{{"kind", "Bug"}, {"text", "x"}}, "400 feedback is bug, idea or other"},
        {{{"kind", "bug"}, {"text", " \t "}}, "400 say something first"},
        {{{"kind", "bug"}, {"text", std::string(10'241, 'a')}}, "400 that is too long for one message"},
        {{{"kind", "idea"}, {"text", "x"}, {"images", std::vector<std::string>(5, "j")}},
         "400 at most four pictures, each a small JPEG"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(send(c.body)), c.said) << c.body.dump().substr(0, 80);
    EXPECT_EQ(send(json{{"text", "no kind"}}).status, 422) << "the body reader refuses it first";
    EXPECT_EQ(server.served(path), before);
}

TEST_F(ToStandIn, TheIssueNumberAndWhatTheServerWasSent) {
    const std::string path = "/base/feedback";
    // The extra `url` tests that only the number is passed on to the caller.
    server.put(path, {200, R"({"number": 17, "url": "ignored"})"});
    // Covers the clean-up before sending: the text loses its outer blanks, a name of one blank is
    // dropped, and `page` and `browser` move inside `report`.
    const Response got = send({{"kind", "bug"}, {"text", "  it broke  "}, {"name", " "}, {"email", "me@example.org"},
                               {"report", true}, {"page", "#/devices"}, {"browser", "Chromium"}});
    EXPECT_EQ(said(got), R"(200 {"number":17})");
    const json sent = json::parse(server.last_body(path), nullptr, false);
    ASSERT_TRUE(sent.is_object()) << server.last_body(path);
    EXPECT_EQ(sent["text"], "it broke");
    EXPECT_FALSE(sent.contains("name")) << "an empty name is left out";
    EXPECT_EQ(sent["email"], "me@example.org");
    EXPECT_EQ(sent["testing"], false);
    EXPECT_EQ(sent["report"]["page"], "#/devices");
    EXPECT_EQ(sent["report"]["browser"], "Chromium");
    // A literal, so it has to change together with the version the daemon reports.
    EXPECT_EQ(sent["report"]["version"], "1.1.8");
    EXPECT_FALSE(sent.contains("page"));

    // A string, a negative, a fraction and a missing number are all taken as no issue, even under
    // status 200. With 500 the status decides, although the body holds a valid number.
    const struct {
        LoopbackHttp::Reply reply;
        std::string said;
    } answers[] = {
        {{200, R"({"number": "17"})"}, "400 the feedback server named no issue"},
        {{200, R"({"number": -3})"}, "400 the feedback server named no issue"},
        {{200, R"({"number": 2.5})"}, "400 the feedback server named no issue"},
        {{200, R"({})"}, "400 the feedback server named no issue"},
        {{500, R"({"number": 1})"}, "400 the feedback server did not take it: the server answered with status 500"},
    };
    for (const auto& a : answers) {
        server.put(path, a.reply);
        EXPECT_EQ(said(send({{"kind", "other"}, {"text", "x"}})), a.said) << a.reply.body;
    }
    // Reads the body of the loop's last request, which did not ask for a report. The endpoint
    // received it even though its reply was then refused.
    const json without = json::parse(server.last_body(path));
    EXPECT_FALSE(without.contains("report")) << "no report unless asked";
}

// The preview shows what a report would hold before anything is sent. `page` and `browser` are not
// in it, as they come from the body of the feedback request.
TEST_F(OwnerDiag, TheReportPreview) {
    const json got = stats_of(ask("GET", "/owner/api/feedback/report"));
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "frames", "key_source", "log", "machine", "os", "os_version",
                                              "reach", "reflector", "relays", "runs_under", "sessions", "spaces",
                                              "testing", "uptime_secs", "version"}));
    // The key stays in the preview with a null value, so it still appears in the list above.
    EXPECT_TRUE(got["log"].is_null()) << "no log file";
    EXPECT_EQ(got["runs_under"], "terminal");
    EXPECT_EQ(got["spaces"], json::parse(R"({"chats":0,"joined":0,"kept":0})"));
    EXPECT_FALSE(got.contains("page"));
}

class ToClosedPort : public FeedbackTo {
protected:
    // Relies on nothing listening on this port, so the attempt to connect fails.
    ToClosedPort() : FeedbackTo("http://127.0.0.1:1") {}
};

TEST_F(ToClosedPort, SaysTheServerDidNotTakeIt) {
    const Response got = send({{"kind", "bug"}, {"text", "x"}});
    EXPECT_EQ(got.status, 400);
    // Only the start is compared, since the rest describes the connection failure and may differ
    // between systems.
    EXPECT_TRUE(got.body.starts_with("the feedback server did not take it: ")) << got.body;
}

class ToAnotherHost : public FeedbackTo {
protected:
    ToAnotherHost() : FeedbackTo("http://" + other_host().host()) {}
    static LoopbackHttp& other_host() {
        // A server that really listens, so a count of zero requests says something: at a dead
        // address it would be zero in any case.
        static LoopbackHttp server(10, 0x7f000002);
        return server;
    }
    LoopbackHttp& elsewhere = other_host();
};

TEST_F(ToAnotherHost, PlainHttpElsewhereIsRefusedBeforeAnyConnection) {
    const Response got = send({{"kind", "bug"}, {"text", "x"}});
    // Both this case and the closed port answer 400, so the wording matters: here the address
    // itself is refused, and the sentence names the full target, base plus `/feedback`.
    EXPECT_EQ(said(got), "400 refusing to send feedback to http://" + elsewhere.host() + "/feedback");
    EXPECT_EQ(elsewhere.served("/feedback"), 0u);
}

}  // namespace
}  // namespace tarnwick::web::owner_diag_test

// The layers around the router: the isolation headers by raw prefix, on
// errors too; announce after a 2xx answer to anything but GET; and the
// owner error answer.

#include <gtest/gtest.h>

#include "daemon/feed.hpp"
#include "web/owner_err.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::layers_test {
namespace {

struct Framing {
    const char* path;
    bool covered;
    bool opener;
};

TEST(FramedBySelf, HeadersFollowTheRawPrefix) {
    const Framing cases[] = {
        {"/v", false, false},       {"/owner", false, false},        {"/", false, false},
        {"/r/abc", false, false},   {"/t/abc", false, false},        {"/door", false, false},
        {"/arbiter/", false, false}, {"/V/index.html", false, false}, {"/v/a/", true, false},
        {"/v/a/a.js", true, false}, {"/v/index.html", true, true},   {"/owner/", true, true},
        {"/owner/enter", true, true}, {"/owner/api/me", true, true},
    };
    for (const auto& c : cases) {
        Response answer = text(404, "");
        answer.headers.emplace_back("Content-Security-Policy", "default-src 'none'");
        framed_by_self(c.path, answer);
        EXPECT_EQ(header(answer.headers, "cross-origin-embedder-policy").has_value(), c.covered) << c.path;
        EXPECT_EQ(header(answer.headers, "cross-origin-opener-policy").has_value(), c.opener) << c.path;
        if (c.covered) {
            EXPECT_EQ(header(answer.headers, "content-security-policy"), "frame-ancestors 'self'") << c.path;
            EXPECT_EQ(header(answer.headers, "cross-origin-resource-policy"), "cross-origin");
            EXPECT_EQ(header(answer.headers, "cross-origin-embedder-policy"), "credentialless");
        } else {
            EXPECT_EQ(header(answer.headers, "content-security-policy"), "default-src 'none'") << c.path;
        }
    }
}

struct Notice {
    const char* method;
    const char* path;
    const char* topic;  // empty: none
    const char* space;  // empty: none
};

TEST(Announced, TopicAndSpaceComeFromTheRawPath) {
    const Notice cases[] = {
        {"PUT", "/owner/api/spaces/abc/files/x/y", "spaces", "abc"},
        {"POST", "/owner/api/spaces", "spaces", ""},
        {"PUT", "/owner/api/spaces/abc", "spaces", "abc"},
        {"POST", "/owner/api/joined/abc/leave", "joined", ""},
        {"PUT", "/owner/api/display", "display", ""},
        {"HEAD", "/owner/api/me", "me", ""},
        {"GET", "/owner/api/spaces", "", ""},
        {"POST", "/owner/api/", "", ""},
        {"POST", "/owner/enter", "", ""},
        {"POST", "/owner/api/spaces/a%20b", "spaces", "a%20b"},
    };
    for (const auto& c : cases) {
        const auto got = announced(c.method, c.path);
        if (std::string_view(c.topic).empty()) {
            EXPECT_FALSE(got) << c.method << " " << c.path;
            continue;
        }
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->topic, c.topic);
        EXPECT_EQ(got->space.value_or(""), c.space) << c.path;
    }
}

class LayersTest : public testing::WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        reader.emplace(d->feed().changes.subscribe());
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        while (true) {
            auto got = reader->try_receive();
            auto* notice = std::get_if<std::string>(&got);
            if (!notice) return out;
            out.push_back(*notice);
        }
    }
    std::optional<Broadcast<std::string>::Receiver> reader;
};

TEST_F(LayersTest, OnlySuccessfulChangesAreAnnounced) {
    const std::string code = daemon::mint_bootstrap_for(*d, daemon::Principal{});
    const auto signed_in = answer_of(serve(request("POST", "/owner/api/session?x=1", R"({"code":")" + code + "\"}",
                                                  {{"Content-Type", "application/json"}})));
    EXPECT_EQ(signed_in.status, 200);
    EXPECT_EQ(notices(), std::vector<std::string>{"session"});

    const std::string token = token_for(daemon::Principal{});
    EXPECT_EQ(answer_of(serve(owner("POST", "/owner/api/frames/make", token))).status, 415);
    EXPECT_EQ(answer_of(serve(owner("POST", "/owner/api/frames/adopt_zip", token))).status, 400);
    EXPECT_EQ(answer_of(serve(request("POST", "/owner/api/session", "{}"))).status, 415);
    EXPECT_TRUE(notices().empty()) << "no 2xx, no notice";

    // HEAD counts as a change; the long poll's GET does not.
    auto head = owner("HEAD", "/owner/api/events?wait=0", token);
    EXPECT_EQ(answer_of(serve(std::move(head))).status, 200);
    EXPECT_EQ(answer_of(serve(owner("GET", "/owner/api/events?wait=0", token))).status, 200);
    EXPECT_EQ(notices(), std::vector<std::string>{"events"});
}

TEST_F(LayersTest, ErrorAnswersCarryTheIsolationHeaders) {
    for (const char* path : {"/owner/api/nothing", "/owner/api/me"}) {
        const Response answer = answer_of(serve(request("DELETE", path)));
        EXPECT_GE(answer.status, 400);
        EXPECT_EQ(header(answer.headers, "cross-origin-opener-policy"), "same-origin") << path;
    }
}

TEST(OwnerErr, FourKindsOfAnswer) {
    library::NeedsConsent any_host;
    any_host.asks.net = {"example.org", "*"};
    any_host.name = "Notes";
    Response consent = owner_err(any_host);
    EXPECT_EQ(consent.status, 409);
    EXPECT_EQ(header(consent.headers, "content-type"), k_json);
    EXPECT_EQ(consent.body,
              R"({"error":"this frame asks to reach anything on the network, which only you can allow",)"
              R"("name":"Notes","needs_consent":{"net":["example.org","*"]}})");

    library::NeedsConsent inside;
    inside.asks.net = {"*.example.org"};
    inside.asks.frontend = {library::FrontendPermission::camera};
    EXPECT_EQ(json::parse(owner_err(inside).body)["error"], "this frame asks for access you have not allowed yet");
    library::NeedsConsent frontend_only;
    frontend_only.asks.frontend = {library::FrontendPermission::camera};
    EXPECT_EQ(json::parse(owner_err(frontend_only).body)["needs_consent"], json::parse(R"({"frontend":["camera"]})"));

    const Response contact = owner_err(AContact{"Ada"});
    EXPECT_EQ(contact.status, 409);
    EXPECT_EQ(contact.body, "that is Ada's identity, a contact of yours, never a device of yours");
    EXPECT_EQ(header(contact.headers, "content-type"), k_plain);

    const Response plain = owner_err(Error{ErrorKind::invalid, "bad path"});
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "bad path");
}

}  // namespace
}  // namespace tarnwick::web::layers_test

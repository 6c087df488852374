// The local web server of the real program, asked with curl: sign-in by a
// code from `tarnwick code`, its refusals, a long poll woken by another
// sign-in, body limits over the wire, and what the listener refuses; and
// the change stream as headless Chromium sees it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "chromium.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::web_program_test {
namespace {

constexpr const char* k_key = "0303030303030303030303030303030303030303030303030303030303030303";

class WebProgram : public TempFolderTest {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
    }
    Environment env() const { return owner_env(temp(), k_key); }
    std::string code() { return one_time_code(env()); }
    std::string sign_in(const std::string& body, const std::string& type = "application/json") {
        return curl("-X POST -H 'Content-Type: " + type + "' --data '" + body + "' " + base + "/owner/api/session");
    }
    std::unique_ptr<Running> daemon;
    std::string base;
};

std::string token_of(const std::string& answer) {
    std::smatch m;
    return std::regex_search(answer, m, std::regex("^\\{\"token\":\"([0-9a-f]{64})\"\\} 200$")) ? m[1].str() : "";
}

TEST_F(WebProgram, SignInByCodeAndItsRefusals) {
    const std::string first = code();
    ASSERT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    const std::string answer = sign_in("{\"code\":\"" + first + "\"}");
    const std::string token = token_of(answer);
    ASSERT_FALSE(token.empty()) << answer;
    EXPECT_EQ(sign_in("{\"code\":\"" + first + "\"}"), "bootstrap code invalid or already used 401");
    EXPECT_TRUE(sign_in("{\"code\":5}").ends_with(" 422"));
    EXPECT_TRUE(sign_in("{\"code\":\"" + code() + "\"}", "text/plain").ends_with(" 415"));

    const std::string auth = "-H 'Authorization: Bearer " + token + "' ";
    const std::string me = curl(auth + base + "/owner/api/me");
    ASSERT_TRUE(me.ends_with(" 200")) << me;
    EXPECT_EQ(json::parse(me.substr(0, me.rfind(' ')), nullptr, false).value("grant", ""), "local") << me;
    EXPECT_EQ(curl(base + "/owner/api/me"), "an owner session is required 401");
    EXPECT_EQ(curl(base + "/healthz"), "ok 200");
    const std::string headers = shell_output("curl -s -D - -o /dev/null " + base + "/owner/enter");
    EXPECT_NE(headers.find("cross-origin-opener-policy: same-origin"), std::string::npos) << headers;
}

// An embedded file leaves the program whole, from the kept bytes; a HEAD
// answer carries their length and no body.
TEST_F(WebProgram, EmbeddedFilesGoOutWhole) {
    const std::string got = (temp() / "jsqr.js").string();
    EXPECT_EQ(shell_output("curl -s -o " + got + " -w '%{http_code}' " + base + "/owner/vendor/jsqr.js"), "200");
    const std::string source = std::string(TARNWICK_TEST_DATA) + "/../../assets/vendor/node_modules/jsqr/dist/jsQR.js";
    EXPECT_EQ(std::system(("cmp -s " + got + " " + source).c_str()), 0) << "the bytes differ";

    const std::string head = shell_output("curl -s -I " + base + "/v/fonts/InterVariable.woff2");
    EXPECT_TRUE(std::regex_search(head, std::regex("content-length: 352240\r\n", std::regex::icase))) << head;
    EXPECT_TRUE(std::regex_search(head, std::regex("content-type: font/woff2\r\n", std::regex::icase))) << head;
    EXPECT_EQ(shell_output("curl -s -I -o /dev/null -w '%{size_download}' " + base + "/v/icon.svg"), "0");
}

TEST_F(WebProgram, ALongPollAnswersAfterAnotherSignIn) {
    const std::string token = token_of(sign_in("{\"code\":\"" + code() + "\"}"));
    ASSERT_FALSE(token.empty());
    const std::string auth = "-H 'Authorization: Bearer " + token + "' ";
    const FeedAsk feed = [&](const std::string& query) { return curl(auth + "'" + base + "/owner/api/" + query + "'"); };
    const FeedWake woke = wake_on(feed, [&](int) { EXPECT_FALSE(token_of(sign_in("{\"code\":\"" + code() + "\"}")).empty()); });
    EXPECT_EQ(woke.topic, "session") << woke.answer;
}

TEST_F(WebProgram, BodyLimitsAndListenerRefusalsOverTheWire) {
    const std::string token = token_of(sign_in("{\"code\":\"" + code() + "\"}"));
    ASSERT_FALSE(token.empty());
    const auto body = temp() / "body";
    const auto put = [&](std::size_t bytes, const std::string& expect) {
        spill(body, std::string(bytes, 'x'));
        return curl("-X PUT -H 'Authorization: Bearer " + token + "' -H 'Expect: " + expect + "' --data-binary @" +
                    body.string() + " " + base + "/owner/api/display");
    };
    // At the limit the handler reads it, and takes only JSON.
    const std::string k_not_json = "the body must be JSON, sent as Content-Type: application/json 415";
    EXPECT_EQ(put(524'288, ""), k_not_json);
    EXPECT_TRUE(put(524'289, "").ends_with(" 413"));
    EXPECT_TRUE(put(524'289, "100-continue").ends_with(" 413"));
    EXPECT_EQ(put(1000, "100-continue"), k_not_json);

    EXPECT_EQ(curl("-H 'Host: evil.example' " + base + "/healthz"), "this name is not served here 421");
    EXPECT_EQ(curl(base + "/boot/abc"), "frame code is not served on the owner's origin 403");
    EXPECT_EQ(curl("-X PATCH " + base + "/healthz"), " 405");
    EXPECT_EQ(curl(base + "/nothing"), " 404");
}

// A page of the daemon's own origin signs the stream in and hears "*", then
// "session" when another client signs in; a page of another port is refused
// at the upgrade; a missing, wrong or "Bearer "-prefixed token closes the
// stream without a word; and the stream closes when the daemon stops, which
// ends every session.
TEST_F(WebProgram, ChromiumFollowsTheChangeStream) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    const std::string port = base.substr(base.rfind(':') + 1);
    bool stopped = false;
    const auto browser = run_browser(source_root() / "tests/program/browser/stream_page.cjs", {port, code()},
                                     [&](std::string_view line) {
                                         if (line == "star") {
                                             EXPECT_FALSE(token_of(sign_in("{\"code\":\"" + code() + "\"}")).empty());
                                         } else if (line == "streaming") {
                                             daemon->signal(SIGTERM);
                                             stopped = true;
                                         }
                                     });
    json r = browser.result;  // a copy: a missing key reads as null
    ASSERT_TRUE(r.is_object()) << browser.output;
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    ASSERT_FALSE(r.contains("error")) << browser.output;

    EXPECT_EQ(r["foreign"]["opened"], false) << browser.output;
    EXPECT_EQ(r["foreign"]["errored"], true) << browser.output;
    EXPECT_EQ(r["foreign"]["closed"]["code"], 1006) << browser.output;
    EXPECT_NE(r["foreign_errors"].dump().find("403"), std::string::npos) << browser.output;

    EXPECT_EQ(r["signed_in"], 200) << browser.output;
    for (const char* name : {"missing", "wrong", "bearer"}) {
        json& bad = r["bad"][name];
        EXPECT_EQ(bad["opened"], true) << name << ": " << browser.output;
        EXPECT_EQ(bad["messages"], json::array()) << name << ": " << browser.output;
        // A close message without a code reaches the page as 1005.
        EXPECT_EQ(bad["closed"]["code"], 1005) << name << ": " << browser.output;
    }

    const json messages = r["live"]["messages"];
    ASSERT_TRUE(messages.is_array() && !messages.empty()) << browser.output;
    EXPECT_EQ(messages[0], "*") << browser.output;
    EXPECT_NE(std::find(messages.begin() + 1, messages.end(), "session"), messages.end()) << browser.output;
    EXPECT_EQ(r["live"]["closed"], nullptr) << "the stream ended before the daemon stopped: " << browser.output;

    ASSERT_TRUE(stopped) << browser.output;
    EXPECT_TRUE(r["ended"].is_object()) << browser.output;
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
}

TEST_F(WebProgram, TheEnvelopeIsServed) {
    // Nothing is served at that address: the envelope's bare 404, not a 501.
    EXPECT_EQ(curl("-X POST -H 'Content-Type: application/octet-stream' --data-binary x " + base + "/t/nothing"),
              " 404");
    const std::string preflight = shell_output("curl -s -D - -o /dev/null -X OPTIONS " + base + "/t/nothing");
    EXPECT_NE(preflight.find("access-control-allow-methods: POST, OPTIONS"), std::string::npos) << preflight;
}

}  // namespace
}  // namespace tarnwick::testing

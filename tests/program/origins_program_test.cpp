// Host routing in the real program, asked with curl under `Host` headers:
// every kind of host and its refusal, the two redirects, a frame origin's
// reserved files with the isolation headers, hostile `Host` values,
// nothing of a frame origin reaching the router, and a frame origin refused
// to another computer while a steward's own address stays served.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::origins_program_test {
namespace {

constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";
const std::string k_address = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";

class Origins : public TempFolderTest {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = std::make_unique<Running>(std::vector<std::string>{}, owner_env(temp(), k_key));
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        port = base.substr(base.rfind(':'));
    }
    // Body and status under the host.
    std::string at(const std::string& host, const std::string& rest) {
        return curl("-H 'Host: " + host + "' " + rest);
    }
    std::string headers(const std::string& host, const std::string& rest) {
        return shell_output("curl -s -o /dev/null -D - -H 'Host: " + host + "' " + rest);
    }
    std::unique_ptr<Running> daemon;
    std::string base;
    std::string port;  // ":<digits>"
};

bool has(const std::string& headers, const std::string& line) {
    return std::regex_search(headers, std::regex("\r\n" + line + "\r\n", std::regex::icase));
}

TEST_F(Origins, EveryHostKindAndRefusal) {
    const std::string origin = "v" + k_address + ".localhost" + port;
    const std::string link = k_address + ".localhost" + port;
    struct Case {
        std::string host;
        std::string args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {origin, base + "/", "no space at this address is open here 404"},
        {origin, base + "/healthz", "no space at this address is open here 404"},
        {origin, base + "/owner/api/me", "no space at this address is open here 404"},
        {origin, base + "/.tarnwick/here", "{\"runs\":false} 200"},
        {origin, base + "/.tarnwick/nothing", "not found 404"},
        {origin, base + "/.tarnwick/call.js", "call.js is not in this build yet 501"},
        {origin, "-X PUT " + base + "/.tarnwick/here", "method not allowed 405"},
        {origin, "-X POST -H 'Sec-Fetch-Site: same-site' " + base + "/", "cross-site writes are refused at a frame origin 403"},
        {origin, "-X DELETE -H 'Origin: http://localhost" + port + "' " + base + "/",
         "cross-site writes are refused at a frame origin 403"},
        {origin, "-X POST -H 'Origin: http://" + origin + "' " + base + "/", "no space at this address is open here 404"},
        {origin, "-H 'Sec-Fetch-Dest: serviceworker' " + base + "/x", "a frame has no worker of its own 403"},
        {origin, "-H 'Service-Worker: script' " + base + "/.tarnwick/boot.js", "a frame has no worker of its own 403"},
        {"V" + k_address + ".localhost" + port, base + "/healthz", "this name is not served here 421"},
        {"v" + k_address.substr(1) + ".localhost" + port, base + "/healthz", "this name is not served here 421"},
        {"v" + k_address + "y.localhost" + port, base + "/healthz", "this name is not served here 421"},
        {link, base + "/a?b=1", "this name is not served here 421"},
        {link, "-H 'Sec-Fetch-Dest: document' " + base + "/a?b=1", " 307"},
        {"localhost" + port, "-H 'Sec-Fetch-Dest: document' " + base + "/v/", " 307"},
        {"localhost" + port, base + "/healthz", "ok 200"},
        {"localhost", base + "/healthz", "ok 200"},
        {"127.0.0.1:1", base + "/healthz", "ok 200"},
        {"[::1]" + port, base + "/healthz", "ok 200"},
        {"evil.example", base + "/healthz", "this name is not served here 421"},
        {"localhost" + port + "x", base + "/healthz", "this name is not served here 421"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.host, c.args), c.answer) << c.host << " " << c.args;

    EXPECT_TRUE(has(headers(link, "-H 'Sec-Fetch-Dest: document' " + base + "/a?b=1"),
                    "location: http://v" + k_address + ".localhost" + port + "/a\\?b=1"));
    EXPECT_TRUE(has(headers("localhost" + port, "-H 'Sec-Fetch-Dest: document' " + base + "/v/?x"),
                    "location: http://127.0.0.1" + port + "/v/\\?x"));
    const std::string arbiter = at("localhost" + port, "-H 'Sec-Fetch-Dest: document' " + base + "/arbiter/");
    EXPECT_NE(arbiter.find("<title>tarnwick browser arbiter</title>"), std::string::npos) << "never moved: " << arbiter;
    EXPECT_TRUE(arbiter.ends_with(" 200"));
    // No Host header at all is the empty host text: the router.
    EXPECT_EQ(curl("-H 'Host:' " + base + "/healthz"), "ok 200");
    // A Host with a byte that is not visible ASCII counts as absent.
    EXPECT_EQ(curl("-H \"$(printf 'Host: v" + k_address + ".localhost\\200')\" " + base + "/healthz"), "ok 200");
}

TEST_F(Origins, IsolationOnEveryAnswerOfAFrameOrigin) {
    const std::string origin = "v" + k_address + ".localhost" + port;
    for (const std::string& args : {base + "/", base + "/.tarnwick/here", base + "/.tarnwick/sw.js",
                                   "-X POST -H 'Sec-Fetch-Site: cross-site' " + base + "/"}) {
        const std::string seen = headers(origin, args);
        EXPECT_TRUE(has(seen, "cross-origin-embedder-policy: credentialless")) << args << seen;
        EXPECT_TRUE(has(seen, "cross-origin-resource-policy: cross-origin")) << args << seen;
    }
    const std::string sw = headers(origin, base + "/.tarnwick/sw.js");
    EXPECT_TRUE(has(sw, "service-worker-allowed: /")) << sw;
    EXPECT_TRUE(has(sw, "content-type: text/javascript; charset=utf-8")) << sw;
    const std::string page = at(origin, base + "/.tarnwick/boot.html");
    EXPECT_NE(page.find("<meta name=\"tarnwick-viewer-root\" content=\"http://127.0.0.1" + port + "/v/\">"),
              std::string::npos)
        << page;
    const std::string page_headers = headers(origin, base + "/.tarnwick/404.html");
    EXPECT_TRUE(has(page_headers, "permissions-policy: camera=\\(\\), microphone=\\(\\), display-capture=\\(\\), "
                                  "fullscreen=\\(\\)"))
        << page_headers;
    EXPECT_FALSE(has(headers("localhost" + port, base + "/healthz"), "cross-origin-resource-policy: .*"));
}

// A steward listens beyond loopback: a frame origin asked from another
// computer (a second namespace of the test) or over the steward's own LAN
// address is refused with the isolation headers, while its own address
// still reaches the router and its loopback still reaches the origin.
TEST(OriginsAway, AFrameOriginIsRefusedToAnotherComputer) {
    TempFolder data;
    const std::string script = std::string(TARNWICK_TEST_DATA) + "/../program/scripts/origin_netns.sh";
    // exec: the script is this process's own child, so that it hears of
    // this process's death and ends what it started.
    const std::string command = "exec " + script + " " + TARNWICK_PROGRAM + " " + data.path().string() + " 2>&1";
    const std::string out = shell_output(command);
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) seen[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    const std::string refused = "frame origins are a local surface \xE2\x80\x94 visit over the frame's link 403";
    EXPECT_EQ(seen["away_origin"], refused) << out;
    EXPECT_EQ(seen["away_origin_page"], refused);
    EXPECT_EQ(seen["away_origin_write"], refused);
    EXPECT_EQ(seen["away_isolation"],
              "cross-origin-embedder-policy: credentialless|cross-origin-resource-policy: cross-origin|");
    EXPECT_EQ(seen["away_steward"], "ok 200");
    EXPECT_EQ(seen["away_foreign"], "this name is not served here 421");
    EXPECT_EQ(seen["home_origin"], "{\"runs\":false} 200");
    EXPECT_EQ(seen["home_origin_lan"], refused);
}

}  // namespace
}  // namespace tarnwick::testing::origins_program_test

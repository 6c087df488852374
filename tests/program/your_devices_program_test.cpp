// The person's devices in the real program: sign-ins from owner codes
// redeemed at the sign-in route and from the person signing in at the door
// over QUIC, listed through the owner API; and the device routes with their
// sentences, statuses and the owner router's JSON refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "owner_api.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::your_devices_program_test {
namespace {

// Short names: the profile's control socket lies under the test's folder.
class Devs : public TwoDaemons {
protected:
    // "<body> <status>" of one owner API request.
    std::string api(const std::string& method, const std::string& path, const std::string& body = {},
                    const std::string& type = "application/json") {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: " + type + "' --data '" + body + "'";
        return curl(args + " '" + web + "/owner/api/" + path + "'");
    }
    static json body_of(const std::string& answer) {
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }
    static std::string status_of(const std::string& answer) { return answer.substr(answer.rfind(' ') + 1); }
    // The sign-ins listed once `count` of them are there (they are written
    // by a task of their own), or the last listing after the patience.
    json signins_when(std::size_t count) {
        json listed;
        const auto until = std::chrono::steady_clock::now() + k_patience;
        do {
            listed = body_of(api("GET", "signins"));
            if (listed.is_array() && listed.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return listed;
    }

    std::string web;
    std::string token;
};

// Owner codes and the door's own sign-ins are listed, each once a minute.
TEST_F(Devs, SignInsListed) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(own());
    ASSERT_NO_FATAL_FAILURE(start(a));
    peer::run_on(client.io);
    web = web_base(*a.running);
    ASSERT_FALSE(web.empty()) << a.running->out();
    token = owner_token(web, env(a));
    ASSERT_FALSE(token.empty());
    // A second code within the minute repeats the last sign-in: not kept.
    ASSERT_FALSE(owner_token(web, env(a)).empty());
    // The person at the door, twice within the minute: noted once.
    ASSERT_FALSE(sign_in(a, a).empty());
    ASSERT_FALSE(sign_in(a, a).empty());

    const json listed = signins_when(2);
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    std::vector<std::string> hows;
    for (const auto& item : listed) {
        std::vector<std::string> names;
        for (const auto& [name, value] : item.items()) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"at", "device", "how", "who"})) << item.dump();
        EXPECT_EQ(item["who"], a.person);
        EXPECT_EQ(item["device"].get<std::string>().size(), 52u);
        hows.push_back(item["how"]);
    }
    std::ranges::sort(hows);
    EXPECT_EQ(hows, (std::vector<std::string>{"a device of yours, at this door", "an owner session on this computer"}));
    EXPECT_GE(listed[0]["at"].get<std::uint64_t>(), listed[1]["at"].get<std::uint64_t>());
}

// The device routes answer their sentences and refuse bad bodies.
TEST_F(Devs, RouteAnswers) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(own());
    ASSERT_NO_FATAL_FAILURE(start(a));
    web = web_base(*a.running);
    ASSERT_FALSE(web.empty()) << a.running->out();
    token = owner_token(web, env(a));
    ASSERT_FALSE(token.empty());

    const std::string made = api("POST", "devices", R"({"name":" Desk ","kind":"desktop"})");
    ASSERT_EQ(status_of(made), "200") << made;
    const std::string id = body_of(made)["id"];
    EXPECT_EQ(body_of(made)["name"], "Desk");
    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();

    struct Case {
        std::string method, path, body;
        std::string status;
        std::string answer;  // the whole body, when it is a sentence of ours
    };
    const std::vector<Case> cases = {
        {"POST", "devices", R"({"name":"","kind":"desktop"})", "400", "a device name is one to 64 characters"},
        {"POST", "devices", R"({"name":"x","kind":"car"})", "400", "unknown device kind: car"},
        {"POST", "devices", R"({"name":"x"})", "422", ""},
        {"POST", "devices", R"({"name":1,"kind":""})", "422", ""},
        {"POST", "devices", R"({"name":"a","name":"b","kind":""})", "400", ""},
        {"POST", "devices", R"(not json)", "400", ""},
        {"PUT", "devices/" + id, R"({"color":13})", "400", "a device's color is 1 to 12"},
        {"PUT", "devices/" + id, R"({"shape":"Round"})", "400", "a device's kind is a short lowercase word"},
        {"PUT", "devices/" + id, R"({"color":"red"})", "422", ""},
        {"PUT", "devices/nope", R"({"color":1})", "400", "no device nope"},
        {"PUT", "devices/%ZZ", R"({"color":1})", "400", "that path has a % that names no character"},
        {"PUT", "authentications/" + stranger, R"({"auto_key":true,"device":")" + id + R"("})", "400",
         stranger + " is not one of the keeper's keys"},
        {"PUT", "authentications/" + stranger, R"({"device":"nope"})", "400", "no device nope"},
        {"PUT", "authentications/" + stranger, R"({"auto_key":"yes"})", "422", ""},
        {"PUT", "authentications/" + stranger, R"({"device":"a","device":"b"})", "400", ""},
        {"PUT", "authentications/did%3Adht%3Ax", R"({})", "200", R"({"auto_key":null,"did":"did:dht:x"})"},
        {"PUT", "devices/" + id, R"({"shape":"round","extra":1})", "200", ""},
    };
    for (const auto& c : cases) {
        const std::string got = api(c.method, c.path, c.body);
        EXPECT_EQ(status_of(got), c.status) << c.method << " " << c.path << " " << c.body << ": " << got;
        if (!c.answer.empty()) {
            EXPECT_EQ(got.substr(0, got.rfind(' ')), c.answer) << c.path << " " << c.body;
        }
    }
    EXPECT_EQ(status_of(api("POST", "devices", R"({"name":"x","kind":""})", "text/plain")), "415");

    const json view = body_of(api("GET", "devices"));
    ASSERT_TRUE(view.is_array()) << view.dump();
    ASSERT_EQ(view.size(), 2u) << view.dump();
    EXPECT_EQ(view[0]["primary"], true);
    EXPECT_EQ(view[0]["online"], true);
    EXPECT_EQ(view[0]["daemon"]["about"]["daemon"], true);
    EXPECT_EQ(view[1]["id"], id);
    EXPECT_EQ(view[1]["shape"], "round");
    EXPECT_FALSE(view[1].contains("color"));  // the refused patches changed nothing
    EXPECT_EQ(view[1]["online"], false);
    EXPECT_TRUE(view[1]["seen"].is_null());
    EXPECT_EQ(api("GET", "authentications"), "[] 200");
}

}  // namespace
}  // namespace tarnwick::testing::your_devices_program_test

// The real program's pairing beacon at a reflector of our own on loopback:
// a remote pairing offer attaches the home's door through the pairing
// reflector alone (the program has none of its own), its record is pushed
// again on every run and `/door` carries the relay; a second offer while
// the first code lives keeps the one link. A browser pairing's code,
// spent by a claim that is accepted on arrival, lets the door go again, and
// so does a later run once an unspent code's life has passed.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "door/cert.hpp"
#include "model/keeper_device.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_fixture.hpp"
#include "reflector_child.hpp"
#include "stopped_home.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::beacon_program_test {
namespace {

class Beacon : public ProgramTest {
protected:
    Beacon() : ProgramTest("2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b") {}

    Environment beacon_env() {
        auto e = env();
        e["TARNWICK1_PAIR_REFLECTOR"] = "127.0.0.1:" + reflector.wait_line("reflector at ");
        e["TARNWICK1_STAGE"] = "https://go.example.org/";
        // Only the beacon's runs push the home's record while the test looks.
        e["TARNWICK1_REPUBLISH_SECS"] = "3600";
        return e;
    }
    std::size_t puts_of(const std::string& address) const {
        std::size_t n = 0;
        for (const auto& request : relay.requests())
            if (request.method == "PUT" && request.path == "/" + address) ++n;
        return n;
    }
    // The answer's JSON, its status checked.
    ordered_json offer(const std::string& web, const std::string& token) {
        const std::string answer =
            curl("-X POST -H 'Authorization: Bearer " + token + "' " + web + "/owner/api/remote-pair");
        EXPECT_TRUE(answer.ends_with(" 200")) << answer;
        // In the order the program wrote it.
        auto parsed = ordered_json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << answer;
        return parsed.is_discarded() ? ordered_json() : parsed;
    }

    // While the program is stopped: the home's address and link key and
    // the door's pin, as a device that took the home's link holds them.
    void read_home() {
        StoppedHome read;
        read_stopped_home(folder(), read);
        home = read.address;
        home_cap = read.cap;
        pin = read.pin;
    }
    std::string home_way() const {
        return "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + home + "#" + base64url_encode(pin);
    }
    // The door's facts, once `has` is in them or not; the last read.
    std::string door_when(const std::string& web, const std::string& text, bool has) {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        std::string door;
        do {
            door = curl(web + "/door");
            if ((door.find(text) != std::string::npos) == has) return door;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return door;
    }

    ReflectorChild reflector{TARNWICK_TEST_REFLECTOR};
    std::string home;
    hail::CapabilityKey home_cap = hail::CapabilityKey::generate();
    net::CertHash pin{};
};

TEST_F(Beacon, OfferAttaches) {
    const Environment e = beacon_env();
    Running daemon({}, e);
    ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.out() << daemon.err();
    const std::string web = web_base(daemon);
    const std::string token = owner_token(web, e);
    ASSERT_FALSE(token.empty());
    home = home_address();
    ASSERT_FALSE(home.empty());
    const std::string before_door = curl(web + "/door");
    EXPECT_EQ(before_door.find("\"relay_url\":\"https"), std::string::npos) << before_door;
    const std::size_t before = puts_of(home);

    const ordered_json first = offer(web, token);
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "svg", "mark", "expires_in", "resolvable", "reachable"}));
    EXPECT_EQ(first["reachable"], true) << daemon.err();
    EXPECT_EQ(first["resolvable"], true) << daemon.err();
    EXPECT_TRUE(first["url"].get<std::string>().starts_with("https://" + home + ".example.org/#")) << first.dump();

    const std::string link = reflector.wait_line("link ");
    ASSERT_FALSE(link.empty()) << reflector.out();
    const std::string relay_port = link.substr(link.rfind(' ') + 1);
    const std::string door = curl(web + "/door");
    EXPECT_NE(door.find("\"relay_url\":\"https://127.0.0.1:" + relay_port + "/\""), std::string::npos) << door;
    const std::size_t attached = puts_of(home);
    EXPECT_GT(attached, before);

    // The code still lives: the door stays on its one link, the record is
    // pushed again.
    const ordered_json second = offer(web, token);
    EXPECT_EQ(second["reachable"], true);
    EXPECT_NE(second["url"], first["url"]);
    EXPECT_GT(puts_of(home), attached);
    const std::string said = reflector.out();
    std::size_t links = 0;
    for (std::size_t at = said.find("\nlink "); at != std::string::npos; at = said.find("\nlink ", at + 1)) ++links;
    EXPECT_EQ(links + (said.starts_with("link ") ? 1 : 0), 1u) << said;
    EXPECT_EQ(daemon.err().find("beacon: "), std::string::npos) << daemon.err();
    stop(daemon);
}

// The pairing routes as curl asks them: each answer's status, and its keys
// in the order written (sorted maps, but the remote offer and the remote
// room in record order), or its text.
TEST_F(Beacon, RouteTable) {
    const Environment e = beacon_env();
    Running daemon({}, e);
    ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.out() << daemon.err();
    const std::string web = web_base(daemon);
    const std::string token = owner_token(web, e);
    ASSERT_FALSE(token.empty());
    struct Case {
        std::string ask;  // method and path
        int status;
        std::vector<std::string> keys;  // empty: `text` is the whole body
        std::string text;
    };
    const std::vector<Case> cases = {
        {"POST remote_room/on", 200, {}, R"({"on":true,"fixed":false})"},
        {"POST remote_room/off", 200, {}, R"({"on":false,"fixed":false})"},
        {"POST remote_room/yes", 404, {}, ""},
        {"GET qr?url=hello", 200, {"svg", "url"}, ""},
        {"GET qr?url=a&url=b", 400, {}, "the query gives `url` more than once"},
        {"POST pair?go=qr", 200, {"expires_in", "lan", "svg", "url"}, ""},
        {"POST pair/browser", 200, {"expires_in", "url"}, ""},
        {"POST pair/browser?back=0", 200, {"expires_in", "resolvable", "url"}, ""},
        {"POST pair/browser?back&back", 400, {}, "the query gives `back` more than once"},
        {"POST remote-pair", 200, {"url", "svg", "mark", "expires_in", "resolvable", "reachable"}, ""},
    };
    for (const auto& c : cases) {
        const std::string method = c.ask.substr(0, c.ask.find(' '));
        const std::string path = c.ask.substr(c.ask.find(' ') + 1);
        const std::string answer = curl("-X " + method + " -H 'Authorization: Bearer " + token + "' '" + web +
                                        "/owner/api/" + path + "'");
        const std::string body = answer.substr(0, answer.rfind(' '));
        EXPECT_EQ(answer.substr(answer.rfind(' ') + 1), std::to_string(c.status)) << c.ask << ": " << answer;
        if (c.keys.empty()) {
            EXPECT_EQ(body, c.text) << c.ask;
            continue;
        }
        const auto parsed = ordered_json::parse(body, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << c.ask << ": " << answer;
        std::vector<std::string> keys;
        for (const auto& [key, value] : parsed.items()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.ask;
        if (parsed.contains("resolvable")) {
            EXPECT_EQ(parsed["resolvable"], true) << c.ask << ": " << daemon.err();
        }
        if (parsed.contains("expires_in")) {
            EXPECT_EQ(parsed["expires_in"], 120) << c.ask;
        }
    }
    stop(daemon);
}

// A code nobody spends: the run after its life (shortened by the
// test-mode setting) finds nothing that needs the door reachable, lets the
// link go and pushes the record again.
TEST_F(Beacon, LaterRunLetsGoOnceTheCodeHasLived) {
    Environment e = beacon_env();
    e["TARNWICK1_TEST_MODE"] = "1";
    e["TARNWICK1_TEST_CODE_SECS"] = "2";
    Running daemon({}, e);
    ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.out() << daemon.err();
    const std::string web = web_base(daemon);
    const std::string token = owner_token(web, e);
    ASSERT_FALSE(token.empty());
    home = home_address();
    ASSERT_FALSE(home.empty());
    const std::size_t before = puts_of(home);

    const ordered_json made = offer(web, token);
    EXPECT_EQ(made["expires_in"], 2) << made.dump();
    EXPECT_EQ(made["reachable"], true) << daemon.err();
    const std::string link = reflector.wait_line("link ");
    ASSERT_FALSE(link.empty()) << reflector.out() << daemon.err();
    const std::string relay_of = "\"relay_url\":\"https://127.0.0.1:" + link.substr(link.rfind(' ') + 1) + "/\"";
    EXPECT_NE(curl(web + "/door").find(relay_of), std::string::npos);

    const std::string let_go = door_when(web, "\"relay_url\":\"https", false);
    EXPECT_EQ(let_go.find("\"relay_url\":\"https"), std::string::npos) << let_go << daemon.err();
    // Three runs, each ending in a push: the offer's own, the one right
    // after it, and the one after the code's life that let go.
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (puts_of(home) < before + 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(puts_of(home), before + 3) << daemon.err();
    EXPECT_EQ(daemon.err().find("beacon: "), std::string::npos) << daemon.err();
    stop(daemon);
}

TEST_F(Beacon, SpentCodeLetsGo) {
    auto first = start();
    stop(*first);
    read_home();
    const Environment e = beacon_env();
    Running daemon({}, e);
    ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.out() << daemon.err();
    peer::run_on(client.io);
    const std::string web = web_base(daemon);
    const std::string token = owner_token(web, e);
    ASSERT_FALSE(token.empty());

    // The browser pairing's staging attaches the door.
    const std::string answer =
        curl("-X POST -H 'Authorization: Bearer " + token + "' " + web + "/owner/api/pair/browser");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    const std::string url = json::parse(answer.substr(0, answer.rfind(' ')))["url"];
    const std::string code = url.substr(url.rfind('+') + 1);
    ASSERT_EQ(code.size(), 32u) << url;
    const std::string link = reflector.wait_line("link ");
    ASSERT_FALSE(link.empty()) << reflector.out() << daemon.err();
    const std::string relay = "\"relay_url\":\"https://127.0.0.1:" + link.substr(link.rfind(' ') + 1) + "/\"";
    const std::string attached = door_when(web, relay, true);
    ASSERT_NE(attached.find(relay), std::string::npos) << attached;
    const std::size_t before = puts_of(home);

    // A new browser signed in at the home spends the code: accepted at
    // once, and the run after the decision finds nothing that needs the
    // door reachable.
    const hail::SigningKey browser = hail::SigningKey::generate();
    const std::string did = "did:dht:" + browser.address();
    auto signed_in = peer::sign_in(home_way(), home, home_cap, peer::Signer{did, std::nullopt, browser});
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    keeper::About about;
    about.kind = "phone";
    about.browser = "Firefox";
    auto claimed = peer::wt::request(home_way(), home, home_cap, "DEVICE.CLAIM " + code + " s:" + *signed_in,
                                     about.serialize().dump());
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(claimed->status, 200) << claimed->body << daemon.err();
    EXPECT_NE(claimed->body.find("\"state\":\"accepted\""), std::string::npos) << claimed->body;

    const std::string let_go = door_when(web, "\"relay_url\":\"https", false);
    EXPECT_EQ(let_go.find("\"relay_url\":\"https"), std::string::npos) << let_go << daemon.err();
    EXPECT_GT(puts_of(home), before);
    EXPECT_EQ(daemon.err().find("beacon: "), std::string::npos) << daemon.err();
    stop(daemon);
}

}  // namespace
}  // namespace tarnwick::testing::beacon_program_test

// The real program's pairing beacon at a reflector of our own on loopback:
// a remote pairing offer attaches the home's door through the pairing
// reflector alone (the program has none of its own), its record is pushed
// again on every run and `/door` carries the relay; a second offer while
// the first code lives keeps the one link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "reflector_child.hpp"
#include "util/json.hpp"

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

    ReflectorChild reflector{TARNWICK_TEST_REFLECTOR};
};

TEST_F(Beacon, OfferAttaches) {
    const Environment e = beacon_env();
    Running daemon({}, e);
    ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.out() << daemon.err();
    const std::string web = web_base(daemon);
    const std::string token = owner_token(web, e);
    ASSERT_FALSE(token.empty());
    const std::string home = home_address();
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

}  // namespace
}  // namespace tarnwick::testing::beacon_program_test

// Asks to join a space the real program serves: the asks that wait show at
// its door to a Manager and in its owner API, and answering one through
// `POST asks/{did}` changes what the door says at once. Two asks are left
// in the space's rows while the program is stopped, a third is asked at
// the door with JOIN.ASK and answered from A's own device.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/asks.hpp"
#include "daemon/rows/rows.hpp"
#include "owner_api.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::asks_program_test {
namespace {

class AsksProgram : public TwoDaemons {
protected:
    // A stranger to the space, with their key.
    struct Stranger {
        hail::SigningKey key = hail::SigningKey::generate();
        std::string did = "did:dht:" + key.address();
    };

    // "<body> <status>" of one owner API request about the space.
    std::string owner_api(const std::string& args, const std::string& under) {
        return curl("-H 'Authorization: Bearer " + token + "' " + args + " '" + web + "/owner/api/spaces/" + address +
                    "/" + under + "'");
    }
    std::string post(const std::string& under, const json& body) {
        return owner_api("-X POST -H 'Content-Type: application/json' --data '" + body.dump() + "'", under);
    }
    // The space as A's door shows it to the session's person.
    json door_view(const std::string& session) {
        const auto [status, body] = ask(a, "SPACE s:" + session);
        EXPECT_EQ(status, 200) << body;
        return json::parse(body, nullptr, false);
    }
    static std::vector<std::string> dids_in(const json& list) {
        std::vector<std::string> out;
        if (list.is_array())
            for (const auto& item : list)
                if (item.is_object() && item.contains("did")) out.push_back(item["did"].get<std::string>());
        return out;
    }

    std::string web;    // A's owner API
    std::string token;  // an owner session there
};

TEST_F(AsksProgram, AnAskAnsweredAtTheOwnerApiChangesTheDoor) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(own());
    const Stranger ana;
    const Stranger ben;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    on_owner([&](daemon::Daemon& d) {
        for (const auto& [who, name, at] : {std::tuple{&ana, "Ana", now - 20}, std::tuple{&ben, "Ben", now - 10}})
            ASSERT_TRUE(daemon::put_row(d, address, "ask/" + who->did,
                                        json{{"name", name}, {"text", "let me in"}, {"at", at}}.dump(),
                                        "member:" + who->did, std::nullopt));
    });
    ASSERT_NO_FATAL_FAILURE(start(a));
    peer::run_on(client.io);
    web = web_base(*a.running);
    ASSERT_FALSE(web.empty()) << a.running->out();
    token = owner_token(web, env(a));
    ASSERT_FALSE(token.empty());

    // Requests off: nothing waits, at the door nor in the API, and a
    // stranger's ask is refused.
    const std::string at_a = sign_in(a, a);
    ASSERT_FALSE(at_a.empty());
    EXPECT_EQ(door_view(at_a)["asks"], false);
    EXPECT_EQ(owner_api("", "asks"), R"({"asks":[],"on":false} 200)");
    const Stranger cai;
    auto cai_session = peer::sign_in(way(a), address, *cap, peer::Signer{cai.did, std::nullopt, cai.key});
    ASSERT_TRUE(cai_session) << cai_session.error().message();
    using DoorAnswer = std::pair<std::uint16_t, std::string>;
    EXPECT_EQ(ask(a, "JOIN.ASK s:" + *cai_session, R"({"name":"Cai"})"),
              (DoorAnswer{403, "this space takes no requests to join"}));
    EXPECT_EQ(ask(a, "JOIN.ASK state s:" + *cai_session), (DoorAnswer{200, R"({"asks":false,"state":"none"})"}));
    ASSERT_EQ(owner_api("-X PUT -H 'Content-Type: application/json' --data '{\"on\":true}'", "requests"), " 204");

    // On: both wait, oldest first, in the API and in the door's view for
    // the Owner; the stranger asking sees no role and no asks.
    const std::string waiting = owner_api("", "asks");
    ASSERT_TRUE(waiting.ends_with(" 200")) << waiting;
    const json listed = json::parse(waiting.substr(0, waiting.size() - 4), nullptr, false);
    EXPECT_EQ(listed["on"], true) << listed.dump();
    EXPECT_EQ(dids_in(listed["asks"]), (std::vector<std::string>{ana.did, ben.did})) << listed.dump();
    json view = door_view(at_a);
    EXPECT_EQ(view["asks"], true) << view.dump();
    EXPECT_EQ(dids_in(view["asking"]), (std::vector<std::string>{ana.did, ben.did})) << view.dump();
    auto ana_session = peer::sign_in(way(a), address, *cap, peer::Signer{ana.did, std::nullopt, ana.key});
    ASSERT_TRUE(ana_session) << ana_session.error().message();
    const json as_ana = door_view(*ana_session);
    EXPECT_EQ(as_ana["role"], "") << as_ana.dump();
    EXPECT_FALSE(as_ana.contains("asking")) << as_ana.dump();
    // Ana asked less than a day ago: told she waits, her row unchanged.
    EXPECT_EQ(ask(a, "JOIN.ASK s:" + *ana_session, R"({"name":"Ana again"})"),
              (DoorAnswer{200, R"({"asks":true,"state":"waiting"})"}));
    // Cai asks at the door now; a stranger cannot answer, A's device can.
    EXPECT_EQ(ask(a, "JOIN.ASK s:" + *cai_session, R"({"name":" Cai ","text":"hello"})"),
              (DoorAnswer{200, R"({"asks":true,"state":"waiting"})"}));
    EXPECT_EQ(ask(a, "JOIN.ASK decline " + cai.did + " s:" + *cai_session),
              (DoorAnswer{403, "a request is answered from your own device"}));
    EXPECT_EQ(dids_in(door_view(at_a)["asking"]), (std::vector<std::string>{ana.did, ben.did, cai.did}));
    EXPECT_EQ(ask(a, "JOIN.ASK decline " + cai.did + " s:" + at_a), (DoorAnswer{200, "{}"}));
    EXPECT_EQ(ask(a, "JOIN.ASK state s:" + *cai_session), (DoorAnswer{200, R"({"asks":true,"state":"waiting"})"}));

    // Ana accepted as a collaborator, Ben declined.
    EXPECT_EQ(post("asks/" + ana.did, {{"accept", true}, {"role", "collaborator"}}), " 204");
    EXPECT_EQ(post("asks/" + ben.did, {{"accept", false}}), " 204");
    EXPECT_EQ(owner_api("", "asks"), R"({"asks":[],"on":true} 200)");
    view = door_view(at_a);
    EXPECT_EQ(view["asking"], json::array()) << view.dump();
    bool listed_ana = false;
    for (const auto& person : view["people"])
        if (person["did"] == ana.did) listed_ana = person["role"] == "collaborator" && person["name"] == "Ana";
    EXPECT_TRUE(listed_ana) << view.dump();
    EXPECT_EQ(door_view(*ana_session)["role"], "collaborator");
    EXPECT_EQ(ask(a, "JOIN.ASK state s:" + *ana_session), (DoorAnswer{200, R"({"asks":true,"state":"member"})"}));
    const std::string roster = owner_api("", "members");
    EXPECT_NE(roster.find(R"({"did":")" + ana.did + R"(","role":"collaborator","name":"Ana"})"), std::string::npos)
        << roster;
    EXPECT_EQ(roster.find(ben.did), std::string::npos) << roster;

    // On disk: Ana's ask is gone, Ben's and Cai's are marked declined.
    stop(a);
    on_owner([&](daemon::Daemon& d) {
        auto rows = daemon::ask_rows(d, address);
        ASSERT_EQ(rows.size(), 2u);
        std::sort(rows.begin(), rows.end(), [&](const auto& x, const auto& y) { return (x.first == ben.did) > (y.first == ben.did); });
        EXPECT_EQ(rows[0].first, ben.did);
        const json& declined = rows[0].second;
        EXPECT_EQ(declined["name"], "Ben");
        EXPECT_EQ(declined["at"], now - 10);
        EXPECT_TRUE(declined["declined"].is_number_unsigned() && declined["declined"].get<std::uint64_t>() >= now)
            << declined.dump();
        EXPECT_EQ(rows[1].first, cai.did);
        EXPECT_EQ(rows[1].second["name"], "Cai");
        EXPECT_EQ(rows[1].second["text"], "hello");
        EXPECT_TRUE(rows[1].second.contains("declined")) << rows[1].second.dump();
    });
}

}  // namespace
}  // namespace tarnwick::testing::asks_program_test

// Live links at the real program's door: opened only by whoever keeps this
// copy, the word and the link checked before the reflector is asked, and,
// with no reflector attached, the open refused as this computer being on no
// relay; a keep and a close of a link that is not held.

#include <gtest/gtest.h>

#include <string>

#include "owner_api.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {
namespace {

class LiveProgram : public TwoDaemons {};

TEST_F(LiveProgram, KeeperOpens) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(own());
    ASSERT_NO_FATAL_FAILURE(start(a));
    peer::run_on(client.io);
    const std::string web = web_base(*a.running);
    ASSERT_FALSE(web.empty()) << a.running->out();
    const std::string token = owner_token(web, env(a));
    ASSERT_FALSE(token.empty());
    const auto owner = [&](const std::string& args, const std::string& under) {
        return curl("-H 'Authorization: Bearer " + token + "' " + args + " '" + web + "/owner/api" + under + "'");
    };
    ASSERT_EQ(owner("-X PUT -H 'Content-Type: application/json' --data '{\"reach\":\"link\"}'",
                    "/spaces/" + address + "/published/files/doc.txt"),
              " 204");
    const std::string listed = owner("", "/pointers/targets");
    ASSERT_TRUE(listed.ends_with(" 200")) << listed;
    const json targets = json::parse(listed.substr(0, listed.rfind(' ')), nullptr, false);
    ASSERT_TRUE(targets.is_array()) << listed;
    std::string shared;
    for (const auto& target : targets)
        if (target["target"] == "files/doc.txt") shared = target["url"];
    ASSERT_FALSE(shared.empty()) << listed;

    const std::string keeper = sign_in(a, a);
    ASSERT_FALSE(keeper.empty());
    const hail::SigningKey stranger_key = hail::SigningKey::generate();
    auto stranger = peer::sign_in(way(a), address, *cap,
                                  peer::Signer{"did:dht:" + stranger_key.address(), std::nullopt, stranger_key});
    ASSERT_TRUE(stranger) << stranger.error().message();

    using DoorAnswer = std::pair<std::uint16_t, std::string>;
    const auto open = [](const std::string& url, const std::string& word) {
        return json{{"url", url}, {"word", word}}.dump();
    };
    struct Case {
        std::string line;
        std::string body;
        DoorAnswer want;
    };
    const Case cases[] = {
        {"LIVE.OPEN s:" + *stranger, open(shared, "abc"), {403, "a live link is opened by whoever keeps this copy"}},
        {"LIVE.OPEN s:" + keeper, open(shared, "ab"), {400, "The word is 3 to 32 characters."}},
        {"LIVE.OPEN s:" + keeper, open("#" + address + ":wrong/doc.txt", "abc"), {403, "Publish it first."}},
        {"LIVE.OPEN s:" + keeper, open(shared, " abc "), {503, "This computer is on no relay, so it has no live link."}},
        {"LIVE.KEEP 0011223344556677 s:" + keeper, "", {404, "no live link stands by that id"}},
        {"LIVE.CLOSE 0011223344556677 s:" + keeper, "", {200, R"({"closed":false})"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(a, c.line, c.body), c.want) << c.line << " " << c.body;
}

}  // namespace
}  // namespace tarnwick::testing

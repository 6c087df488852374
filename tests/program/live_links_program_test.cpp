// Live links at the real program's door: opened only by whoever keeps this
// copy, the word and the link checked before the reflector is asked, and,
// with no reflector attached, the open refused as this computer being on no
// relay; a keep and a close of a link that is not held. Then end to end on
// the test reflector: the link opened through the door, a visitor through
// the reflector's bridge handed the sealed link, and the reflector told of
// each close (by the owner, past the link's window, at the stop).

#include <gtest/gtest.h>

#include <string>

#include "eventually.hpp"
#include "live_visitor.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper.hpp"
#include "owner_api.hpp"
#include "reflector_child.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::live_links_program_test {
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

// A, the owner of the space, attached to the test reflector, which answers
// the live-slot question with the handle `k_handle`; one file published.
class LiveReflected : public TwoDaemons {
protected:
    static constexpr const char* k_handle = "7K3Q";

    void SetUp() override {
        TwoDaemons::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        reflector_at = "127.0.0.1:" + reflector.wait_line("reflector at ");
        bridge_port = reflector.wait_line("bridge at ");
        ASSERT_FALSE(bridge_port.empty()) << reflector.out();
        reflector.say(std::string("live ") + k_handle);
        ASSERT_TRUE(reflector.saw("done live")) << reflector.out();
    }
    // A with its settings laid over the reflector's, running once its door
    // is on the reflector; `shared` is the published file's link to share.
    void start_reflected(const Environment& more = {}) {
        ASSERT_NO_FATAL_FAILURE(own());
        ASSERT_NO_FATAL_FAILURE(on_owner([](daemon::Daemon& d) {
            ASSERT_TRUE(d.change_keeper([](keeper::Keeper& k) { k.display.name = "Ana"; }));
        }));
        a.more = more;
        a.more["TARNWICK1_REFLECTOR"] = reflector_at;
        ASSERT_NO_FATAL_FAILURE(start(a));
        const std::string link = reflector.wait_line("link ");
        ASSERT_FALSE(link.empty()) << reflector.out();
        relay_port = link.substr(link.rfind(' ') + 1);
        // The reflector gave the door its relay: the door's facts name it.
        const std::string facts = web_base(*a.running) + "/door";
        const auto on_relay = [&] { return curl(facts).find("\"relay_url\"") != std::string::npos; };
        ASSERT_TRUE(eventually(on_relay, k_patience)) << a.running->err();
        peer::run_on(client.io);
        ASSERT_EQ(owner_ask(a, "PUT", "spaces/" + address + "/published/files/doc.txt", R"({"reach":"link"})").second,
                  204);
        const auto [listed, status] = owner_ask(a, "GET", "pointers/targets");
        ASSERT_EQ(status, 200) << listed;
        const json targets = json::parse(listed, nullptr, false);
        ASSERT_TRUE(targets.is_array()) << listed;
        for (const auto& target : targets)
            if (target.value("target", "") == "files/doc.txt") shared = target.value("url", "");
        ASSERT_FALSE(shared.empty()) << listed;
        keeper = sign_in(a, a);
        ASSERT_FALSE(keeper.empty());
    }
    // The door's answer to one live-link verb as the keeper's device.
    std::pair<std::uint16_t, json> live(const std::string& verb, const std::string& body = {}) {
        const auto [status, said] = ask(a, verb + " s:" + keeper, body);
        if (status != 200) return {status, json(said)};
        return {status, json::parse(said, nullptr, false)};
    }
    std::pair<std::uint16_t, json> open_link(const std::string& word) {
        return live("LIVE.OPEN", json{{"url", shared}, {"word", word}}.dump());
    }
    // A wake opens the bridge; visitors join it as live-link visitors.
    void bridge() {
        reflector.say("wake " + bridge_port);
        ASSERT_TRUE(reflector.wait_line("bridge 1 at ").starts_with("/bridge/" + relay_port + " "))
            << reflector.out() << a.running->err();
    }
    void join(int visitor, const std::string& handle) {
        reflector.say("join " + std::to_string(visitor) + " live:" + handle);  // before its asks, in order
    }
    // One message of a visitor through the bridge; the answer, empty when
    // none came.
    std::string says(int visitor, const std::string& message) {
        const std::string id = std::to_string(++asked);
        reflector.say("ask " + std::to_string(visitor) + " " + id + " " + hex_encode(as_bytes(message)));
        const std::string reply = reflector.wait_line("reply " + std::to_string(visitor) + " " + id + " ");
        EXPECT_TRUE(reply.starts_with("1 ")) << reply << a.running->err();  // a reply, whole
        const auto bytes = hex_decode(reply.size() > 2 ? reply.substr(2) : "");
        return bytes ? std::string(as_text(*bytes)) : std::string();
    }

    ReflectorChild reflector{TARNWICK_TEST_REFLECTOR};
    std::string reflector_at, bridge_port, relay_port;
    std::string shared;  // the published file's link
    std::string keeper;  // the keeper's session at A's door
    int asked = 0;
    const std::string gone = R"({"gone":true,"ok":false})";
};

// The keeper's device opens a link to the published file; the reflector is
// asked for the slot and its handle is listed. A visitor who types the
// handle in its own way and the right word in another case is handed the
// sealed link, checked from its side of the handshake, while another's
// wrong word is only refused; a keep lists the count. The owner's close
// tells the reflector and leaves visitors and keeps nothing; a link opened
// again is closed at the reflector as the program stops.
TEST_F(LiveReflected, OpenedSharedAndClosed) {
    ASSERT_NO_FATAL_FAILURE(start_reflected());
    const auto [opened, listing] = open_link(" Tulip ");
    ASSERT_EQ(opened, 200) << listing.dump() << a.running->err();
    EXPECT_TRUE(reflector.saw("live open 1")) << reflector.out();
    const std::string id = listing.value("id", "");
    EXPECT_EQ(listing, (json{{"code", nullptr}, {"given", 0}, {"handle", k_handle}, {"id", id},
                             {"reflector", "127.0.0.1"}, {"url", shared}}));

    ASSERT_NO_FATAL_FAILURE(bridge());
    join(3, "7k3q");
    join(4, "7K3Q");
    LiveVisitor wrong, right;
    ASSERT_TRUE(wrong.greeted(says(3, LiveVisitor::hello())));
    ASSERT_TRUE(right.greeted(says(4, LiveVisitor::hello())));
    EXPECT_EQ(says(3, wrong.tries("tulips")), R"({"ok":false})");
    // Another visitor's try is not held back by the wrong one's pause.
    const std::string answer = says(4, right.tries("tULIP "));
    const auto inside = right.opened(answer);
    ASSERT_TRUE(inside) << answer;
    EXPECT_EQ(*inside, (json{{"mark", mark::of_did(a.person)}, {"name", "Ana"}, {"url", shared}}));

    const auto [kept, kept_listing] = live("LIVE.KEEP " + id);
    ASSERT_EQ(kept, 200) << kept_listing.dump();
    EXPECT_EQ(kept_listing["given"], 1);
    EXPECT_EQ(kept_listing["handle"], k_handle);
    EXPECT_TRUE(reflector.saw("live open 2")) << reflector.out();

    EXPECT_EQ(live("LIVE.CLOSE " + id), (std::pair<std::uint16_t, json>{200, json{{"closed", true}}}));
    EXPECT_TRUE(reflector.saw("live close 1")) << reflector.out();
    EXPECT_EQ(says(4, LiveVisitor::hello()), gone);
    EXPECT_EQ(live("LIVE.KEEP " + id), (std::pair<std::uint16_t, json>{404, json("no live link stands by that id")}));
    EXPECT_EQ(live("LIVE.CLOSE " + id), (std::pair<std::uint16_t, json>{200, json{{"closed", false}}}));

    const auto [again, again_listing] = open_link("tulip");
    ASSERT_EQ(again, 200) << again_listing.dump();
    EXPECT_NE(again_listing["id"], id);
    EXPECT_TRUE(reflector.saw("live open 3")) << reflector.out();
    stop(a, [&] { EXPECT_TRUE(reflector.saw("live close 2")) << reflector.out(); });
}

// With a window of one second, a link left unkept answers its visitor as
// gone once the window has passed; the next keep finds no link and the
// reflector is told to close the slot. The stop then has no link to close.
TEST_F(LiveReflected, LapsesPastItsWindow) {
    ASSERT_NO_FATAL_FAILURE(start_reflected({{"TARNWICK1_TEST_MODE", "1"}, {"TARNWICK1_TEST_LIVE_SECS", "1"}}));
    const auto [opened, listing] = open_link("tulip");
    ASSERT_EQ(opened, 200) << listing.dump() << a.running->err();
    const std::string id = listing.value("id", "");
    ASSERT_NO_FATAL_FAILURE(bridge());
    join(3, k_handle);
    EXPECT_TRUE(eventually([&] { return says(3, LiveVisitor::hello()) == gone; }, k_patience));
    EXPECT_EQ(reflector.out().find("live close"), std::string::npos) << reflector.out();
    EXPECT_EQ(live("LIVE.KEEP " + id), (std::pair<std::uint16_t, json>{404, json("no live link stands by that id")}));
    EXPECT_TRUE(reflector.saw("live close 1")) << reflector.out();
    stop(a);
    EXPECT_EQ(reflector.out().find("live close 2"), std::string::npos) << reflector.out();
}

}  // namespace
}  // namespace tarnwick::testing::live_links_program_test

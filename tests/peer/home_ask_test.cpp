// Asking at another person's doors over our transport: two doors of one
// person, each signed in at before the request goes with the session word;
// a door that answers 503 passes the request to the next, a refusal of this
// identity ends it there, and an answer's text reaches the caller as the
// door said it.

#include "daemon/daemon_fixture.hpp"
#include "daemon/ways/ways.hpp"
#include "door/cert.hpp"
#include "peer_test_util.hpp"
#include "util/encoding.hpp"

namespace tarnwick::peer::home_ask_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

bool is_sign_in(std::string_view line) { return line.starts_with("HELLO ") && !line.starts_with("HELLO o:"); }

// One door's part: what it answers after a sign-in, every line it saw.
struct Played {
    std::mutex mutex;
    std::optional<std::pair<int, std::string>> refuse_sign_in;
    std::pair<int, std::string> answer{200, "ok"};
    std::vector<std::string> lines;  // first line and body, sign-ins as "HELLO"

    ScriptedDoor::Script script(std::string token) {
        return [this, token](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            std::lock_guard lock(mutex);
            const std::string line = request.substr(0, request.find('\n'));
            if (is_sign_in(line)) {
                lines.push_back("HELLO");
                if (refuse_sign_in) return {reply(refuse_sign_in->first, refuse_sign_in->second)};
                return {reply(200, R"({"token":")" + token + R"("})")};
            }
            lines.push_back(line + "|" + request.substr(request.find('\n') + 1));
            return {reply(answer.first, answer.second)};
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class HomeAsk : public tarnwick::testing::DaemonTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        one.script(first.script("tA"));
        two.script(second.script("tB"));
    }
    Result<std::string> ask() {
        return daemon::ask_at_doors(*d, {way_one, way_two}, "space", key_of(1), "KNOCK did:dht:me", "hello", true);
    }

    PeerRun peer;  // outlives the doors on its runtime
    const door::KeptCert cert = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    ScriptedDoor one{peer.runner->io, "127.0.0.1", {"space"}};
    ScriptedDoor two{peer.runner->io, "127.0.0.1", {"space"}, cert.identity()->first, cert.identity()->second};
    const std::string way_one = one.way("127.0.0.1", "space");
    const std::string way_two = two.way("127.0.0.1", "space");
    Played first;
    Played second;
    std::shared_ptr<daemon::Daemon> d;
};

TEST_F(HomeAsk, ABusyDoorPassesTheRequestOn) {
    first.answer = {503, "busy with an update"};
    second.answer = {200, "knocked"};
    auto got = ask();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "knocked");
    EXPECT_EQ(first.seen(), (std::vector<std::string>{"HELLO", "KNOCK did:dht:me s:tA|hello"}));
    EXPECT_EQ(second.seen(), (std::vector<std::string>{"HELLO", "KNOCK did:dht:me s:tB|hello"}));
}

TEST_F(HomeAsk, ARefusalOfThisIdentityEndsIt) {
    first.refuse_sign_in = {403, "you are blocked here"};
    auto got = ask();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "peer refused this identity: you are blocked here");
    EXPECT_EQ(first.seen(), std::vector<std::string>{"HELLO"});
    EXPECT_TRUE(second.seen().empty());
}

TEST_F(HomeAsk, AnAnswerIsTheCallersText) {
    first.answer = {404, "nobody by that name"};
    auto not_found = ask();
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().message, "nobody by that name");
    EXPECT_TRUE(second.seen().empty());

    first.answer = {504, "their device sleeps"};
    auto unreachable = ask();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "could not reach their Tarnwick (their device sleeps)");
}

}  // namespace
}  // namespace tarnwick::peer

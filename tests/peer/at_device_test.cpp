// One request at a device: the race, a sign-in unless a token for the way
// is kept, and the request; the kept token on the daemon's hand-moved
// clock (600 s, not renewed on use), one fresh sign-in after a refused
// session and never a third attempt, a sign-in with an older key kept for
// no one, and an envelope way that signed in during the race. Against a
// scripted door over QUIC and a scripted envelope door over HTTP.

#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "daemon/ways/ways.hpp"
#include "peer/envelope.hpp"
#include "peer/verbs.hpp"
#include "peer_test_util.hpp"
#include "substrate/test_relay.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::peer::at_device_test {
namespace {

using namespace test;
using namespace std::chrono_literals;
using tarnwick::testing::key_of;
using tarnwick::testing::ScopedEnv;

bool is_sign_in(std::string_view line) { return line.starts_with("HELLO ") && !line.starts_with("HELLO o:"); }

// What a door does with one request line: sign-ins get tokens t1, t2, ...
// (or a refusal while `refuse_sign_ins` lasts); "NUDGE" answers 401 for a
// token in `stale`, else 200 with the token it came with.
struct Script {
    std::mutex mutex;
    int sign_ins = 0;
    int refuse_sign_ins = 0;
    std::set<std::string> stale;
    std::vector<std::string> lines;

    std::pair<int, std::string> answer(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        if (is_sign_in(line)) {
            if (refuse_sign_ins > 0) {
                --refuse_sign_ins;
                return {403, "not under that key"};
            }
            return {200, R"({"token":"t)" + std::to_string(++sign_ins) + R"("})"};
        }
        const std::string token = line.substr(line.rfind(" s:") + 3);
        if (stale.contains(token)) return {401, "sign in first"};
        return {200, token};
    }
    int hellos() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& line : lines) n += is_sign_in(line);
        return n;
    }
};

class AtDevice : public tarnwick::testing::DaemonTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        door.script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            const auto [status, body] = script.answer(request.substr(0, request.find('\n')));
            return {reply(status, body)};
        });
    }
    // A nudge through at_device: the token it was answered with.
    Result<std::string> nudge(const std::vector<std::string>& ways,
                              const std::vector<hail::CapabilityKey>& keys = {key_of(1)}) {
        return daemon::at_device<std::string>(
            *d, ways, "space", keys, daemon::signer(*d), [](const daemon::AtDoor& at) -> Result<std::string> {
                auto got = envelope(at.way, at.address, at.key, "SYNC.NUDGE s:" + at.token, "");
                if (!got) return std::unexpected(Error(got.error()));
                if (got->status == 401 || got->status == 403)
                    return fail(ErrorKind::forbidden, std::string(daemon::k_refused_session));
                return got->body;
            });
    }

    PeerRun peer;  // outlives the doors on its runtime
    ScriptedDoor door{peer.runner->io, "127.0.0.1", {"space"}};
    const std::string way = door.way("127.0.0.1", "space");
    Script script;
    std::shared_ptr<daemon::Daemon> d;
};

TEST_F(AtDevice, AKeptTokenLivesTenMinutesFromItsSignIn) {
    EXPECT_EQ(nudge({way}).value_or("failed"), "t1");
    EXPECT_EQ(script.hellos(), 1);
    clock.advance(300s);  // five minutes on: the kept token, no HELLO
    EXPECT_EQ(nudge({way}).value_or("failed"), "t1");
    EXPECT_EQ(script.hellos(), 1);
    clock.advance(299s);  // used at 300 s, not renewed: 599 s after the sign-in it still holds
    EXPECT_EQ(nudge({way}).value_or("failed"), "t1");
    clock.advance(1s);  // 600 s: gone
    EXPECT_EQ(nudge({way}).value_or("failed"), "t2");
    EXPECT_EQ(script.hellos(), 2);
}

TEST_F(AtDevice, ARefusedSessionEarnsOneFreshSignIn) {
    ASSERT_EQ(nudge({way}).value_or("failed"), "t1");
    {
        std::lock_guard lock(script.mutex);
        script.stale.insert("t1");
    }
    EXPECT_EQ(nudge({way}).value_or("failed"), "t2");
    EXPECT_EQ(nudge({way}).value_or("failed"), "t2");  // the new token replaced the old
    EXPECT_EQ(script.hellos(), 2);

    // Refused again after the fresh sign-in: that is the result, no third try.
    {
        std::lock_guard lock(script.mutex);
        script.stale = {"t2", "t3"};
    }
    auto refused = nudge({way});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the door refused the session");
    EXPECT_EQ(script.hellos(), 3);
    std::lock_guard lock(script.mutex);
    EXPECT_EQ(std::count_if(script.lines.begin(), script.lines.end(),
                            [](const std::string& l) { return l.starts_with("SYNC.NUDGE"); }),
              6);  // t1; t1 refused, t2; t2; t2 refused, t3 refused
}

TEST_F(AtDevice, ASignInUnderAnOlderKeyIsKeptForNoOne) {
    {
        std::lock_guard lock(script.mutex);
        script.refuse_sign_ins = 1;  // the current key's sign-in is refused
    }
    EXPECT_EQ(nudge({way}, {key_of(1), key_of(2)}).value_or("failed"), "t1");
    EXPECT_EQ(nudge({way}, {key_of(1), key_of(2)}).value_or("failed"), "t2");  // signed in again
    EXPECT_EQ(nudge({way}, {key_of(1), key_of(2)}).value_or("failed"), "t2");  // under the first key: kept
    EXPECT_EQ(script.hellos(), 3);
    // Every key refused: the first's refusal.
    {
        std::lock_guard lock(script.mutex);
        script.refuse_sign_ins = 2;
    }
    clock.advance(600s);
    auto refused = nudge({way}, {key_of(1), key_of(2)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "peer refused this identity: not under that key");
    auto no_keys = nudge({way}, {});
    ASSERT_FALSE(no_keys);
}

TEST_F(AtDevice, EachWayKeepsItsOwnToken) {
    const auto cert = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    const auto [identity, pin] = *cert.identity();
    ScriptedDoor other{peer.runner->io, "127.0.0.1", {"space"}, identity, pin};
    other.script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
        if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
        const auto [status, body] = script.answer(request.substr(0, request.find('\n')));
        return {reply(status, body)};
    });
    const std::string second = other.way("127.0.0.1", "space");
    EXPECT_EQ(nudge({way}).value_or("failed"), "t1");
    EXPECT_EQ(nudge({second}).value_or("failed"), "t2");
    EXPECT_EQ(nudge({way}).value_or("failed"), "t1");
    EXPECT_EQ(nudge({second}).value_or("failed"), "t2");
    EXPECT_EQ(script.hellos(), 2);
}

TEST_F(AtDevice, AnEnvelopeWayThatSignedInDuringTheRaceIsNotSignedInAgain) {
    ScopedEnv mode("TARNWICK1_TEST_MODE", "1");
    tarnwick::testing::TestRelay envelope_door;
    envelope_door.script([this](const tarnwick::testing::RelayRequest& request) -> std::optional<tarnwick::testing::RelayReply> {
        tarnwick::testing::RelayReply out;
        auto opened = tarnwick::testing::unseal(key_of(1), request.body, "space");
        if (!opened) {
            out.status = 403;
            return out;
        }
        const auto [status, body] = script.answer(opened->substr(0, opened->find('\n')));
        out.body = tarnwick::testing::seal(key_of(1), reply(status, body), "space");
        return out;
    });
    const std::string envelope_way = envelope_door.url() + "/t/space";
    EXPECT_EQ(nudge({envelope_way}).value_or("failed"), "t1");
    EXPECT_EQ(script.hellos(), 1);
    // Every race over an envelope way signs in: its token is the request's.
    EXPECT_EQ(nudge({envelope_way}).value_or("failed"), "t2");
    EXPECT_EQ(script.hellos(), 2);
}

TEST_F(AtDevice, FilesThroughAnotherDevice) {
    // No capability key for the space here: nothing is tried.
    auto no_key = daemon::from_door_ways(*d, {way}, "space", "a.txt", false);
    ASSERT_FALSE(no_key);
    EXPECT_TRUE(door.requests().empty());

    ASSERT_TRUE(d->vault().put("joined", as_bytes(json{{"space", hex_encode(key_of(1).bytes().view())}}.dump())));
    door.script([](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
        if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
        if (request.starts_with("HELLO ")) return {reply(200, R"({"token":"t"})")};
        if (request.starts_with("GET /files/a%20b.txt s:t\n")) return {reply(200, "the bytes")};
        if (request.starts_with("TREE dir s:t\n")) return {reply(200, R"([{"name":"a"}])")};
        return {reply(404, "no such file")};
    });
    EXPECT_EQ(daemon::from_door_ways(*d, {way}, "space", "a b.txt", false).value_or(std::nullopt), "the bytes");
    EXPECT_EQ(daemon::from_door_ways(*d, {way}, "space", "dir", true).value_or(std::nullopt), R"([{"name":"a"}])");
    auto missing = daemon::from_door_ways(*d, {way}, "space", "gone.txt", false);
    ASSERT_TRUE(missing) << missing.error().message;  // not found is not an error
    EXPECT_FALSE(*missing);

    d->stopping.store(true);
    auto stopping = daemon::from_door_ways(*d, {way}, "space", "a b.txt", false);
    ASSERT_FALSE(stopping);
    EXPECT_EQ(stopping.error().message, "shut down");
}

}  // namespace
}  // namespace tarnwick::peer::at_device_test

// The asking side's wait on a live invite against a scripted home door
// over our transport, on the daemon's hand clock: ten minutes of polls
// spend one sign-in, since the daemon keeps it between asks.

#include <mutex>

#include "daemon/invites/invites.hpp"
#include "daemon/sign_in_book.hpp"
#include "daemon/ways/ways.hpp"
#include "scripted_doors.hpp"

namespace tarnwick::peer::live_wait_sign_ins_test {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The daemon's clock, moved by each sleep of the wait.
class SleepMoves : public EnvWrapper {
public:
    // Env&, not the wrapper's copy constructor, which would forward to the
    // clock's own target and so to the real clocks.
    explicit SleepMoves(testing::TickEnv& clock) : EnvWrapper(static_cast<Env&>(clock)), clock_(clock) {}
    void sleep_for(std::chrono::milliseconds duration) override { clock_.advance(duration); }

private:
    testing::TickEnv& clock_;
};

class LiveWaitSignIns : public ScriptedDoorsTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptedDoorsTest::SetUp());
        door = open_door("home");
        door->script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            std::lock_guard lock(mutex);
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            if (request.starts_with("HELLO ")) {
                ++hellos;
                return {reply(200, R"({"token":"t)" + std::to_string(hellos) + R"("})")};
            }
            lines.push_back(request.substr(0, request.find('\n')));
            return {reply(200, R"({"state":"waiting"})")};
        });
        way = door->way("127.0.0.1", space);
    }

    std::mutex mutex;
    int hellos = 0;
    std::vector<std::string> lines;
    std::unique_ptr<ScriptedDoor> door;
    std::string way;
    hail::CapabilityKey key = hail::CapabilityKey::generate();
};

TEST_F(LiveWaitSignIns, AWaitOfItsFullLengthSpendsOneSignIn) {
    SleepMoves sleeps(clock);
    const daemon::Asked asked{"#" + space + ":cap", "0123456789abcdef01234567", "did:dht:x", "", 0};
    const daemon::LiveWaitAsk ask = [&](daemon::Daemon& held, const std::string&, const std::string& line) {
        Result<std::string> out = fail(ErrorKind::internal, "not asked");
        on_runtime([&] { out = daemon::ask_at_doors(held, {way}, space, key, line, "", true); });
        return out;
    };
    const auto start = clock.steady_now();
    daemon::wait_on_live(d, sleeps, asked, ask);
    EXPECT_EQ(clock.steady_now() - start, daemon::k_live_wait_for);
    std::lock_guard lock(mutex);
    EXPECT_EQ(hellos, 1);
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.front(), "INVITE.WAIT 0123456789abcdef01234567 s:t1");
    EXPECT_EQ(lines.back(), lines.front());
}

}  // namespace
}  // namespace tarnwick::peer::live_wait_sign_ins_test

// The tap's passes over doors the test plays: what ends it, what it says
// and how long it pauses, on a clock that moves only when the tap waits.

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "daemon/tap.hpp"
#include "fault_env.hpp"
#include "substrate/keys.hpp"
#include "substrate/seal.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::boot::tap_test {
namespace {

using namespace std::chrono_literals;

// Pauses move the clock instead of sleeping.
class PausingEnv : public testing::TickEnv {
public:
    // The "22:14" in the expected messages comes from this start: 1'700'000'000 seconds is
    // 22:13:20 UTC, and 40 more make a whole minute.
    PausingEnv() : TickEnv(1'700'000'040'000) {}  // 22:14:00 UTC
    void sleep_for(std::chrono::milliseconds length) override { advance(length); }
};

// A device's boot file and the doors of its home, as each test plants them.
struct Scene {
    // The lambdas set here point to this Scene, so it must stay where it was built; a copy would
    // still work on the original's fields.
    Scene() {
        boot.person = "person";
        // The boot file holds the device key as hex text, so the bytes stored are those of the
        // text and not of the raw secret.
        const std::string hex = hex_encode(device.secret().view());
        boot.device_key = SecretBytes(as_bytes(hex));
        wait.say = [this](std::string_view text) { said.emplace_back(text); };
        wait.stop = std::make_shared<std::atomic<bool>>(false);
        wait.every = 10s;
        ways.doors = [this]() -> Result<std::vector<std::string>> {
            // Noted before on_doors runs, so on_doors sees the current pass already counted:
            // passes.size() is 1 during the first.
            passes.push_back(env.steady_now());
            if (on_doors) return on_doors();
            return std::vector<std::string>{"a", "b"};
        };
        ways.hello = [this](const std::string& door) -> Result<std::variant<std::string, Refused>> {
            // A refusal is a value inside a successful Result and not an error, so the tap can
            // tell a door that says no from one that cannot be reached.
            if (auto it = refusals.find(door); it != refusals.end()) return Refused{it->second};
            return "token-" + door;
        };
        ways.key_data = [this](const std::string& door, const std::string& token)
            -> Result<std::pair<int, std::string>> {
            // Checks on each ask that the tap uses the token this very door gave and not one from
            // another door.
            EXPECT_EQ(token, "token-" + door);
            env.advance(25s);  // the door holds the ask while the person decides
            auto& queue = answers[door];
            // A door without a script never decides: it answers "waiting" however often it is
            // asked.
            if (queue.empty()) return std::pair<int, std::string>{200, R"({"state":"waiting"})"};
            auto answer = queue.front();
            // The last answer is never removed, so it repeats for as long as the door is asked.
            if (queue.size() > 1) queue.pop_front();
            return answer;
        };
    }

    // Sealed to this device's address, so only its own secret opens it. The fill byte lets a test
    // recognise the key that comes out.
    std::string sealed_key(std::uint8_t fill) const {
        std::array<std::uint8_t, 32> key{};
        key.fill(fill);
        auto sealed = hail::delegation::seal_to(device.address(), key, as_bytes("tarnwick/datakey/v1"));
        EXPECT_TRUE(sealed);
        return base64url_encode(*sealed);
    }
    static std::pair<int, std::string> ok(const std::string& body) { return {200, body}; }
    // Measures from the start of one pass to the start of the next, so time spent asking counts
    // too. Nine passes give eight values.
    std::vector<long> pauses_s() const {
        std::vector<long> out;
        for (std::size_t i = 1; i < passes.size(); ++i)
            out.push_back(std::chrono::duration_cast<std::chrono::seconds>(passes[i] - passes[i - 1]).count());
        return out;
    }

    hail::SigningKey device = hail::SigningKey::generate();
    Boot boot;
    Wait wait;
    TapWays ways;
    PausingEnv env;
    std::function<Result<std::vector<std::string>>()> on_doors;
    std::map<std::string, std::string> refusals;
    std::map<std::string, std::deque<std::pair<int, std::string>>> answers;
    std::vector<std::chrono::steady_clock::time_point> passes;
    std::vector<std::string> said;
};

// Deriving from Scene lets the tests use its fields directly and gives each test new ones.
class Tap : public ::testing::Test, public Scene {};

TEST_F(Tap, AnAcceptedAnswerHandsTheKeyAndItsDelegation) {
    // "gone" at the first door ends nothing; the tap moves on to the next door within the same
    // pass.
    answers["a"] = {ok(R"({"state":"gone"})")};
    answers["b"] = {ok(R"({"state":"waiting"})"),
                    ok(R"({"state":"accepted","key":")" + sealed_key(7) + R"(","delegation":{"b":1,"a":{"d":2,"c":3}}})")};
    const auto got = tap(boot, ways, wait, env);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->key.data()[0], 7);
    EXPECT_EQ(got->key.data()[31], 7);
    // The delegation arrives with its members in another order and is handed on with sorted keys
    // in compact form, as base64url.
    EXPECT_EQ(got->delegation, base64url_encode(as_bytes(R"({"a":{"c":3,"d":2},"b":1})")));
    // Nothing is said when the key comes in the first pass, even though one answer was "waiting".
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(passes.size(), 1u);
}

TEST_F(Tap, AnswersThatEndIt) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> plant;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a refusal", [](Scene& t) { t.refusals["a"] = "this device was removed"; }, "this device was removed"},
        {"another status", [](Scene& t) { t.answers["a"] = {{403, "not yours"}}; }, "not yours"},
        {"not JSON", [](Scene& t) { t.answers["a"] = {ok("nope")}; }, ""},
        {"another state", [](Scene& t) { t.answers["a"] = {ok(R"({"state":"declined"})")}; },
         "the person did not hand this device its key (declined)"},
        {"no state", [](Scene& t) { t.answers["a"] = {ok("[]")}; }, "the person did not hand this device its key ()"},
        {"a key for another device",
         [](Scene& t) {
             // A well-formed seal for another device's address. It decodes properly and fails only
             // when this device tries to open it.
             hail::SigningKey other = hail::SigningKey::generate();
             auto sealed = hail::delegation::seal_to(other.address(), std::array<std::uint8_t, 32>{},
                                                     as_bytes("tarnwick/datakey/v1"));
             t.answers["a"] = {ok(R"({"state":"accepted","key":")" + base64url_encode(*sealed) + "\"}")};
         },
         "the key handed could not be opened"},
    };
    for (const auto& c : cases) {
        // A new Scene for each row, so refusals and answers planted for one cannot leak into the
        // next.
        Scene t;
        t.on_doors = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"a"}; };
        c.plant(t);
        const auto got = tap(t.boot, t.ways, t.wait, t.env);
        ASSERT_FALSE(got) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(got.error().message, c.error) << c.name;
        }
        // One pass shows that these answers are final and not something to retry after a pause.
        EXPECT_EQ(t.passes.size(), 1u) << c.name;
    }
}

TEST_F(Tap, UnansweredPassesSayOnceAndSlowDown) {
    on_doors = [this]() -> Result<std::vector<std::string>> {
        // The first eight passes fail and the ninth brings the key, which leaves eight gaps to
        // measure.
        if (passes.size() <= 8) return fail(ErrorKind::unavailable, "no record of the home");
        answers["a"] = {ok(R"({"state":"accepted","key":")" + sealed_key(1) + "\"}")};
        return std::vector<std::string>{"a"};
    };
    const auto got = tap(boot, ways, wait, env);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->delegation);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "waiting for its key since 22:14 UTC: none of your computers answers (no record of the home)"}));
    // No door is asked before the last pass, so these are pure pauses: six of wait.every, then 60
    // seconds each. The message above is still said just once.
    EXPECT_EQ(pauses_s(), (std::vector<long>{10, 10, 10, 10, 10, 10, 60, 60}));
}

TEST_F(Tap, LapsedSignInsWaitLongAndAStopEndsThePause) {
    // Unlike the removal refusal in AnswersThatEndIt, this text does not end the tap, since the
    // sign-in may yet be renewed.
    refusals = {{"a", "no delegation vouches for this device"}, {"b", "no delegation vouches for this device"}};
    ways.doors = [this]() -> Result<std::vector<std::string>> {
        // Replacing ways.doors also replaces its bookkeeping, so the pass has to be noted here for
        // the size check and pauses_s.
        passes.push_back(env.steady_now());
        if (passes.size() == 2) wait.stop->store(true);
        return std::vector<std::string>{"a", "b"};
    };
    const auto got = tap(boot, ways, wait, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "stopped while waiting for the key");
    EXPECT_EQ(said, (std::vector<std::string>{"waiting for its key since 22:14 UTC: its sign-in ran out, and no "
                                              "computer of yours renews it; update Tarnwick on one of them"}));
    // The very first pause is already 60 seconds although wait.every is 10. The stop set in the
    // second pass prevents a third.
    EXPECT_EQ(pauses_s(), (std::vector<long>{60}));
}

TEST_F(Tap, APersonWhoNeverDecidesIsAskedAgainNextPass) {
    answers["a"] = {ok(R"({"state":"gone"})")};  // then waiting for ever at b
    ways.doors = [this]() -> Result<std::vector<std::string>> {
        passes.push_back(env.steady_now());
        if (passes.size() == 2) answers["b"] = {ok(R"({"state":"accepted","key":")" + sealed_key(2) + "\"}")};
        return std::vector<std::string>{"a", "b"};
    };
    // Counted from the start of the pass, a and six asks at b make 175 seconds, not yet over 179,
    // so b is asked a seventh time and the pass ends at 200. The pause of 10 brings the next pass
    // at 210.
    const auto got = tap(boot, ways, wait, env);
    ASSERT_TRUE(got) << got.error().message;
    // 25 s at a, then b asked until more than 179 s had passed, then 10 s.
    EXPECT_EQ(pauses_s(), (std::vector<long>{25 + 7 * 25 + 10}));
    EXPECT_EQ(said, (std::vector<std::string>{
                        "waiting for its key since 22:14 UTC: asked at one of your computers, waiting on you"}));
}

TEST(TapFile, NoBootFileIsSaid) {
    testing::TempFolder temp;
    // The ways are left empty: with no boot file the fetch must fail before it needs a door.
    const auto got = fetch_key_with(temp.path() / "work", {}, Wait::quiet());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "no boot file beside " + (temp.path() / "work").string());
}

}  // namespace
}  // namespace tarnwick::boot::tap_test

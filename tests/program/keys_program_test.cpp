// The person's named keys through a real program's owner API, with curl: a
// frame of A's home whose manifest declares a key asks for it when it
// starts, the person sets the key and allows and then refuses the frame,
// and no answer and no notice of the change feed ever holds the value.
// Then the person's second computer (B, one of their own) takes the key in
// through the home's own rows, still without its value in any answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "eventually.hpp"
#include "model/space.hpp"
#include "owner_api.hpp"
#include "two_devices.hpp"

namespace tarnwick::testing::keys_program_test {
namespace {

using Said = std::pair<std::string, int>;

constexpr auto k_long = std::chrono::seconds(150);
constexpr const char* k_secret = "s3cret-forecast-token";
constexpr const char* k_session = "weather_1";

class KeysProgram : public TwoDevices {
protected:
    // The key of that name in the side's view; null when it lists none.
    json key_at(Side& side, const std::string& name) {
        const Said got = owner_ask(side, "GET", "keys");
        EXPECT_EQ(got.second, 200) << got.first;
        EXPECT_EQ(got.first.find(k_secret), std::string::npos) << got.first;
        const json view = json::parse(got.first, nullptr, false);
        if (!view.is_object() || !view.contains("keys")) return nullptr;
        for (const json& key : view["keys"])
            if (key["name"] == name) return key;
        return nullptr;
    }
    // A tandem frame of the library that declares the key, opened as a session of A's
    // home, while A is stopped.
    void plant_frame() {
        spill(a.folder() / "frames" / "weather" / "frame.json",
              R"({"name":"Weather","frame_type":"Tandem",)"
              R"("permissions_backend":{"keys":{"weather":"reads the forecast"}}})");
        spill(a.folder() / "frames" / "weather" / "public" / "index.html", "<p>weather</p>");
        spill(a.folder() / "frames" / "weather" / "frame.ts",
              "export default { async fetch() { return new Response('forecast'); } };\n");
        auto record = space::Space::load(home_folder());
        ASSERT_TRUE(record);
        space::Session session;
        session.id = k_session;
        session.frame = "weather";
        session.title = "Weather";
        record->sessions.push_back(session);
        ASSERT_TRUE(record->save(home_folder()));
    }
};

// Short names: the test's folder carries them, and a control socket's path
// has room for about a hundred bytes.
TEST_F(KeysProgram, SetHereTakenThere) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair_mine());
    ASSERT_NO_FATAL_FAILURE(plant_frame());
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(reach_home_at_a());

    // The frame's ask, recorded when its session started.
    json key;
    ASSERT_TRUE(eventually([&] { return (key = key_at(a, "weather")).is_object(); }, k_long)) << logs();
    ASSERT_EQ(key["uses"].size(), 1u) << key.dump();
    const json use = key["uses"][0];
    EXPECT_EQ(use["granted"], nullptr);
    EXPECT_EQ(use["reason"], "reads the forecast");
    EXPECT_EQ(use["space"], home);
    EXPECT_EQ(use["address"], home + "/" + use["frame"].get<std::string>());
    EXPECT_EQ(key["set"], false);
    const std::string decide = "keys/weather/uses/" + home + "/" + use["frame"].get<std::string>();

    // The value set while the change feed is polled: it wakes with the
    // topic alone.
    const std::string body = std::string(R"({"description":" Forecast ","value":")") + k_secret + R"("})";
    Said set;
    const FeedWake woke = wake_on(
        [&](const std::string& query) {
            const Said got = owner_ask(a, "GET", query);
            return got.first + " " + std::to_string(got.second);
        },
        [&](int) { set = owner_ask(a, "PUT", "keys/weather", body); });
    EXPECT_EQ(set, Said("", 204));
    EXPECT_EQ(woke.topic, std::optional<std::string>("keys")) << woke.answer;
    EXPECT_EQ(woke.answer.find(k_secret), std::string::npos) << woke.answer;
    EXPECT_EQ(owner_ask(a, "POST", decide, R"({"granted":true})"), Said("", 204));
    key = key_at(a, "weather");
    EXPECT_EQ(key["set"], true);
    EXPECT_EQ(key["description"], "Forecast");
    EXPECT_EQ(key["uses"][0]["granted"], true);
    EXPECT_EQ(owner_ask(a, "POST", decide, R"({"granted":false})"), Said("", 204));
    EXPECT_EQ(key_at(a, "weather")["uses"][0]["granted"], false);
    EXPECT_EQ(owner_ask(a, "POST", "keys/weather/uses/" + home + "/no_such_frame", R"({"granted":true})"),
              Said(R"(that frame has not asked for the key "weather")", 400));
    EXPECT_EQ(owner_ask(a, "PUT", "keys/Weather", R"({"value":"x"})"), Said("a key name is 1–32 of a-z, 0-9 and _", 400));

    // The second device takes the key, its description and the refusal in.
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    json there;
    EXPECT_TRUE(eventually(
        [&] {
            there = key_at(b, "weather");
            return there.is_object() && there["set"] == true && there["description"] == "Forecast" &&
                   there["uses"].size() == 1 && there["uses"][0]["granted"] == false;
        },
        k_long))
        << there.dump() << logs();
    stop(b);
}

}  // namespace
}  // namespace tarnwick::testing::keys_program_test

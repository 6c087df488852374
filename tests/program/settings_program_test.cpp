// The person's settings through a real program's owner API, with curl: the
// colour mode, presence, the chat sound, the public profile and the desktop
// notices' switch, each answer's status, words and key order, and
// `person.json` and `profile.json` read back after each change. Then the
// person's second computer (B, one of their own, keeping a copy of the
// home) takes the person's settings in through the home's own rows, while
// the two `profile.json` flags stay A's alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "eventually.hpp"
#include "model/keeper.hpp"
#include "owner_api.hpp"
#include "two_devices.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::testing::settings_program_test {
namespace {

namespace fs = std::filesystem;
using Said = std::pair<std::string, int>;

constexpr auto k_long = std::chrono::seconds(150);
constexpr const char* k_not_a_mode = "a mode is day, night or system";

class SettingsProgram : public TwoDevices {
protected:
    Said put(const std::string& route, const std::string& body) { return owner_ask(a, "PUT", route, body); }
    // A's keeper as it stands in A's `person.json`.
    keeper::Keeper a_keeper() const { return keeper::Keeper::load(a.folder()); }
    json person_file(const Side& side) const {
        return json::parse(slurp(side.folder() / "person.json"), nullptr, false);
    }
    // A body too long for a command line, sent from a file.
    Said put_file(const std::string& route, const std::string& body) {
        const fs::path file = temp() / "body.json";
        std::ofstream(file, std::ios::binary) << body;
        const std::string web = web_base(*a.running);
        (void)owner_ask(a, "GET", "presence");  // signs in once
        const std::string said = curl("-H 'Authorization: Bearer " + owner_tokens[a.name + web] +
                                      "' -X PUT -H 'Content-Type: application/json' --data-binary @" + file.string() +
                                      " '" + web + "/owner/api/" + route + "'");
        const auto space = said.rfind(' ');
        return {said.substr(0, space), std::atoi(said.c_str() + space + 1)};
    }
};

// Short names: the test's folder carries them, and a control socket's path
// has room for about a hundred bytes.
TEST_F(SettingsProgram, ChangedHereTakenThere) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair_mine());
    // A's other flag, written as its route writes it (which a server
    // refuses: its room is always open from away).
    ASSERT_TRUE(vault::set_profile_flag(a.folder(), "remote_room", true));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(reach_home_at_a());

    // ---- the colour mode ----
    EXPECT_EQ(put("mode", R"({"mode":"Night"})"), Said(k_not_a_mode, 400));
    EXPECT_EQ(put("mode", R"({"mode":" day"})"), Said(k_not_a_mode, 400));
    EXPECT_EQ(put_file("mode", json{{"mode", std::string(1024 * 1024, 'n')}}.dump()), Said(k_not_a_mode, 400));
    EXPECT_EQ(a_keeper().mode, std::nullopt) << "nothing stored by a refusal";
    EXPECT_EQ(put("mode", R"({"mode":"system"})"), Said(R"({"mode":"system"})", 200));
    EXPECT_FALSE(person_file(a).contains("mode"));
    EXPECT_EQ(put("mode", R"({"mode":"night"})"), Said(R"({"mode":"night"})", 200));
    EXPECT_EQ(a_keeper().mode, std::optional<std::string>("night"));

    // ---- hostile bodies store nothing ----
    const std::string before = slurp(a.folder() / "person.json");
    EXPECT_EQ(put("mode", R"({"mode":"day","mode":"day"})").second, 400);
    EXPECT_EQ(put("mode", R"({"mode":["day"]})").second, 422);
    EXPECT_EQ(put("presence", R"({"on":"no"})").second, 422);
    EXPECT_EQ(put("chat_sound", R"([true])").second, 422);
    EXPECT_EQ(put("public_profile", R"({})").second, 422);
    EXPECT_EQ(put("os_notify", R"({"on":true,"on":false})").second, 400);
    EXPECT_EQ(slurp(a.folder() / "person.json"), before);
    EXPECT_FALSE(vault::profile_flag(a.folder(), "os_notify"));

    // ---- presence, the chat sound and the public profile ----
    EXPECT_EQ(owner_ask(a, "GET", "presence"), Said(R"({"contacts":[],"on":true})", 200));
    EXPECT_EQ(put("presence", R"({"on":false})"), Said(R"({"contacts":[],"on":false})", 200));
    EXPECT_EQ(a_keeper().presence, std::optional<bool>(false));
    EXPECT_EQ(a_keeper().chat_sound, std::nullopt) << "unset before any change, and on";
    EXPECT_EQ(put("chat_sound", R"({"on":false})"), Said(R"({"on":false})", 200));
    EXPECT_EQ(person_file(a).value("chat_sound", json()), false);
    const std::size_t pushed = relay.puts_of(a.person_key->address()).size();
    EXPECT_EQ(put("public_profile", R"({"on":true})"), Said(R"({"on":true,"published":true})", 200)) << logs();
    EXPECT_EQ(person_file(a).value("public_profile", json()), true);
    EXPECT_GT(relay.puts_of(a.person_key->address()).size(), pushed) << "the person record was pushed";

    // ---- this device's own flags ----
    EXPECT_EQ(put("os_notify", R"({"on":true})"), Said("", 204));
    EXPECT_TRUE(vault::profile_flag(a.folder(), "os_notify"));
    EXPECT_FALSE(person_file(a).contains("os_notify"));

    // ---- the second device takes the person's settings in ----
    ASSERT_EQ(keeper::Keeper::load(b.folder()).mode, std::nullopt) << "B knows nothing of it before it runs";
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    const auto taken = [&] {
        const keeper::Keeper k = keeper::Keeper::load(b.folder());
        return k.mode == std::optional<std::string>("night") && k.presence == std::optional<bool>(false) &&
               k.chat_sound == std::optional<bool>(false) && k.public_profile == std::optional<bool>(true);
    };
    EXPECT_TRUE(eventually(taken, k_long)) << person_file(b).dump() << logs();
    EXPECT_FALSE(vault::profile_flag(b.folder(), "os_notify")) << "desktop notices stay A's";
    EXPECT_FALSE(vault::profile_flag(b.folder(), "remote_room")) << "the room from away stays A's";

    // And back: B's change reaches A, whose flags B's own switch leaves.
    EXPECT_EQ(owner_ask(b, "PUT", "mode", R"({"mode":"day"})"), Said(R"({"mode":"day"})", 200));
    EXPECT_EQ(owner_ask(b, "PUT", "os_notify", R"({"on":false})"), Said("", 204));
    EXPECT_TRUE(eventually([&] { return a_keeper().mode == std::optional<std::string>("day"); }, k_long)) << logs();
    EXPECT_TRUE(vault::profile_flag(a.folder(), "os_notify"));
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::settings_program_test

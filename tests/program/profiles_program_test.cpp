// Two profiles of one data root, both real programs: `default`, started as
// the tray starts it, and `work`. The list from the first names both
// running with the other's port; switch, rename and discard asks are
// collected once as the tray collects them; the keeper's own frames at the
// home's door, asking as `home` and `agent`, are kept out of every profile
// route. (A `manage` session comes only from a sign-in over the network;
// the routes' in-process tests refuse it.)

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "stopped_home.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::profiles_program_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

constexpr const char* k_vault_only = "this one is done on the machine that keeps the vault";

class ProfilesProgram : public ProgramTest {
protected:
    ProfilesProgram() : ProgramTest("1818181818181818181818181818181818181818181818181818181818181818") {}
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    }
    void TearDown() override {
        if (work) stop_program(*work, temp() / "accounts" / "work");
        if (main) stop(*main);
        ProgramTest::TearDown();
    }
    Environment env_of(const std::string& profile) const {
        Environment out = env();
        out["TARNWICK1_PROFILE"] = profile;
        if (profile == "default") out["TARNWICK1_SUPERVISED"] = "1";
        return out;
    }
    // The tray holds a supervised program's standard input open.
    std::unique_ptr<Running> run(const std::string& profile) {
        auto program = std::make_unique<Running>(std::vector<std::string>{}, env_of(profile), profile == "default");
        EXPECT_TRUE(program->wait_out("\n  lookups  : ")) << program->out() << program->err();
        return program;
    }
    // "<body> <status>" from the default profile's owner API.
    std::string api(const std::string& method, const std::string& path, const std::string& body = {}) {
        std::string args = "--path-as-is -X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(args + " '" + base + "/owner/api/profiles" + path + "'");
    }

    // The keeper's two frames in the default profile's home, while it is
    // stopped: a home frame (`home`) and a conjure frame (`agent`).
    void plant_frames() {
        for (const auto& [id, kind] : {std::pair{"own_page", "home"}, std::pair{"helper", "conjure"}}) {
            spill(folder() / "frames" / id / "frame.json", std::string(R"({"name":"x","kind":")") + kind + R"("})");
            spill(folder() / "frames" / id / "index.html", "<p>x</p>");
        }
        for (auto& [dir, record] : space::all(folder(), Env::system())) {
            if (!record.home) continue;
            for (const auto& [id, frame] : {std::pair{"page_1", "own_page"}, std::pair{"helper_1", "helper"}}) {
                space::Session session;
                session.id = id;
                session.frame = frame;
                session.title = id;
                record.sessions.push_back(session);
            }
            ASSERT_TRUE(record.save(dir));
        }
        read_stopped_home(folder(), home);
        ASSERT_TRUE(home.person);
    }
    Answer at_door(const std::string& line, const std::string& body = {}) {
        const std::string way = home.way(door_port());
        auto token = peer::sign_in(way, home.address, home.cap,
                                   peer::Signer{"did:dht:" + home.person->address(), std::nullopt, *home.person});
        if (!token) return {0, token.error().message()};
        auto reply = peer::wt::request(way, home.address, home.cap, line + " s:" + *token, body);
        if (!reply) return {0, "no answer"};
        return {reply->status, reply->body};
    }

    std::unique_ptr<Running> main;
    std::unique_ptr<Running> work;
    std::string base;
    std::string token;
    StoppedHome home;
};

// Short names: the test's folder carries them, and a control socket's path
// has room for about a hundred bytes.
TEST_F(ProfilesProgram, TrayAsks) {
    auto first = run("default");
    stop(*first);
    ASSERT_NO_FATAL_FAILURE(plant_frames());
    work = run("work");
    const std::string work_base = web_base(*work);
    ASSERT_FALSE(work_base.empty()) << work->out();
    main = run("default");
    base = web_base(*main);
    ASSERT_FALSE(base.empty()) << main->out();
    token = owner_token(base, env_of("default"));
    ASSERT_FALSE(token.empty());

    const std::string listed = api("GET", "");
    ASSERT_TRUE(listed.ends_with(" 200")) << listed;
    const json view = json::parse(listed.substr(0, listed.rfind(' ')));
    EXPECT_EQ(view["tray"], true);
    EXPECT_EQ(view["discard"], true) << "an unnamed account with a second beside it";
    ASSERT_EQ(view["profiles"].size(), 2u) << listed;
    const json& mine = view["profiles"][0];
    const json& other = view["profiles"][1];
    EXPECT_EQ(mine["name"], "default");
    EXPECT_EQ(mine["current"], true);
    EXPECT_EQ(mine["running"], true);
    EXPECT_EQ(mine["port"], std::stoi(base.substr(base.rfind(':') + 1)));
    EXPECT_EQ(other["name"], "work");
    EXPECT_EQ(other["current"], false);
    EXPECT_EQ(other["running"], true) << "its control socket answers";
    EXPECT_EQ(other["port"], std::stoi(work_base.substr(work_base.rfind(':') + 1)));

    EXPECT_EQ(api("POST", "/switch", R"({"name":"work"})"), R"({"name":"work","ok":true} 200)");
    EXPECT_EQ(api("GET", "/switch"), R"({"name":"work","rename":false} 200)");
    EXPECT_EQ(api("GET", "/switch"), "null 200") << "taken once";
    EXPECT_EQ(api("POST", "/rename", R"({"name":"Home Office"})"), R"({"folder":"home_office","ok":true} 200)");
    EXPECT_EQ(api("POST", "/discard"), R"({"ok":true} 200)");
    EXPECT_EQ(api("GET", "/switch"), R"({"discard":true,"name":"home_office","rename":true} 200)");
    EXPECT_EQ(api("GET", "/switch"), "null 200");

    peer::run_on(client.io);
    const std::string refused = std::to_string(403) + " " + k_vault_only;
    for (const std::string frame : {"page_1", "helper_1"}) {
        SCOPED_TRACE(frame);
        const struct {
            std::string line;
            std::string body;
        } asks[] = {
            {"OWNER GET /profiles", ""},
            {"OWNER POST /profiles/switch", R"({"name":"work"})"},
            {"OWNER GET /profiles/switch", ""},
            {"OWNER POST /profiles/rename", R"({"name":"Elsewhere"})"},
            {"OWNER POST /profiles/discard", ""},
        };
        for (const auto& ask : asks) {
            const Answer got = at_door(ask.line + " f:" + frame, ask.body);
            EXPECT_EQ(std::to_string(got.first) + " " + got.second, refused) << ask.line;
        }
    }
    EXPECT_EQ(api("GET", "/switch"), "null 200") << "no refused ask was stored";
}

}  // namespace
}  // namespace tarnwick::testing::profiles_program_test

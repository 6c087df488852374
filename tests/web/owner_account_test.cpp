// The person's settings through the owner API: the colour mode, presence,
// the chat sound, the public profile and the desktop notices' switch; each
// route's answer key by key, what `person.json` and `profile.json` hold
// afterwards, the topics told, the refusals of hostile bodies and of the
// grants that may only read.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/keeper.hpp"
#include "vault/profile_file.hpp"
#include "web/path_rules.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_account_test {
namespace {

constexpr std::uint64_t k_t0 = 1'700'000'000;

class OwnerAccount : public RosterSite {
protected:
    void SetUp() override {
        RosterSite::SetUp();
        clock.set_wall(k_t0 * 1000 + 250);
        // `person.json` on disk from the start, so that a refusal is seen
        // to leave it byte for byte.
        ASSERT_TRUE(d->change_keeper([](keeper::Keeper&) {}));
        ASSERT_TRUE(std::filesystem::exists(d->dir() / "person.json"));
        (void)told();
    }

    Response put(const std::string& route, const std::string& body, daemon::Principal who = as(daemon::Grant::local)) {
        return ask("PUT", "/owner/api/" + route, body, std::move(who));
    }
    // The keeper as saved, read from the file rather than from memory.
    keeper::Keeper saved() const { return keeper::Keeper::load(d->dir()); }
    // The topics told since the last look, sorted: the handler's own and the
    // announce layer's come from two places.
    std::vector<std::string> topics() {
        auto out = told();
        std::ranges::sort(out);
        return out;
    }
    bool os_notify() const { return vault::profile_flag(d->dir(), "os_notify"); }

    testing::ScopedEnv test_mode_on{"TARNWICK1_TEST_MODE", "1"};  // the relay speaks plain http
};

using Topics = std::vector<std::string>;

// ---- the colour mode ----

TEST_F(OwnerAccount, TheModeIsOneOfThreeWordsByteForByte) {
    const struct {
        std::string mode;
        std::string answer;
        std::optional<std::string> stored;
    } cases[] = {
        {"night", R"(200 {"mode":"night"})", "night"},
        {"Night", "400 a mode is day, night or system", "night"},
        {" day", "400 a mode is day, night or system", "night"},
        {"day ", "400 a mode is day, night or system", "night"},
        {"", "400 a mode is day, night or system", "night"},
        {"day", R"(200 {"mode":"day"})", "day"},
        {std::string("day\0", 4), "400 a mode is day, night or system", "day"},
        {std::string(1024 * 1024, 'n'), "400 a mode is day, night or system", "day"},
        // "system" stores no mode at all.
        {"system", R"(200 {"mode":"system"})", std::nullopt},
        {"SYSTEM", "400 a mode is day, night or system", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string shown = c.mode.substr(0, 16);
        EXPECT_EQ(said(put("mode", json{{"mode", c.mode}}.dump())), c.answer) << shown;
        EXPECT_EQ(saved().mode, c.stored) << shown;
        EXPECT_EQ(d->keeper().mode, c.stored) << shown;
        EXPECT_EQ(topics(), c.answer.starts_with("200") ? Topics{"mode"} : Topics{}) << shown;
    }
    const std::string text = testing::slurp(d->dir() / "person.json");
    EXPECT_EQ(json::parse(text).count("mode"), 0u) << text;
}

TEST_F(OwnerAccount, AFailedSaveLeavesTheModeAsItWas) {
    ASSERT_EQ(put("mode", R"({"mode":"night"})").status, 200);
    const std::filesystem::path file = d->dir() / "person.json";
    const std::string before = testing::slurp(file);
    // A folder in the file's place: the rename over it fails.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const Response refused = put("mode", R"({"mode":"day"})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(d->keeper().mode, std::optional<std::string>("night"));
    EXPECT_EQ(topics(), Topics{"mode"}) << "the first change alone was told";
    std::filesystem::remove(file);
    std::ofstream(file) << before;
}

// ---- hostile bodies, for every route's reader ----

TEST_F(OwnerAccount, BodiesOfTheWrongShapeChangeNothing) {
    const std::string person = testing::slurp(d->dir() / "person.json");
    const std::string profile = testing::slurp(d->dir() / "profile.json");
    const struct {
        std::string route;
        std::string body;
        int status;
    } cases[] = {
        {"mode", R"({"mode":1})", 422},
        {"mode", R"({"mode":null})", 422},
        {"mode", R"({"mod":"day"})", 422},
        {"mode", R"(["day"])", 422},
        {"mode", R"("day")", 422},
        {"mode", R"({"mode":"day","mode":"night"})", 400},
        {"mode", R"({"mode":"day")", 400},
        {"presence", R"({"on":"false"})", 422},
        {"presence", R"({"on":0})", 422},
        {"presence", R"({})", 422},
        {"presence", R"({"on":false,"on":true})", 400},
        {"chat_sound", R"({"on":null})", 422},
        {"chat_sound", R"([false])", 422},
        {"chat_sound", R"({"on":true,"on":false})", 400},
        {"public_profile", R"({"on":"true"})", 422},
        {"public_profile", R"({"on":true,"on":true})", 400},
        {"os_notify", R"({"on":1})", 422},
        {"os_notify", R"({"on":true,"on":true})", 400},
        {"os_notify", "", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(put(c.route, c.body).status, c.status) << c.route << " " << c.body;
    // Not sent as JSON: refused before the body is read.
    Request plain;
    plain.method = "PUT";
    plain.target = "/owner/api/mode";
    plain.body = R"({"mode":"day"})";
    plain.headers.emplace_back("Content-Type", "text/plain");
    plain.principal = as(daemon::Grant::local);
    std::promise<Response> answered;
    site->serve(std::move(plain), [&](Response a) { answered.set_value(std::move(a)); });
    EXPECT_EQ(answered.get_future().get().status, 415);

    EXPECT_EQ(testing::slurp(d->dir() / "person.json"), person);
    EXPECT_EQ(testing::slurp(d->dir() / "profile.json"), profile);
    EXPECT_EQ(topics(), Topics{});
}

// ---- presence and the chat sound ----

TEST_F(OwnerAccount, PresenceIsAnsweredAsItsViewBeforeAndAfterAChange) {
    EXPECT_EQ(said(ask("GET", "/owner/api/presence")), R"(200 {"contacts":[],"on":true})");
    EXPECT_EQ(topics(), Topics{}) << "a read tells nothing";
    EXPECT_EQ(said(put("presence", R"({"on":false})")), R"(200 {"contacts":[],"on":false})");
    EXPECT_EQ(saved().presence, std::optional<bool>(false));
    // The daemon's own telling and the announce layer's.
    EXPECT_EQ(topics(), (Topics{"presence", "presence"}));
    EXPECT_EQ(said(ask("GET", "/owner/api/presence")), R"(200 {"contacts":[],"on":false})");
    EXPECT_EQ(said(put("presence", R"({"on":true})")), R"(200 {"contacts":[],"on":true})");
    EXPECT_EQ(saved().presence, std::optional<bool>(true));
}

TEST_F(OwnerAccount, TheChatSoundIsAnsweredAsStored) {
    EXPECT_EQ(saved().chat_sound, std::nullopt) << "before any change nothing is stored, and that counts as on";
    EXPECT_EQ(said(put("chat_sound", R"({"on":true})")), R"(200 {"on":true})");
    EXPECT_EQ(saved().chat_sound, std::optional<bool>(true));
    EXPECT_EQ(said(put("chat_sound", R"({"on":false})")), R"(200 {"on":false})");
    EXPECT_EQ(saved().chat_sound, std::optional<bool>(false));
    EXPECT_EQ(topics(), (Topics{"chat_sound", "chat_sound"}));
}

// ---- the public profile ----

TEST_F(OwnerAccount, ThePublicProfileIsStoredThenPublished) {
    const std::string person = d->user_did().substr(std::string("did:dht:").size());
    const std::size_t pushed = puts_of(person).size();
    EXPECT_EQ(said(put("public_profile", R"({"on":true})")), R"(200 {"on":true,"published":true})");
    EXPECT_EQ(saved().public_profile, std::optional<bool>(true));
    EXPECT_TRUE(wait_puts(person, pushed + 1)) << "the record went to the relay";
    const Topics told_now = topics();
    EXPECT_NE(std::ranges::find(told_now, "public_profile"), told_now.end());
    EXPECT_EQ(said(put("public_profile", R"({"on":false})")), R"(200 {"on":false,"published":true})");
    EXPECT_EQ(saved().public_profile, std::optional<bool>(false));
}

TEST_F(OwnerAccount, APublicProfileOnADeviceWithoutTheIdentityIsKeptButNotPublished) {
    ASSERT_TRUE(d->vault().become_device(as_bytes(fresh_did()), as_bytes("delegation")));
    EXPECT_EQ(said(put("public_profile", R"({"on":true})")), "400 this device holds no identity");
    EXPECT_EQ(saved().public_profile, std::optional<bool>(true)) << "the setting stays stored";
    EXPECT_EQ(topics(), Topics{}) << "no success, no topic";
}

// ---- desktop notices' switch ----

TEST_F(OwnerAccount, TheDesktopNoticesSwitchIsThisDevicesFlag) {
    d->people().notified_up_to = 42;
    const Response on = put("os_notify", R"({"on":true})");
    EXPECT_EQ(on.status, 204);
    EXPECT_EQ(on.body, "");
    EXPECT_TRUE(os_notify());
    // What arrives from the current second on becomes a notice.
    EXPECT_EQ(d->people().notified_up_to, k_t0 * 1000 - 1);
    EXPECT_EQ(topics(), (Topics{"me", "os_notify"}));
    EXPECT_EQ(json::parse(testing::slurp(d->dir() / "person.json")).count("os_notify"), 0u) << "never in person.json";

    clock.set_wall((k_t0 + 5) * 1000);
    EXPECT_EQ(put("os_notify", R"({"on":false})").status, 204);
    EXPECT_FALSE(os_notify());
    EXPECT_EQ(d->people().notified_up_to, (k_t0 + 5) * 1000 - 1) << "the mark moves when switched off too";
}

// ---- who may change them ----

TEST_F(OwnerAccount, HomeAndAgentSessionsMayReadButNotChange) {
    const std::string person = testing::slurp(d->dir() / "person.json");
    const struct {
        std::string route;
        std::string body;
    } changes[] = {
        {"mode", R"({"mode":"night"})"},       {"presence", R"({"on":false})"},   {"chat_sound", R"({"on":false})"},
        {"public_profile", R"({"on":true})"}, {"os_notify", R"({"on":true})"},
    };
    const struct {
        daemon::Grant grant;
        std::string_view sentence;
    } refused[] = {{daemon::Grant::home, k_read_only}, {daemon::Grant::agent, k_agent_refused}};
    for (const auto& who : refused) {
        daemon::Principal principal = as(who.grant);
        if (who.grant == daemon::Grant::agent) principal.agent = "helper";
        for (const auto& c : changes)
            EXPECT_EQ(said(put(c.route, c.body, principal)), "403 " + std::string(who.sentence)) << c.route;
        EXPECT_EQ(said(ask("GET", "/owner/api/presence", std::nullopt, principal)), R"(200 {"contacts":[],"on":true})");
    }
    EXPECT_EQ(testing::slurp(d->dir() / "person.json"), person);
    EXPECT_FALSE(os_notify());
    // A managing session changes them as the local one does.
    EXPECT_EQ(said(put("mode", R"({"mode":"night"})", as(daemon::Grant::manage))), R"(200 {"mode":"night"})");
}

}  // namespace
}  // namespace tarnwick::web::owner_account_test

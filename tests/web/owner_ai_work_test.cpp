// Where agents work and the desktop notices' feed through the owner API:
// the choice as stored in `person.json` and answered afterwards, its
// refusals leaving the file as it was; the feed handing each waiting item
// out once after the switch is turned on, and never to two readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/keeper_settings.hpp"
#include "daemon/people/people.hpp"
#include "daemon/views.hpp"
#include "model/keeper.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_ai_work_test {
namespace {

// In seconds, while the clock and the notices count milliseconds; hence the factor 1000 wherever
// it is used.
constexpr std::uint64_t k_t0 = 1'700'000'000;

// Each choice can be seen in three places: saved() reads the keeper afresh from the folder,
// d->keeper() is what the daemon holds in memory, and told() gives the topics announced since it
// was last called. A success must show in all three, a refusal in none.
class OwnerAiWork : public RosterSite {
protected:
    void SetUp() override {
        RosterSite::SetUp();
        // The odd 250 milliseconds would show up if a time were cut to whole seconds on its way.
        clock.set_wall(k_t0 * 1000 + 250);
        // A change that alters nothing still has to succeed. What it announces is thrown away by
        // told() afterwards, so that the tests count only the topics of their own requests.
        ASSERT_TRUE(d->change_keeper([](keeper::Keeper&) {}));
        (void)told();
    }

    Response put(const std::string& route, const std::string& body) { return ask("PUT", "/owner/api/" + route, body); }
    keeper::Keeper saved() const { return keeper::Keeper::load(d->dir()); }
    // The raw bytes, so that a comparison also notices a rewrite that changes only the form.
    std::string person_file() const { return testing::slurp(d->dir() / "person.json"); }

    testing::ScopedEnv test_mode_on{"TARNWICK1_TEST_MODE", "1"};
};

using Topics = std::vector<std::string>;
using Stored = std::optional<keeper::AiWork>;

// ---- where agents work ----

TEST_F(OwnerAiWork, TheChoiceKeepsClearsOrReplacesItsSpace) {
    const std::string first = own("Drafts", 11);
    const std::string second = own("Notes", 12);
    // The steps depend on their order, since each starts from what the one before stored. A body
    // without `space` keeps the stored one, and the empty text clears it. After "a space named"
    // the store holds {true, first}; a bare off makes it {false, first}, not nothing. Only off
    // together with no space is stored as no choice at all.
    const struct {
        std::string name;
        std::string body;
        std::string answer;
        Stored stored;
    } steps[] = {
        {"off with nothing stored stores nothing", R"({"on":false})", R"(200 {"on":false})", std::nullopt},
        {"on without a space", R"({"on":true})", R"(200 {"on":true})", keeper::AiWork{true, std::nullopt}},
        {"a space named", json{{"on", true}, {"space", first}}.dump(),
         R"(200 {"on":true,"space":")" + first + R"("})", keeper::AiWork{true, first}},
        {"on with no space keeps it", R"({"on":true})", R"(200 {"on":true,"space":")" + first + R"("})",
         keeper::AiWork{true, first}},
        {"off with no space keeps it", R"({"on":false})", R"(200 {"on":false,"space":")" + first + R"("})",
         keeper::AiWork{false, first}},
        {"another space replaces it", json{{"on", true}, {"space", second}}.dump(),
         R"(200 {"on":true,"space":")" + second + R"("})", keeper::AiWork{true, second}},
        {"the empty text clears it", R"({"on":true,"space":""})", R"(200 {"on":true})",
         keeper::AiWork{true, std::nullopt}},
        {"off and cleared stores nothing", R"({"on":false,"space":""})", R"(200 {"on":false})", std::nullopt},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(said(put("ai_work", step.body)), step.answer) << step.name;
        // The file and the daemon's memory are compared apart, because either could be updated
        // without the other.
        EXPECT_EQ(saved().ai_work, step.stored) << step.name;
        EXPECT_EQ(d->keeper().ai_work, step.stored) << step.name;
        // Exactly one topic for each success, also for the first step, which stores nothing. The
        // call empties the list for the next step as well.
        EXPECT_EQ(told(), Topics{"ai_work"}) << step.name;
    }
    EXPECT_EQ(json::parse(person_file()).count("ai_work"), 0u) << "no choice left, none written";
}

TEST_F(OwnerAiWork, SpacesThatAreNoPlaceForAToolsWorkChangeNothing) {
    // The callback turns an ordinary space into the home, so only these two fields set it apart
    // from the spaces that are accepted.
    const std::string home = own("Home", 4, [](space::Space& r) {
        r.home = true;
        r.tier = space::Tier::own;
    });
    const std::string kept = own("Drafts", 11);
    // A valid choice goes in first. With nothing stored, a refusal that wrongly cleared the choice
    // would go unnoticed.
    ASSERT_EQ(put("ai_work", json{{"on", true}, {"space", kept}}.dump()).status, 200);
    (void)told();
    const std::string before = person_file();
    const std::string long_name(4096, 'a');
    // The NUL sits after the fourth character of a real address. The refusal must repeat the whole
    // text, so a name cut at the NUL fails the comparison.
    const std::string with_nul = kept.substr(0, 4) + std::string(1, '\0') + kept.substr(4);
    // An empty answer accepts 400 or 422 with whatever text; the other rows fix the status and the
    // words.
    const struct {
        std::string name;
        std::string body;
        std::string answer;
    } cases[] = {
        {"the home", json{{"on", true}, {"space", home}}.dump(), "400 home is no place for a tool's work"},
        {"a space not here", json{{"on", true}, {"space", long_name}}.dump(),
         "400 this device did not join " + long_name},
        {"NUL inside", json{{"on", true}, {"space", with_nul}}.dump(), "400 this device did not join " + with_nul},
        {"on missing", json{{"space", kept}}.dump(), "422 the body lacks the field `on`"},
        {"on not a boolean", R"({"on":1})", ""},
        {"space not a text", R"({"on":true,"space":null})", ""},
        {"a repeated key", R"({"on":true,"on":false})", ""},
    };
    for (const auto& c : cases) {
        const Response got = put("ai_work", c.body);
        if (c.answer.empty()) EXPECT_TRUE(got.status == 400 || got.status == 422) << c.name << " " << said(got);
        else EXPECT_EQ(said(got), c.answer) << c.name;
        // Checked after each case, so a failure names the body that changed the choice; the file
        // is compared once, after the last.
        EXPECT_EQ(d->keeper().ai_work, Stored(keeper::AiWork{true, kept})) << c.name;
    }
    EXPECT_EQ(person_file(), before);
    EXPECT_EQ(told(), Topics{}) << "no success, no topic";
}

TEST_F(OwnerAiWork, AFailedSaveLeavesTheChoiceAsItWas) {
    const std::string kept = own("Drafts", 11);
    ASSERT_EQ(put("ai_work", json{{"on", true}, {"space", kept}}.dump()).status, 200);
    (void)told();
    const std::filesystem::path file = d->dir() / "person.json";
    // Kept so that the file can be put back at the end.
    const std::string before = testing::slurp(file);
    // A folder in the file's place: the rename over it fails.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    // Either body would change the choice if it were saved: the first to {false, kept}, the second
    // to {true, no space}. Memory staying at {true, kept} therefore shows that the daemon takes
    // over a choice only when the save succeeds.
    for (const std::string body : {R"({"on":false})", R"({"on":true,"space":""})"}) {
        EXPECT_EQ(put("ai_work", body).status, 400) << body;
        EXPECT_EQ(d->keeper().ai_work, Stored(keeper::AiWork{true, kept})) << body;
    }
    EXPECT_EQ(told(), Topics{});
    // Clears the folder away before the old text is written back under its name. remove deletes a
    // folder only when it is empty, so it throws if the failed saves left something inside.
    std::filesystem::remove(file);
    std::ofstream(file) << before;
}

// ---- the desktop notices' feed ----

class OsNotifications : public OwnerAiWork {
protected:
    // A waiting item of a kind the view takes as it is; noticed from the
    // first gathering on.
    void notice(const std::string& address) {
        // Goes straight into the daemon's cache, past whatever normally fills it. The item has no
        // time of its own, so its `at` is the clock's time when it is first gathered, not when it
        // is pushed here.
        d->caches().key_notices.with([&](std::vector<json>& notices) {
            notices.push_back(json{{"address", address}, {"kind", "readdressed"}});
        });
    }
    // Not a plain read: what one call returns, the next no longer has.
    std::string feed() { return said(ask("GET", "/owner/api/os_notifications")); }
    // The whole answer for a single notice. The keys stand in alphabetical order, and this kind
    // gets the general text.
    static std::string one(std::uint64_t at) {
        return R"(200 [{"at":)" + std::to_string(at) + R"(,"kind":"readdressed","text":"Something is waiting for you"}])";
    }
};

TEST_F(OsNotifications, EachNewItemIsHandedOutOnceAfterTheSwitchIsOn) {
    notice("old");
    // Any value the feed would not choose by itself will do; it must still be there after a read
    // with the switch off.
    d->people().notified_up_to = 42;
    EXPECT_EQ(feed(), "200 []") << "off";
    EXPECT_EQ(d->people().notified_up_to, 42u) << "off leaves the mark alone";

    // Gathering now fixes the old item's time at k_t0 * 1000 + 250, ten seconds before the switch
    // is turned on. Without this call the first gathering would be the feed after the switch, and
    // the item would count as new.
    ASSERT_TRUE(daemon::waiting(*d)) << "the old item is noticed now";
    clock.set_wall((k_t0 + 10) * 1000);
    ASSERT_EQ(put("os_notify", R"({"on":true})").status, 204);
    EXPECT_EQ(feed(), "200 []") << "what waited before the switch is never handed out";

    clock.set_wall((k_t0 + 20) * 1000 + 7);
    notice("new");
    EXPECT_EQ(feed(), one((k_t0 + 20) * 1000 + 7));
    // The mark moves to the time of the item handed out, which is why the next read finds nothing
    // above it.
    EXPECT_EQ(d->people().notified_up_to, (k_t0 + 20) * 1000 + 7);
    EXPECT_EQ(feed(), "200 []") << "once only";

    // Off and on again: what came meanwhile is old by then.
    ASSERT_EQ(put("os_notify", R"({"on":false})").status, 204);
    clock.set_wall((k_t0 + 30) * 1000);
    notice("while off");
    EXPECT_EQ(feed(), "200 []");
    // Gathers while the switch is still off, so the item's time lies before the switch at k_t0 +
    // 40 and it stays behind the mark.
    ASSERT_TRUE(daemon::waiting(*d));
    clock.set_wall((k_t0 + 40) * 1000);
    ASSERT_EQ(put("os_notify", R"({"on":true})").status, 204);
    EXPECT_EQ(feed(), "200 []");
}

TEST_F(OsNotifications, TwoReadersAtOnceNeverGetOneNotice) {
    ASSERT_EQ(put("os_notify", R"({"on":true})").status, 204);
    for (std::uint64_t round = 0; round < 20; ++round) {
        // Each round is a second later than the last, so its item lies above the mark the previous
        // round left. The clock is set before the readers start and stays still while they run.
        clock.set_wall((k_t0 + 1 + round) * 1000);
        notice("item " + std::to_string(round));
        // Sized before the threads start, so that the references they hold stay valid and each
        // writes only its own element.
        std::vector<json> got(4);
        {
            // A jthread joins when it is destroyed. The end of this block therefore waits for all
            // four readers, and `got` is read only afterwards.
            std::vector<std::jthread> readers;
            for (auto& out : got)
                readers.emplace_back([&out, this] {
                    const Response answer = ask("GET", "/owner/api/os_notifications");
                    // Any status but 200 leaves null here, which then fails as not being an array
                    // instead of counting as zero notices.
                    out = answer.status == 200 ? json::parse(answer.body) : json();
                });
        }
        std::size_t handed = 0;
        for (const json& answer : got) {
            ASSERT_TRUE(answer.is_array()) << round;
            handed += answer.size();
        }
        // One reader gets the item and the other three get empty lists. A sum of 0 would be a lost
        // notice, 2 or more a doubled one.
        EXPECT_EQ(handed, 1u) << "round " << round;
    }
}

TEST_F(OsNotifications, TheThresholdAndTheItemsTimes) {
    // Set in the profile directly and not through the route; every case then sets its own mark.
    ASSERT_TRUE(vault::set_profile_flag(d->dir(), "os_notify", true));
    // An item is handed out when its time lies above both the mark and `seen`: with mark 40 and
    // seen 55, 50 is dropped and 60 goes out. The mark then moves to the latest time handed out,
    // and stays at 40 when nothing is. A `when` that is no whole, non-negative number drops the
    // item; -70 read as unsigned would lie above every real time.
    const struct {
        std::string name;
        std::string waiting;
        std::uint64_t mark_before;
        std::string notices;
        std::uint64_t mark_after;
    } cases[] = {
        {"above the mark", R"({"items":[{"kind":"joined","when":50},{"kind":"joined","when":60}],"seen":0})", 40,
         R"([{"at":50,"kind":"joined","text":"Someone joined a space"},{"at":60,"kind":"joined","text":"Someone joined a space"}])",
         60},
        {"seen above the mark wins", R"({"items":[{"kind":"joined","when":50},{"kind":"joined","when":60}],"seen":55})",
         40, R"([{"at":60,"kind":"joined","text":"Someone joined a space"}])", 60},
        {"a negative seen counts as none", R"({"items":[{"kind":"joined","when":50}],"seen":-100})", 40,
         R"([{"at":50,"kind":"joined","text":"Someone joined a space"}])", 50},
        {"a fractional seen counts as none", R"({"items":[{"kind":"joined","when":50}],"seen":45.5})", 40,
         R"([{"at":50,"kind":"joined","text":"Someone joined a space"}])", 50},
        {"when missing, negative, fractional or text",
         R"({"items":[{"kind":"joined"},{"kind":"joined","when":-70},{"kind":"joined","when":70.5},{"kind":"joined","when":"80"}],"seen":0})",
         40, "[]", 40},
        {"no kind is null", R"({"items":[{"when":90}]})", 40,
         R"([{"at":90,"kind":null,"text":"Something is waiting for you"}])", 90},
        {"mail counts", R"({"items":[{"kind":"mail","unread":3,"when":91},{"kind":"mail","unread":1,"when":92},{"kind":"mail","when":93}]})",
         90, R"([{"at":91,"kind":"mail","text":"3 new notes"},{"at":92,"kind":"mail","text":"A new note"},{"at":93,"kind":"mail","text":"A new note"}])",
         93},
        {"chat without a name", R"({"items":[{"kind":"chat","when":94},{"kind":"chat","last":{"name":"Ada"},"when":95}]})",
         90, R"([{"at":94,"kind":"chat","text":"New message"},{"at":95,"kind":"chat","text":"New message from Ada"}])",
         95},
        {"items not a list", R"({"items":{"kind":"joined","when":99}})", 40, "[]", 40},
    };
    for (const auto& c : cases) {
        d->people().notified_up_to = c.mark_before;
        // Called with a waiting list made by hand, so times and malformed fields are exactly those
        // of the case.
        EXPECT_EQ(daemon::os_notifications(*d, json::parse(c.waiting)).dump(), c.notices) << c.name;
        EXPECT_EQ(d->people().notified_up_to, c.mark_after) << c.name;
    }
}

TEST_F(OsNotifications, OnlyTheVaultsOwnMachineMayRead) {
    // With the switch on there is a feed to refuse, so the answer cannot come from its being off.
    ASSERT_EQ(put("os_notify", R"({"on":true})").status, 204);
    for (const daemon::Grant grant : {daemon::Grant::manage, daemon::Grant::home, daemon::Grant::agent}) {
        daemon::Principal who = as(grant);
        // An agent's principal needs a name besides its grant.
        if (grant == daemon::Grant::agent) who.agent = "helper";
        EXPECT_EQ(said(ask("GET", "/owner/api/os_notifications", std::nullopt, who)),
                  "403 this one is done on the machine that keeps the vault");
    }
}

}  // namespace
}  // namespace tarnwick::web::owner_ai_work_test

// The backups routes through the site: the page, taking, opening and
// dropping a snapshot, the settings with their ranges, who may change
// what, what each change tells the feed, and ids that could reach outside
// the backups folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/feed.hpp"
#include "daemon/spaces_fixture.hpp"
#include "web/site.hpp"
#include "web/web_fixture.hpp"

namespace tarnwick::web::owner_backups_test {
namespace {

namespace fs = std::filesystem;
using testing::as;
using testing::slurp;
using testing::spill;

// Requests go through a whole site, and told() reads from the same daemon's feed how many
// "backups" notices they caused. Because told() also uses up what it counts, a bare call to it
// marks the point from which the next count runs.
class OwnerBackups : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        site = full_router(d, timers.after());
        // Subscribed last, so that nothing announced while the site was built reaches the counts.
        feed.emplace(d->feed().changes.subscribe());
    }
    // Both were made from the daemon, so they go before the base takes down its own part.
    void TearDown() override {
        feed.reset();
        site.reset();
        SpacesTest::TearDown();
    }
    // The target is sent as it stands, so escapes such as %2F reach the router unchanged. serve()
    // hands its answer to the callback, and it has to arrive before serve() returns; otherwise the
    // test fails and a response with status 0 is returned.
    Response ask(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                 daemon::Grant grant = daemon::Grant::local) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.peer = "127.0.0.1";
        r.principal = as(grant);
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response a) { answer = std::move(a); });
        EXPECT_TRUE(answer);
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    static std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }
    // How often the feed carried "backups" since the last look.
    std::size_t told() {
        // Runs until the receiver gives something other than a text, which is how it says that
        // nothing is ready. Other topics are taken off the feed too, but not counted.
        std::size_t n = 0;
        while (true) {
            auto got = feed->try_receive();
            if (!std::holds_alternative<std::string>(got)) return n;
            if (std::get<std::string>(got) == "backups") ++n;
        }
    }
    backup::Backups store() { return daemon::backups_of(*d); }
    // Empty while no settings were ever written, which tells the defaults in use from defaults
    // stored. The keys come out sorted, so the text differs in order from the route's answer.
    std::string settings_stored() {
        const auto text = slurp(profile() / "person.json");
        auto parsed = json::parse(text);
        return parsed.contains("backups") ? parsed["backups"].dump() : "";
    }

    // Declared before the site, and so destroyed after it, because the site keeps using the timers
    // it was given.
    testing::HandTimers timers;
    std::shared_ptr<Site> site;
    std::optional<Broadcast<std::string>::Receiver> feed;
};

TEST_F(OwnerBackups, TakeOpenListAndDrop) {
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "todo.txt", "milk");

    // An empty object is enough: with no kind named, the whole profile is taken.
    const Response profile_taken = ask("POST", "/owner/api/backups/take", "{}");
    ASSERT_EQ(profile_taken.status, 200) << profile_taken.body;
    EXPECT_EQ(told(), 3u);  // the take, its sweep, the route
    const auto kept = backup::Snapshot::deserialize(profile_taken.body);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->kind, backup::Kind::profile);
    EXPECT_EQ(kept->label, "");
    // Parsing and writing again must give the same bytes, which fixes the order of the fields as
    // well as their values.
    EXPECT_EQ(profile_taken.body, to_compact(kept->serialize()));  // field order

    const std::string long_label(300, 'x');  // a profile snapshot keeps any label as sent
    // The label has 302 characters with its two leading spaces, and comes back neither cut nor
    // trimmed. `of` means nothing for this kind.
    const Response labelled = ask("POST", "/owner/api/backups/take",
                                  json{{"kind", "profile"}, {"label", "  " + long_label}, {"of", "ignored"}}.dump());
    ASSERT_EQ(labelled.status, 200) << labelled.body;
    EXPECT_EQ(json::parse(labelled.body)["label"], "  " + long_label);
    told();

    // Sent with a space before and a newline after, 122 characters in all. It is accepted because
    // a space's label is trimmed first and measured afterwards, and 120 is the most allowed.
    const std::string label120(120, 'y');
    const Response spaced =
        ask("POST", "/owner/api/backups/take", json{{"kind", "space"}, {"of", address}, {"label", " " + label120 + "\n"}}.dump());
    ASSERT_EQ(spaced.status, 200) << spaced.body;
    const auto space_snapshot = backup::Snapshot::deserialize(spaced.body);
    ASSERT_TRUE(space_snapshot);
    EXPECT_EQ(space_snapshot->label, label120);
    EXPECT_EQ(space_snapshot->of, address);
    EXPECT_EQ(told(), 3u);

    const Response page = ask("GET", "/owner/api/backups");
    ASSERT_EQ(page.status, 200);
    const auto shown = ordered_json::parse(page.body);
    ASSERT_EQ(shown["snapshots"].size(), 3u);
    // The snapshot taken last comes first.
    EXPECT_EQ(shown["snapshots"][0]["id"], space_snapshot->id);
    // Looking at the page announces nothing.
    EXPECT_EQ(told(), 0u);

    const Response opened = ask("GET", "/owner/api/backups/" + space_snapshot->id);
    ASSERT_EQ(opened.status, 200) << opened.body;
    // The items stand before the snapshot in the answer, which a comparison of parsed JSON would
    // not show.
    EXPECT_TRUE(opened.body.starts_with(R"({"items":[)")) << opened.body;
    const auto body = ordered_json::parse(opened.body);
    EXPECT_EQ(body["snapshot"], space_snapshot->serialize());
    ASSERT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(body["items"][1]["p"], "todo.txt");
    // `h` names the stored content of the file. It is noted here because the list that holds it
    // goes with the snapshot.
    const std::string blob = body["items"][1]["h"];

    const Response dropped = ask("DELETE", "/owner/api/backups/" + space_snapshot->id);
    EXPECT_EQ(said(dropped), "204 ");
    EXPECT_EQ(told(), 2u);  // the drop and the route
    // The two profile snapshots are still there.
    EXPECT_EQ(json::parse(ask("GET", "/owner/api/backups").body)["snapshots"].size(), 2u);
    EXPECT_TRUE(fs::exists(store().blob_path(blob)));  // until a sweep past the grace
    EXPECT_EQ(said(ask("GET", "/owner/api/backups/" + space_snapshot->id)), "400 no such backup");
    // Dropping what is already gone succeeds again, although opening it is refused.
    EXPECT_EQ(said(ask("DELETE", "/owner/api/backups/" + space_snapshot->id)), "204 ");
    told();

    // A snapshot with no files lists none.
    backup::Snapshot bare;
    // This one is written by hand: an empty list file and a header, under the paths the store
    // itself would use. Its header must then appear in the answer word for word.
    bare.id = "bare";
    bare.at = 5;
    spill(store().list_path("bare"), "");
    spill(store().header_path("bare"), bare.to_text());
    EXPECT_EQ(said(ask("GET", "/owner/api/backups/bare")), std::string("200 ") + R"({"items":[],"snapshot":)" + bare.to_text() + "}");
}

TEST_F(OwnerBackups, RefusedTakesTakeAndTellNothing) {
    const std::string address = own("notes", 1);
    const std::string nowhere = "nowherenowherenowherenowherenowherenowherenowhere123";
    struct Case {
        std::string body;
        std::string answer;
    };
    // Kinds are matched by their exact letters, so Profile and spaces are both unknown. The row
    // with an unknown address and a label of 121 characters shows the order of the checks: the
    // space is looked at before the label. Where the answer is empty, only the status is compared.
    const Case cases[] = {
        {R"({"kind":"frame"})", "400 no such kind of backup: frame"},
        {R"({"kind":"Profile"})", "400 no such kind of backup: Profile"},
        {R"({"kind":"spaces","of":")" + address + R"("})", "400 no such kind of backup: spaces"},
        {json{{"kind", "space"}, {"of", address}, {"label", std::string(121, 'z')}}.dump(),
         "400 a label is at most 120 characters"},
        {json{{"kind", "space"}, {"of", nowhere}, {"label", std::string(121, 'z')}}.dump(),
         "400 this device did not join " + nowhere},
        {R"({"kind":7})", "422 the field `kind` must be text"},
        {R"({"label":null})", "422 the field `label` must be text"},
        {R"([])", "422 the body must be a JSON object"},
        {R"({"kind":"profile","kind":"space"})", ""},  // the reader's own 400
    };
    for (const auto& c : cases) {
        const Response answer = ask("POST", "/owner/api/backups/take", c.body);
        if (c.answer.empty())
            EXPECT_EQ(answer.status, 400) << c.body;
        else
            EXPECT_EQ(said(answer), c.answer) << c.body;
    }
    // Looked at once after all cases, so a single snapshot or notice from any of them fails the
    // test.
    EXPECT_TRUE(store().list().empty());
    EXPECT_EQ(told(), 0u);
}

TEST_F(OwnerBackups, SettingsAreCheckedWholeBeforeAnythingIsStored) {
    // Sending nothing is still a save: the answer gives the defaults, and they are then found
    // written in the profile.
    const Response nothing = ask("PUT", "/owner/api/backups", "{}");
    EXPECT_EQ(said(nothing), R"(200 {"on":true,"days":30,"cap_pct":6})");
    EXPECT_EQ(settings_stored(), R"({"cap_pct":6,"days":30,"on":true})");  // the defaults, written
    EXPECT_EQ(told(), 2u);  // the sweep and the route
    EXPECT_TRUE(fs::exists(store().root() / "stats.json"));

    struct Case {
        const char* body;
        const char* answer;  // the settings after it: days, cap_pct, on
    };
    // The rows build on each other. After 3650 and 50 are stored, every refusal must leave them,
    // and the row with nulls shows they did: null counts as not sent, so only `on` changes.
    // {"on":false,"days":0} must not store its valid half. 4294967296 is 2 to the power of 32,
    // which would become 0 in 32 bits, so it is refused as a number before the range is looked at.
    // With both values out of range, the days are named.
    const Case cases[] = {
        {R"({"days":3650,"cap_pct":50})", R"(200 {"on":true,"days":3650,"cap_pct":50})"},
        {R"({"days":3651})", "400 keep backups for 1 to 3650 days"},
        {R"({"days":0})", "400 keep backups for 1 to 3650 days"},
        {R"({"cap_pct":51})", "400 backups may take 1% to 50% of the disk"},
        {R"({"cap_pct":0})", "400 backups may take 1% to 50% of the disk"},
        {R"({"days":0,"cap_pct":51})", "400 keep backups for 1 to 3650 days"},
        {R"({"on":false,"days":0})", "400 keep backups for 1 to 3650 days"},
        {R"({"days":-1})", "422 the field `days` must be a whole number"},
        {R"({"days":1.5})", "422 the field `days` must be a whole number"},
        {R"({"cap_pct":4294967296})", "422 the field `cap_pct` must be a whole number"},
        {R"({"on":"no"})", "422 the field `on` must be true or false"},
        {R"({"on":false,"days":null,"cap_pct":null,"other":1})", R"(200 {"on":false,"days":3650,"cap_pct":50})"},
        {R"({"days":1,"cap_pct":1})", R"(200 {"on":false,"days":1,"cap_pct":1})"},
    };
    for (const auto& c : cases) {
        // Read anew for each case, since the accepted ones change it.
        const std::string before = settings_stored();
        const Response answer = ask("PUT", "/owner/api/backups", c.body);
        EXPECT_EQ(said(answer), c.answer) << c.body;
        if (answer.status != 200) {
            EXPECT_EQ(settings_stored(), before) << c.body;
            EXPECT_EQ(told(), 0u) << c.body;
        } else {
            // Compared as values, because the stored keys are sorted and the answer's are not.
            EXPECT_EQ(json::parse(settings_stored()), json::parse(answer.body)) << c.body;
            EXPECT_EQ(told(), 2u) << c.body;
        }
    }
    // The daemon itself must see the last accepted row: off, one day, one percent.
    EXPECT_EQ(daemon::backup_settings(*d), (backup::Settings{false, 1, 1}));
}

TEST_F(OwnerBackups, HomeAndAgentGrantsMayOnlyRead) {
    // Taken with the local grant, so that the others have a snapshot to read and to try to drop.
    const Response taken = ask("POST", "/owner/api/backups/take", "{}");
    ASSERT_EQ(taken.status, 200);
    const std::string id = json::parse(taken.body)["id"];
    told();
    struct Case {
        daemon::Grant grant;
        const char* refusal;
    };
    // Home and agent are refused in different words, so each case carries its own text.
    const Case cases[] = {
        {daemon::Grant::home, "403 this surface may read that, but not change it — the control room can"},
        {daemon::Grant::agent, "403 that changes who can reach what — the keeper does that"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask("GET", "/owner/api/backups", std::nullopt, c.grant).status, 200);
        EXPECT_EQ(ask("GET", "/owner/api/backups/" + id, std::nullopt, c.grant).status, 200);
        // Switches backups off, which differs from the default; had it gone through, the
        // comparison with the default settings below would fail.
        EXPECT_EQ(said(ask("PUT", "/owner/api/backups", R"({"on":false})", c.grant)), c.refusal);
        EXPECT_EQ(said(ask("POST", "/owner/api/backups/take", "{}", c.grant)), c.refusal);
        EXPECT_EQ(said(ask("DELETE", "/owner/api/backups/" + id, std::nullopt, c.grant)), c.refusal);
    }
    // Still the one snapshot from the start: neither grant could add one or drop it.
    EXPECT_EQ(store().list().size(), 1u);
    EXPECT_EQ(daemon::backup_settings(*d), backup::Settings{});
    EXPECT_EQ(told(), 0u);
}

TEST_F(OwnerBackups, TheWholeProfileComesBackOnlyForThisComputersOwnPage) {
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "a.txt", "alpha");
    const Response taken = ask("POST", "/owner/api/backups/take", "{}");
    ASSERT_EQ(taken.status, 200);
    const std::string id = json::parse(taken.body)["id"];
    // A snapshot of the other kind, to show that an existing id is not enough for the route.
    const Response spaced = ask("POST", "/owner/api/backups/take", R"({"kind":"space","of":")" + address + R"("})");
    ASSERT_EQ(spaced.status, 200);
    const std::string space_id = json::parse(spaced.body)["id"];
    // Changed after both snapshots, so the file's text tells whether a restore took place.
    spill(folder_of("notes") / "a.txt", "changed");
    told();
    // Even manage is refused, though it may do other things on the owner's routes; only the local
    // grant gets further.
    for (const auto grant : {daemon::Grant::manage, daemon::Grant::home, daemon::Grant::agent})
        EXPECT_EQ(said(ask("POST", "/owner/api/backups/" + id + "/restore_profile", std::nullopt, grant)),
                  "403 this one is done on the machine that keeps the vault")
            << daemon::to_string(grant);
    EXPECT_EQ(said(ask("POST", "/owner/api/backups/" + space_id + "/restore_profile")),
              "400 not a backup of the whole profile");
    EXPECT_EQ(said(ask("POST", "/owner/api/backups/nosuch/restore_profile")), "400 no such backup");
    // None of the refusals has touched the file or announced a thing.
    EXPECT_EQ(slurp(folder_of("notes") / "a.txt"), "changed");
    EXPECT_EQ(told(), 0u);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Run while the test library holds back both output streams, so that whatever the restore
    // prints stays out of the test's log. Each capture needs its matching Get call, or the next
    // capture fails.
    const Response restored = ask("POST", "/owner/api/backups/" + id + "/restore_profile");
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(restored.status, 200) << restored.body;
    // The beginning and the end of the answer are compared apart, which leaves the number of
    // removed files open: one file restored and no rows.
    EXPECT_TRUE(restored.body.starts_with(R"({"restored":1,"removed":)")) << restored.body;
    EXPECT_TRUE(restored.body.ends_with(R"(,"rows":0})")) << restored.body;
    EXPECT_EQ(slurp(folder_of("notes") / "a.txt"), "alpha");
    // The safety snapshot, the restore's own notice and the route's.
    EXPECT_EQ(told(), 3u);
}

TEST_F(OwnerBackups, IdsThatCouldReachOutsideTheFolderNameNothing) {
    // Files a reading outside snapshots/ would find.
    spill(profile() / "backups" / "x.json", R"({"v":1,"id":"x","at":1,"kind":"profile","files":0,"bytes":0})");
    spill(profile() / "backups" / "x.list", "");
    spill(profile() / "outside.json", R"({"v":1,"id":"outside","at":1,"kind":"profile","files":0,"bytes":0})");
    const std::string long_id(129, 'a');
    // "..%2Fx" decodes to ../x, which read from snapshots/ would be the x.json placed in backups/
    // above. The others are a name of 129 characters, a bare "..", an escape that is none, a NUL
    // and a space.
    for (const std::string& id : {long_id, std::string("..%2Fx"), std::string("%2e%2e"), std::string("%2e%2e%2Foutside"),
                                  std::string("%zz"), std::string("a%00b"), std::string("snap%20shot")}) {
        // Reading gives the same answer for all of them as for an id that simply does not exist,
        // so it does not show why the name was turned down.
        EXPECT_EQ(said(ask("GET", "/owner/api/backups/" + id)), "400 no such backup") << id;
        const Response dropped = ask("DELETE", "/owner/api/backups/" + id);
        // Either refusal will do, but not 204, which is what dropping an unknown id of proper form
        // gives.
        EXPECT_TRUE(dropped.status == 400 || dropped.status == 404) << id << " " << said(dropped);
    }
    // Neither file may be gone after the attempts to drop them.
    EXPECT_TRUE(fs::exists(profile() / "backups" / "x.json"));
    EXPECT_TRUE(fs::exists(profile() / "outside.json"));
    EXPECT_EQ(told(), 0u);

    // Two mebibytes of label alone, over the limit on a body's size, so the answer is 413 and not
    // a word about the label.
    const std::string huge = R"({"label":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
    EXPECT_EQ(ask("POST", "/owner/api/backups/take", huge).status, 413);
    EXPECT_EQ(ask("PUT", "/owner/api/backups", R"({"days":)").status, 400);
    EXPECT_TRUE(store().list().empty());
}

TEST_F(OwnerBackups, PuttingASpaceBackReadsItsBodyByItsTypeAndAnnouncesOnlySuccess) {
    const std::string address = own("notes", 1);
    spill(folder_of("notes") / "a.txt", "alpha");
    // Taken from the daemon directly and waited for, so the id is known before any request is
    // sent.
    auto taken = daemon::snapshot_space(*d, address, "").wait();
    ASSERT_TRUE(taken);
    const std::string route = "/owner/api/backups/" + taken->id + "/restore";
    told();
    // Makes its own request because ask() sends every body as JSON, and here the type is what
    // varies. The file is changed before each request, so a restore in one case cannot pass for
    // one in the next.
    const auto put_back = [&](std::optional<std::string> type, std::string body,
                              daemon::Grant grant = daemon::Grant::local) {
        spill(folder_of("notes") / "a.txt", "changed");
        Request r;
        r.method = "POST";
        r.target = route;
        r.body = std::move(body);
        if (type) r.headers.emplace_back("Content-Type", *type);
        r.peer = "127.0.0.1";
        r.principal = as(grant);
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response a) { answer = std::move(a); });
        return answer ? said(*answer) : std::string("no answer");
    };
    const std::string whole = R"(200 {"restored":1,"removed":0,"rows":0})";
    struct Case {
        const char* what;
        std::optional<std::string> type;
        std::string body;
        daemon::Grant grant;
        std::string answer;
        bool restored;
    };
    // The type decides whether the body is read at all. Without one, the text "ignored" does no
    // harm and the whole space is restored; with text/plain, even a valid {} is refused. An empty
    // list of paths means everything, as does leaving it out. An empty answer stands for a text
    // that is compared only at its beginning.
    const Case cases[] = {
        {"no Content-Type: no body", std::nullopt, "ignored", daemon::Grant::local, whole, true},
        {"an empty object", "application/json", "{}", daemon::Grant::local, whole, true},
        {"an empty list", "application/json", R"({"paths":[]})", daemon::Grant::local, whole, true},
        {"a chosen file", "application/json", R"({"paths":["a.txt"]})", daemon::Grant::local, whole, true},
        {"another type", "text/plain", "{}", daemon::Grant::local,
         "415 the body must be JSON, sent as Content-Type: application/json", false},
        {"not JSON", "application/json", "{", daemon::Grant::local, "", false},
        {"paths not texts", "application/json", R"({"paths":[1]})", daemon::Grant::local,
         "422 the field `paths` must be a list of texts", false},
        {"not in the snapshot", "application/json", R"({"paths":["b.txt"]})", daemon::Grant::local,
         "400 b.txt is not in this snapshot", false},
        {"a home grant", std::nullopt, "", daemon::Grant::home,
         "403 this surface may read that, but not change it — the control room can", false},
        {"an agent grant", std::nullopt, "", daemon::Grant::agent,
         "403 that changes who can reach what — the keeper does that", false},
    };
    for (const auto& c : cases) {
        const std::string answer = put_back(c.type, c.body, c.grant);
        // Only the start is compared, since the rest of that message may go on with details of
        // where the parsing failed.
        if (c.answer.empty()) EXPECT_TRUE(answer.starts_with("400 the body is not valid JSON")) << c.what << answer;
        else EXPECT_EQ(answer, c.answer) << c.what;
        // The file decides, not the answer: it must read alpha after a restore and still read
        // changed after a refusal.
        EXPECT_EQ(slurp(folder_of("notes") / "a.txt"), c.restored ? "alpha" : "changed") << c.what;
        // The snapshot's own notice and the route's announce, or nothing.
        EXPECT_EQ(told() > 0, c.restored || c.what == std::string("not in the snapshot")) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::web::owner_backups_test

// The backups routes of the real program, asked with curl: a profile and a
// space snapshot taken, listed, opened (their files against the disk's),
// one dropped, the settings changed, each answer's status, sentence and
// key order, and what the change feed carries after each.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "backup/backups.hpp"
#include "model/space_folders.hpp"
#include "model/space_paths.hpp"
#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "store/walk.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::backup_routes_program_test {
namespace {

namespace fs = std::filesystem;

// SetUp brings the program up and finds the home space twice over: `home` is its address, for
// requests, and `space_folder` its place on disk, where the test writes files and hashes them.
// Answers can so be held against both the API and the data folder.
class BackupRoutes : public ProgramTest {
protected:
    BackupRoutes() : ProgramTest("5656565656565656565656565656565656565656565656565656565656565656") {}
    void SetUp() override {
        // A skip here leaves SetUp at once and the test's body is not run, but TearDown still is,
        // with `daemon` null.
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
        home = home_address();
        // The record marked as home gives the folder; the address alone does not say where the
        // files lie.
        for (const auto& [found, record] : space::all(folder(), Env::system()))
            if (record.home) space_folder = found;
        ASSERT_FALSE(space_folder.empty());
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    // "<body> <status>".
    std::string api(const std::string& method, const std::string& path, const std::string& body = {}) {
        // Without --path-as-is curl may resolve dot segments itself, and a path meant to be
        // refused would not go out as written.
        std::string args = "--path-as-is -X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(args + " '" + base + "/owner/api/" + path + "'");
    }
    static json body_of(const std::string& answer) {
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }
    // Asked with wait=0 so as not to wait for news. The same number before and after some requests
    // shows that the feed carried nothing for them.
    std::uint64_t seq() { return read_wake(api("GET", "events?wait=0")).seq; }
    // What woke a poll of the feed while `act` ran.
    std::optional<std::string> woke_by(const std::function<void()>& act) {
        // `act` may be run more than once, so what is passed in has to bear repeating.
        return wake_on([this](const std::string& q) { return api("GET", q); }, [&](int) { act(); }).topic;
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
    std::string home;
    fs::path space_folder;
};

TEST_F(BackupRoutes, TakeListOpenDropAndSettingsOverTheWire) {
    // Written before the first take, so that both snapshots hold the two files, and not changed
    // afterwards, because their hashes are later taken from the disk.
    spill(space_folder / "notes" / "a.txt", "alpha");
    spill(space_folder / "b.txt", "beta");

    // A round that woke too early is run again, its take included: what an
    // earlier round took is dropped again below, so that two stay.
    std::vector<std::string> again;
    // Called at the start of a round with the answer of the round before. In the first round that
    // is still empty and nothing is noted; in a second it holds the first snapshot, whose id is
    // noted before the answer is overwritten.
    const auto note_again = [&](const std::string& answer) {
        if (!answer.empty()) again.push_back(body_of(answer).value("id", std::string()));
    };
    std::string taken;
    EXPECT_EQ(woke_by([&] {
                  note_again(taken);
                  taken = api("POST", "backups/take", "{}");
              }),
              "backups");
    ASSERT_TRUE(taken.ends_with(" 200")) << taken;
    // The raw text is matched, so that the order of the keys is held to as well.
    EXPECT_TRUE(std::regex_search(taken, std::regex(R"(^\{"v":1,"id":"[A-Za-z0-9_-]+","at":[0-9]+,"kind":"profile",)")))
        << taken;
    const std::string profile_id = body_of(taken)["id"];

    // Exactly at the limit. Sent with two spaces on either side it is 124 characters long, yet it
    // is taken and comes back as 120, so the trimming comes before the count; one letter more is
    // refused below.
    const std::string label120(120, 'l');
    std::string spaced;
    EXPECT_EQ(woke_by([&] {
                  note_again(spaced);
                  spaced = api("POST", "backups/take",
                               R"({"kind":"space","of":")" + home + R"(","label":"  )" + label120 + R"(  "})");
              }),
              "backups");
    ASSERT_TRUE(spaced.ends_with(" 200")) << spaced;
    EXPECT_EQ(body_of(spaced)["label"], label120);
    const std::string space_id = body_of(spaced)["id"];

    for (const std::string& id : again) EXPECT_EQ(api("DELETE", "backups/" + id), " 204") << id;

    // Refusals tell nothing.
    const std::uint64_t before = seq();
    EXPECT_EQ(api("POST", "backups/take", R"({"kind":"space","of":")" + home + R"(","label":")" + label120 + R"(x"})"),
              "a label is at most 120 characters 400");
    EXPECT_EQ(api("POST", "backups/take", R"({"kind":"frame"})"), "no such kind of backup: frame 400");
    // 3651 is one day past the range. The answer speaks of the days, though the body sets cap_pct
    // as well.
    EXPECT_EQ(api("PUT", "backups", R"({"days":3651,"cap_pct":51})"), "keep backups for 1 to 3650 days 400");
    // The encoded slash keeps this a single path segment, so it arrives as an id and is refused as
    // one.
    EXPECT_EQ(api("GET", "backups/..%2Fx"), "no such backup 400");
    EXPECT_EQ(seq(), before);

    const std::string page = api("GET", "backups");
    ASSERT_TRUE(page.ends_with(" 200")) << page;
    EXPECT_TRUE(std::regex_search(
        page, std::regex(R"(^\{"cap":[0-9]+,"cap_pct":6,"days":30,"now":\{\},"on":true,"over":false,"snapshots":\[)")))
        << page;
    EXPECT_TRUE(page.find(R"("used":{"at":)") != std::string::npos) << page;
    const json shown = body_of(page);
    ASSERT_EQ(shown["snapshots"].size(), 2u);
    // Newest first: the space's snapshot was taken after the profile's.
    EXPECT_EQ(shown["snapshots"][0]["id"], space_id);
    EXPECT_EQ(shown["snapshots"][1]["id"], profile_id);

    for (const std::string& id : {space_id, profile_id}) {
        const std::string opened = api("GET", "backups/" + id);
        ASSERT_TRUE(opened.ends_with(" 200")) << opened;
        EXPECT_TRUE(opened.starts_with(R"({"items":[)")) << opened;
        const json items = body_of(opened)["items"];
        // A space's snapshot names files from the space's folder, a profile's from the data
        // folder. What is "b.txt" in the first has the space's path before it in the second, and
        // the prefix is cut off to compare both alike.
        const std::string prefix = id == space_id ? "" : space::wire_path(space_folder.lexically_relative(folder())) + "/";
        std::size_t compared = 0;
        for (const auto& item : items) {
            const std::string p = item["p"];
            if (!p.starts_with(prefix) || !item.contains("h")) continue;
            const std::string rel = p.substr(prefix.size());
            if (rel != "b.txt" && rel != "notes/a.txt") continue;
            auto hashed = store::sync::hash_file(space_folder / rel);
            ASSERT_TRUE(hashed);
            EXPECT_EQ(item["h"], hashed->hex) << id << " " << p;
            ++compared;
        }
        // Both files must have been found; without the count, a listing that lacks them would pass
        // with nothing compared.
        EXPECT_EQ(compared, 2u) << opened;
    }

    const backup::Backups store(folder() / "backups");
    // The list is read before the drop, while the snapshot is still there to be read.
    auto items = store.items(space_id);
    ASSERT_TRUE(items);
    std::string dropped;
    EXPECT_EQ(woke_by([&] { dropped = api("DELETE", "backups/" + space_id); }), "backups");
    EXPECT_EQ(dropped, " 204");
    EXPECT_EQ(body_of(api("GET", "backups"))["snapshots"].size(), 1u);
    for (const auto& item : *items)
        if (item.h) {
            // Dropping a snapshot takes it off the list but leaves the contents it named in the
            // store at this point.
            EXPECT_TRUE(fs::exists(store.blob_path(*item.h))) << item.p;
        }
    // Dropping one that is already gone gives the same answer, which also lets woke_by() repeat
    // the drop above.
    EXPECT_EQ(api("DELETE", "backups/" + space_id), " 204");

    std::string set;
    // cap_pct is left out of the body and keeps its value of 6, as the answer shows.
    EXPECT_EQ(woke_by([&] { set = api("PUT", "backups", R"({"days":90,"on":false})"); }), "backups");
    EXPECT_EQ(set, R"({"on":false,"days":90,"cap_pct":6} 200)");
    // Read while the program still runs, so the settings must be on disk by the time the answer is
    // given.
    const json person = json::parse(slurp(folder() / "person.json"));
    EXPECT_EQ(person["backups"], body_of(set));
}

}  // namespace
}  // namespace tarnwick::testing::backup_routes_program_test

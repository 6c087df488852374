// Putting a space snapshot back with the real programs: A keeps a space of
// a 20 MiB file, empty files, nested folders, a table with rows and a
// session's store; B is the person's second device and keeps it too. After
// the snapshot the files and rows change; the whole space, a chosen folder
// and a chosen file come back through the owner route and through the
// door's SNAPSHOT.RESTORE, and one file out of a profile snapshot through
// the door. Every file is compared with `cmp` against a copy made at the
// snapshot, on A and, once sync brought them, on B. Hostile paths and
// bodies are refused and write nothing outside the space.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/rows/row_writes.hpp"
#include "folder_snapshot.hpp"
#include "model/roles.hpp"
#include "space_log.hpp"
#include "store/shelf.hpp"
#include "two_devices.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::restore_program_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The rows a restore puts back: the reserved families and door rows stay
// as they are, so they are left out of every comparison.
std::map<std::string, std::string> plain_rows(const fs::path& folder) {
    auto rows = rows_of(folder);
    std::erase_if(rows, [](const auto& kv) { return roles::is_reserved(kv.first); });
    return rows;
}

// Whether `cmp` finds the two files equal.
bool same_bytes(const fs::path& one, const fs::path& other) {
    return std::system(("cmp -s '" + one.string() + "' '" + other.string() + "'").c_str()) == 0;
}

class Restoring : public TwoDevices {
protected:
    void SetUp() override {
        TwoDevices::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0 || std::system("cmp --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "curl and cmp are installed by scripts/setup";
        for (Side* side : {&a, &b}) side->more["TARNWICK1_TEST_TICK_SECS"] = "2";
    }

    // Every file of the copy made at the snapshot is in `folder` with the
    // same bytes, and `folder` holds no other file.
    void expect_as_then(const fs::path& folder, const std::string& where) {
        const Snapshot now = snapshot(folder);
        const Snapshot kept = snapshot(then);
        for (const auto& [path, hash] : kept) {
            EXPECT_TRUE(now.contains(path)) << where << ": " << path << " missing";
            EXPECT_TRUE(same_bytes(then / path, folder / path)) << where << ": " << path;
        }
        for (const auto& [path, hash] : now) EXPECT_TRUE(kept.contains(path)) << where << ": " << path << " added";
        EXPECT_EQ(plain_rows(folder), rows_then) << where;
    }
    // Waits until B's copy holds A's files and plain rows.
    bool b_level() {
        const auto until = Clock::now() + k_patience;
        while (Clock::now() < until) {
            try {
                if (snapshot(owned) == snapshot(copy) && plain_rows(owned) == plain_rows(copy)) return true;
            } catch (const fs::filesystem_error&) {
                // A temporary of the program went while the folder was read.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    void start_both() {
        ASSERT_NO_FATAL_FAILURE(start_testing(a));
        // A's door moved with the start; B is told where it is now.
        auto moved = space::Space::load(copy);
        ASSERT_TRUE(moved);
        moved->replica->door = way(a);
        ASSERT_TRUE(moved->save(copy));
        ASSERT_NO_FATAL_FAILURE(start_testing(b));
        peer::run_on(client.io);
    }
    json restored(const std::pair<std::string, int>& answer) {
        EXPECT_EQ(answer.second, 200) << answer.first << logs();
        return json::parse(answer.first, nullptr, false);
    }
    // A POST whose JSON body is sent from a file (too long for one argument).
    std::pair<std::string, int> post_large(const std::string& route, const std::string& body) {
        const fs::path file = temp() / "body.json";
        spill(file, body);
        const std::string web = web_base(*a.running);
        if (token.empty()) token = owner_token(web, env(a));
        const std::string said = curl("-X POST -H 'Authorization: Bearer " + token +
                                      "' -H 'Content-Type: application/json' --data-binary '@" + file.string() + "' '" +
                                      web + "/owner/api/" + route + "'");
        const auto space = said.rfind(' ');
        if (space == std::string::npos) return {said, 0};
        return {said.substr(0, space), std::atoi(said.c_str() + space + 1)};
    }
    static std::string counts(std::uint64_t restored, std::uint64_t removed, std::uint64_t rows) {
        return R"({"restored":)" + std::to_string(restored) + R"(,"removed":)" + std::to_string(removed) +
               R"(,"rows":)" + std::to_string(rows) + "}";
    }

    fs::path owned;
    fs::path then;
    std::string token;
    std::map<std::string, std::string> rows_then;
};

std::string random_bytes(std::size_t size) {
    std::mt19937_64 random(106);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

TEST_F(Restoring, WholeAndInPart) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    owned = owned_folder();
    ASSERT_FALSE(owned.empty());
    ASSERT_FALSE(owned.empty());
    then = temp() / "then";
    const std::string session_dir = "_meta/sessions/s1";
    std::string kept_id;
    on_owner([&](daemon::Daemon& d) {
        write(owned / "big.bin", random_bytes(20u << 20));
        write(owned / "empty.txt", "");
        write(owned / "also empty", "");
        write(owned / "nested" / "a" / "b" / "c.txt", "deep");
        write(owned / "docs" / "x.txt", "x");
        write(owned / "docs" / "y.txt", "y");
        auto record = space::Space::load(owned);
        ASSERT_TRUE(record);
        space::Session session;
        session.id = "s1";
        session.frame = "notes";
        record->sessions.push_back(session);
        ASSERT_TRUE(record->save(owned));
        fs::create_directories(owned / session_dir);
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"note/a", "one"}, {"note/b", "two"},
                                         {door::table_key("tasks") + "t1", R"({"done":false})"},
                                         {door::table_key("tasks") + "t2", R"({"done":true})"}})
            ASSERT_TRUE(daemon::write_row(d, address, key, value)) << key;
        ASSERT_TRUE(daemon::put_shelved(d, address, door::Shelf{door::Shelf::Own{"s1"}}, "count", "1",
                                        "owner:" + d.user_did(), {}));
        ASSERT_EQ(std::system(("cp -a '" + owned.string() + "' '" + then.string() + "'").c_str()), 0);
        rows_then = plain_rows(owned);
        auto taken = daemon::snapshot_space(d, address, "kept").wait();
        ASSERT_TRUE(taken) << taken.error().message;
        kept_id = taken->id;

        // Changed, deleted and added since.
        std::string big = random_bytes(20u << 20);
        big[12345] = static_cast<char>(big[12345] ^ 1);
        write(owned / "big.bin", big);
        fs::remove(owned / "nested" / "a" / "b" / "c.txt");
        write(owned / "docs" / "new.txt", "new");
        write(owned / "top.txt", "top");
        write(owned / "empty.txt", "not empty now");
        ASSERT_TRUE(daemon::write_row(d, address, "note/a", "changed"));
        ASSERT_TRUE(daemon::write_row(d, address, "note/b", std::nullopt));
        ASSERT_TRUE(daemon::write_row(d, address, "note/c", "added"));
        ASSERT_TRUE(daemon::write_row(d, address, door::table_key("tasks") + "t1", R"({"done":true})"));
        ASSERT_TRUE(daemon::put_shelved(d, address, door::Shelf{door::Shelf::Own{"s1"}}, "count", "7",
                                        "owner:" + d.user_did(), {}));
    });
    ASSERT_FALSE(kept_id.empty());
    ASSERT_NO_FATAL_FAILURE(start_both());
    ASSERT_TRUE(b_level()) << logs();

    // The whole space through the owner route, with no body: big.bin,
    // empty.txt and c.txt written; docs/new.txt and top.txt removed; five
    // rows (note/a, note/b, note/c, t1, the session's count).
    const auto whole = owner_ask(a, "POST", "backups/" + kept_id + "/restore");
    EXPECT_EQ(whole, (std::pair<std::string, int>{counts(3, 2, 5), 200})) << logs();
    expect_as_then(owned, "A");
    ASSERT_TRUE(b_level()) << logs();
    expect_as_then(copy, "B");

    // A chosen folder through the door: docs/x.txt written, docs/z.txt
    // removed, top-level changes left.
    write(owned / "docs" / "x.txt", "changed");
    write(owned / "docs" / "z.txt", "added");
    write(owned / "also empty", "changed");
    const std::string keeper = sign_in(a, a);
    ASSERT_FALSE(keeper.empty());
    const auto folder = ask(a, "SNAPSHOT.RESTORE " + kept_id + " s:" + keeper, R"({"paths":["/docs/"]})");
    EXPECT_EQ(folder, (std::pair<std::uint16_t, std::string>{200, counts(1, 1, 0)})) << logs();
    EXPECT_EQ(slurp(owned / "also empty"), "changed");
    EXPECT_FALSE(fs::exists(owned / "docs" / "z.txt"));

    // A chosen file through the route.
    const auto file = owner_ask(a, "POST", "backups/" + kept_id + "/restore", R"({"paths":["also empty"]})");
    EXPECT_EQ(file, (std::pair<std::string, int>{counts(1, 0, 0), 200})) << logs();
    expect_as_then(owned, "A after a folder and a file");
    ASSERT_TRUE(b_level()) << logs();
    expect_as_then(copy, "B after a folder and a file");

    // One file out of a profile snapshot, through the door.
    const auto daily = owner_ask(a, "POST", "backups/take", "{}");
    ASSERT_EQ(daily.second, 200) << daily.first;
    const std::string daily_id = json::parse(daily.first)["id"];
    write(owned / "docs" / "y.txt", "changed");
    write(owned / "docs" / "x.txt", "changed too");
    const auto one = ask(a, "SNAPSHOT.RESTORE " + daily_id + " s:" + keeper, R"({"paths":["docs/y.txt"]})");
    EXPECT_EQ(one, (std::pair<std::uint16_t, std::string>{200, counts(1, 0, 0)})) << logs();
    EXPECT_TRUE(same_bytes(then / "docs" / "y.txt", owned / "docs" / "y.txt"));
    EXPECT_EQ(slurp(owned / "docs" / "x.txt"), "changed too");
    const auto back = ask(a, "SNAPSHOT.RESTORE " + kept_id + " s:" + keeper, "not json");  // the whole space
    EXPECT_EQ(back, (std::pair<std::uint16_t, std::string>{200, counts(1, 0, 0)})) << logs();
    ASSERT_TRUE(b_level()) << logs();
    expect_as_then(copy, "B after the profile's file");

    // Every restore wrote as the person, and left its safety snapshot.
    const backup::Backups store(a.folder() / "backups");
    std::size_t safety = 0;
    for (const auto& s : store.list()) safety += s.automatic && s.label.starts_with("before putting back ");
    EXPECT_EQ(safety, 5u);
    stop(b);
    stop(a);
}

TEST_F(Restoring, Hostile) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    owned = owned_folder();
    ASSERT_FALSE(owned.empty());
    std::string kept_id;
    on_owner([&](daemon::Daemon& d) {
        write(owned / "a.txt", "alpha");
        auto taken = daemon::snapshot_space(d, address, "kept").wait();
        ASSERT_TRUE(taken) << taken.error().message;
        kept_id = taken->id;
    });
    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    peer::run_on(client.io);
    const auto daily = owner_ask(a, "POST", "backups/take", "{}");
    ASSERT_EQ(daily.second, 200) << daily.first;
    const std::string daily_id = json::parse(daily.first)["id"];
    write(owned / "a.txt", "changed");
    const fs::path outside = temp() / "outside";
    fs::create_directories(outside);

    backup::Snapshot framed;
    framed.id = "framed";
    framed.at = 1'000;
    framed.kind = backup::Kind::frame;
    framed.of = "counter";
    const backup::Backups store(a.folder() / "backups");
    spill(store.list_path(framed.id), "");
    spill(store.header_path(framed.id), framed.to_text());

    std::string many = R"({"paths":[)";
    for (int i = 0; i < 100'000; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
    many += "]}";
    std::string over = R"({"paths":[")" + std::string(3u << 20, 'a') + R"("]})";
    const std::string restore = "backups/" + kept_id + "/restore";
    using Answer = std::pair<std::string, int>;
    struct Case {
        const char* what;
        std::string route;
        std::string body;
        Answer answer;
    };
    const Case cases[] = {
        {"a climbing path", restore, R"({"paths":["../../outside/a.txt"]})",
         {"../../outside/a.txt is not in this snapshot", 400}},
        {"an absolute path", restore, R"({"paths":["/)" + outside.string() + R"(/a.txt"]})",
         {outside.string().substr(1) + "/a.txt is not in this snapshot", 400}},
        {"a NUL", restore, R"({"paths":["a.txt\u0000"]})", {std::string("a.txt\0 is not in this snapshot", 30), 400}},
        {"100,000 paths", restore, many, {"p0 is not in this snapshot", 400}},
        {"paths not a list", restore, R"({"paths":"a.txt"})", {"the field `paths` must be a list of texts", 422}},
        {"a profile snapshot", "backups/" + daily_id + "/restore", "",
         {"a whole profile is put back from the Backup page, on this computer", 400}},
        {"an id of nothing", "backups/nothing/restore", "", {"no such backup", 400}},
        {"a frame with paths", "backups/framed/restore", R"({"paths":["a"]})", {"a frame comes back whole", 400}},
        {"an id climbing", "backups/..%2F..%2Fx/restore", "", {"no such backup", 400}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.body.empty() ? owner_ask(a, "POST", c.route) : post_large(c.route, c.body), c.answer) << c.what;
    EXPECT_EQ(post_large(restore, over).second, 413);

    // Another content type is refused before anything runs.
    const std::string web = web_base(*a.running);
    const std::string typed = curl("-X POST -H 'Authorization: Bearer " + token +
                                   "' -H 'Content-Type: text/plain' --data 'x' '" + web + "/owner/api/" + restore + "'");
    EXPECT_TRUE(typed.ends_with(" 415")) << typed;

    // The door: a table log out of a profile snapshot, a climbing file.
    const std::string keeper = sign_in(a, a);
    ASSERT_FALSE(keeper.empty());
    EXPECT_EQ(ask(a, "SNAPSHOT.RESTORE " + daily_id + " s:" + keeper, R"({"paths":["tasks.table.jsonl"]})"),
              (std::pair<std::uint16_t, std::string>{
                  400, "tasks.table.jsonl comes back from a snapshot of the space, as rows"}));
    EXPECT_EQ(ask(a, "SNAPSHOT.RESTORE " + daily_id + " s:" + keeper, R"({"paths":["../../../person.json"]})"),
              (std::pair<std::uint16_t, std::string>{400, "../../../person.json is not in this copy"}));
    EXPECT_EQ(ask(a, "SNAPSHOT.RESTORE " + daily_id + " s:" + keeper),
              (std::pair<std::uint16_t, std::string>{400, "no such snapshot of this space"}));

    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(slurp(owned / "a.txt"), "changed");

    // `{}` is the whole space, as no body is; an empty list of paths too.
    EXPECT_EQ(post_large(restore, "{}"), (Answer{counts(1, 0, 0), 200}));
    EXPECT_EQ(slurp(owned / "a.txt"), "alpha");
    EXPECT_EQ(post_large(restore, R"({"paths":[],"other":1})"), (Answer{counts(0, 0, 0), 200}));
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::restore_program_test

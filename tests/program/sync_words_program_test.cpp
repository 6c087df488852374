// What two real programs say of one space's sync: A owns it, B keeps a copy
// in full as a collaborator. A runs no exchange of its own for the space;
// B's pulls from A's door are what make A's copy synced, and B's door row
// is what says B keeps it whole. A conflict copy made by either side is
// counted on both, and all of it holds after A restarts. Both rooms show
// it in their sync box, and count on their overview the spaces they list.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "chromium.hpp"
#include "folder_snapshot.hpp"
#include "owner_api.hpp"
#include "store/sync_state.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::sync_words_program_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Three ticks of the sync loop (the door rows are announced on its second
// task), then patience for a slow machine.
constexpr auto k_three_ticks = std::chrono::seconds(90);

class SyncWords : public TwoDaemons {
protected:
    // A's sync state of the space, as its room reads it.
    json own_sync() {
        const auto [body, status] = owner_ask(a, "GET", "spaces/" + address + "/sync");
        EXPECT_EQ(status, 200) << body;
        const json read = json::parse(body, nullptr, false);
        return read.is_object() ? read : json::object();
    }
    // B's status of its copy, from its list of joined spaces.
    json joined_status() {
        const auto [body, status] = owner_ask(b, "GET", "joined");
        EXPECT_EQ(status, 200) << body;
        const json list = json::parse(body, nullptr, false);
        if (list.is_array())
            for (const json& one : list)
                if (one.value("address", "") == address) return one["status"];
        return nullptr;
    }
    // Waits until `done` holds, at most three ticks and patience.
    static bool until(const std::function<bool()>& done) {
        const auto end = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return done();
    }
    static std::size_t conflict_copies(const Snapshot& files) {
        std::size_t n = 0;
        for (const auto& [path, hash] : files)
            if (store::sync::is_conflict_copy(path)) ++n;
        return n;
    }
    static std::uint64_t number(const json& value, const char* key) {
        return value.is_object() && value.contains(key) && value[key].is_number_unsigned() ? value[key].get<std::uint64_t>()
                                                                                          : 0;
    }
};

TEST_F(SyncWords, KeptSyncedAndConflictsEverywhere) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const fs::path owned = owned_folder();
    ASSERT_FALSE(owned.empty());
    ASSERT_NO_FATAL_FAILURE(run_open(a));

    // Alone, A's copy has reached no other and no other device keeps it.
    json alone = own_sync();
    EXPECT_EQ(number(alone["status"], "synced_at"), 0u) << alone.dump();
    EXPECT_EQ(alone["keepers"], (json{{"full", 0}, {"on_demand", 0}})) << alone.dump();

    ASSERT_NO_FATAL_FAILURE(run_open(b));
    write(owned / "hello.txt", "hello from A");
    ASSERT_TRUE(until([&] { return snapshot(copy) == snapshot(owned) && snapshot(copy).contains("hello.txt"); }))
        << json(snapshot(copy)).dump() << logs();

    // B pulled from A's door and announced that it keeps the space whole.
    json seen;
    ASSERT_TRUE(until([&] {
        seen = own_sync();
        return number(seen["status"], "synced_at") > 0 && seen["keepers"]["full"] == 1;
    })) << seen.dump() << logs();
    EXPECT_EQ(seen["keepers"]["on_demand"], 0) << seen.dump();
    EXPECT_FALSE(seen["status"].contains("error")) << seen.dump();
    // B says its copy is synced once its own exchange ends, which may be a
    // moment after A noted B's pull.
    EXPECT_TRUE(until([&] { return number(joined_status(), "synced_at") > 0; })) << joined_status().dump() << logs();

    // One file changed on both at once: one side keeps the other's bytes
    // beside it as a conflict copy, which reaches the other side too.
    write(owned / "both.txt", "before");
    ASSERT_TRUE(until([&] { return snapshot(copy).contains("both.txt") && snapshot(copy) == snapshot(owned); }))
        << logs();
    write(owned / "both.txt", "both, as A wrote it");
    write(copy / "both.txt", "both, as B wrote it");
    Snapshot level;
    ASSERT_TRUE(until([&] {
        level = snapshot(owned);
        return conflict_copies(level) == 1 && snapshot(copy) == level;
    })) << json(level).dump() << "\nB: " << json(snapshot(copy)).dump() << logs();

    json on_a;
    json on_b;
    ASSERT_TRUE(until([&] {
        on_a = own_sync();
        on_b = joined_status();
        return number(on_a["status"], "conflicts") == 1 && number(on_b, "conflicts") == 1;
    })) << "A: " << on_a.dump() << "\nB: " << on_b.dump() << logs();

    // Both rooms say so, each overview counting what it lists, once each.
    if (const auto missing = browser_missing()) {
        std::cout << "rooms not looked at: " << *missing << "\n";
    } else {
        const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
        fs::create_directories(shots);
        const auto port = [](Running& running) {
            const std::string base = web_base(running);
            return base.substr(base.rfind(':') + 1);
        };
        const auto ran = run_browser(source_root() / "tests/program/browser/room_sync.cjs",
                                     {shots.string(), address,
                                      "A", port(*a.running), one_time_code(env(a)),
                                      "Synced[^]*1 conflict copy[^]*Kept in full on another device",
                                      "B", port(*b.running), one_time_code(env(b)), "Synced[^]*1 conflict copy"});
        if (!ran.skip) {
            const json& r = ran.result;
            ASSERT_TRUE(r.is_object() && !r.contains("error")) << ran.output;
            for (const char* side : {"A", "B"}) {
                const json& room = r["rooms"][side];
                const std::size_t listed = room["tree"].size();
                // The cards are the tree's spaces, none twice.
                const std::set<std::string> cards(room["cards"].begin(), room["cards"].end());
                EXPECT_EQ(cards.size(), room["cards"].size()) << side << ": " << room.dump();
                EXPECT_EQ(cards, std::set<std::string>(room["tree"].begin(), room["tree"].end()))
                    << side << ": " << room.dump();
                EXPECT_EQ(room["count"], std::to_string(listed) + (listed == 1 ? " space" : " spaces") +
                                             " on this computer")
                    << side << ": " << room.dump();
                EXPECT_EQ(room["page_errors"], json::array()) << side << ": " << room.dump();
            }
            EXPECT_EQ(r["rooms"]["A"]["kept_words"],
                      json::parse(R"([[], [], ["Kept in full on another device"],
                                     ["Kept in full on 3 other devices", "1 device reads it on demand"],
                                     ["2 devices read it on demand"]])"))
                << r.dump();
            // A keeps its own home and the space; B its own home and its copy.
            EXPECT_EQ(r["rooms"]["A"]["tree"].size(), 2u) << r.dump();
            EXPECT_EQ(r["rooms"]["B"]["tree"].size(), 2u) << r.dump();
            const std::string on_a_words = r["rooms"]["A"]["sync"]["words"];
            EXPECT_EQ(r["rooms"]["A"]["sync"]["tone"], "warn") << on_a_words;
            EXPECT_TRUE(std::regex_search(on_a_words, std::regex("^Synced [^\\n]*\\s+1 conflict copy · Kept in full on another device$")))
                << on_a_words;
            const std::string on_b_words = r["rooms"]["B"]["sync"]["words"];
            EXPECT_EQ(r["rooms"]["B"]["sync"]["tone"], "warn") << on_b_words;
            EXPECT_NE(on_b_words.find("1 conflict copy"), std::string::npos) << on_b_words;
        } else {
            std::cout << "rooms not looked at: " << *ran.skip << "\n";
        }
    }

    // Deleted on one side, it stops counting on both once the deletion is
    // everywhere.
    for (const auto& [path, hash] : level)
        if (store::sync::is_conflict_copy(path)) fs::remove(owned / path);
    ASSERT_TRUE(until([&] {
        on_a = own_sync();
        on_b = joined_status();
        return conflict_copies(snapshot(copy)) == 0 && number(on_a["status"], "conflicts") == 0 &&
               number(on_b, "conflicts") == 0;
    })) << "A: " << on_a.dump() << "\nB: " << on_b.dump() << logs();

    // After a restart A still says so: the time is kept on disk.
    stop(a);
    owner_tokens.clear();  // the restarted program knows no session of before
    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    json again = own_sync();
    EXPECT_GT(number(again["status"], "synced_at"), 0u) << again.dump();
    EXPECT_EQ(again["keepers"]["full"], 1) << again.dump();
}

}  // namespace
}  // namespace tarnwick::testing::sync_words_program_test

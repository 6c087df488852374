// Table reconciliation: a space's tables on disk brought in line with the
// table rows of its `_files` table, each row acted on once through the
// sync state's `applied` marks; large tables of an on-demand copy let go
// once others took them; and a table whose store cannot be read while its
// removal is weighed is kept for the next exchange.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "spaces_fixture.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::daemon::tables_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_long_ago = 1'600'000'000'000;  // before the test clock's writes
constexpr std::uint64_t k_later = 1'800'000'000'000;     // after them
const std::string k_other = "owner:did:dht:other";

class Tables : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("tables", 1);
        folder = folder_of("tables");
    }
    // A table with `rows` operations, taken by a peer up to `taken`.
    void table(const std::string& name, int rows, std::uint64_t taken) {
        auto store = store_on_disk(*d, address, door::Shelf{door::Shelf::Table{name}});
        ASSERT_TRUE(store) << store.error().message;
        auto held = (*store)->lock();
        for (int i = 0; i < rows; ++i) ASSERT_TRUE(held->put("owner:" + d->user_did(), std::to_string(i), "{}"));
        if (taken > 0) {
            ASSERT_TRUE(held->set_peer_mark("did:dht:other#door", taken));
            ASSERT_TRUE(held->set_pushed_mark("did:dht:other#door", taken));
        }
    }
    // A table row another device wrote, at that hlc.
    void row_from_elsewhere(const std::string& name, bool removed, std::uint64_t hlc) {
        auto files = store_on_disk(*d, address, door::Shelf{door::Shelf::Table{"_files"}});
        ASSERT_TRUE(files) << files.error().message;
        const std::string value = removed ? R"({"n":0,"del":true,"table":true})" : R"({"n":0,"table":true})";
        ASSERT_TRUE((*files)->lock()->put_at(k_other, name + ".table.jsonl", value, hlc, "", std::nullopt));
    }
    Reconciled reconcile() {
        auto done = reconcile_tables(*d, address, folder);
        EXPECT_TRUE(done) << done.error().message;
        return done ? *done : Reconciled{};
    }
    std::vector<store::Op> files() const { return ops_in(folder / "_meta" / "tables" / "_files.table.jsonl"); }
    std::optional<std::uint64_t> applied(const std::string& name) const {
        const auto state = store::sync::State::load(folder);
        const auto found = state.applied.find(name + ".table.jsonl");
        if (found == state.applied.end()) return std::nullopt;
        return found->second;
    }
    bool on_disk(const std::string& name) const { return fs::exists(folder / (name + ".table.jsonl")); }
    using Names = std::vector<std::string>;

    std::string address;
    fs::path folder;
};

TEST_F(Tables, ATableMadeHereGetsItsRowOnce) {
    table("notes", 1, 0);
    auto first = reconcile();
    EXPECT_EQ(first.tables, Names{"notes"});
    EXPECT_EQ(first.logged, 1u);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(files()[0].key, "notes.table.jsonl");
    EXPECT_EQ(files()[0].value, R"({"n":0,"table":true})");
    auto second = reconcile();
    EXPECT_EQ(second.tables, Names{"notes"});
    EXPECT_EQ(second.logged, 0u);
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(Tables, ARemovalEveryWriteOfWhichWasSeenAndTakenRemovesTheTable) {
    table("old", 2, 2);
    row_from_elsewhere("old", true, k_later);
    auto live = raise(address);
    auto pages = live->rows->lock()->subscribe();
    Runtime one(1, 1);
    std::promise<Reconciled> done;
    one.post([&] {
        auto run = reconcile();
        // After the page notice's task, on the one blocking thread it runs on.
        Runtime::current()->blocking([&done, run] { done.set_value(run); });
    });
    const auto run = done.get_future().get();
    EXPECT_EQ(run.tables, Names{});
    EXPECT_EQ(run.logged, 0u);
    EXPECT_FALSE(on_disk("old"));
    EXPECT_FALSE(fs::exists(folder / "_meta" / "tables" / "old.meta.json"));
    EXPECT_EQ(applied("old"), k_later);
    const auto heard = pages.try_receive();
    ASSERT_TRUE(std::holds_alternative<store::Op>(heard));
    EXPECT_EQ(std::get<store::Op>(heard).value, R"({"owner_changed":"files"})");
    EXPECT_EQ(reconcile().logged, 0u);  // acted on once
}

TEST_F(Tables, ATableWithWritesTheRemovalDidNotSeeStaysAndIsOfferedAgain) {
    struct Case {
        std::string name;
        std::uint64_t removal;
        std::uint64_t taken;  // of two operations
    };
    for (const auto& c : {Case{"newer", k_long_ago, 2}, Case{"unsent", k_later, 1}}) {
        table(c.name, 2, c.taken);
        row_from_elsewhere(c.name, true, c.removal);
    }
    const auto run = reconcile();
    EXPECT_EQ(run.tables, (Names{"newer", "unsent"}));
    EXPECT_EQ(run.logged, 2u);
    for (const std::string name : {"newer", "unsent"}) {
        EXPECT_TRUE(on_disk(name)) << name;
        auto store = store_on_disk(*d, address, door::Shelf{door::Shelf::Table{name}});
        const auto held = (*store)->lock();
        EXPECT_TRUE(held->meta().peers.empty() && held->meta().pushed.empty()) << name;  // offered whole again
    }
    // The new rows say present, and win over the removals.
    EXPECT_EQ(files().back().value, R"({"n":0,"table":true})");
    EXPECT_EQ(reconcile().logged, 0u);
}

TEST_F(Tables, APresentRowOfATableMissingHereOpensIt) {
    row_from_elsewhere("fresh", false, k_later);
    const auto run = reconcile();
    EXPECT_EQ(run.tables, Names{"fresh"});
    EXPECT_EQ(run.logged, 0u);
    EXPECT_TRUE(on_disk("fresh"));
    EXPECT_EQ(applied("fresh"), k_later);
}

TEST_F(Tables, ATableDeletedByHandAfterItsRowWasAppliedIsLoggedRemoved) {
    table("gone", 1, 0);
    reconcile();
    fs::remove(folder / "gone.table.jsonl");
    const auto run = reconcile();
    EXPECT_EQ(run.tables, Names{});
    EXPECT_EQ(run.logged, 1u);
    EXPECT_EQ(files().back().value, R"({"n":0,"del":true,"table":true})");
    EXPECT_EQ(reconcile().logged, 0u);
}

TEST_F(Tables, ARemovalAlreadyActedOnIsNotActedOnAgain) {
    // A removal of a table missing here is only marked.
    row_from_elsewhere("never", true, k_later);
    EXPECT_EQ(reconcile().logged, 0u);
    EXPECT_EQ(applied("never"), k_later);
    // The table comes back on disk after that: it is logged as present.
    table("never", 1, 1);
    const auto run = reconcile();
    EXPECT_EQ(run.tables, Names{"never"});
    EXPECT_EQ(run.logged, 1u);
    EXPECT_TRUE(on_disk("never"));
}

TEST_F(Tables, AnOnDemandCopyLetsLargeTablesGoOnceOthersTookThem) {
    copy("theirs", "theiraddress", [](space::Space& r) { r.replica->on_demand = true; });
    address = "theiraddress";
    folder = folder_of("theirs");
    table("taken.large", 2, 2);
    table("held.large", 2, 1);
    table("small", 1, 0);
    row_from_elsewhere("away.large", false, k_later);
    const auto run = reconcile();
    EXPECT_EQ(run.tables, (Names{"held.large", "small"}));
    EXPECT_EQ(run.logged, 2u);  // held.large and small had no row yet
    EXPECT_FALSE(on_disk("taken.large"));
    EXPECT_FALSE(on_disk("away.large"));  // never opened here
    EXPECT_FALSE(applied("away.large"));
}

TEST_F(Tables, ATableInALinkedFolderIsNoneOfReconciliations) {
    ASSERT_TRUE(note_link(*d, address, "Linked", space::Link{true, 10, {}, {}}));
    fs::create_directories(folder / "Linked");
    std::ofstream(folder / "Linked" / "t.table.jsonl") << "";
    row_from_elsewhere("Linked/u", false, k_later);
    const auto run = reconcile();
    EXPECT_EQ(run.tables, Names{});
    EXPECT_EQ(run.logged, 0u);
    EXPECT_FALSE(on_disk("Linked/u"));
    EXPECT_FALSE(applied("Linked/u"));
}

TEST_F(Tables, ATableThatCannotBeReadWhileItsRemovalIsWeighedIsKeptForTheNextRun) {
    table("broken", 2, 2);
    row_from_elsewhere("broken", true, k_later);
    const fs::path log = folder / "broken.table.jsonl";
    const auto whole = [&] {
        std::ifstream in(log, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // A damaged line before others: the log does not open.
    std::ofstream(log, std::ios::binary | std::ios::trunc) << "this line is no operation\n" << whole;

    const auto run = reconcile();
    EXPECT_EQ(run.tables, Names{});  // left out of this exchange
    EXPECT_TRUE(on_disk("broken"));
    EXPECT_FALSE(applied("broken"));

    std::ofstream(log, std::ios::binary | std::ios::trunc) << whole;  // readable again
    EXPECT_EQ(reconcile().tables, Names{});
    EXPECT_FALSE(on_disk("broken"));
    EXPECT_EQ(applied("broken"), k_later);
}

}  // namespace
}  // namespace tarnwick::daemon::tables_test

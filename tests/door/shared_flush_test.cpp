// Writers of one log sharing its flushes: each is answered only once its own
// row is on disk, one flush covers every row appended before it began, a
// failed flush fails every writer it covered and leaves the log as it was
// before them, and a writer alone flushes for itself.

#include "door/shared_flush.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_env.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::shared_flush_test {
namespace {

using tarnwick::testing::FaultEnv;
namespace fs = std::filesystem;

using Rows = Exclusive<store::Store>;

class SharedFlush : public tarnwick::testing::TempFolderTest {
protected:
    void SetUp() override { start("log"); }

    // A fresh log in a folder of its own, watched by its own FaultEnv.
    void start(const std::string& name) {
        rows.reset();
        faults.reset();
        folder = temp() / name;
        log = folder / "_meta" / "space.jsonl";
        fs::create_directories(log.parent_path());
        faults.emplace(folder, 7);
        rows.emplace(store::Store::open(log, "me", *faults).value());
    }

    // One durable write through the shared flush.
    store::StoreResult<store::Op> put(const std::string& key) {
        return write_flushed_apart(*rows, [&](store::Store& s) {
            return s.put_signed_as("member:w", key, "v-" + key, nullptr, std::nullopt, store::Flush::later);
        });
    }

    // The keys a fresh opening of the log reads after a power cut now.
    std::vector<std::string> keys_after_power_cut() {
        rows.reset();
        faults->power_cut(FaultEnv::Tails::some);
        auto reopened = store::Store::open(log, "me").value();
        std::vector<std::string> keys;
        for (const store::OpRef op : reopened.ops()) keys.emplace_back(op.key);
        return keys;
    }

    fs::path folder;
    fs::path log;
    std::optional<FaultEnv> faults;
    std::optional<Rows> rows;
};

// Writer "a" leads a flush held open; seven more append meanwhile and wait.
// Once "a"'s flush passes, one flush covers all seven: it passes, or fails.
TEST_F(SharedFlush, OneFlushCoversTheWritersThatCameMeanwhile) {
    for (const bool group_fails : {false, true}) {
        SCOPED_TRACE(group_fails ? "the group's flush fails" : "the group's flush passes");
        start(group_fails ? "fails" : "passes");
        const std::vector<std::string> group = {"b", "c", "d", "e", "f", "g", "h"};
        const std::uint64_t writes_before = faults->writes();
        const std::uint64_t syncs_before = faults->syncs();
        const std::size_t ops_before = rows->lock()->ops().size();
        faults->hold_syncs(true);

        std::optional<store::StoreResult<store::Op>> first;
        std::thread leader([&] { first = put("a"); });
        faults->wait_for([&] { return faults->syncs_at_hold() >= 1; });
        // What each of the group was answered, and whether its row was on
        // disk at that moment.
        std::vector<std::optional<store::StoreResult<store::Op>>> answers(group.size());
        std::vector<char> on_disk(group.size(), 0);
        std::atomic<std::size_t> answered{0};
        std::vector<std::thread> writers;
        for (std::size_t i = 0; i < group.size(); ++i)
            writers.emplace_back([&, i] {
                auto got = put(group[i]);
                on_disk[i] = got && faults->durable_of(log).find(got->to_json_text()) != std::string::npos;
                answers[i] = std::move(got);
                ++answered;
                faults->wake();
            });
        faults->wait_writes(writes_before + 1 + group.size());
        // A write on disk is not yet an append the flush can cover: that is
        // counted under the log's guard once the write returns. Were one of
        // the group still between the two, its row would need a flush of
        // its own.
        while (rows->lock()->ops().size() < ops_before + 1 + group.size()) std::this_thread::yield();

        faults->pass_syncs(1);
        // The group's one flush comes once "a"'s is done; writers answered
        // without one would never bring it.
        faults->wait_for([&] { return faults->syncs_at_hold() >= 2 || answered == group.size(); });
        faults->fail_syncs(group_fails);
        faults->pass_syncs(1);
        leader.join();
        for (auto& w : writers) w.join();
        faults->hold_syncs(false);
        faults->fail_syncs(false);

        ASSERT_TRUE(*first) << first->error().text();
        EXPECT_EQ(faults->syncs() - syncs_before, 2u) << "one flush for the group after the leader's";
        for (std::size_t i = 0; i < group.size(); ++i) {
            SCOPED_TRACE(group[i]);
            ASSERT_TRUE(answers[i]);
            EXPECT_EQ(answers[i]->has_value(), !group_fails);
            if (group_fails) {
                EXPECT_EQ(answers[i]->error().kind, store::StoreError::Io);
            } else {
                EXPECT_TRUE(on_disk[i]) << "answered before its row was on disk";
            }
            // Nobody reads a row its writer was told failed.
            EXPECT_EQ(rows->lock()->get(group[i]).has_value(), !group_fails);
        }

        // The log goes on from what was flushed, and a power cut finds
        // exactly what the writers were told is there.
        ASSERT_TRUE(put("after"));
        std::vector<std::string> expected = {"a"};
        if (!group_fails) {
            // The group appended in the order the writers took the guard.
            expected.clear();
            for (const store::OpRef op : rows->lock()->ops()) expected.emplace_back(op.key);
        } else {
            expected.push_back("after");
        }
        EXPECT_EQ(keys_after_power_cut(), expected);
    }
}

// Writers on eight threads: every row a writer is answered for is already
// durable when the answer comes, whoever led the flush that took it there.
TEST_F(SharedFlush, EveryWriterIsDurableWhenAnswered) {
    constexpr std::size_t k_threads = 8;
    constexpr std::size_t k_each = 25;
    std::vector<std::vector<std::string>> late(k_threads);
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < k_threads; ++t) {
        writers.emplace_back([&, t] {
            for (std::size_t i = 0; i < k_each; ++i) {
                const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
                auto written = put(key);
                if (!written) {
                    late[t].push_back(key + ": " + written.error().text());
                    continue;
                }
                std::string line = written->to_json_text() + "\n";
                if (faults->durable_of(log).find(line) == std::string::npos) late[t].push_back(key);
            }
        });
    }
    for (auto& w : writers) w.join();
    for (const auto& keys : late) EXPECT_EQ(keys, std::vector<std::string>{}) << "answered before on disk";

    const auto kept = keys_after_power_cut();
    EXPECT_EQ(kept.size(), k_threads * k_each);
}

// A writer alone leads its own flush at once, each time: no one else comes
// to end a wait for company.
TEST_F(SharedFlush, AWriterAloneFlushesForItself) {
    const std::uint64_t before = faults->syncs();
    for (int i = 0; i < 5; ++i) {
        auto written = put("k" + std::to_string(i));
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(faults->syncs() - before, static_cast<std::uint64_t>(i + 1));
        EXPECT_NE(faults->durable_of(log).find(written->to_json_text()), std::string::npos);
    }
}

// The store's own flush (`Flush::now`) goes through the same flusher: after
// a failure the next write cuts the log back, so the failed row is neither
// read nor found after a power cut, and the writes after it stand.
TEST_F(SharedFlush, AFailedFlushIsCutBackByTheNextWrite) {
    ASSERT_TRUE(rows->lock()->put("w", "kept", "1"));
    faults->fail_syncs(true);
    {
        auto s = rows->lock();
        auto failed = s->put("w", "lost", "2");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, store::StoreError::Io);
    }
    faults->fail_syncs(false);
    {
        auto s = rows->lock();
        auto next = s->put("w", "next", "3");
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(s->get("lost"), std::nullopt);
        EXPECT_FALSE(s->holds(store::HeldId{"me", 2}));
        EXPECT_GT(next->seq, 2u) << "a seq handed out once is not handed out again";
    }
    EXPECT_EQ(keys_after_power_cut(), (std::vector<std::string>{"kept", "next"}));
}

}  // namespace
}  // namespace tarnwick::door::shared_flush_test

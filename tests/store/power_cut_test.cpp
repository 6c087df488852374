// Power cuts at random moments of a mixed workload: local writes, merges,
// compaction, meta saves, whole-file replacements, sync state saves, placed
// files and log appends. After each cut the tree holds only what was
// flushed; everything the code reported as done must be there, nothing half
// done may show, and new writes must work.

#include <optional>
#include <random>

#include "fault_env.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "store_test_util.hpp"
#include "util/files.hpp"

namespace tarnwick::store::testing::power_cut_test {
namespace {

using tarnwick::testing::ClockEnv;
using tarnwick::testing::FaultEnv;

constexpr std::uint64_t k_now = 1'700'000'000'000;

// What the workload was told is done, and what it was doing when the
// machine stopped (that one may or may not be there).
struct Reported {
    std::map<std::string, Op> writes;  // the last local write of each key
    std::vector<Op> merged;
    std::optional<std::uint64_t> mark, mark_trying;
    std::optional<std::uint64_t> record, record_trying;
    std::optional<std::uint64_t> state, state_trying;
    std::map<std::string, std::string> placed;
    std::vector<std::string> lines;
    std::optional<std::string> line_trying;
    std::size_t steps = 0;
};

std::string record_text(std::uint64_t n) { return "{\n  \"version\": " + std::to_string(n) + "\n}"; }

std::string staged_name(std::uint64_t n) {
    std::string hex = std::to_string(n);
    return std::string(64 - hex.size(), '0') + hex;
}

class PowerCut : public StoreDir {
protected:
    // A table's log lies in the space folder and its meta file under
    // `_meta`: a flush of one folder never covers the other.
    fs::path table_log() const { return space / "notes.table.jsonl"; }
    fs::path table_meta() const { return space / "_meta" / "tables" / "notes.meta.json"; }
    fs::path record() const { return space / "_meta" / "record.json"; }
    fs::path lines_log() const { return space / "_meta" / "events.jsonl"; }

    // Runs `count` random steps, stopping at the first failure: after a cut
    // every call fails.
    void run(Env& env, std::mt19937_64& rng, std::size_t count, Reported& out) {
        auto opened = Store::open_at(table_log(), table_meta(), "me", env);
        if (!opened) return;
        Store& s = *opened;
        std::uint64_t peer_oseq = 1;
        auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
        for (std::size_t i = 0; i < count; ++i, ++out.steps) {
            const std::uint64_t n = i + 1;
            const std::string key = "k" + std::to_string(pick(12));
            switch (pick(12)) {
                case 0:
                case 1: {
                    const std::string value(10 + pick(300), static_cast<char>('a' + pick(26)));
                    auto w = s.put("w", key, value);
                    if (!w) return;
                    out.writes[key] = *w;
                    break;
                }
                case 2: {
                    auto w = s.put("w", key, std::nullopt);
                    if (!w) return;
                    out.writes[key] = *w;
                    break;
                }
                case 3: {
                    std::vector<Op> batch;
                    for (std::uint64_t j = 0, size = 1 + pick(30); j < size; ++j) {
                        Op op;
                        op.hlc = std::max(s.hlc(), k_now) + pick(5);
                        op.writer = "member:peer";
                        op.key = "k" + std::to_string(pick(12));
                        op.value = std::string(20 + pick(200), 'm');
                        op.by = "peer";
                        op.oseq = peer_oseq++;
                        batch.push_back(std::move(op));
                    }
                    if (!s.merge_checked(batch, nullptr)) return;
                    out.merged.insert(out.merged.end(), batch.begin(), batch.end());
                    break;
                }
                case 4:
                    if (!s.compact()) return;
                    break;
                case 5:
                    out.mark_trying = n;
                    if (!s.set_peer_mark("peer", n)) return;
                    out.mark = n;
                    break;
                case 6:
                    out.record_trying = n;
                    if (!write_whole(record(), record_text(n), {}, env)) return;
                    out.record = n;
                    break;
                case 7: {
                    out.state_trying = n;
                    sync::State state;
                    state.synced_at = n;
                    if (!state.save(space, env)) return;
                    out.state = n;
                    break;
                }
                case 8: {
                    const std::string line = "{\"n\":" + std::to_string(n) + "}";
                    out.line_trying = line;
                    if (!append_line(lines_log(), line, env)) return;
                    out.lines.push_back(line);
                    break;
                }
                case 9: {
                    // A file that arrived in parts, placed in a folder that
                    // may be new.
                    const std::string bytes(1 + pick(5000), static_cast<char>('A' + pick(26)));
                    const fs::path staged = sync::staging(space, staged_name(n)).value();
                    if (!sync::stage_part(staged, 0, as_bytes(bytes), env)) return;
                    const std::string path = "docs/d" + std::to_string(pick(4)) + "/f" + std::to_string(n) + ".txt";
                    if (!sync::place_file(space, path, staged, env)) return;
                    out.placed[path] = bytes;
                    break;
                }
                case 10: {
                    // A file written whole by sync, new or replacing one.
                    const std::string bytes(1 + pick(3000), static_cast<char>('a' + pick(26)));
                    const std::string path = "docs/w" + std::to_string(pick(6)) + ".txt";
                    if (!sync::write_file(space, path, as_bytes(bytes), env)) return;
                    out.placed[path] = bytes;
                    break;
                }
                default:
                    // Someone deletes the log behind the store; the next write
                    // makes it anew with everything the store holds.
                    if (pick(4) == 0) fs::remove(table_log());
                    break;
            }
        }
    }

    // Everything reported is there, whole; the store takes new writes.
    // (Read through a watching Env, which skips the disk's own flushes.)
    void check(const Reported& r, const std::string& round) {
        SCOPED_TRACE(round);
        FaultEnv env(dir, 0);
        auto opened = Store::open_at(table_log(), table_meta(), "me", env);
        ASSERT_TRUE(opened) << opened.error().text();
        Store& s = *opened;
        // The winner of a key, deletions included: a reported op may have
        // lost to a later deletion. (Deletions are folded only under old
        // checkpoints, which this clock never makes.)
        auto winner = [&](const std::string& key) { return s.winner(key); };
        for (const auto& [key, op] : r.writes) {
            const auto held = winner(key);
            ASSERT_NE(held, std::nullopt) << key;
            EXPECT_GE(compare_winner(*held, op), 0) << key << " lost its reported write";
        }
        for (const Op& op : r.merged) {
            const auto held = winner(op.key);
            ASSERT_NE(held, std::nullopt) << op.key;
            EXPECT_GE(compare_winner(*held, op), 0) << op.key << " lost a reported merge";
        }
        auto one_of = [](std::optional<std::uint64_t> got, std::optional<std::uint64_t> done,
                         std::optional<std::uint64_t> trying) { return got == done || (trying && got == trying); };
        const auto mark = s.meta().peers.contains("peer") ? std::optional(s.meta().peers.at("peer")) : std::nullopt;
        EXPECT_TRUE(one_of(mark, r.mark, r.mark_trying)) << "peer mark " << mark.value_or(0);

        const auto record_bytes = read_file(record());
        std::optional<std::uint64_t> version;
        if (record_bytes) {
            auto parsed = parse_json_strict(*record_bytes);
            ASSERT_TRUE(parsed) << "a half-written record: \"" << *record_bytes << "\"";
            version = parsed->at("version").get<std::uint64_t>();
        }
        EXPECT_TRUE(one_of(version, r.record, r.record_trying)) << "record version " << version.value_or(0);

        const auto state_bytes = read_file(sync::State::file(space));
        std::optional<std::uint64_t> state;
        if (state_bytes) {
            // The state file with its log, as a start after the cut reads them.
            auto parsed = sync::State::parse(*state_bytes, read_file(sync::State::log_file(space)).value_or(""));
            ASSERT_TRUE(parsed) << "a half-written sync state: \"" << *state_bytes << "\"";
            state = parsed->synced_at;
        }
        EXPECT_TRUE(one_of(state, r.state, r.state_trying)) << "sync state " << state.value_or(0);

        for (const auto& [path, bytes] : r.placed) EXPECT_EQ(slurp(space / path), bytes) << path;

        const auto lines = tarnwick::read_log(lines_log()).value().lines;
        auto expected = r.lines;
        if (lines.size() == expected.size() + 1 && r.line_trying) expected.push_back(*r.line_trying);
        EXPECT_EQ(lines, expected);

        auto after = s.put("w", "after", "x");
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_TRUE(append_line(lines_log(), "{\"after\":1}", env));
    }
};

TEST_F(PowerCut, EveryReportedChangeSurvivesACutAtAnyMoment) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    constexpr std::size_t k_steps = 60;
    constexpr int k_rounds = 40;
    for (int round = 0; round < k_rounds; ++round) {
        fs::remove_all(space);
        fs::create_directories(space / "docs");
        // How many disk calls the whole workload makes, to cut among them.
        const std::uint64_t workload_seed = rng();
        std::uint64_t budget = 0;
        {
            ClockEnv clock(k_now);
            FaultEnv dry(dir, rng(), clock);
            std::mt19937_64 steps(workload_seed);
            Reported ignored;
            run(dry, steps, k_steps, ignored);
            budget = dry.calls();
        }
        fs::remove_all(space);
        fs::create_directories(space / "docs");

        ClockEnv clock(k_now);
        FaultEnv env(dir, rng(), clock);
        const std::uint64_t cut = 1 + std::uniform_int_distribution<std::uint64_t>(0, budget - 1)(rng);
        env.cut_after(cut);
        Reported reported;
        std::mt19937_64 steps(workload_seed);
        run(env, steps, k_steps, reported);
        ASSERT_TRUE(env.is_cut()) << "the workload ended before call " << cut << " of " << budget;
        env.power_cut(round % 2 ? FaultEnv::Tails::some : FaultEnv::Tails::none);
        check(reported, "round " + std::to_string(round) + ", cut at call " + std::to_string(cut) + " of " +
                            std::to_string(budget) + " in step " + std::to_string(reported.steps));
        if (HasFatalFailure()) return;
    }
}

// A store opened where no folder was yet: its folders, its log and its meta
// file are on disk once the first write returns.
TEST_F(PowerCut, AStoreOnAFreshFolderKeepsItsFirstWrite) {
    const fs::path fresh_log = dir / "new" / "deep" / "notes.table.jsonl";
    const fs::path fresh_meta = dir / "new" / "meta" / "notes.meta.json";
    Op written;
    {
        FaultEnv env(dir, 1);
        auto s = Store::open_at(fresh_log, fresh_meta, "me", env);
        ASSERT_TRUE(s) << s.error().text();
        written = s->put("w", "a", "1").value();
        env.cut_after(1);
        EXPECT_FALSE(s->put("w", "b", "2"));
        env.power_cut(FaultEnv::Tails::none);
    }
    auto s = Store::open_at(fresh_log, fresh_meta, "me");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_NE(s->get("a"), std::nullopt);
    EXPECT_EQ(*s->get("a"), written);
    EXPECT_EQ(s->get("b"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::store::testing::power_cut_test

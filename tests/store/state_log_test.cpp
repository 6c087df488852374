#include "store/state_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <cstdio>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "fault_env.hpp"
#include "store/sync_state.hpp"
#include "sync_fixture.hpp"

namespace tarnwick::store::sync::state_log_test {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::FaultEnv;
using testing::SpaceFolderTest;
using StateLogTest = SpaceFolderTest;

const Seen k_a{std::string(64, 'a'), 1, 10};
const Seen k_b{std::string(64, 'b'), 2, 20};

// A state of some size, with every field set, as a busy space's is.
State busy_state() {
    State s;
    for (std::uint64_t i = 0; i < 200; ++i) {
        s.seen["docs/file-" + std::to_string(i) + ".txt"] = Seen{std::string(64, 'c'), 100u + i, 1000u + i};
        s.applied["docs/file-" + std::to_string(i) + ".txt"] = 7u + i;
    }
    s.missing = {"later.bin", "z"};
    s.opened["o"] = 3;
    s.over["big"] = 99;
    s.sent["a.txt"] = k_a.h;
    s.marks = TableMarks{"door1", {{"t", {"d", "o"}}}};
    s.level = Level{"door1", "th", "ou", 5};
    s.conflicts = 2;
    s.synced_at = 100;
    s.error = "no way";
    s.ways["relay"] = "timeout";
    s.via = "lan";
    s.lapsed = 9;
    s.refused["tab\tname"] = "a name holds a control character";
    return s;
}

// What a start reads from the files, past anything kept in memory.
State on_disk(const fs::path& space) {
    const std::string base = tarnwick::testing::slurp(State::file(space));
    const std::string log = fs::exists(State::log_file(space)) ? tarnwick::testing::slurp(State::log_file(space)) : "";
    auto read = State::parse(base, log);
    EXPECT_TRUE(read) << read.error().message;
    return read.value_or(State{});
}

// Each kind of change a batch makes lands as a line of the log, the state
// file untouched, and the two read back as the state saved.
TEST_F(StateLogTest, EachChangeIsAppendedAndReadsBack) {
    const std::vector<std::pair<const char*, std::function<void(State&)>>> cases = {
        {"seen added", [](State& s) { s.seen["new one.txt"] = k_b; }},
        {"seen changed", [](State& s) { s.seen["docs/file-3.txt"] = k_a; }},
        {"seen removed", [](State& s) { s.seen.erase("docs/file-4.txt"); }},
        {"applied added and removed",
         [](State& s) {
             s.applied["x"] = 1;
             s.applied.erase("docs/file-5.txt");
         }},
        {"missing added and removed",
         [](State& s) {
             s.missing.insert("m");
             s.missing.erase("z");
         }},
        {"opened, over, sent", [](State& s) {
             s.opened.clear();
             s.over["big"] = 100;
             s.sent["b.txt"] = k_b.h;
         }},
        {"ways and refused", [](State& s) {
             s.ways.clear();
             s.refused["line\nfeed"] = "a name holds a control character";
         }},
        {"marks and level", [](State& s) {
             s.marks.tables["u"] = {"1", "2"};
             s.level = Level{};
         }},
        {"the small fields", [](State& s) {
             s.conflicts = 3;
             s.synced_at = 200;
             s.error.clear();
             s.via = "relay";
             s.lapsed = 0;
         }},
        {"texts that need escapes", [](State& s) {
             s.seen["say \"hi\"\\.txt"] = k_a;
             s.sent[std::string("nul\0byte", 8)] = "caf\xc3\xa9";
         }},
    };
    ASSERT_TRUE(busy_state().save(space_));
    State want = State::load(space_);
    // The first save after an open writes the state file whole.
    ASSERT_TRUE(State(want).save(space_));
    const std::string base = tarnwick::testing::slurp(State::file(space_));
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        const auto log_before = fs::file_size(State::log_file(space_));
        auto lock = lock_state(space_);
        State taken = State::take(space_);
        change(taken);
        change(want);
        ASSERT_TRUE(std::move(taken).keep(space_));
        EXPECT_EQ(tarnwick::testing::slurp(State::file(space_)), base) << "the state file is left as it was";
        const auto grew = fs::file_size(State::log_file(space_)) - log_before;
        EXPECT_GT(grew, 0u);
        EXPECT_LT(grew, 400u) << "only the change, not the state";
        EXPECT_EQ(on_disk(space_), want);
        EXPECT_EQ(State::load(space_), want);
    }
    // A save that changes nothing writes nothing.
    const std::string log = tarnwick::testing::slurp(State::log_file(space_));
    ASSERT_TRUE(State::load(space_).save(space_));
    EXPECT_EQ(tarnwick::testing::slurp(State::log_file(space_)), log);
}

// What a copy's maps noted since it was read is the change a walk of every
// entry finds, and applied to the state read it gives the copy: a wrong
// note would write a wrong change into every later save. Edges of each
// map: first, last, all, none, a change made and undone, a map emptied or
// replaced, and one handed out whole, whose notes give up.
TEST(StateChange, WhatAStateNotedIsTheChangeAWalkFinds) {
    State before = busy_state();
    before.saved_as(7);
    const std::vector<std::tuple<const char*, std::function<void(State&)>, bool>> cases = {
        {"nothing", [](State&) {}, true},
        {"added before the first and after the last",
         [](State& s) {
             s.seen["a first"] = k_a;
             s.seen["zz last"] = k_b;
             s.missing.insert("0");
         },
         true},
        {"first and last removed",
         [](State& s) {
             s.seen.erase(s.seen.begin());
             s.seen.erase(std::prev(s.seen.end()));
             s.missing.erase("z");
         },
         true},
        {"a value changed in the middle, another read through []",
         [](State& s) {
             s.applied["docs/file-100.txt"] = 1;
             (void)s.seen["docs/file-5.txt"];
         },
         true},
        {"changed and changed back",
         [](State& s) {
             s.seen["docs/file-7.txt"] = k_b;
             s.seen["docs/file-7.txt"] = Seen{std::string(64, 'c'), 107, 1007};
             s.opened.erase("o");
             s.opened["o"] = 3;
             s.missing.insert("new");
             s.missing.erase("new");
         },
         true},
        {"removed where a predicate holds",
         [](State& s) { s.seen.erase_if([](const auto& e) { return e.first.starts_with("docs/file-1"); }); }, true},
        {"every small field",
         [](State& s) {
             s.marks = TableMarks{};
             s.level.full_at = 6;
             s.conflicts = 0;
             s.synced_at = 1;
             s.error = "x";
             s.via.clear();
             s.lapsed = 10;
         },
         true},
        {"maps emptied",
         [](State& s) {
             s.seen.clear();
             s.refused.clear();
             s.ways.clear();
         },
         true},
        {"a map put in place whole", [](State& s) { s.sent = {{"b.txt", k_b.h}}; }, true},
        {"a map handed out whole", [](State& s) { s.seen.whole().erase("docs/file-9.txt"); }, false},
        {"a whole copy with its own changes put in place",
         [](State& s) {
             State other = s;
             other.seen.erase("docs/file-11.txt");
             other.missing.insert("m");
             s = other;
         },
         true},
        {"a map taken from a state of another version",
         [](State& s) {
             State other = busy_state();
             other.saved_as(3);
             other.seen.erase("docs/file-12.txt");
             s.seen = other.seen;
         },
         false},
    };
    for (const auto& [what, change, noted] : cases) {
        SCOPED_TRACE(what);
        State after = before;
        change(after);
        const std::string walked = state_log::change_between(before, after);
        const auto from_notes = state_log::noted_change(after);
        ASSERT_EQ(from_notes.has_value(), noted);
        if (noted) {
            EXPECT_EQ(*from_notes, walked);
        }
        State applied = before;
        if (!walked.empty()) {
            ASSERT_TRUE(state_log::apply(applied, walked));
        }
        EXPECT_EQ(applied, after);
        // Once saved, the state has nothing more to write.
        after.saved_as(8);
        EXPECT_EQ(state_log::noted_change(after), "");
    }
}

// A change is written byte for byte as the library's compact writer writes
// the same change as a tree (the form landed logs hold), whatever its texts
// hold: quotes, backslashes, controls, other scripts, bytes that are no
// UTF-8, a hash that is no hash.
TEST(StateChange, AChangeIsWrittenAsTheLibraryWritesItAsATree) {
    const std::vector<std::string> odd = {"plain", "quote \" and \\ back", "line\nfeed\x01", "caf\xc3\xa9 \xe6\x97\xa5",
                                          "bad \xff byte", std::string("nul\0in", 6)};
    const auto change = [&](State& s) {
        s.seen.erase("docs/file-0.txt");
        for (std::size_t i = 0; i < odd.size(); ++i) {
            s.seen["x/" + odd[i]] = Seen{i % 2 ? odd[i] : std::string(64, 'e'), i, 100 + i};
            s.applied[odd[i]] = i;
            s.missing.insert(odd[i]);
            s.sent[odd[i]] = odd[(i + 1) % odd.size()];
        }
        s.marks = TableMarks{odd[1], {{odd[4], {odd[2], odd[3]}}, {"t", {"d", "o2"}}}};
        s.level = Level{odd[4], "th", odd[2], 6};
        s.conflicts = 3;
        s.error = odd[4];
        s.via = "";
    };
    State before = busy_state();
    before.saved_as(4);
    State after = before;
    change(after);

    ordered_json tree = ordered_json::object();
    tree["seen"]["docs/file-0.txt"] = nullptr;
    for (const auto& [path, entry] : after.seen)
        if (path.starts_with("x/")) tree["seen"][path] = entry.to_json();
    for (const auto& [path, value] : after.applied)
        if (!before.applied.contains(path)) tree["applied"][path] = value;
    for (const auto& path : after.missing)
        if (!before.missing.contains(path)) tree["missing"][path] = true;
    for (const auto& [path, value] : after.sent)
        if (!before.sent.contains(path)) tree["sent"][path] = value;
    tree["marks"] = {{"door", odd[1]}, {"tables", ordered_json::object()}};
    tree["marks"]["tables"][odd[4]] = {odd[2], odd[3]};
    tree["marks"]["tables"]["t"] = {"d", "o2"};
    tree["level"] = {{"door", odd[4]}, {"theirs", "th"}, {"ours", odd[2]}, {"full_at", 6}};
    tree["conflicts"] = 3;
    tree["error"] = odd[4];
    tree["via"] = "";
    const std::string want = tree.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    EXPECT_EQ(state_log::change_between(before, after), want);
    EXPECT_EQ(state_log::noted_change(after), want);
}

// In a state of ten thousand files, each save of one change appends that
// change alone, exactly, and the files read back as the state saved.
TEST_F(StateLogTest, OneChangeInABigStateWritesOnlyThatChange) {
    State want;
    for (int i = 0; i < 10000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d%02d/f-%05d.txt", i % 10, i);
        want.seen[name] = Seen{std::string(64, 'c'), 4096, 1000u + static_cast<std::uint64_t>(i)};
        want.applied[name] = static_cast<std::uint64_t>(i);
    }
    ASSERT_TRUE(want.save(space_));
    const std::string base = tarnwick::testing::slurp(State::file(space_));
    const std::string h(64, 'a');
    const std::vector<std::tuple<const char*, std::function<void(State&)>, std::string>> cases = {
        {"changed", [&h](State& s) { s.seen["d05/f-05005.txt"] = Seen{h, 1, 10}; },
         R"({"seen":{"d05/f-05005.txt":{"h":")" + h + R"(","n":1,"mtime":10}}})"},
        {"added", [](State& s) { s.applied["d99/new.txt"] = 7; }, R"({"applied":{"d99/new.txt":7}})"},
        {"removed", [](State& s) { s.seen.erase("d00/f-00000.txt"); }, R"({"seen":{"d00/f-00000.txt":null}})"},
    };
    for (const auto& [what, change, line] : cases) {
        SCOPED_TRACE(what);
        const std::string log_before = tarnwick::testing::slurp(State::log_file(space_));
        {
            auto lock = lock_state(space_);
            State taken = State::take(space_);
            change(taken);
            ASSERT_TRUE(std::move(taken).keep(space_));
        }
        change(want);
        EXPECT_EQ(tarnwick::testing::slurp(State::file(space_)), base);
        EXPECT_EQ(tarnwick::testing::slurp(State::log_file(space_)), log_before + state_log::line(line));
        EXPECT_EQ(on_disk(space_), want);
        EXPECT_EQ(State::load(space_), want);
    }
}

// A state file written before the log existed opens as it did; the first
// save writes it whole, marked, with a log that follows it. Files put in
// place by hand with changes in their log (as a start finds them) read
// with those changes, and the first save folds them in.
TEST_F(StateLogTest, OldStateFilesOpenAndAnOpenFoldsTheLogIn) {
    State old = busy_state();
    put("_meta/sync/state.json", old.to_text());
    EXPECT_EQ(State::load(space_), old);
    ASSERT_TRUE(State::load(space_).save(space_));
    EXPECT_TRUE(state_log::id_in(tarnwick::testing::slurp(State::file(space_))));
    EXPECT_EQ(tarnwick::testing::slurp(State::log_file(space_)),
              state_log::header(tarnwick::testing::slurp(State::file(space_))));

    State changed = State::load(space_);
    changed.seen["added.txt"] = k_a;
    ASSERT_TRUE(changed.save(space_));
    const std::string base = tarnwick::testing::slurp(State::file(space_));
    const std::string log = tarnwick::testing::slurp(State::log_file(space_));
    ASSERT_GT(log.size(), state_log::header(base).size());

    // Another folder with the same two files, never read by this process.
    const fs::path other = root_ / "other";
    fs::create_directories(other / "_meta/sync");
    spill(State::file(other), base);
    spill(State::log_file(other), log);
    EXPECT_EQ(State::load(other), changed);
    ASSERT_TRUE(State::load(other).save(other));
    EXPECT_NE(tarnwick::testing::slurp(State::file(other)), base) << "written whole";
    EXPECT_EQ(tarnwick::testing::slurp(State::log_file(other)), state_log::header(tarnwick::testing::slurp(State::file(other))));
    EXPECT_EQ(on_disk(other), changed);

    // A state file another program wrote whole (no mark) leaves the log aside.
    State theirs = old;
    theirs.conflicts = 40;
    put("_meta/sync/state.json", theirs.to_text());
    EXPECT_EQ(State::load(space_), theirs);
    EXPECT_EQ(on_disk(space_), theirs);
}

// The log is folded into the state file once it outgrows it, and the state
// stays whole through every fold.
TEST_F(StateLogTest, ALogPastItsBoundIsFoldedIn) {
    State want = busy_state();
    ASSERT_TRUE(want.save(space_));
    int folds = 0;
    std::string base = tarnwick::testing::slurp(State::file(space_));
    for (std::uint64_t i = 0; i < 120; ++i) {
        auto lock = lock_state(space_);
        State taken = State::take(space_);
        for (std::uint64_t j = 0; j < 10; ++j) {
            const std::string path = "docs/file-" + std::to_string((i * 10 + j) % 200) + ".txt";
            taken.seen[path].mtime += 1;
            want.seen[path].mtime += 1;
        }
        ASSERT_TRUE(std::move(taken).keep(space_));
        const std::string now = tarnwick::testing::slurp(State::file(space_));
        if (now != base) ++folds;
        base = now;
        EXPECT_LE(fs::file_size(State::log_file(space_)), std::max<std::uintmax_t>(base.size(), 64 * 1024));
    }
    EXPECT_GE(folds, 2);
    EXPECT_EQ(on_disk(space_), want);
}

// A line torn anywhere (a power cut in its write) or changed is dropped with
// all after it; the state file and the lines before stand.
TEST_F(StateLogTest, ATornOrDamagedLastLineIsDropped) {
    State first = busy_state();
    ASSERT_TRUE(first.save(space_));
    ASSERT_TRUE(State::load(space_).save(space_));  // whole, with a fresh log
    State second = State::load(space_);
    second.seen["second.txt"] = k_a;
    ASSERT_TRUE(second.save(space_));
    State third = second;
    third.seen["third.txt"] = k_b;
    third.conflicts = 9;
    ASSERT_TRUE(third.save(space_));
    const std::string base = tarnwick::testing::slurp(State::file(space_));
    const std::string log = tarnwick::testing::slurp(State::log_file(space_));
    const std::size_t last = log.rfind('\n', log.size() - 2) + 1;
    ASSERT_EQ(State::parse(base, log), third);
    for (std::size_t cut = last; cut < log.size(); ++cut)
        EXPECT_EQ(State::parse(base, log.substr(0, cut)), second) << "cut at " << cut;
    std::string flipped = log;
    flipped[log.size() - 5] ^= 1;
    EXPECT_EQ(State::parse(base, flipped), second) << "a byte changed";
    EXPECT_EQ(State::parse(base, log + "garbage without its end"), third) << "bytes after the last line";
    EXPECT_EQ(State::parse(base, ""), State::parse(base).value()) << "no log";

    // A start that finds the torn line writes whole, and the torn bytes go.
    const fs::path other = root_ / "other";
    fs::create_directories(other / "_meta/sync");
    spill(State::file(other), base);
    spill(State::log_file(other), log.substr(0, log.size() - 3));
    State reopened = State::load(other);
    EXPECT_EQ(reopened, second);
    reopened.via = "after";
    ASSERT_TRUE(reopened.save(other));
    State more = State::load(other);
    more.lapsed = 1;
    ASSERT_TRUE(more.save(other));
    EXPECT_EQ(on_disk(other), more);
}

// A power cut at any call of a run of saves leaves files that read as the
// last state reported saved, or the one being saved when the power went;
// never the base lost, never a change reported saved missing.
TEST_F(StateLogTest, APowerCutAtAnyCallLeavesASavedState) {
    const auto run = [](const fs::path& space, Env& env, std::vector<State>& reported) {
        State s = busy_state();
        for (std::uint64_t i = 0; i < 12; ++i) {
            if (i == 4) s = State::load(space, env);  // the open: the next save writes whole
            s.seen["n" + std::to_string(i)] = Seen{std::string(64, 'e'), i, 1};
            if (i % 3 == 0) s.missing.erase("z");
            if (i % 3 == 1) s.missing.insert("z");
            s.conflicts = i;
            auto lock = lock_state(space);
            if (!s.save(space, env)) return;
            reported.push_back(s);
        }
    };
    std::uint64_t budget = 0;
    {
        const fs::path space = root_ / "dry" / "space";
        fs::create_directories(space / "_meta");
        FaultEnv dry(root_ / "dry", 1);
        std::vector<State> reported;
        run(space, dry, reported);
        ASSERT_EQ(reported.size(), 12u);
        budget = dry.calls();
    }
    ASSERT_GT(budget, 20u);
    for (std::uint64_t cut = 1; cut <= budget; ++cut) {
        for (const auto tails : {FaultEnv::Tails::none, FaultEnv::Tails::some}) {
            SCOPED_TRACE("cut after " + std::to_string(cut) + (tails == FaultEnv::Tails::some ? ", tails" : ""));
            // A folder of its own per run: nothing this process kept of another run applies.
            const fs::path root = root_ / ("cut-" + std::to_string(cut) + (tails == FaultEnv::Tails::some ? "s" : "n"));
            const fs::path space = root / "space";
            fs::create_directories(space / "_meta");
            FaultEnv env(root, cut);
            env.cut_after(cut);
            std::vector<State> reported;
            run(space, env, reported);
            env.power_cut(tails);
            if (!fs::exists(State::file(space))) {
                EXPECT_TRUE(reported.empty()) << "a reported save lost its state file";
                continue;
            }
            const State after = on_disk(space);
            const bool last = !reported.empty() && after == reported.back();
            // The save in flight: what `run` was saving when the cut came.
            bool in_flight = false;
            if (!last) {
                State next = reported.empty() ? busy_state() : reported.back();
                const std::size_t i = reported.size();
                next.seen["n" + std::to_string(i)] = Seen{std::string(64, 'e'), i, 1};
                if (i % 3 == 0) next.missing.erase("z");
                if (i % 3 == 1) next.missing.insert("z");
                next.conflicts = i;
                in_flight = after == next;
            }
            EXPECT_TRUE(last || in_flight) << "saved " << reported.size() << ", read conflicts " << after.conflicts;
        }
    }
}

}  // namespace
}  // namespace tarnwick::store::sync::state_log_test

// A file replaced by a folder of its name, or a folder by a file, between
// this copy (the file step's folder) and a door that answers as a door
// does: every kind of swap, made there, here or on both sides, with and
// without an edit on the other side meanwhile, the other side's deletion
// and creation rows arriving in either order. Both sides end holding the
// same files, and an edit that met a swap is kept as a conflict copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "../common/temp_folder.hpp"
#include "daemon/sync/sync.hpp"
#include "scripted_door.hpp"
#include "step_space.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon::files::file_swap_test {
namespace {

namespace fs = std::filesystem;
namespace ss = store::sync;
using testing::put_value;
using testing::ScriptedDoor;
using testing::slurp;
using testing::spill;

using Files = std::map<std::string, std::string>;  // path -> bytes

// One copy of the space against its door, both holding `before`.
class Sides {
public:
    explicit Sides(const Files& before) {
        folder = tmp.path() / "space";
        auto made = testing::step_in(folder);
        EXPECT_TRUE(made) << made.error().message;
        in = std::move(*made);
        files = in.files;
        for (const auto& [path, bytes] : before) theirs(path, bytes);
        door.files = before;
        EXPECT_TRUE(run());
        EXPECT_EQ(here(), before);
        door.checks = true;
    }

    // A row of the other side's.
    void theirs(const std::string& path, std::optional<std::string> bytes) {
        EXPECT_TRUE(files->lock()->put("owner:did:dht:other", path,
                                       bytes ? put_value(*bytes) : R"({"n":0,"del":true})"));
    }
    Result<StepOut> run() { return file_step(door, in); }
    // The files of this copy, as a walk finds them.
    Files here() const {
        Files out;
        for (const auto& [path, meta] : ss::walk_synced(folder, {})) out[path] = slurp(folder / path);
        return out;
    }

    testing::TempFolder tmp;
    fs::path folder;
    std::shared_ptr<RowStore> files;
    ScriptedDoor door;
    StepIn in;
};

// Every case keeps its files under "x"; "{c}" in a name stands for the
// text a conflict copy adds.
struct Kind {
    const char* name;
    Files before, swapped, swapped_otherwise;
    Files edit;  // a change of one file that the swap takes away
};
const Kind k_kinds[] = {
    {"a file replaced by a folder", {{"x", "x"}}, {{"x/y", "y"}}, {{"x/y", "my y"}}, {{"x", "x edited"}}},
    {"a folder replaced by a file", {{"x/a", "a"}, {"x/b", "b"}}, {{"x", "x"}}, {{"x", "my x"}}, {{"x/a", "a edited"}}},
    {"nested folders replaced by a file",
     {{"x/a/b", "ab"}, {"x/c", "c"}},
     {{"x", "x"}},
     {{"x", "my x"}},
     {{"x/a/b", "ab edited"}}},
};

Files with(Files files, const Files& changes) {
    for (const auto& [path, bytes] : changes) files[path] = bytes;
    return files;
}

enum class Arrival { together, deletions_first, creations_first };

// What each side does, and what both hold at the end, for each kind.
struct Scenario {
    const char* name;
    Files (*there)(const Kind&);
    Files (*here)(const Kind&);
    Files (*ends)(const Kind&);
};
const Scenario k_scenarios[] = {
    {"swapped there", [](const Kind& k) { return k.swapped; }, [](const Kind& k) { return k.before; },
     [](const Kind& k) { return k.swapped; }},
    {"swapped here", [](const Kind& k) { return k.before; }, [](const Kind& k) { return k.swapped; },
     [](const Kind& k) { return k.swapped; }},
    {"swapped alike on both", [](const Kind& k) { return k.swapped; }, [](const Kind& k) { return k.swapped; },
     [](const Kind& k) { return k.swapped; }},
    {"swapped otherwise on both", [](const Kind& k) { return k.swapped; },
     [](const Kind& k) { return k.swapped_otherwise; },
     [](const Kind& k) {
         // The other side's replacement stands, this one's beside it.
         Files out = k.swapped;
         for (const auto& [path, bytes] : k.swapped_otherwise) out[path + "{c}"] = bytes;
         return out;
     }},
    {"swapped there, edited here", [](const Kind& k) { return k.swapped; },
     [](const Kind& k) { return with(k.before, k.edit); },
     [](const Kind& k) {
         // The edit lies in the folder set aside, or is the file set aside,
         // its own deletion having set it aside first.
         Files out = k.swapped;
         const auto& [path, bytes] = *k.edit.begin();
         const auto slash = path.find('/');
         out[slash == std::string::npos ? path + "{c}" : "x{c}" + path.substr(1) + "{c}"] = bytes;
         return out;
     }},
    {"swapped here, edited there", [](const Kind& k) { return with(k.before, k.edit); },
     [](const Kind& k) { return k.swapped; },
     [](const Kind& k) {
         // The edit stands; this side's replacement is set aside whole.
         Files out = k.edit;
         for (const auto& [path, bytes] : k.swapped) out["x{c}" + path.substr(1)] = bytes;
         return out;
     }},
};

std::string named(std::string path, const std::string& mark) {
    for (std::size_t at; (at = path.find("{c}")) != std::string::npos;) path.replace(at, 3, mark);
    return path;
}

// Writes what one side holds under "x" in place of what it held.
void replace_x(const fs::path& folder, const Files& now) {
    fs::remove_all(folder / "x");
    for (const auto& [path, bytes] : now) spill(folder / path, bytes);
}

TEST(FileSwaps, EveryKindOnEitherSideInAnyOrderEndsEqualWithNothingLost) {
    testing::TempFolder names;
    // " (conflict, mk, <today>)"
    const std::string mark = ss::conflict_name(names.path(), "x", "mk").substr(1);
    for (const Kind& kind : k_kinds)
        for (const Scenario& scenario : k_scenarios)
            for (const Arrival arrival : {Arrival::together, Arrival::deletions_first, Arrival::creations_first}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + scenario.name + ", rows arriving " +
                             (arrival == Arrival::together          ? "together"
                              : arrival == Arrival::deletions_first ? "deletions first"
                                                                    : "creations first"));
                Sides sides(kind.before);
                const Files there = scenario.there(kind);
                const Files here = scenario.here(kind);
                if (here != kind.before) replace_x(sides.folder, here);
                sides.door.files = there;
                // The other side's rows: what went from it, what came or changed.
                Files deleted, created;
                for (const auto& [path, bytes] : kind.before)
                    if (!there.contains(path)) deleted[path] = bytes;
                for (const auto& [path, bytes] : there)
                    if (!kind.before.contains(path) || kind.before.at(path) != bytes) created[path] = bytes;
                const auto arrive = [&](const Files& rows, bool del) {
                    for (const auto& [path, bytes] : rows) sides.theirs(path, del ? std::nullopt : std::optional(bytes));
                };
                const auto step = [&] {
                    auto out = sides.run();
                    ASSERT_TRUE(out) << out.error().message;
                };
                if (arrival == Arrival::together) {
                    arrive(deleted, true);
                    arrive(created, false);
                } else {
                    // This side's exchange before any row comes sends its own change first.
                    ASSERT_NO_FATAL_FAILURE(step());
                    arrive(arrival == Arrival::deletions_first ? deleted : created,
                           arrival == Arrival::deletions_first);
                    ASSERT_NO_FATAL_FAILURE(step());
                    arrive(arrival == Arrival::deletions_first ? created : deleted,
                           arrival == Arrival::creations_first);
                }
                for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(step());

                Files ends;
                std::set<std::string> asides;
                for (const auto& [path, bytes] : scenario.ends(kind)) {
                    ends[named(path, mark)] = bytes;
                    for (std::size_t at = 0; (at = path.find("{c}", at)) != std::string::npos; at += 3)
                        asides.insert(path.substr(0, at));
                }
                EXPECT_EQ(sides.here(), ends);
                EXPECT_EQ(sides.door.files, ends);
                EXPECT_EQ(ss::State::load(sides.folder).conflicts, asides.size());
                EXPECT_FALSE(fs::exists(sides.folder / "_meta" / "sync" / "parts"));
            }
}

// A swap made here goes in one exchange: the deletions that make way for
// the replacement go before it, so the door finds the name free.
TEST(FileSwaps, TheDeletionsThatMakeWayAreSentFirst) {
    for (const Kind& kind : k_kinds) {
        SCOPED_TRACE(kind.name);
        Sides sides(kind.before);
        replace_x(sides.folder, kind.swapped);
        sides.door.asked.clear();
        ASSERT_TRUE(sides.run());
        EXPECT_EQ(sides.door.files, kind.swapped);
        const auto first_put = std::find_if(sides.door.asked.begin(), sides.door.asked.end(),
                                            [](const std::string& a) { return a.starts_with("PUT"); });
        EXPECT_EQ(std::count_if(first_put, sides.door.asked.end(),
                                [](const std::string& a) { return a.starts_with("DELETE"); }),
                  0);
        // The swap's own rows come back as known: nothing more goes.
        sides.door.asked.clear();
        ASSERT_TRUE(sides.run());
        ASSERT_TRUE(sides.run());
        EXPECT_EQ(sides.door.asked, std::vector<std::string>{});
        EXPECT_EQ(sides.here(), kind.swapped);
    }
}

// What the other side's rows meet here waits for the rows still to come
// rather than setting known files aside, and what is not this side's to
// touch stays.
TEST(FileSwaps, AReplacementWaitsForTheDeletionsItNeeds) {
    for (const Kind& kind : k_kinds) {
        SCOPED_TRACE(kind.name);
        Sides sides(kind.before);
        sides.door.files = kind.swapped;
        for (const auto& [path, bytes] : kind.swapped) sides.theirs(path, bytes);
        ASSERT_TRUE(sides.run());
        ASSERT_TRUE(sides.run());
        EXPECT_EQ(sides.here(), kind.before) << "nothing moves before its deletion comes";
        EXPECT_EQ(ss::State::load(sides.folder).conflicts, 0u);
        for (const auto& [path, bytes] : kind.before)
            if (!kind.swapped.contains(path)) sides.theirs(path, std::nullopt);
        ASSERT_TRUE(sides.run());
        EXPECT_EQ(sides.here(), kind.swapped);
        EXPECT_EQ(ss::State::load(sides.folder).conflicts, 0u);
    }
}

}  // namespace
}  // namespace tarnwick::daemon::files::file_swap_test

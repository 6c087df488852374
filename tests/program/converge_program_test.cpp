// Two real programs keeping one space level on their own: A owns it, B
// keeps a copy as a collaborator, both on one machine over loopback. No
// exchange is asked by hand; only the programs' own loop, pushes and nudges
// move files and rows. Files made, changed, renamed and deleted on both
// sides, one file changed on both at once, rows written through each door,
// and a large transfer broken by stopping a program all end level.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "folder_snapshot.hpp"
#include "listed_rows.hpp"
#include "model/identity_mark.hpp"
#include "store/staged_room.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "two_daemons.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing::converge_program_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Three ticks of the sync loop, then patience for a slow machine.
constexpr auto k_three_ticks = std::chrono::seconds(90);

// A file larger than one part, so that it travels in parts; `n` varies it.
std::string big(int n) {
    std::string out(5 * 1024 * 1024 + 77, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 31 + i / 4099 + static_cast<std::size_t>(n)) & 0xff);
    return out;
}

std::uint64_t length_of(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : n;
}

class ConvergeProgram : public TwoDaemons {
protected:
    // The files of A's space live in the space's own folder (the served
    // folder is a link in it), so that folder is the one kept equal with
    // B's copy.
    void paired() {
        ASSERT_NO_FATAL_FAILURE(pair_and_open());
        owned = owned_folder();
        peer::run_on(client.io);
    }
    fs::path folder_at(const Side& side) const { return &side == &a ? owned : copy; }
    fs::path owned;  // A's folder of the space

    void run(Side& side) { run_open(side); }


    // Waits until both folders hold the same files with the same bytes and
    // `wanted` holds of them, at most three ticks and patience; the last
    // snapshot of A's folder, and whether it came.
    bool level(const std::function<bool(const Snapshot&)>& wanted, Snapshot& last) {
        const auto until = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < until) {
            last = snapshot(owned);
            if (last == snapshot(copy) && wanted(last)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Signs `as` in at `at`'s door once its copy lets that person in.
    std::string signed_in(const Side& at, const Side& as) {
        const auto until = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < until) {
            auto token = peer::sign_in(way(at), address, *cap, peer::Signer{as.person, std::nullopt, *as.person_key});
            if (token && ask(at, "SPACE s:" + *token).first == 200) return *token;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return {};
    }

    // A table's rows as one door lists them: each key with its value.
    using Rows = ListedRows;
    Rows rows_at(const Side& at, const std::string& token, const std::string& table) {
        const auto [status, body] = ask(at, "KV.LIST t/" + table + "/ s:" + token);
        return listed_rows(status, body);
    }
    // Waits until both doors list the same rows and `wanted` holds of them.
    bool rows_level(const std::string& at_a, const std::string& at_b, const std::function<bool(const Rows&)>& wanted,
                    Rows& on_a, Rows& on_b) {
        const auto until = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < until) {
            on_a = rows_at(a, at_a, "notes");
            on_b = rows_at(b, at_b, "notes");
            if (on_a == on_b && wanted(on_a)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
};

TEST_F(ConvergeProgram, FilesAndRowsChangedOnBothSidesEndLevelOnBoth) {
    ASSERT_NO_FATAL_FAILURE(paired());

    // Files made on each side, in nested folders too, reach the other.
    write(owned / "notes" / "a.txt", "a one");
    write(owned / "deep" / "er" / "still" / "x.bin", std::string(70'000, 'x'));
    write(owned / "both.txt", "before");
    write(owned / "gone.txt", "to be deleted");
    write(owned / "old name.txt", "moved");
    write(owned / "edited.txt", "plain");
    write(owned / "kept.txt", "plain too");
    write(owned / "tree" / "one" / "1.txt", "1");
    write(owned / "tree" / "two" / "2.txt", "2");
    write(owned / "empty.txt", "");
    write(copy / "\u00fcn\u00efc\u00f6de" / "\u30d5\u30a1\u30a4\u30eb.txt", "named in UTF-8");
    write(copy / "large.bin", big(1));
    write(copy / "b" / "one.txt", "b one");
    write(copy / "b" / "deep" / "two.txt", "b two");
    const Snapshot made = {
        {"notes/a.txt", hash_of("a one")},         {"deep/er/still/x.bin", hash_of(std::string(70'000, 'x'))},
        {"both.txt", hash_of("before")},           {"gone.txt", hash_of("to be deleted")},
        {"old name.txt", hash_of("moved")},        {"b/one.txt", hash_of("b one")},
        {"b/deep/two.txt", hash_of("b two")},      {"edited.txt", hash_of("plain")},
        {"kept.txt", hash_of("plain too")},
        {"tree/one/1.txt", hash_of("1")},          {"tree/two/2.txt", hash_of("2")},
        {"empty.txt", hash_of("")},                {"large.bin", hash_of(big(1))},
        {"\u00fcn\u00efc\u00f6de/\u30d5\u30a1\u30a4\u30eb.txt", hash_of("named in UTF-8")},
    };
    Snapshot seen;
    ASSERT_TRUE(level([&](const Snapshot& s) { return s == made; }, seen)) << "A: " << json(seen).dump()
                                                                            << "\nB: " << json(snapshot(copy)).dump()
                                                                            << logs();

    // Rows are written through each door by a member signed in there.
    const std::string at_a = signed_in(a, a);
    const std::string at_b = signed_in(b, b);
    ASSERT_FALSE(at_a.empty()) << logs();
    ASSERT_FALSE(at_b.empty()) << logs();
    ASSERT_EQ(ask(a, "KV.PUT t/notes/short-lived s:" + at_a, R"({"by":"A"})").first, 200) << logs();
    Rows on_a, on_b;
    ASSERT_TRUE(rows_level(at_a, at_b, [](const Rows& r) { return r.contains("t/notes/short-lived"); }, on_a, on_b))
        << json(on_a).dump() << "\n" << json(on_b).dump() << logs();

    // Now every kind of change on both sides, one file changed on both at
    // once, and rows written on both: the copy that loses keeps its bytes
    // beside the file under the name a conflict copy is given.
    const std::string aside_a = store::sync::conflict_name(owned, "both.txt", mark::of_did(a.person));
    const std::string aside_b = store::sync::conflict_name(copy, "both.txt", mark::of_did(b.person));
    write(owned / "notes" / "a.txt", "a one, changed by A");
    fs::create_directories(owned / "renamed" / "here");
    fs::rename(owned / "old name.txt", owned / "renamed" / "here" / "new name.txt");
    fs::remove(owned / "gone.txt");
    write(copy / "b" / "one.txt", "b one, changed by B");
    fs::remove(copy / "b" / "deep" / "two.txt");
    fs::rename(copy / "deep" / "er" / "still" / "x.bin", copy / "deep" / "x moved.bin");
    // A deletes a file that B edits meanwhile: the edit is not lost.
    const std::string edit_aside = store::sync::conflict_name(copy, "edited.txt", mark::of_did(b.person));
    fs::remove(owned / "edited.txt");
    write(copy / "edited.txt", "edited by B");
    // And B deletes a file that A edits meanwhile.
    const std::string kept_aside = store::sync::conflict_name(owned, "kept.txt", mark::of_did(a.person));
    fs::remove(copy / "kept.txt");
    write(owned / "kept.txt", "kept, edited by A");
    // A folder removed whole; a file sent in parts changed on both at once.
    fs::remove_all(owned / "tree");
    const std::string large_aside_a = store::sync::conflict_name(owned, "large.bin", mark::of_did(a.person));
    const std::string large_aside_b = store::sync::conflict_name(copy, "large.bin", mark::of_did(b.person));
    // Both make a file at one new path.
    const std::string twin_a = store::sync::conflict_name(owned, "twin.txt", mark::of_did(a.person));
    const std::string twin_b = store::sync::conflict_name(copy, "twin.txt", mark::of_did(b.person));
    write(owned / "twin.txt", "twin, made by A");
    write(copy / "twin.txt", "twin, made by B");
    write(owned / "large.bin", big(2));
    write(copy / "large.bin", big(3));
    write(owned / "both.txt", "both, as A wrote it");
    write(copy / "both.txt", "both, as B wrote it");
    EXPECT_EQ(ask(a, "KV.PUT t/notes/from-a s:" + at_a, R"({"by":"A"})").first, 200) << logs();
    EXPECT_EQ(ask(b, "KV.PUT t/notes/from-b s:" + at_b, R"({"by":"B"})").first, 200) << logs();
    EXPECT_EQ(ask(a, "KV.PUT t/notes/both s:" + at_a, R"({"by":"A"})").first, 200) << logs();
    EXPECT_EQ(ask(b, "KV.PUT t/notes/both s:" + at_b, R"({"by":"B"})").first, 200) << logs();
    EXPECT_EQ(ask(b, "KV.DEL t/notes/short-lived s:" + at_b).first, 200) << logs();
    const std::set<std::string> twins = {hash_of("twin, made by A"), hash_of("twin, made by B")};
    const std::set<std::string> large_versions = {hash_of(big(2)), hash_of(big(3))};
    const std::set<std::string> versions = {hash_of("both, as A wrote it"), hash_of("both, as B wrote it")};
    const auto settled = [&](const Snapshot& s) {
        Snapshot rest = s;
        const auto both = rest.find("both.txt");
        if (both == rest.end()) return false;
        // Exactly one conflict copy, holding the version that did not stand.
        const std::string aside = rest.contains(aside_a) ? aside_a : aside_b;
        const auto copied = rest.find(aside);
        if (copied == rest.end() || rest.contains(aside_a) == rest.contains(aside_b)) return false;
        if (std::set<std::string>{both->second, copied->second} != versions) return false;
        rest.erase(both);
        rest.erase(aside);
        // The edit stands under its name or beside it, once.
        if (rest.contains("edited.txt") == rest.contains(edit_aside)) return false;
        const std::string edited = rest.contains("edited.txt") ? "edited.txt" : edit_aside;
        if (rest[edited] != hash_of("edited by B")) return false;
        rest.erase(edited);
        if (rest.contains("kept.txt") == rest.contains(kept_aside)) return false;
        const std::string kept = rest.contains("kept.txt") ? "kept.txt" : kept_aside;
        if (rest[kept] != hash_of("kept, edited by A")) return false;
        rest.erase(kept);
        // The large file: one version stands, the other beside it.
        if (rest.contains(large_aside_a) == rest.contains(large_aside_b) || !rest.contains("large.bin")) return false;
        const std::string large_aside = rest.contains(large_aside_a) ? large_aside_a : large_aside_b;
        if (std::set<std::string>{rest["large.bin"], rest[large_aside]} != large_versions) return false;
        rest.erase("large.bin");
        rest.erase(large_aside);
        // The twins: both kept, one under the name and one beside it.
        if (rest.contains(twin_a) == rest.contains(twin_b) || !rest.contains("twin.txt")) return false;
        const std::string twin_aside = rest.contains(twin_a) ? twin_a : twin_b;
        if (std::set<std::string>{rest["twin.txt"], rest[twin_aside]} != twins) return false;
        rest.erase("twin.txt");
        rest.erase(twin_aside);
        return rest == Snapshot{{"notes/a.txt", hash_of("a one, changed by A")},
                                {"renamed/here/new name.txt", hash_of("moved")},
                                {"b/one.txt", hash_of("b one, changed by B")},
                                {"deep/x moved.bin", hash_of(std::string(70'000, 'x'))},
                                {"empty.txt", hash_of("")},
                                {"\u00fcn\u00efc\u00f6de/\u30d5\u30a1\u30a4\u30eb.txt", hash_of("named in UTF-8")}};
    };
    ASSERT_TRUE(level(settled, seen)) << "A: " << json(seen).dump() << "\nB: " << json(snapshot(copy)).dump()
                                      << "\nconflict copies named " << aside_a << " or " << aside_b << logs();

    // The table holds every row on both, by the same three ticks: the
    // row deleted is gone, and of the row written on both one value stands.
    const std::set<std::string> values = {R"({"by":"A"})", R"({"by":"B"})"};
    EXPECT_TRUE(rows_level(at_a, at_b,
                           [&](const Rows& r) {
                               return r.size() == 3 && r.contains("t/notes/from-a") && r.contains("t/notes/from-b") &&
                                      r.contains("t/notes/both") && values.contains(r.at("t/notes/both"));
                           },
                           on_a, on_b))
        << json(on_a).dump() << "\n" << json(on_b).dump() << logs();
    EXPECT_EQ(on_a.at("t/notes/from-a"), R"({"by":"A"})");
    EXPECT_EQ(on_a.at("t/notes/from-b"), R"({"by":"B"})");

    stop(b);
    stop(a);
}

// A file replaced by a folder of the same name, and a folder (nested too)
// by a file, on the owner's side and on the copy's: each replacement
// reaches the other side as it was made there, no file is lost on the way,
// and the copy's exchanges go on without failing.
TEST_F(ConvergeProgram, FilesAndFoldersReplacedByEachOtherEndLevel) {
    ASSERT_NO_FATAL_FAILURE(paired());
    write(owned / "plan", "a file A makes a folder");
    write(owned / "box" / "in.txt", "in a folder A makes a file");
    write(owned / "box" / "deep" / "er.txt", "deeper in it");
    write(copy / "sketch", "a file B makes a folder");
    write(copy / "crate" / "in.txt", "in a folder B makes a file");
    write(copy / "crate" / "deep" / "er.txt", "deeper in B's");
    const Snapshot made = {
        {"plan", hash_of("a file A makes a folder")},     {"box/in.txt", hash_of("in a folder A makes a file")},
        {"box/deep/er.txt", hash_of("deeper in it")},     {"sketch", hash_of("a file B makes a folder")},
        {"crate/in.txt", hash_of("in a folder B makes a file")}, {"crate/deep/er.txt", hash_of("deeper in B's")},
    };
    Snapshot seen;
    ASSERT_TRUE(level([&](const Snapshot& s) { return s == made; }, seen))
        << "A: " << json(seen).dump() << "\nB: " << json(snapshot(copy)).dump() << logs();

    fs::remove(owned / "plan");
    write(owned / "plan" / "made.txt", "made in A's new folder");
    fs::remove_all(owned / "box");
    write(owned / "box", "the file that took A's folder's place");
    fs::remove(copy / "sketch");
    write(copy / "sketch" / "made.txt", "made in B's new folder");
    fs::remove_all(copy / "crate");
    write(copy / "crate", "the file that took B's folder's place");
    const auto swapped_at = std::chrono::system_clock::now();
    const Snapshot swapped = {
        {"plan/made.txt", hash_of("made in A's new folder")},
        {"box", hash_of("the file that took A's folder's place")},
        {"sketch/made.txt", hash_of("made in B's new folder")},
        {"crate", hash_of("the file that took B's folder's place")},
    };
    ASSERT_TRUE(level([&](const Snapshot& s) { return s == swapped; }, seen))
        << "A: " << json(seen).dump() << "\nB: " << json(snapshot(copy)).dump() << logs();
    for (const char* name : {"plan", "sketch"}) {
        EXPECT_TRUE(fs::is_directory(owned / name)) << name;
        EXPECT_TRUE(fs::is_directory(copy / name)) << name;
    }

    // The copy's exchanges since the swaps went well: one ended without a
    // failure after them.
    const auto since = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(swapped_at.time_since_epoch()).count());
    const auto told = Clock::now() + k_three_ticks + k_patience;
    store::sync::State state;
    while (Clock::now() < told) {
        state = store::sync::State::load(copy);
        if (state.error.empty() && state.synced_at > since) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(state.error, "") << logs();
    EXPECT_GT(state.synced_at, since) << logs();
    EXPECT_EQ(state.conflicts, 0u) << "nobody changed a file twice";
    EXPECT_EQ(snapshot(owned), swapped);
    stop(b);
    stop(a);
}

// A large file whose transfer is broken by stopping one program lands
// whole once that program is back: the part staged before the stop is kept
// and the transfer goes on from its length.
class BrokenTransfer : public ConvergeProgram {
protected:
    void transfer(bool from_owner, bool stop_owner) {
        ASSERT_NO_FATAL_FAILURE(paired());
        Side& sender = from_owner ? a : b;
        Side& receiver = from_owner ? b : a;
        Side& stopped = stop_owner ? a : b;
        // Parts go one at a time, each asked for after the last landed, so
        // once the other program stands still at most one more part lands.
        // A transfer seen only near its end (this process was not given the
        // processor in time) cannot show that: another file is sent then.
        constexpr std::uint64_t part = store::sync::k_part_max;
        constexpr std::size_t size = 64 * 1024 * 1024;
        Snapshot sent;
        std::string path, hash;
        std::optional<fs::path> staged;
        bool caught = false;
        for (int attempt = 0; attempt < 4 && !caught; ++attempt) {
            const std::string big = pattern(size, attempt);
            path = "media/big " + std::to_string(attempt) + ".bin";
            hash = hash_of(big);
            // The owner stages what B sends in B's own share; B stages what
            // it fetches in the copy's staging folder.
            auto at = &receiver == &a ? store::sync::writer_staging(owned, "member:" + b.person, hash)
                                      : store::sync::staging(copy, hash);
            ASSERT_TRUE(at) << at.error().message;
            staged = *at;
            write(folder_at(sender) / path, big);
            sent[path] = hash;
            const auto until = Clock::now() + k_three_ticks + k_patience;
            while (Clock::now() < until && !fs::exists(folder_at(receiver) / path)) {
                const std::uint64_t now = length_of(*staged);
                if (now >= part && now + 2 * part <= size) {
                    // The other program stands still meanwhile, so that the
                    // transfer cannot end before the stop.
                    Side& other = &stopped == &a ? b : a;
                    other.running->signal(SIGSTOP);
                    stop(stopped);
                    other.running->signal(SIGCONT);
                    caught = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(caught || fs::exists(folder_at(receiver) / path)) << logs();
        }
        ASSERT_TRUE(caught) << "no transfer was seen in its course" << logs();
        const std::uint64_t kept = length_of(*staged);
        EXPECT_FALSE(fs::exists(folder_at(receiver) / path)) << "the transfer ended before the stop";
        ASSERT_GE(kept, part) << "the staged part is kept" << logs();
        ASSERT_LT(kept, size) << logs();

        // Back again: the staged part never shrinks until the file lands.
        const std::uint64_t restarted = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        // The other program stands still again while this one opens its
        // doors, so that it cannot hail them half open and then leave them
        // alone for ten minutes.
        {
            Side& other = &stopped == &a ? b : a;
            other.running->signal(SIGSTOP);
            const bool opened = [&] {
                run(stopped);
                return !::testing::Test::HasFatalFailure();
            }();
            other.running->signal(SIGCONT);
            ASSERT_TRUE(opened);
        }
        std::uint64_t least = kept;
        const auto back = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < back && !fs::exists(folder_at(receiver) / path)) {
            // The file may be placed between two looks; a staged file gone
            // is not one that shrank.
            std::error_code ec;
            const auto now = fs::file_size(*staged, ec);
            if (!ec) least = std::min(least, static_cast<std::uint64_t>(now));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(least, kept) << "the transfer went on from what was staged";
        Snapshot seen;
        ASSERT_TRUE(level([&](const Snapshot& s) { return s == sent; }, seen))
            << json(seen).dump() << logs();
        EXPECT_FALSE(fs::exists(*staged));

        // The copy's own account: an exchange since the restart went well,
        // and the failure the stop caused is no longer its last word.
        const auto told = Clock::now() + k_three_ticks + k_patience;
        store::sync::State state;
        while (Clock::now() < told) {
            state = store::sync::State::load(copy);
            if (state.error.empty() && state.synced_at >= restarted) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(state.error, "") << logs();
        EXPECT_GE(state.synced_at, restarted) << logs();
        stop(b);
        stop(a);
    }

    static std::string pattern(std::size_t size, int seed) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<char>((i * 13 + i / 5000 + static_cast<std::size_t>(seed) * 7) & 0xff);
        return out;
    }
};

// The owner's file fetched by the copy, and the copy's file sent to the
// owner's door; each with either program stopped.
TEST_F(BrokenTransfer, FetchedWhileTheOwnerStops) { transfer(true, true); }
TEST_F(BrokenTransfer, FetchedWhileTheCopyStops) { transfer(true, false); }
TEST_F(BrokenTransfer, SentWhileTheOwnerStops) { transfer(false, true); }
TEST_F(BrokenTransfer, SentWhileTheCopyStops) { transfer(false, false); }

}  // namespace
}  // namespace tarnwick::testing::converge_program_test

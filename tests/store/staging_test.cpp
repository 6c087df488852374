#include "store/staging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>
#include <thread>

#include "fault_env.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "sync_fixture.hpp"
#include "util/blake3.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store::sync::staging_test {
namespace {

namespace fs = std::filesystem;
using StagingTest = testing::SpaceFolderTest;

const std::string k_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(StagingTest, StagedNamesAreDigests) {
    auto path = staging(space_, k_digest);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, space_ / "_meta/sync/parts" / k_digest);
    EXPECT_FALSE(fs::exists(space_ / "_meta/sync/parts"));
    for (const std::string& bad : {std::string("../../../etc/x"), k_digest.substr(1), k_digest + "0",
                                  std::string(64, 'A'), std::string(63, 'a') + "/", std::string(64, 'g'),
                                  std::string()}) {
        auto refused = staging(space_, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    }
}

Ranges spans(std::vector<Span> s) { return Ranges(std::move(s)); }

TEST_F(StagingTest, PartsLandAtTheirOffsetsInAnyOrder) {
    const fs::path staged = *staging(space_, k_digest);
    struct Step {
        std::uint64_t offset;
        std::string bytes;
        std::vector<Span> held;  // afterwards
    };
    const std::vector<Step> steps = {
        {0, "", {}},                                      // empty bytes: nothing held
        {10, "cc", {{10, 12}}},                           // ahead: lands at its offset
        {4, "bb", {{4, 6}, {10, 12}}},                    // another gap
        {0, "aaaa", {{0, 6}, {10, 12}}},                  // joins the span after it
        {10, "XX", {{0, 6}, {10, 12}}},                   // held already: not written again
        {6, "dddd", {{0, 12}}},                           // fills the last gap
        {12, "e", {{0, 13}}},
    };
    for (const auto& s : steps) {
        auto held = stage_part(staged, s.offset, as_bytes(s.bytes));
        ASSERT_TRUE(held) << held.error().message;
        EXPECT_EQ(*held, spans(s.held)) << s.offset;
        EXPECT_EQ(*held_ranges(staged), spans(s.held)) << "as read back, at " << s.offset;
    }
    EXPECT_EQ(slurp(staged), "aaaabbddddcce");
    EXPECT_EQ(staged_digest(staged, 13), blake3_hex(as_bytes("aaaabbddddcce")));

    // A file from before records holds its length from the first byte on;
    // a part past it gets the record that says so.
    const fs::path old = *staging(space_, std::string(64, 'b'));
    spill(old, "0123");
    EXPECT_EQ(*held_ranges(old), spans({{0, 4}}));
    EXPECT_EQ(*stage_part(old, 8, as_bytes("89")), spans({{0, 4}, {8, 10}}));
    EXPECT_EQ(*held_ranges(old), spans({{0, 4}, {8, 10}}));
    EXPECT_EQ(*stage_part(old, 4, as_bytes("4567")), spans({{0, 10}}));
    EXPECT_EQ(slurp(old), "0123456789");

    // A record left without its file holds nothing, and a new file of that
    // name starts afresh.
    fs::remove(old);
    EXPECT_EQ(*held_ranges(old), Ranges());
    EXPECT_EQ(*stage_part(old, 2, as_bytes("x")), spans({{2, 3}}));

    // A torn last entry of the record ends it; the spans before it stand.
    const fs::path torn = *staging(space_, std::string(64, 'c'));
    ASSERT_TRUE(stage_part(torn, 0, as_bytes("ab")));
    ASSERT_TRUE(stage_part(torn, 4, as_bytes("ef")));
    const std::string record = slurp(ranges_record(torn));
    spill(ranges_record(torn), record.substr(0, record.size() - 3));
    EXPECT_EQ(*held_ranges(torn), spans({{0, 2}}));

    // No more than so many spans apart.
    const fs::path scattered = *staging(space_, std::string(64, 'd'));
    for (std::uint64_t i = 0; i < k_spans_most; ++i) ASSERT_TRUE(stage_part(scattered, 2 * i, as_bytes("x")));
    const auto refused = stage_part(scattered, 2 * k_spans_most + 10, as_bytes("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(held_ranges(scattered)->spans().size(), k_spans_most);
    EXPECT_TRUE(stage_part(scattered, 1, as_bytes("y"))) << "one that joins spans still lands";

    // Dropped: the file and its record go.
    ASSERT_TRUE(drop_staged(scattered));
    EXPECT_FALSE(fs::exists(scattered));
    EXPECT_FALSE(fs::exists(ranges_record(scattered)));
}

// Parts of one file from many threads at once, in any order: each lands
// once, and the digest kept as they came is the file's.
TEST_F(StagingTest, PartsStagedAtOnceInAnyOrderMakeTheFile) {
    const fs::path staged = *staging(space_, k_digest);
    constexpr std::size_t part = 256 * 1024;
    constexpr std::size_t count = 16;
    std::string whole(part * count, '\0');
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t n = (k * 7 + t * 3) % count;  // every thread its own order
                ASSERT_TRUE(stage_part(staged, n * part, as_bytes(std::string_view(whole).substr(n * part, part))));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(*held_ranges(staged), spans({{0, whole.size()}}));
    EXPECT_EQ(slurp(staged), whole);
    EXPECT_EQ(staged_digest(staged, whole.size()), blake3_hex(as_bytes(whole)));
}

// The real file system, with the first read of a staged file held until
// the test lets it go: the thread reading back parts into the running
// digest stops there, mid-hash.
class HeldReadEnv : public EnvWrapper {
public:
    HeldReadEnv() : EnvWrapper(Env::system()) {}
    Result<std::unique_ptr<ReadableFile>> open_readable(const fs::path& path) override {
        std::unique_lock lock(guard_);
        if (!entered_) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        lock.unlock();
        return EnvWrapper::open_readable(path);
    }
    void wait_entered() {
        std::unique_lock lock(guard_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(guard_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex guard_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false;
};

// Two parts finishing together: the last part is recorded while another
// thread is still feeding the running digest. The last one finds the file
// whole, yet its bytes are hashed by the thread feeding the digest, and
// the file's completion waits for that.
TEST_F(StagingTest, APartRecordedWhileTheDigestIsFedElsewhereIsHashedBeforeTheFileCounts) {
    const fs::path staged = *staging(space_, k_digest);
    const std::string whole = std::string(100, 'a') + std::string(100, 'b') + std::string(57, 'c');
    const auto part = [&](std::uint64_t at, std::uint64_t n) { return as_bytes(std::string_view(whole).substr(at, n)); };
    ASSERT_TRUE(stage_part(staged, 100, part(100, 100)));  // ahead of its turn
    HeldReadEnv held;
    std::thread first([&] { EXPECT_TRUE(stage_part(staged, 0, part(0, 100), held)); });
    held.wait_entered();  // the first part is in; the one ahead is being read back
    const auto last = stage_part(staged, 200, part(200, 57));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->covers(0, whole.size()));
    std::atomic<bool> done{false};
    std::thread completion([&] {
        wait_for_writes(staged);
        done = true;
    });
    EXPECT_FALSE(done.load()) << "the first part still counts as being written";
    held.release();
    completion.join();
    first.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(slurp(staged), whole);
    EXPECT_EQ(staged_digest(staged, whole.size()), blake3_hex(as_bytes(whole)));
}

// The last part of an upload is checked against a digest kept as the parts
// came, but only one that saw every byte the file holds, in order.
TEST_F(StagingTest, ARunningDigestCountsOnlyWhenThisProcessStagedFromTheFirstByte) {
    const std::string whole = std::string(40, 'a') + "bc";
    const fs::path staged = *staging(space_, k_digest);
    ASSERT_TRUE(stage_part(staged, 0, as_bytes(whole.substr(0, 40))));
    ASSERT_TRUE(stage_part(staged, 40, as_bytes(whole.substr(40))));
    EXPECT_EQ(staged_digest(staged, 41), std::nullopt) << "another length";
    ASSERT_TRUE(drop_staged(staged));
    ASSERT_TRUE(stage_part(staged, 40, as_bytes(whole.substr(40))));  // ahead, then the gap filled
    ASSERT_TRUE(stage_part(staged, 0, as_bytes(whole.substr(0, 40))));
    EXPECT_EQ(staged_digest(staged, whole.size()), blake3_hex(as_bytes(whole)));
    EXPECT_EQ(staged_digest(staged, whole.size()), std::nullopt) << "asked once";

    // Begun before this process: the file's own bytes are read instead.
    const fs::path other = *staging(space_, std::string(64, 'b'));
    spill(other, whole.substr(0, 40));
    ASSERT_TRUE(stage_part(other, 40, as_bytes(whole.substr(40))));
    EXPECT_EQ(staged_digest(other, whole.size()), std::nullopt);

    // A part whose write fails is not recorded, and is written again.
    const fs::path torn = *staging(space_, std::string(64, 'c'));
    tarnwick::testing::FlakyEnv flaky;
    ASSERT_TRUE(stage_part(torn, 0, as_bytes(whole.substr(0, 40)), flaky));
    flaky.plan = {std::string(64, 'c'), 1};
    EXPECT_FALSE(stage_part(torn, 40, as_bytes(whole.substr(40)), flaky));
    flaky.plan = {};
    EXPECT_EQ(*held_ranges(torn), spans({{0, 40}}));
    ASSERT_TRUE(stage_part(torn, 40, as_bytes(whole.substr(40)), flaky));
    EXPECT_EQ(slurp(torn), whole);
    EXPECT_EQ(staged_digest(torn, whole.size()), blake3_hex(as_bytes(whole)));
}

// A power cut at every call of a three-part transfer, its parts out of
// order: what the record says the file holds is on disk, byte for byte,
// and holds at least every part that counted as received; staging the
// parts again afterwards writes only the missing ones and makes the file.
TEST_F(StagingTest, APowerCutAtEveryCallLeavesRecordedSpansExactlyTheDurableOnes) {
    using tarnwick::testing::FaultEnv;
    constexpr std::uint64_t part = 1000;
    std::string whole(3 * part - 123, '\0');
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>('A' + (i * 7) % 26);
    const std::uint64_t order[] = {2, 0, 1};
    const auto span_of = [&](std::uint64_t n) { return Span{n * part, std::min<std::uint64_t>((n + 1) * part, whole.size())}; };
    const auto stage_all = [&](const fs::path& staged, Env& env, Ranges& received, std::size_t& written) {
        for (const std::uint64_t n : order) {
            const Span s = span_of(n);
            const bool before = held_ranges(staged, env).value_or(Ranges()).covers(s.begin, s.end);
            auto held = stage_part(staged, s.begin, as_bytes(std::string_view(whole).substr(s.begin, s.end - s.begin)), env);
            if (!held) return false;
            received.add(s.begin, s.end);
            if (!before) ++written;
        }
        return true;
    };
    // How many calls a clean run makes.
    std::uint64_t total = 0;
    {
        const fs::path staged = *staging(space_, std::string(64, 'f'));
        make_folders(staged.parent_path()).value();
        FaultEnv env(space_, 1);
        Ranges received;
        std::size_t written = 0;
        ASSERT_TRUE(stage_all(staged, env, received, written));
        total = env.calls();
        ASSERT_TRUE(drop_staged(staged));
    }
    ASSERT_GT(total, 9u);
    const fs::path staged = *staging(space_, k_digest);
    make_folders(staged.parent_path()).value();
    for (std::uint64_t cut = 1; cut <= total; ++cut) {
        SCOPED_TRACE("cut at call " + std::to_string(cut));
        FaultEnv env(space_, cut);
        Ranges received;
        std::size_t written = 0;
        env.cut_after(cut);
        EXPECT_FALSE(stage_all(staged, env, received, written));
        env.power_cut(cut % 2 ? FaultEnv::Tails::some : FaultEnv::Tails::none);

        const Ranges held = held_ranges(staged).value();
        for (const Span& s : received.spans()) EXPECT_TRUE(held.covers(s.begin, s.end)) << "a received part was lost";
        const std::string bytes = fs::exists(staged) ? slurp(staged) : std::string();
        for (const Span& s : held.spans()) {
            ASSERT_LE(s.end, bytes.size());
            EXPECT_EQ(bytes.substr(s.begin, s.end - s.begin), whole.substr(s.begin, s.end - s.begin))
                << "recorded span [" << s.begin << ", " << s.end << ") is not what was staged";
        }
        // The transfer resumed: only what is missing is written again.
        std::size_t missing = 0;
        for (std::uint64_t n = 0; n < 3; ++n) if (!held.covers(span_of(n).begin, span_of(n).end)) ++missing;
        Ranges again;
        std::size_t rewritten = 0;
        ASSERT_TRUE(stage_all(staged, Env::system(), again, rewritten));
        EXPECT_EQ(rewritten, missing);
        EXPECT_EQ(slurp(staged), whole);
        ASSERT_TRUE(drop_staged(staged));
    }
}

TEST_F(StagingTest, ReadPartIsCappedAtFourMebibytes) {
    std::string big(9'000'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    put("big.bin", big);
    auto first = read_part(space_ / "big.bin", 0, 10'000'000);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 4'194'304u);
    EXPECT_EQ(tarnwick::as_text(*first), std::string_view(big).substr(0, 4'194'304));
    auto tail = read_part(space_ / "big.bin", 8'999'990, 100);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tarnwick::as_text(*tail), std::string_view(big).substr(8'999'990));
    EXPECT_TRUE(read_part(space_ / "big.bin", 9'000'000, 10)->empty());
    EXPECT_TRUE(read_part(space_ / "big.bin", 20'000'000, 10)->empty());
    EXPECT_FALSE(read_part(space_ / "nope", 0, 1));
}

TEST_F(StagingTest, PlaceFileMovesTheStagedFileIntoNewFolders) {
    const fs::path staged = *staging(space_, k_digest);
    ASSERT_TRUE(stage_part(staged, 0, as_bytes("content")));
    put("docs/old.txt", "old");
    ASSERT_TRUE(place_file(space_, "docs/new/deeper/file.txt", staged));
    EXPECT_EQ(slurp(space_ / "docs/new/deeper/file.txt"), "content");
    EXPECT_FALSE(fs::exists(staged));

    ASSERT_TRUE(stage_part(staged, 0, as_bytes("replaced")));
    ASSERT_TRUE(place_file(space_, "docs/old.txt", staged));
    EXPECT_EQ(slurp(space_ / "docs/old.txt"), "replaced");

    // A failed rename (a folder is in the way) leaves the staged file.
    ASSERT_TRUE(stage_part(staged, 0, as_bytes("again")));
    fs::create_directories(space_ / "docs/taken/inner");
    EXPECT_FALSE(place_file(space_, "docs/taken", staged));
    EXPECT_EQ(slurp(staged), "again");
}

TEST_F(StagingTest, WriteFileReplacesWholeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(write_file(space_, "new/folder/a.txt", as_bytes("one")));
    EXPECT_EQ(slurp(space_ / "new/folder/a.txt"), "one");
    ASSERT_TRUE(write_file(space_, "new/folder/a.txt", as_bytes("two!")));
    EXPECT_EQ(slurp(space_ / "new/folder/a.txt"), "two!");
    EXPECT_EQ(tree(space_ / "new"), (std::vector<std::string>{"folder", "folder/a.txt"}));

    // A failed rename removes the temporary file.
    fs::create_directories(space_ / "new/dir/inner");
    EXPECT_FALSE(write_file(space_, "new/dir", as_bytes("x")));
    EXPECT_EQ(tree(space_ / "new"), (std::vector<std::string>{"dir", "dir/inner", "folder", "folder/a.txt"}));
}

TEST_F(StagingTest, ReadersSeeTheOldOrTheNewFileNeverAMixture) {
    const std::string a(256 * 1024, 'a');
    const std::string b(128 * 1024, 'b');
    ASSERT_TRUE(write_file(space_, "f.bin", as_bytes(a)));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string seen = slurp(space_ / "f.bin");
            if (seen != a && seen != b) ++torn;
        }
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_file(space_, "f.bin", as_bytes(i % 2 ? a : b)));
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(StagingTest, PlacementIntoTheHomeLibrary) {
    record(R"({"name": "home", "home": true})");
    ASSERT_TRUE(write_file(space_, "_library/notes/index.html", as_bytes("<p>")));
    EXPECT_EQ(slurp(profile_ / "frames/notes/index.html"), "<p>");
    EXPECT_FALSE(fs::exists(space_ / "_library"));
    EXPECT_FALSE(write_file(space_, "_library", as_bytes("x")));
}

// Paths and links a hostile device could send: nothing may land outside the
// space folder, whatever the path or the links already in the folder.
TEST_F(StagingTest, HostilePathsNeverLandOutsideTheSpace) {
    // Links already in the space, leading out of it.
    const fs::path tmp_target = root_ / "tmp";
    fs::create_directories(tmp_target);
    fs::create_directory_symlink(tmp_target, space_ / "tmp");
    fs::create_directories(space_ / "docs");
    fs::create_directory_symlink(outside_, space_ / "docs/out");
    fs::create_directory_symlink("../../..", space_ / "up");
    fs::create_directory_symlink("/tmp", space_ / "systmp");
    const std::vector<std::string> hostile = {
        "../x",          "a/../../x",         ".ssh/authorized_keys", "x/_META./y",      "x/_meta/y",
        "_meta/space.json", "/etc/x",          "tmp/pwned",            "docs/out/pwned",  "up/pwned",
        "up/outside/pwned", "systmp/tarnwick-h4-pwned", "tmp/sub/pwned", "a//b",          "docs/./out/x",
        "docs/out/",     ".",                 "..",                   "",
    };
    const fs::path staged = *staging(space_, k_digest);
    const auto space_before = tree(space_);
    for (const auto& path : hostile) {
        EXPECT_FALSE(write_file(space_, path, as_bytes("pwned"))) << path;
        ASSERT_TRUE(stage_part(staged, 0, as_bytes("pwned")));
        EXPECT_FALSE(place_file(space_, path, staged)) << path;
        EXPECT_TRUE(fs::exists(staged)) << path;
    }
    EXPECT_TRUE(tree(outside_).empty());
    EXPECT_TRUE(tree(tmp_target).empty());
    EXPECT_FALSE(fs::exists("/tmp/tarnwick-h4-pwned"));
    EXPECT_FALSE(fs::exists(profile_ / "spaces/x"));
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    // Nothing was created inside either, apart from the staged part.
    auto space_after = tree(space_);
    std::erase_if(space_after, [](const std::string& p) { return p.starts_with("_meta/sync"); });
    auto before = space_before;
    std::erase_if(before, [](const std::string& p) { return p.starts_with("_meta/sync"); });
    EXPECT_EQ(space_after, before);

    // The home's library mapping is kept, and cannot be used to climb out.
    record(R"({"name": "home", "home": true})");
    fs::create_directories(profile_ / "frames");
    fs::create_directory_symlink(outside_, profile_ / "frames/evil");
    for (const std::string path : {"_library/../x", "_library/evil/x", "_library/.git/x", "_library/a/../../x"})
        EXPECT_FALSE(write_file(space_, path, as_bytes("pwned"))) << path;
    EXPECT_TRUE(tree(outside_).empty());
    EXPECT_EQ(tree(profile_ / "frames"), std::vector<std::string>{"evil"});
}

TEST_F(StagingTest, ConflictNamesSplitWithinTheLastSegment) {
    using namespace std::chrono;
    // 15 December 2026, 23:59:30 UTC.
    const auto at = sys_days{year{2026} / December / 15} + hours{23} + minutes{59} + seconds{30};
    struct Case {
        std::string path;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"notes.txt", "notes (conflict, Laptop, 2026-12-15).txt"},
        {"README", "README (conflict, Laptop, 2026-12-15)"},
        {".bashrc", ".bashrc (conflict, Laptop, 2026-12-15)"},
        {"docs/.env", "docs/.env (conflict, Laptop, 2026-12-15)"},
        {"archive.tar.gz", "archive.tar (conflict, Laptop, 2026-12-15).gz"},
        {"name.", "name (conflict, Laptop, 2026-12-15)."},
        {"docs.old/readme", "docs.old/readme (conflict, Laptop, 2026-12-15)"},
        {"docs.old/a.b.c", "docs.old/a.b (conflict, Laptop, 2026-12-15).c"},
    };
    for (const auto& c : cases) EXPECT_EQ(conflict_name_at(space_, c.path, "Laptop", at), c.name) << c.path;

    put("notes (conflict, Laptop, 2026-12-15).txt", "1");
    EXPECT_EQ(conflict_name_at(space_, "notes.txt", "Laptop", at), "notes (conflict, Laptop, 2026-12-15) 2.txt");
    put("notes (conflict, Laptop, 2026-12-15) 2.txt", "2");
    EXPECT_EQ(conflict_name_at(space_, "notes.txt", "Laptop", at), "notes (conflict, Laptop, 2026-12-15) 3.txt");
    // A dangling link is something that exists.
    fs::create_symlink(root_ / "gone", space_ / "README (conflict, Laptop, 2026-12-15)");
    EXPECT_EQ(conflict_name_at(space_, "README", "Laptop", at), "README (conflict, Laptop, 2026-12-15) 2");
    // The date is the UTC one.
    EXPECT_EQ(conflict_name_at(space_, "x", "L", at + minutes{1}), "x (conflict, L, 2026-12-16)");

    // A long name is cut before the suffix, never inside a character, so
    // that the copy and its numbered ones can be made.
    std::string kana;
    for (int i = 0; i < 80; ++i) kana += "\xe3\x83\x95";
    for (const std::string& name : {std::string(246, 'n') + ".txt", kana + ".txt", std::string(255, 'e'),
                                    "x." + std::string(252, 'e')}) {
        std::string made = conflict_name_at(space_, "long/" + name, "Laptop", at);
        ASSERT_TRUE(made.starts_with("long/")) << made;
        for (int n = 1; n <= 3; ++n) {
            const std::string last = made.substr(5);
            EXPECT_LE(last.size(), 255u) << last;
            EXPECT_TRUE(utf8_valid(last)) << last;
            EXPECT_NE(last.find(" (conflict, Laptop, 2026-12-15)"), std::string::npos) << last;
            EXPECT_TRUE(name.ends_with(".txt") == last.ends_with(".txt")) << last;
            put(made, "copy");
            made = conflict_name_at(space_, "long/" + name, "Laptop", at);
        }
        EXPECT_TRUE(made.ends_with(".txt") ? made.find(") 4.txt") != std::string::npos : made.ends_with(") 4")) << made;
    }
}

// Every name a conflict copy is given reads as one, numbered or cut short,
// in a folder or not, whatever the label; names that only look close, and
// files inside a folder so named, do not.
TEST_F(StagingTest, ConflictCopiesAreKnownByTheirNames) {
    using namespace std::chrono;
    const auto at = sys_days{year{2026} / December / 15} + hours{12};
    std::vector<std::string> made;
    for (const std::string label : {"Laptop", "ab12, cd", "Ann (home)"}) {
        for (const std::string& path : {std::string("notes.txt"), std::string("README"), std::string("archive.tar.gz"),
                                        std::string("name."), std::string("docs.old/a.b.c"),
                                        "long/" + std::string(246, 'n') + ".txt", "long/" + std::string(255, 'e')}) {
            const std::string first = conflict_name_at(space_, path, label, at);
            put(first, "1");
            made.push_back(first);
            made.push_back(conflict_name_at(space_, path, label, at));
            EXPECT_FALSE(is_conflict_copy(path)) << path;
        }
    }
    for (const auto& name : made) EXPECT_TRUE(is_conflict_copy(name)) << name;
    for (const std::string name :
         {"notes (conflict).txt", "notes (conflict, Laptop).txt", "notes (conflict, Laptop, 2026-12).txt",
          "notes (conflict, , 2026-12-15).txt", "notes (conflict, Laptop, 2026-12-15)x.txt",
          "notes (conflict, Laptop, 2026-12-15) 2a.txt", "notes (conflict, Laptop, 2026-12-15).tar.gz",
          "notes (conflict, Laptop, 2026-1a-15).txt", " (conflict, Laptop, 2026-12-15).txt",
          "a (conflict, Laptop, 2026-12-15)/inside.txt"})
        EXPECT_FALSE(is_conflict_copy(name)) << name;
}

// Names up to the file system's limit, ASCII and multibyte, are written
// whole and staged beside their folder, and no temporary is left. A path
// placed in a space is at most 256 bytes, the most a row names: one more is
// refused before anything is written.
TEST_F(StagingTest, NamesUpToTheLimitAreWrittenAndStaged) {
    std::vector<std::string> names;
    for (const std::size_t bytes : {200u, 230u, 240u, 245u, 250u, 254u, 255u}) {
        names.push_back(std::string(bytes, 'n'));
        std::string multi;
        while (multi.size() + 3 <= bytes) multi += "\xe3\x83\x95";
        multi.append(bytes - multi.size(), 'x');
        names.push_back(multi);
    }
    std::size_t staged_count = 0;
    for (const auto& name : names) {
        ASSERT_TRUE(write_file(space_, name, as_bytes(name))) << name.size();
        EXPECT_EQ(slurp(space_ / name), name);
        ASSERT_TRUE(write_file(space_, name, as_bytes("again"))) << name.size();
        EXPECT_EQ(slurp(space_ / name), "again");
        const std::string path = "s/" + name;
        auto staged = stage_write(space_, path, as_bytes(name));
        if (path.size() > 256) {
            ASSERT_FALSE(staged) << path.size();
            EXPECT_EQ(staged.error().message, "refused path " + path);
            EXPECT_FALSE(fs::exists(space_ / "s" / name));
            continue;
        }
        ASSERT_TRUE(staged) << name.size() << ": " << staged.error().message;
        ASSERT_TRUE(staged->land());
        EXPECT_EQ(slurp(space_ / "s" / name), name);
        ++staged_count;
    }
    EXPECT_EQ(tree(space_ / "s").size(), staged_count);
    EXPECT_EQ(staged_count, names.size() - 2) << "the two 255-byte names make 257-byte paths";
}

// While it is written, a staged file has no name in its folder where the
// file system makes unnamed files, and otherwise a hidden one, so no walk
// takes it, kept under the limit however long the name is. Landed, the
// target alone is there, over a file already there too; dropped before
// landing, nothing is.
TEST_F(StagingTest, AStagedFileIsUnnamedOrHiddenAndLeavesOnlyItsTarget) {
    tarnwick::testing::FaultEnv by_name(space_, 1);  // a stand-in's folders make no unnamed files
    const struct {
        const char* env;
        Env& used;
        bool unnamed;
    } cases[] = {{"system", Env::system(), true}, {"by name", by_name, false}};
    const auto entries = [&] {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(space_)) out.push_back(entry.path().filename().string());
        std::ranges::sort(out);
        return out;
    };
    for (const auto& c : cases) {
        for (const std::string& name : {std::string("short.txt"), std::string(255, 'n')}) {
            SCOPED_TRACE(std::string(c.env) + ", a name of " + std::to_string(name.size()));
            fs::remove_all(space_);
            fs::create_directories(space_);
            {
                auto dropped = stage_write(space_, name, as_bytes("dropped"), c.used);
                ASSERT_TRUE(dropped) << dropped.error().message;
            }
            EXPECT_EQ(entries(), std::vector<std::string>{});

            for (const char* bytes : {"first", "second"}) {
                auto staged = stage_write(space_, name, as_bytes(bytes), c.used);
                ASSERT_TRUE(staged) << staged.error().message;
                std::vector<std::string> hidden;
                for (const std::string& file : entries())
                    if (file != name) hidden.push_back(file);
                if (c.unnamed) {
                    EXPECT_EQ(hidden, std::vector<std::string>{});
                } else {
                    ASSERT_EQ(hidden.size(), 1u);
                    EXPECT_TRUE(hidden[0].starts_with(".") && hidden[0].ends_with(".syncing")) << hidden[0];
                    EXPECT_LE(hidden[0].size(), 255u);
                    EXPECT_FALSE(walk_synced(space_, {}).contains(hidden[0]));
                }
                ASSERT_TRUE(staged->land());
                EXPECT_EQ(slurp(space_ / name), bytes);
                EXPECT_EQ(entries(), std::vector<std::string>{name});
            }
            ASSERT_TRUE(write_file(space_, name, as_bytes("written"), c.used));
            EXPECT_EQ(slurp(space_ / name), "written");
            EXPECT_EQ(entries(), std::vector<std::string>{name});
        }
    }
}

}  // namespace
}  // namespace tarnwick::store::sync

#include "store/staging.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(StagingTest, PartsAppendOnlyAtTheStagedLength) {
    const fs::path staged = *staging(space_, k_digest);
    struct Step {
        std::uint64_t offset;
        std::string bytes;
        std::uint64_t length;
    };
    const std::vector<Step> steps = {
        {0, "", 0},                      // empty bytes: nothing, not even a file
        {5, "late", 0},                  // ahead of the staged length
        {0, std::string(40, 'a'), 40},   // creates the file and its folders
        {100, "x", 40},                  // out of order
        {0, std::string(40, 'a'), 40},   // repeated
        {40, "bc", 42},
        {42, "", 42},
    };
    for (const auto& s : steps) {
        auto length = stage_part(staged, s.offset, as_bytes(s.bytes));
        ASSERT_TRUE(length) << length.error().message;
        EXPECT_EQ(*length, s.length) << s.offset;
    }
    EXPECT_EQ(slurp(staged), std::string(40, 'a') + "bc");
}

TEST_F(StagingTest, ConcurrentAppendsOfOnePartWriteItOnce) {
    const fs::path staged = *staging(space_, k_digest);
    const std::string part(64 * 1024, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (std::uint64_t offset = 0; offset < 8 * part.size(); offset += part.size())
                ASSERT_TRUE(stage_part(staged, offset, as_bytes(part)));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fs::file_size(staged), 8 * part.size());
    EXPECT_EQ(staged_digest(staged, 8 * part.size()), blake3_hex(as_bytes(slurp(staged))));
}

// The last part of an upload is checked against a digest kept as the parts
// came, but only one that saw every byte the file holds.
TEST_F(StagingTest, ARunningDigestCountsOnlyWhenThisProcessAppendedEveryByte) {
    const fs::path staged = *staging(space_, k_digest);
    const std::string whole = std::string(40, 'a') + "bc";
    ASSERT_TRUE(stage_part(staged, 0, as_bytes(whole.substr(0, 40))));
    ASSERT_TRUE(stage_part(staged, 100, as_bytes("x")));                  // out of order: nothing written
    ASSERT_TRUE(stage_part(staged, 0, as_bytes(whole.substr(0, 40))));    // repeated: nothing written
    ASSERT_TRUE(stage_part(staged, 40, as_bytes(whole.substr(40))));
    EXPECT_EQ(staged_digest(staged, 41), std::nullopt) << "another length";
    ASSERT_TRUE(stage_part(staged, 0, as_bytes(whole.substr(0, 40))));
    fs::remove(staged);
    ASSERT_TRUE(stage_part(staged, 0, as_bytes(whole.substr(0, 40))));
    ASSERT_TRUE(stage_part(staged, 40, as_bytes(whole.substr(40))));
    EXPECT_EQ(staged_digest(staged, whole.size()), blake3_hex(as_bytes(whole)));
    EXPECT_EQ(staged_digest(staged, whole.size()), std::nullopt) << "asked once";

    // Begun before this process (or by a part whose write failed): the
    // file's own bytes are read instead.
    const fs::path other = *staging(space_, std::string(64, 'b'));
    spill(other, whole.substr(0, 40));
    ASSERT_TRUE(stage_part(other, 40, as_bytes(whole.substr(40))));
    EXPECT_EQ(staged_digest(other, whole.size()), std::nullopt);

    const fs::path torn = *staging(space_, std::string(64, 'c'));
    tarnwick::testing::FlakyEnv flaky;
    ASSERT_TRUE(stage_part(torn, 0, as_bytes(whole.substr(0, 40)), flaky));
    flaky.plan = {std::string(64, 'c'), 1};
    EXPECT_FALSE(stage_part(torn, 40, as_bytes(whole.substr(40)), flaky));
    flaky.plan = {};
    // The torn part is cut away: the file holds its whole parts only.
    EXPECT_EQ(slurp(torn), whole.substr(0, 40));
    ASSERT_TRUE(stage_part(torn, 40, as_bytes(whole.substr(40)), flaky));
    EXPECT_EQ(staged_digest(torn, whole.size()), std::nullopt);

    // Parts of megabytes are hashed beside their writes, and count alike;
    // one whose write failed is not counted, though it was hashed.
    std::string large(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 253);
    const std::size_t half = 1536 * 1024;
    const fs::path wide = *staging(space_, std::string(64, 'd'));
    ASSERT_TRUE(stage_part(wide, 0, as_bytes(large.substr(0, half))));
    ASSERT_TRUE(stage_part(wide, half, as_bytes(large.substr(half))));
    EXPECT_EQ(staged_digest(wide, large.size()), blake3_hex(as_bytes(large)));

    const fs::path wide_torn = *staging(space_, std::string(64, 'e'));
    ASSERT_TRUE(stage_part(wide_torn, 0, as_bytes(large.substr(0, half)), flaky));
    flaky.plan = {std::string(64, 'e'), 1};
    EXPECT_FALSE(stage_part(wide_torn, half, as_bytes(large.substr(half)), flaky));
    flaky.plan = {};
    const auto kept = fs::file_size(wide_torn);
    ASSERT_TRUE(stage_part(wide_torn, kept, as_bytes(large.substr(kept)), flaky));
    EXPECT_EQ(staged_digest(wide_torn, large.size()), std::nullopt);
}

// Parts that overlap: one that comes ahead of the staged end waits for the
// parts before it and lands after them; one whose turn never comes (the
// part before it broke off, was refused, or tore) lands nowhere, so the
// file never holds a gap.
TEST_F(StagingTest, APartAheadWaitsForItsTurnAndNeverLandsPastAGap) {
    const std::uint64_t part = k_part_max;
    std::string whole(3 * part, '\0');
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
    const auto piece = [&](std::uint64_t n) { return as_bytes(std::string_view(whole).substr(n * part, part)); };

    // Its turn comes: the second part, sent first, lands after the first.
    {
        const fs::path staged = *staging(space_, std::string(64, 'a'));
        tarnwick::testing::TickEnv clock;
        std::optional<Result<std::uint64_t>> ahead;
        std::thread later([&] {
            EXPECT_EQ(wait_for_turn(staged, part, clock), part);
            ahead = stage_part(staged, part, piece(1), clock);
        });
        while (parts_waiting(staged) == 0) std::this_thread::yield();
        ASSERT_TRUE(stage_part(staged, 0, piece(0), clock));
        later.join();
        ASSERT_TRUE(ahead && *ahead);
        EXPECT_EQ(**ahead, 2 * part);
        EXPECT_EQ(slurp(staged), whole.substr(0, 2 * part));
        EXPECT_EQ(staged_digest(staged, 2 * part), blake3_hex(as_bytes(whole.substr(0, 2 * part))));
        EXPECT_EQ(parts_waiting(staged), 0u);
    }

    // Its turn never comes. Each case starts from a file holding the first part.
    struct Case {
        const char* what;
        std::function<void(const fs::path&, tarnwick::testing::TickEnv&)> before_it;
    };
    const Case cases[] = {
        {"the part before it broke off on the way: its wait runs out",
         [](const fs::path&, tarnwick::testing::TickEnv& clock) { clock.advance(k_part_wait); }},
        {"the part before it was refused before it was staged",
         [&](const fs::path& staged, tarnwick::testing::TickEnv&) { part_missed(staged, part); }},
        {"the part before it tore on the disk",
         [&](const fs::path& staged, tarnwick::testing::TickEnv& clock) {
             tarnwick::testing::FlakyEnv flaky(clock);
             flaky.plan = {staged.filename().string(), 1000};
             EXPECT_FALSE(stage_part(staged, part, piece(1), flaky));
         }},
        {"a part before it came further ahead and was not taken",
         [&](const fs::path& staged, tarnwick::testing::TickEnv& clock) {
             EXPECT_EQ(*stage_part(staged, 2 * part - 1, piece(1), clock), part);
         }},
    };
    char name = 'b';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path staged = *staging(space_, std::string(64, name++));
        tarnwick::testing::TickEnv clock;
        ASSERT_TRUE(stage_part(staged, 0, piece(0), clock));
        std::optional<Result<std::uint64_t>> ahead;
        std::thread later([&] {
            EXPECT_EQ(wait_for_turn(staged, 2 * part, clock), part);
            ahead = stage_part(staged, 2 * part, piece(2), clock);
        });
        while (parts_waiting(staged) == 0) std::this_thread::yield();
        c.before_it(staged, clock);
        later.join();
        ASSERT_TRUE(ahead && *ahead);
        EXPECT_EQ(**ahead, part) << "refused: the file keeps its last whole part";
        EXPECT_EQ(slurp(staged), whole.substr(0, part));
    }

    // Too far ahead, not whole parts ahead, or not ahead at all: no wait.
    const fs::path staged = *staging(space_, std::string(64, 'f'));
    tarnwick::testing::TickEnv clock;
    ASSERT_TRUE(stage_part(staged, 0, piece(0), clock));
    EXPECT_EQ(wait_for_turn(staged, part + (k_parts_ahead + 1) * part, clock), part);
    EXPECT_EQ(wait_for_turn(staged, part + 5, clock), part);
    EXPECT_EQ(wait_for_turn(staged, 2 * part + 5, clock), part);
    EXPECT_EQ(wait_for_turn(staged, 0, clock), part);
    EXPECT_EQ(wait_for_turn(staged, part, clock), part);
    EXPECT_EQ(parts_waiting(staged), 0u);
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

// While it is written, the temporary is hidden, so no walk takes it, and it
// keeps under the limit however long the name is.
TEST_F(StagingTest, TemporaryNamesAreHiddenAndShort) {
    for (const std::string& name : {std::string("short.txt"), std::string(255, 'n')}) {
        auto staged = stage_write(space_, name, as_bytes("bytes"));
        ASSERT_TRUE(staged) << staged.error().message;
        std::vector<std::string> temporaries;
        for (const auto& entry : fs::directory_iterator(space_)) {
            const std::string file = entry.path().filename().string();
            if (file.ends_with(".syncing")) temporaries.push_back(file);
        }
        ASSERT_EQ(temporaries.size(), 1u) << name.size();
        EXPECT_TRUE(temporaries[0].starts_with(".")) << temporaries[0];
        EXPECT_LE(temporaries[0].size(), 255u);
        EXPECT_FALSE(walk_synced(space_, {}).contains(temporaries[0]));
        ASSERT_TRUE(staged->land());
    }
}

}  // namespace
}  // namespace tarnwick::store::sync

#include "store/walk.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <sys/stat.h>

#include "long_paths.hpp"
#include "sync_fixture.hpp"
#include "util/blake3.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store::sync::walk_test {
namespace {

namespace fs = std::filesystem;
using testing::SpaceFolderTest;

std::vector<std::string> keys(const WalkResult& walked) {
    std::vector<std::string> out;
    for (const auto& [path, meta] : walked) out.push_back(path);
    return out;
}

// A space folder with the awkward things a person's folder holds: links
// leading outside, hidden and bookkeeping folders in odd spellings, deep
// paths, table logs, a pipe and a connected folder.
class WalkTest : public SpaceFolderTest {
protected:
    void SetUp() override {
        SpaceFolderTest::SetUp();
        put("top.txt", "top");
        put("docs/readme.md", "readme");
        put("docs/deep/a/b/c/d/e/f/g/h.txt", "deep");
        put("docs/.env", "secret");
        put(".hidden/x.txt", "x");
        put("a/.git/config", "c");
        put("_META./x.txt", "meta");
        put("_Meta /y.txt", "meta");
        put("sub/_meta/z.txt", "meta");
        put("sub/_metadata/ok.txt", "ok");
        put("notes/tasks.table.jsonl", "{}\n");
        put("_x.table.jsonl", "{}\n");
        put("_fdata/x.table.jsonl", "{}\n");
        put("linked/inside.txt", "linked");
        spill(outside_ / "secret.txt", "outside");
        fs::create_directory_symlink(outside_, space_ / "out_dir");
        fs::create_symlink(outside_ / "secret.txt", space_ / "docs/out_file");
        fs::create_symlink(root_ / "gone", space_ / "dangling");
        ASSERT_EQ(::mkfifo((space_ / "pipe").c_str(), 0600), 0);
        links_ = {{"linked", space::Link{true, 0, "", ""}}};
    }
    space::Links links_;
};

TEST_F(WalkTest, WalkFindsOnlySyncedRegularFiles) {
    const auto walked = walk_synced(space_, links_);
    EXPECT_EQ(keys(walked), (std::vector<std::string>{"docs/deep/a/b/c/d/e/f/g/h.txt", "docs/readme.md",
                                                      "sub/_metadata/ok.txt", "top.txt"}));
    EXPECT_EQ(walked.at("top.txt").size, 3u);
    // Without the connected folder in links its files are walked.
    EXPECT_TRUE(walk_synced(space_, {}).contains("linked/inside.txt"));
}

TEST_F(WalkTest, HomeWalksTheLibraryButNotBuiltInOrDataFolders) {
    spill(profile_ / "frames/notes/index.html", "<p>");
    spill(profile_ / "frames/notes/data/store.jsonl", "x");
    spill(profile_ / "frames/notes/.cache/x", "x");
    spill(profile_ / "frames/notes/t.table.jsonl", "x");
    spill(profile_ / "frames/doc_editor/index.html", "x");
    spill(profile_ / "frames/_meta/x", "x");
    fs::create_directory_symlink(outside_, profile_ / "frames/notes/out");
    EXPECT_FALSE(walk_synced(space_, links_).contains("_library/notes/index.html"));
    record(R"({"name": "home", "home": true})");
    const auto walked = walk_synced(space_, links_);
    std::vector<std::string> library;
    for (const auto& path : keys(walked))
        if (path.starts_with("_library")) library.push_back(path);
    EXPECT_EQ(library, (std::vector<std::string>{"_library/notes/index.html"}));
}

// A home's library is walked after its folder: a library file whose path
// a folder of the space holds too is the library's, and changes once.
TEST_F(WalkTest, ALibraryFileOverAFolderOfItsNameIsTheLibrarys) {
    spill(profile_ / "frames/notes/index.html", "<p>");
    put("_library/notes/index.html", "a longer page on the space's own disk");
    record(R"({"name": "home", "home": true})");
    EXPECT_EQ(walk_synced(space_, links_).at("_library/notes/index.html").size, 3u);
    // Path, digest and size of each change: the times are the disk's.
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> library;
    for (const auto& c : changes_as_walked(space_, links_, State{}))
        if (c.path.starts_with("_library"))
            library.emplace_back(c.path, c.seen ? c.seen->h : "gone", c.seen ? c.seen->n : 0);
    const std::vector<std::tuple<std::string, std::string, std::uint64_t>> want = {
        {"_library/notes/index.html", blake3_hex(as_bytes("<p>")), 3},
    };
    EXPECT_EQ(library, want);
}

TEST(BlobRule, WhichPathsSyncAsContent) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"notes/tasks.table.jsonl", false}, {"_meta/space.json", false}, {"_META./x", false},
        {"_meta ", false},                  {"a/.secret", false},         {".profile", false},
        {"docs/_meta/x", true},             {".dir/x", true},             {"a/b.txt", true},
        {"_metadata/x", true},
    };
    for (const auto& [path, blob] : cases) EXPECT_EQ(is_blob(path), blob) << path;
}

TEST(OkPath, OnlyCanonicalPlainPathsFromElsewhere) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a/b.txt", "a/b.txt"},
        {"_library/notes/x", "_library/notes/x"},
        {"docs/_metadata", "docs/_metadata"},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {".ssh/authorized_keys", std::nullopt},
        {"a/.git/config", std::nullopt},
        {"x/_META./y", std::nullopt},
        {"x/_meta /y", std::nullopt},
        {"_meta", std::nullopt},
        {"a//b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"a/./b", std::nullopt},
        {"a/", std::nullopt},
        {"", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(ok_path(path), want) << path;
}

TEST_F(WalkTest, ChangesCompareAgainstWhatWasSeen) {
    put("same.txt", "same");
    put("touched.txt", "touch");
    put("sneaky.txt", "aaaa");
    put("edited.txt", "old");
    for (const char* f : {"same.txt", "touched.txt", "sneaky.txt", "edited.txt"}) set_mtime(space_ / f, 1000, 0);
    State state;
    // Size and time match: not even read, so a wrong hash goes unnoticed.
    state.seen["same.txt"] = Seen{std::string(64, '0'), 4, 1'000'000};
    state.seen["touched.txt"] = Seen{blake3_hex(as_bytes("touch")), 5, 1'000'000};
    state.seen["sneaky.txt"] = Seen{blake3_hex(as_bytes("aaaa")), 4, 1'000'000};
    state.seen["edited.txt"] = Seen{blake3_hex(as_bytes("old")), 3, 1'000'000};
    state.seen["gone.txt"] = Seen{std::string(64, '1'), 1, 1};
    state.seen["zz_gone.txt"] = Seen{std::string(64, '1'), 1, 1};

    set_mtime(space_ / "touched.txt", 2000, 5'000'000);  // same bytes, new time
    put("sneaky.txt", "bbbb");                             // same size and time, new bytes
    set_mtime(space_ / "sneaky.txt", 1000, 0);
    put("edited.txt", "newer");
    set_mtime(space_ / "edited.txt", 3000, 0);

    // The fixture's other files count as new; keep only the top-level test files.
    std::vector<Change> ours;
    for (auto& c : changes_as_walked(space_, links_, state))
        if (c.path.find(".txt") != std::string::npos && c.path.find('/') == std::string::npos && c.path != "top.txt")
            ours.push_back(c);
    const std::vector<Change> want = {
        {"edited.txt", Seen{blake3_hex(as_bytes("newer")), 5, 3'000'000}},
        {"gone.txt", std::nullopt},
        {"zz_gone.txt", std::nullopt},
    };
    EXPECT_EQ(ours, want);

    auto summary = changes(space_, links_, state);
    auto edited = std::find_if(summary.begin(), summary.end(), [](auto& p) { return p.first == "edited.txt"; });
    ASSERT_NE(edited, summary.end());
    EXPECT_EQ(edited->second, std::make_pair(blake3_hex(as_bytes("newer")), std::uint64_t{5}));
    // Gone files come after every changed one.
    EXPECT_EQ(summary.back().first, "zz_gone.txt");
    EXPECT_FALSE(summary.back().second);
}

TEST_F(SpaceFolderTest, EmptyFolderReportsEverySeenFileGone) {
    State state;
    state.seen["a"] = Seen{"x", 1, 1};
    state.seen["b/c"] = Seen{"y", 1, 1};
    const std::vector<Change> want = {{"a", std::nullopt}, {"b/c", std::nullopt}};
    EXPECT_EQ(changes_as_walked(space_, {}, state), want);
}

TEST_F(SpaceFolderTest, EditedHereComparesCheaplyThenByDigest) {
    put("f.txt", "hello");
    const std::string h = blake3_hex(as_bytes("hello"));
    struct Case {
        const char* what;
        std::optional<Seen> seen;
        FileMeta meta;
        bool edited;
    };
    const std::vector<Case> cases = {
        {"no entry", std::nullopt, {5, 1}, true},
        {"same size and time, never read", Seen{std::string(64, '0'), 5, 77}, {5, 77}, false},
        {"time unreadable and entry time 0", Seen{std::string(64, '0'), 5, 0}, {5, 0}, false},
        {"touched only", Seen{h, 5, 1}, {5, 2}, false},
        {"content differs", Seen{std::string(64, '0'), 5, 1}, {5, 2}, true},
        {"size differs, same digest", Seen{h, 4, 1}, {5, 1}, false},
    };
    for (const auto& c : cases) {
        State state;
        if (c.seen) state.seen["f.txt"] = *c.seen;
        EXPECT_EQ(edited_here(space_, "f.txt", c.meta, state), c.edited) << c.what;
    }
    State state;
    state.seen["missing.txt"] = Seen{h, 5, 1};
    EXPECT_TRUE(edited_here(space_, "missing.txt", {5, 2}, state));
}

TEST_F(SpaceFolderTest, HashStreamsTheWholeFile) {
    // Read in one go (a small file with a buffer of its size, a larger one a
    // chunk at a time), and from 16 MiB on in subtrees on several threads.
    for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{256u << 10} - 1,
                                   std::size_t{256u << 10}, std::size_t{256u << 10} + 1, std::size_t{3u << 20} + 17,
                                   std::size_t{17u << 20} + 17}) {
        std::string big(size, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
        put("big.bin", big);
        auto h = hash_file(space_ / "big.bin");
        ASSERT_TRUE(h) << size;
        EXPECT_EQ(*h, (FileHash{blake3_hex(as_bytes(big)), big.size()})) << size;
    }
    put("empty", "");
    EXPECT_EQ(hash_file(space_ / "empty")->hex, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    auto missing = hash_file(space_ / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST_F(SpaceFolderTest, FilesMarkCoversSizeAndTimeOfEachPath) {
    EXPECT_EQ(files_mark({}), "af1349b9f5f9a1a6");
    const fs::path missing = space_ / "missing.jsonl";
    const std::vector<fs::path> one{missing};
    EXPECT_EQ(files_mark(one), blake3_hex(as_bytes(missing.string() + " 0 0\n")).substr(0, 16));

    put("a.jsonl", "12345");
    set_mtime(space_ / "a.jsonl", 1'700'000'000, 42);
    const std::vector<fs::path> two{space_ / "a.jsonl", missing};
    const std::string lines =
        (space_ / "a.jsonl").string() + " 5 1700000000000000042\n" + missing.string() + " 0 0\n";
    EXPECT_EQ(files_mark(two), blake3_hex(as_bytes(lines)).substr(0, 16));
    set_mtime(space_ / "a.jsonl", 1'700'000'000, 43);
    EXPECT_NE(files_mark(two), blake3_hex(as_bytes(lines)).substr(0, 16));
}

TEST_F(WalkTest, TablesOnDiskAndTheirMarks) {
    put("_meta/tables/_hidden.table.jsonl", "x");  // under _meta: never walked
    put("_library/doc_editor/t.table.jsonl", "x");   // a built-in frame's path
    put("linked/l.table.jsonl", "x");
    put("bad name /t.table.jsonl", "x");           // a segment the name check changes
    fs::create_directory(space_ / "dir.table.jsonl");
    fs::create_symlink(space_ / "notes/tasks.table.jsonl", space_ / "ln.table.jsonl");
    put(".hidden/h.table.jsonl", "x");
    put("~first/f.table.jsonl", "x");  // a path no row can name
    const std::set<std::string> found = tables_on_disk(space_, links_);
    EXPECT_EQ(found, (std::set<std::string>{"_fdata/x", "notes/tasks"}));
    // Asked of each file here alone, the same tables the walk finds.
    std::set<std::string> asked;
    for (const auto& e : fs::recursive_directory_iterator(space_)) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        if (auto at = table_at(e.path().lexically_relative(space_).generic_string(), links_)) asked.insert(*at);
    }
    EXPECT_EQ(asked, found);

    set_mtime(space_ / "notes/tasks.table.jsonl", 1'700'000'000, 5);
    EXPECT_EQ(table_mark(space_, "notes/tasks"), "3.1700000000000000005");
    EXPECT_FALSE(table_mark(space_, "nope"));
    put("_meta/tables/_s.table.jsonl", "ab");
    set_mtime(space_ / "_meta/tables/_s.table.jsonl", 2, 0);
    EXPECT_EQ(table_mark(space_, "_s"), "2.2000000000");
    auto marks = table_marks(space_);
    EXPECT_EQ(marks.size(), 3u);  // linked/l counts without links
    EXPECT_EQ(marks.at("notes/tasks"), "3.1700000000000000005");
}

// The quiet check walks once for the files and the tables of the mark: what
// it finds is what the two walks find apart, whatever folders are linked.
TEST_F(WalkTest, AWalkThatNotesTablesFindsWhatBothWalksFind) {
    put("_library/doc_editor/t.table.jsonl", "x");
    put("_library/notes/data/t.table.jsonl", "x");
    put("_library/notes/n.table.jsonl", "x");
    put("linked/l.table.jsonl", "x");
    put("linked/deeper/m.table.jsonl", "x");
    for (const auto& links : {links_, space::Links{}, space::Links{{"notes", space::Link{true, 0, "", ""}}}}) {
        std::set<std::string> tables;
        const auto walked = walk_synced(space_, links, Env::system(), nullptr, &tables);
        EXPECT_EQ(keys(walked), keys(walk_synced(space_, links))) << links.size();
        EXPECT_EQ(tables, tables_on_disk(space_, {})) << links.size();
        EXPECT_TRUE(tables.contains("linked/deeper/m")) << links.size();
    }
}

TEST(TableOf, OnlyVisibleTableLogs) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"notes/tasks.table.jsonl", "notes/tasks"},
        {"_fdata/x.table.jsonl", "_fdata/x"},
        {"_x.table.jsonl", std::nullopt},
        {"x.table.json", std::nullopt},
        {".table.jsonl", std::nullopt},
        {".h/x.table.jsonl", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(table_of(path), want) << path;
}

TEST_F(SpaceFolderTest, TablesMovedSinceTheLastExchange) {
    put("a.table.jsonl", "1");
    put("b.table.jsonl", "2");
    const std::vector<std::string> tables{"a", "b", "c"};
    const std::string a_now = *table_mark(space_, "a");
    const std::string b_now = *table_mark(space_, "b");
    TableMarks last{"door1", {{"a", {"da", a_now}}, {"b", {"db", "stale"}}, {"c", {"dc", "x"}}}};
    const std::map<std::string, std::string> theirs{{"a", "da"}, {"b", "db"}, {"c", "dc"}};
    EXPECT_EQ(tables_moved(space_, tables, "door2", theirs, last), tables);
    EXPECT_EQ(tables_moved(space_, tables, "door1", std::nullopt, last), tables);
    // b changed here, c has no log: both move; a is as recorded.
    EXPECT_EQ(tables_moved(space_, tables, "door1", theirs, last), (std::vector<std::string>{"b", "c"}));
    last.tables["b"].second = b_now;
    EXPECT_EQ(tables_moved(space_, std::vector<std::string>{"a", "b"}, "door1", theirs, last),
              std::vector<std::string>{});
    auto moved_door = theirs;
    moved_door["a"] = "da2";
    EXPECT_EQ(tables_moved(space_, std::vector<std::string>{"a", "b"}, "door1", moved_door, last),
              std::vector<std::string>{"a"});
}

TEST_F(SpaceFolderTest, OwnTablesOfASession) {
    EXPECT_TRUE(own_tables_on_disk(space_, "s1").empty());
    put("_meta/sessions/s1/tables/_a.table.jsonl", "");
    put("_meta/sessions/s1/tables/_a.meta.json", "");
    put("_meta/sessions/s1/tables/.table.jsonl", "");
    auto tables = own_tables_on_disk(space_, "s1");
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, (std::vector<std::string>{"", "_a"}));
    // An id from another device's row that would lead elsewhere lists nothing.
    put("_meta/tables/_b.table.jsonl", "");
    EXPECT_TRUE(own_tables_on_disk(space_, "../..").empty());
}

TEST_F(WalkTest, LinksOnDiskAreListedNotFollowed) {
    spill(outside_ / "sub/x", "12");
    fs::create_directory_symlink(outside_ / "sub", space_ / "docs/deep/sublink");
    fs::create_directory_symlink(outside_, space_ / ".hidden/skipped");
    const auto links = links_on_disk(space_);
    std::vector<std::string> names;
    for (const auto& [path, link] : links) names.push_back(path);
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "docs/deep/sublink", "docs/out_file", "out_dir"}));
    EXPECT_EQ(links.at("out_dir"), (space::Link{true, 0, "", ""}));
    EXPECT_EQ(links.at("docs/out_file"), (space::Link{false, 7, "", ""}));
    EXPECT_EQ(links.at("dangling"), (space::Link{false, 0, "", ""}));
    // The walk itself never went through them.
    for (const auto& path : keys(walk_synced(space_, {}))) EXPECT_FALSE(path.starts_with("out_dir")) << path;
}

TEST_F(WalkTest, StatusWalksOnlyWhenAsked) {
    State s;
    s.missing = {"m1", "m2 (conflict, Ann, 2026-12-15)"};
    s.synced_at = 9;
    s.via = "lan";
    ASSERT_TRUE(s.save(space_));
    const Status quick = status(space_, links_, Pending::skipped);
    EXPECT_EQ(quick.to_body(), R"({"synced_at":9,"pending":0,"conflicts":1,"missing":2,"via":"lan"})");
    EXPECT_EQ(status(space_, links_, Pending::walked).pending, 4u);  // the four walked files are new
}

// The conflict copies are counted from the files this copy holds, wherever
// they were made, not from how many this copy made: one that came from
// another copy, one not fetched here, one made here and not yet sent; one
// deleted here no longer counts, and the count of copies made here (the
// state's own) is not what is shown.
TEST_F(WalkTest, ConflictCopiesAreCountedFromTheFilesHeld) {
    const std::string came = "docs/plan (conflict, Bo, 2026-12-15).md";
    const std::string made_here = "top (conflict, Ann, 2026-12-15) 2.txt";
    const std::string deleted = "old (conflict, Ann, 2026-12-14).txt";
    put(came, "theirs");
    put(deleted, "mine");
    State s;
    s.conflicts = 7;
    note_seen(s, space_, came, "h1");
    note_seen(s, space_, deleted, "h2");
    note_seen(s, space_, "top.txt", "h3");
    s.missing = {"far (conflict, Cy, 2026-12-13).bin"};
    ASSERT_TRUE(s.save(space_));
    fs::remove(space_ / deleted);
    put(made_here, "aside");
    EXPECT_EQ(status(space_, links_, Pending::skipped).conflicts, 3u) << "as last recorded: came, deleted and far";
    EXPECT_EQ(status(space_, links_, Pending::walked).conflicts, 3u) << "came, far and the one made here";
    fs::remove(space_ / made_here);
    fs::remove(space_ / came);
    EXPECT_EQ(status(space_, links_, Pending::walked).conflicts, 1u) << "only the one not fetched here";
}


// Each form of path the rules refuse, with the reason given, and names that
// only look close to them.
TEST(NotSynced, EachRefusedFormSaysWhyAndNamesCloseToThemPass) {
    constexpr std::string_view control = "a name holds a control character";
    constexpr std::string_view meta = "_meta is the space's own folder";
    constexpr std::string_view plain = "a path is names joined by \"/\", none of them empty, \".\" or \"..\"";
    std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"a\x7f" "b", control},
        {"nel\xc2\x85", control},
        {"apc\xc2\x9f", control},
        {"folder\t/x.txt", control},
        {"ok/name\n", control},
        {std::string("a\0b", 3), control},
        {"_meta", meta},
        {"_META", meta},
        {"_meta.", meta},
        {"_meta ", meta},
        {"_Meta. ./x", meta},
        {"..", plain},
        {"a/../b", plain},
        {"a//b", plain},
        {"", plain},
        {".env", "a name beginning with a dot is not synced"},
        {"_metadata/x", std::nullopt},
        {"_meta x/y", std::nullopt},
        {"a b/c d.txt", std::nullopt},
        {"\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "de/\xe3\x83\x95.txt", std::nullopt},
        {"\xc2\xa0nbsp \xc2\xa9", std::nullopt},  // U+00A0 and U+00A9, just past C1
        {std::string(256, 'k'), std::nullopt},
        {std::string(257, 'k'), "a path longer than 256 bytes is not synced: a row names at most 256"},
        {"~lock.docx", "a name beginning with \"~\" at the top of a space is not synced"},
        {"a/~lock.docx", std::nullopt},
    };
    for (char c = 1; c < 0x20; ++c) cases.emplace_back(std::string("x") + c + "y", control);
    for (const auto& [path, why] : cases) {
        EXPECT_EQ(not_synced(path), why) << escape_controls(path);
        EXPECT_EQ(ok_path(path).has_value(), !why.has_value()) << escape_controls(path);
    }
}

TEST_F(WalkTest, NamesWithControlCharactersAreLeftOutAndNoted) {
    put("tab\there.txt", "t");
    put("folder\x01" "x/inside.txt", "i");
    put("docs/nel\xc2\x85.txt", "n");
    put("_metadata/fine.txt", "f");
    put("_meta x/fine.txt", "f");
    Refusals refused;
    const auto walked = walk_synced(space_, links_, Env::system(), &refused);
    EXPECT_EQ(keys(walked), (std::vector<std::string>{"_meta x/fine.txt", "_metadata/fine.txt",
                                                      "docs/deep/a/b/c/d/e/f/g/h.txt", "docs/readme.md",
                                                      "sub/_metadata/ok.txt", "top.txt"}));
    EXPECT_EQ(refused, (Refusals{{"docs/nel\xc2\x85.txt", "a name holds a control character"},
                                 {"folder\x01" "x", "a name holds a control character"},
                                 {"tab\there.txt", "a name holds a control character"}}));
    // A name seen once and now refused is not sent as gone.
    State state;
    state.seen["tab\there.txt"] = Seen{std::string(64, '1'), 1, 1};
    for (const auto& change : changes_as_walked(space_, links_, state)) EXPECT_NE(change.path, "tab\there.txt");
}

// A path longer than a row names (256 bytes), at the top or deep down, with
// a multibyte letter across the edge, is passed over like a refused name and
// said; the files beside it are walked.
TEST_F(WalkTest, PathsLongerThanARowNamesArePassedOver) {
    constexpr std::string_view long_path = "a path longer than 256 bytes is not synced: a row names at most 256";
    std::set<std::string> walked_want = {"docs/deep/a/b/c/d/e/f/g/h.txt", "docs/readme.md", "sub/_metadata/ok.txt",
                                         "top.txt"};
    Refusals refused_want;
    char fill = 'a';
    for (const std::size_t bytes : {255u, 256u, 257u, 4000u}) {
        for (const int depth : {1, 5}) {
            const std::string path = tarnwick::testing::path_of_bytes(bytes, depth, std::string(1, fill++));
            ASSERT_EQ(path.size(), bytes);
            put(path, "long");
            put(path.substr(0, path.find('/')) + "/beside.txt", "beside");
            walked_want.insert(path.substr(0, path.find('/')) + "/beside.txt");
            if (bytes <= 256) {
                walked_want.insert(path);
                continue;
            }
            // Passed over where the path first runs past 256 bytes: the
            // file, or the folder that holds it.
            std::string over = path;
            while (over.rfind('/') != std::string::npos && over.substr(0, over.rfind('/')).size() > 256)
                over = over.substr(0, over.rfind('/'));
            refused_want.emplace(over, std::string(long_path));
        }
    }
    put("~lock.docx", "lock");
    refused_want.emplace("~lock.docx", "a name beginning with \"~\" at the top of a space is not synced");
    Refusals refused;
    const auto walked = walk_synced(space_, links_, Env::system(), &refused);
    const auto got = keys(walked);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), walked_want);
    EXPECT_EQ(refused, refused_want);
    // Seen once, passed over now: not sent as gone either.
    State state;
    for (const auto& [path, why] : refused_want) state.seen[path] = Seen{std::string(64, '1'), 1, 1};
    for (const auto& change : changes_as_walked(space_, links_, state))
        EXPECT_FALSE(refused_want.contains(change.path)) << change.path;
}

// Each source keeps only its own refusals: new ones are given once, gone
// ones drop, the others' stay.
TEST(TakeRefusals, EachSourceKeepsItsOwnAndGivesOnlyNewOnes) {
    State state;
    state.refused = {{"sent.txt", "400: refused by the door"}};
    const Refusals walk = {{"a\tb", "control"}, {"c\nd", "control"}};
    const Refusals rows = {{"../x", "plain"}, {"_meta/y", "meta"}};
    EXPECT_EQ(take_refusals(state, walk, RefusedBy::walk), walk);
    EXPECT_EQ(take_refusals(state, rows, RefusedBy::rows), rows);
    EXPECT_EQ(state.refused.size(), 5u);
    // The same again: nothing new to say.
    EXPECT_TRUE(take_refusals(state, walk, RefusedBy::walk).empty());
    EXPECT_TRUE(take_refusals(state, rows, RefusedBy::rows).empty());
    // A file gone from the walk, a row gone; what a source does not own it
    // neither takes nor drops.
    EXPECT_TRUE(take_refusals(state, Refusals{{"a\tb", "control"}, {"../z", "plain"}}, RefusedBy::walk).empty());
    EXPECT_TRUE(take_refusals(state, Refusals{{"_meta/y", "meta"}, {"e\tf", "control"}}, RefusedBy::rows).empty());
    EXPECT_EQ(state.refused, (Refusals{{"_meta/y", "meta"}, {"a\tb", "control"}, {"sent.txt", "400: refused by the door"}}));
    EXPECT_EQ(refusal_line("a\tb\xc2\x85", "why"), "a\\x09b\\u0085 is not synced: why");
}

}  // namespace
}  // namespace tarnwick::store::sync::walk_test

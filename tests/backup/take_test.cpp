// Taking snapshots: what a snapshot holds, what it leaves out, what an
// unchanged file costs, and how ids are formed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "backup_fixture.hpp"
#include "fault_env.hpp"
#include "util/blake3.hpp"

namespace tarnwick::backup::testing::take_test {
namespace {

using tarnwick::testing::ClockEnv;

// Counts the files opened for reading below one folder and the blobs made.
class Counting : public EnvWrapper {
public:
    Counting(fs::path watched, Env& target) : EnvWrapper(target), watched_(std::move(watched)) {}
    Result<std::unique_ptr<ReadableFile>> open_readable(const fs::path& path) override {
        // The added slash keeps out neighbours that merely begin alike: watching /p counts /p/a
        // but not /p2/a. The count rises before the open, so a failed one is included.
        if (path.string().starts_with(watched_.string() + "/")) ++opened;
        return target().open_readable(path);
    }
    Result<void> rename(const fs::path& from, const fs::path& to) override {
        // A finished blob is moved into its place below blobs/, so counting renames that end there
        // counts the blobs stored. Bytes that turn out to be stored already cause no such move.
        if (to.string().find("/blobs/") != std::string::npos) ++blobs;
        return target().rename(from, to);
    }
    int opened = 0;
    int blobs = 0;

private:
    fs::path watched_;
};

// A set hides order and duplicates, so a test that cares about the order of the items has to check
// it separately.
std::set<std::string> paths_of(const std::vector<Item>& items) {
    std::set<std::string> out;
    for (const auto& item : items) out.insert(item.p);
    return out;
}

using Taking = BackupTest;

TEST_F(Taking, AProfileSnapshotLeavesOutWhatItShould) {
    // The cases cover names at the top, whole folders, and patterns that also hold further down,
    // such as docs/.git and docs/y.syncing.
    for (const char* rel : {"backups/x", "catalogs/c.json", "control.sock", "instance.json", "lan-cert.pem",
                            "lan-key.pem", "profile.json", "vault.sealed", "vault.db", "vault.key", "vault.key.age",
                            "vault.lock", "spaces/_try/a.txt", "tarnwick.log", "tarnwick.log.1", ".hidden",
                            "docs/.git/config", "x.writing", "docs/y.syncing"})
        put(rel, "left out");
    // Near misses of the rules above: _try2 beside _try, a .log file that is not the program's
    // own, and a numbered log with another name. A rule that matched too loosely would lose one of
    // them.
    for (const char* rel : {"person.json", "spaces/_try2/a.txt", "logs/x.log", "docs/a.txt", "docs/sub/b.txt",
                            "frames/f/data/d.txt", "old.log.2"})
        put(rel, rel);
    Backups backups(root());
    Index index;
    const Snapshot s = take_profile(backups, index);
    const auto items = backups.items(s.id).value();
    EXPECT_EQ(paths_of(items),
              (std::set<std::string>{"docs/a.txt", "docs/sub/b.txt", "frames/f/data/d.txt", "logs/x.log", "old.log.2",
                                     "person.json", "spaces/_try2/a.txt"}));
    EXPECT_EQ(s.files, 7u);
    EXPECT_EQ(s.kind, Kind::profile);
    // The set comparison above says nothing about order, so the sorting of the list by path is
    // checked here.
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](auto& a, auto& b) { return a.p < b.p; }));
    // Each file kept gets one entry in the index, and the files left out get none.
    EXPECT_EQ(index.size(), 7u);
}

TEST_F(Taking, AFrameSnapshotLeavesOutOnlyItsTopData) {
    put("data/kv.json", "{}");
    // Only data directly below the frame's folder is left out; the same name one level down is
    // ordinary content.
    put("src/data", "code");
    put("frame.json", "{}");
    Backups backups(root());
    Index index;
    const auto s = backups.take(Kind::frame, "f1", "", false, profile(), frame_skip, index).value();
    EXPECT_EQ(paths_of(backups.items(s.id).value()), (std::set<std::string>{"frame.json", "src/data"}));
}

TEST_F(Taking, LinksAreKeptByTheirTargetAndNotFollowed) {
    put("real/inside.txt", "inside");
    // Following this link would list real/inside.txt a second time as to-real/inside.txt and, in a
    // folder that links to its own parent, would never end.
    fs::create_directory_symlink("real", profile() / "to-real");
    // A link to nowhere is kept like any other, since only its text is read.
    fs::create_symlink("/nowhere/at/all", profile() / "dangling");
    Backups backups(root());
    Index index;
    const Snapshot s = take_profile(backups, index);
    const auto items = backups.items(s.id).value();
    EXPECT_EQ(paths_of(items), (std::set<std::string>{"dangling", "real/inside.txt", "to-real"}));
    for (const auto& item : items) {
        if (item.p != "to-real") continue;
        // A link has no hash and size 0, and its target is kept as it was written, relative and
        // unresolved.
        EXPECT_EQ(item, (Item{"to-real", std::nullopt, 0, "real"}));
    }
    EXPECT_EQ(s.files, 1u) << "links are not counted";
    // These are the six bytes of "inside"; the links add nothing.
    EXPECT_EQ(s.bytes, 6u);
    EXPECT_FALSE(index.contains("to-real"));
}

TEST_F(Taking, AnUnchangedSecondSnapshotOpensNoFileAndATouchedOneWritesNoBlob) {
    put("a.txt", "alpha");
    put("docs/b.txt", std::string(700'000, 'b'));
    put("docs/c.txt", "");
    Counting env(profile(), Env::system());
    Backups backups(root(), env);
    Index index;
    const Snapshot first = take_profile(backups, index);
    EXPECT_EQ(env.opened, 3);
    // The empty file is stored as well, so three files make three blobs.
    EXPECT_EQ(env.blobs, 3);

    env.opened = env.blobs = 0;
    // The index passed on from the first take is what spares the reading; a fresh one would open
    // all three files again.
    const Snapshot second = take_profile(backups, index);
    EXPECT_EQ(env.opened, 0);
    EXPECT_EQ(env.blobs, 0);
    EXPECT_EQ(backups.items(first.id).value(), backups.items(second.id).value());

    // A new time on the same bytes: read and hashed again, stored once.
    const auto before = fs::last_write_time(profile() / "a.txt");
    // The size stays the same, so the time alone can reveal the change. Five seconds is more than
    // the coarsest common file time, so the step is not rounded away.
    fs::last_write_time(profile() / "a.txt", before + std::chrono::seconds(5));
    const Snapshot third = take_profile(backups, index);
    EXPECT_EQ(env.opened, 1);
    // The new hash is that of a blob already stored, so nothing is moved into blobs/.
    EXPECT_EQ(env.blobs, 0);
    EXPECT_EQ(backups.items(third.id).value(), backups.items(first.id).value());

    // A file gone leaves the index; one whose blob went is read again.
    fs::remove(profile() / "docs/c.txt");
    // The file itself is unchanged and the index still knows it. The take must also look whether
    // the blob exists, or the new snapshot would name bytes that are gone.
    fs::remove(backups.blob_path(blake3_hex(ByteView(reinterpret_cast<const std::uint8_t*>("alpha"), 5))));
    env.opened = env.blobs = 0;
    take_profile(backups, index);
    EXPECT_FALSE(index.contains("docs/c.txt"));
    // Only a.txt is opened; docs/b.txt is unchanged and its blob is still there.
    EXPECT_EQ(env.opened, 1);
    EXPECT_EQ(env.blobs, 1);
}

// The walk hands its entries over in the byte order of their paths, also
// where a folder's name sorts apart from the paths beneath it ("a/" after
// "a-c" and "a.d", before "a0"), and stops when it is told to.
TEST_F(Taking, TheWalkGivesItsPathsInByteOrderAndStopsWhenTold) {
    for (const char* path : {"a/b", "a/c/d", "a-c", "a.d", "a0", "ab/x", "b", "a/c-e", " lead"}) put(path, "x");
    fs::create_symlink("b", profile() / "a/link");
    // In ASCII '-', '.', '/' and '0' follow one another (0x2d to 0x30), so a folder has to be
    // sorted as if its name ended in a slash. Sorting bare names would put a/b before a-c, and
    // a/c/d before a/c-e.
    const std::vector<std::string> want = {" lead", "a-c", "a.d", "a/b", "a/c-e", "a/c/d", "a/link", "a0", "ab/x", "b"};
    std::vector<std::string> got;
    // A null filter leaves nothing out.
    for (const auto& entry : walk(profile(), nullptr)) got.push_back(entry.path);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    got.clear();
    // Skipping the folder a/c removes a/c/d with it, but not a/c-e, which only shares its first
    // letters.
    walk_each(profile(), [](std::string_view rel) { return rel == "a/c"; }, Env::system(), [&](Walked entry) {
        got.push_back(entry.path);
        // The fifth entry is still recorded before the answer turns false; a/link, which would
        // come next, is not handed over.
        return got.size() < 5;
    });
    EXPECT_EQ(got, (std::vector<std::string>{" lead", "a-c", "a.d", "a/b", "a/c-e"}));
}

// The index keeps exactly the files a profile snapshot saw, whatever it
// named before, after, between or among them; another snapshot drops none.
TEST_F(Taking, AProfileSnapshotLeavesTheIndexWithTheFilesItSaw) {
    put("b.txt", "bb");
    put("d.txt", "dddd");
    put("docs/f.txt", "f");
    fs::create_symlink("b.txt", profile() / "c-link");
    // No file here is 99 bytes long, so a size of 99 marks an entry that survived untouched and a
    // true size marks one that was renewed.
    const store::sync::Seen stale{std::string(64, 'a'), 99, 1};
    // The stale names fall before the first file, on a file, on a link, between files, inside a
    // folder and after the last file, so a pass that compares two sorted lists meets each
    // position.
    const Index planted{{"a-before", stale}, {"b.txt", stale}, {"c-link", stale}, {"c-between", stale},
                        {"docs/e", stale},   {"docs/g", stale}, {"zz-after", stale}};
    for (const Kind kind : {Kind::profile, Kind::space}) {
        SCOPED_TRACE(kind_name(kind));
        Backups backups(root());
        // Each round needs its own copy, because a take changes the index it is given.
        Index index = planted;
        ASSERT_TRUE(backups.take(kind, "", "", false, profile(), profile_skip, index));
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [path, seen] : index) sizes[path] = seen.n;
        if (kind == Kind::profile) {
            // c-link goes too: the path exists, but it is a link and not a file, and the index
            // holds files only.
            EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"b.txt", 2}, {"d.txt", 4}, {"docs/f.txt", 1}}));
        } else {
            // Seven planted entries and two new ones make nine; b.txt was among the seven and is
            // only renewed.
            EXPECT_EQ(sizes.size(), planted.size() + 2);  // d.txt and docs/f.txt joined
            EXPECT_EQ(sizes["b.txt"], 2u);
            EXPECT_EQ(sizes["zz-after"], 99u);
        }
    }
}

TEST_F(Taking, IdsAreTheMomentKindAndReducedSubjectWithASuffixWhenTaken) {
    fs::create_directories(profile());
    // The clock stands still, so takes of the same subject would get the same id without a suffix.
    ClockEnv clock(1'767'225'600'123);  // 2026-01-01 00:00:00.123 UTC
    Backups backups(root(), clock);
    Index index;
    // The folder is empty, so these snapshots differ in their ids and subjects alone.
    const auto take = [&](std::string_view of) {
        return backups.take(Kind::space, of, "", false, profile(), nullptr, index).value();
    };
    const Snapshot a = take("ab:c/d");
    const Snapshot b = take("ab:c/d");
    const Snapshot c = take("ab:c/d");
    // The colon and the slash are dropped from the subject. The id carries the milliseconds (123),
    // while the time in the header is cut to whole seconds.
    EXPECT_EQ(a.id, "20260101T000000123Z-space-abcd");
    EXPECT_EQ(b.id, "20260101T000000123Z-space-abcd-2");
    EXPECT_EQ(c.id, "20260101T000000123Z-space-abcd-3");
    EXPECT_EQ(a.at, 1'767'225'600u);
    EXPECT_EQ(backups.list().size(), 3u) << "no snapshot replaced another";
    const Snapshot odd = take("\xc3\xa9:/");
    // Nothing of this subject survives the reduction, so the id ends at the kind without a
    // trailing dash. The header keeps the subject in full.
    EXPECT_EQ(odd.id, "20260101T000000123Z-space");
    EXPECT_EQ(odd.of, "\xc3\xa9:/");
    EXPECT_EQ(backups.get(odd.id).value(), odd);

    // A list left by a take that never wrote its header keeps its name taken.
    fs::remove(backups.header_path("20260101T000000123Z-space"));
    // An empty subject gives the same base id as the one just removed. Reusing it would write over
    // the list that is still there, so the suffix 2 is taken.
    const Snapshot after = take("");
    EXPECT_EQ(after.id, "20260101T000000123Z-space-2");
}

TEST_F(Taking, AMissingFolderGivesAnEmptySnapshot) {
    Backups backups(root());
    Index index;
    // A folder that does not exist counts as an empty one and not as an error.
    const auto s = backups.take(Kind::space, "x", "", false, profile() / "none", nullptr, index).value();
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(s.bytes, 0u);
    // The list is written even when it has no lines, so the snapshot is complete and can be read
    // like any other.
    EXPECT_EQ(slurp(backups.list_path(s.id)), "");
    EXPECT_TRUE(fs::exists(backups.header_path(s.id)));
}

TEST_F(Taking, AnUnreadableFileFailsTheSnapshotWithItsPath) {
    // This path sorts before docs/secret.txt, so its blob has been handled by the time the refusal
    // comes.
    put("docs/a.txt", "a");
    put("docs/secret.txt", "x");
    // As the system answers a file without read permission (root reads
    // every file, so the refusal is planted).
    class Refusing : public EnvWrapper {
    public:
        explicit Refusing(fs::path file) : EnvWrapper(Env::system()), file_(std::move(file)) {}
        Result<std::unique_ptr<ReadableFile>> open_readable(const fs::path& path) override {
            // Only this one path is refused; everything else, the backup's own files included,
            // reaches the real file system.
            if (path == file_) return std::unexpected(io_error("opening " + path.string(), EACCES));
            return target().open_readable(path);
        }

    private:
        fs::path file_;
    } env(profile() / "docs/secret.txt");
    Backups backups(root(), env);
    Index index;
    const auto s = backups.take(Kind::profile, "", "", false, profile(), profile_skip, index);
    ASSERT_FALSE(s);
    // The message names the path relative to the profile, followed by the system's text for
    // EACCES, and not the full path from the error planted above.
    EXPECT_EQ(s.error().message, "docs/secret.txt: Permission denied");
    EXPECT_TRUE(backups.list().empty());
    // fs::is_empty throws when the path is missing, so this also needs the tmp folder itself to be
    // there.
    EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the blob written before it is not left in tmp";
}

TEST_F(Taking, KeepStoresOneGzipStreamUnderTheHashAndFreshensAReusedBlob) {
    put("a.txt", "same bytes");
    put("b.txt", "same bytes");
    ClockEnv clock(2'000'000'000'000);
    Backups backups(root(), clock);
    const Kept a = backups.keep(profile() / "a.txt").value();
    EXPECT_EQ(a.h, blake3_hex(ByteView(reinterpret_cast<const std::uint8_t*>("same bytes"), 10)));
    EXPECT_EQ(a.n, 10u);
    const std::string stored = slurp(backups.blob_path(a.h));
    // The size must be known before the two bytes below are read.
    ASSERT_GE(stored.size(), 2u);
    // 0x1f 0x8b are the two bytes that open each gzip stream.
    EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(stored[1]), 0x8b);
    EXPECT_EQ(backups.read(a.h).value(), "same bytes");

    // The blob is set back to 1,000,000,000 seconds, so the later time found below can only come
    // from the second keep.
    ASSERT_TRUE(clock.set_mtime(backups.blob_path(a.h), 1'000'000'000'000));
    const Kept b = backups.keep(profile() / "b.txt").value();
    EXPECT_EQ(b.h, a.h);
    struct stat st {};
    ASSERT_EQ(::stat(backups.blob_path(a.h).c_str(), &st), 0);
    // The reused blob takes the clock's time, 2,000,000,000,000 ms in seconds. The sweep spares
    // unnamed blobs by age, so without this an old blob could go before the new snapshot names it.
    EXPECT_EQ(st.st_mtim.tv_sec, 2'000'000'000);
    EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "the second temporary file is gone";
    // A file that has vanished gets a kind of its own, so a caller can tell it from other
    // failures.
    EXPECT_EQ(backups.keep(profile() / "gone.txt").error().kind, ErrorKind::not_found);
}

TEST(Said, TheLastPromptOfAFrame) {
    tarnwick::testing::TempFolder folder;
    // Longer than the 160 characters that are kept, so the result shows the cut.
    const std::string long_prompt(200, 'p');
    // The last prompt wins, cut to 160. An empty list, a prompt that is not text, a missing key
    // and text that is not JSON all give no value and no error.
    const struct {
        std::string manifest;
        std::optional<std::string> said;
    } cases[] = {
        {R"({"conjure":{"prompts":[{"prompt":"one"},{"prompt":"two"}]}})", "two"},
        {R"({"conjure":{"prompts":[{"prompt":")" + long_prompt + R"("}]}})", std::string(160, 'p')},
        {R"({"conjure":{"prompts":[{"prompt":")" + std::string(170, 'x') + "\xc3\xa9" + R"("}]}})",
         std::string(160, 'x')},
        {R"({"conjure":{"prompts":[]}})", std::nullopt},
        {R"({"conjure":{"prompts":[{"prompt":7}]}})", std::nullopt},
        {R"({"conjure":{}})", std::nullopt},
        {R"({"name":"x"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same file, so the cases do not depend on one another.
        spill(folder.path() / "frame.json", c.manifest);
        EXPECT_EQ(said(folder.path()), c.said) << c.manifest;
    }
    // A folder without a manifest gives no value either, just like one that cannot be parsed.
    fs::remove(folder.path() / "frame.json");
    EXPECT_EQ(said(folder.path()), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::backup::testing::take_test

/*
 * Pins which entries list_level shows for a folder and in what order, how an Entry is written as
 * JSON, how with_links adds linked folders to a listing, and how linked_on_disk and reachable
 * judge a path by the links along it. Most tests build real folders and symlinks under a temporary
 * folder; the rest pass in an Env that counts the entries or makes them up. A listing takes
 * entries one at a time from the Env, drops the names it may not show, stops at k_listing_max and
 * sorts what it kept, and the tests check these stages separately.
 */
#include "model/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/temp_folder.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space::listing_test {
namespace {

namespace fs = std::filesystem;
using testing::spill;

std::vector<std::string> names_of(const std::vector<Entry>& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing) out.push_back(e.name);
    return out;
}

// Whether a listing keeps its order: folders first, then names after full
// lower-casing, never decreasing.
void expect_listing_order(const std::vector<Entry>& listing) {
    // Comparing neighbours is enough, because an order that holds for every adjacent pair holds
    // for the whole list. A listing of none or one passes without a check.
    for (std::size_t i = 1; i < listing.size(); ++i) {
        const Entry& a = listing[i - 1];
        const Entry& b = listing[i];
        if (a.dir != b.dir) {
            // Where the two differ in kind, the folder has to be the earlier one, and their names
            // do not matter.
            EXPECT_TRUE(a.dir) << a.name << " before " << b.name;
            continue;
        }
        EXPECT_LE(unicode_lower(a.name), unicode_lower(b.name)) << a.name << " before " << b.name;
    }
}

// The folder named outside lies beside the space and not in it, so a link to it leads out of the
// space. Both paths are set when the fixture is constructed, and the folders themselves are made
// in SetUp before each test.
class ListLevel : public testing::TempFolderTest {
protected:
    const fs::path space = temp() / "space";
    const fs::path outside = temp() / "outside";

    void SetUp() override {
        fs::create_directories(space);
        fs::create_directories(outside / "private");
        // The text is 16 bytes long, the size that the tests expect for links to this file.
        spill(outside / "secret.txt", "not of the space");
    }
};

// A folder of 5,000 names of every kind a listing meets: the listing keeps
// the first 4,096 it may show, in the order the folder gives them, and then
// sorts them; hidden names, `_meta` in any spelling and `_library` never
// show; links are listed as links, into the space or out of it, without
// listing what lies behind them.
TEST_F(ListLevel, FiveThousandNamesListTheFirst4096Shown) {
    std::map<std::string, Entry> expected;  // by name on disk
    // Files the entry under its name on disk, so a listed entry can be looked up by name whatever
    // its place in the listing.
    const auto expect = [&](const std::string& name, Entry e) {
        e.name = name;
        expected.emplace(name, std::move(e));
    };
    // Several of these differ only in case or in trailing dots and spaces, so the test needs a
    // file system that keeps them apart. On one that folds case they would merge, and the count of
    // 5,000 asserted below would fail.
    std::set<std::string> never = {"_library", ".git", ".env", "_meta", "_META", "_Meta.", "_meta ", "_meta..",
                                   "_mEtA. ."};
    for (const auto& name : never) fs::create_directories(space / name);
    spill(space / "_meta" / "space.json", "{}");
    fs::create_directories(space / "docs");
    spill(space / "docs" / "frame.json", "{}");
    expect("docs", Entry{.dir = true, .frame = true});
    fs::create_directory_symlink("docs", space / "inner");
    // The path is the link's own text, here the relative docs, while dir and frame describe the
    // folder it leads to.
    expect("inner", Entry{.kind = Entry::Kind::link, .path = "docs", .dir = true, .frame = true});
    fs::create_directory_symlink(outside / "private", space / "out");
    expect("out", Entry{.kind = Entry::Kind::link, .path = (outside / "private").string(), .dir = true});
    fs::create_symlink(outside / "secret.txt", space / "secret");
    expect("secret", Entry{.kind = Entry::Kind::link, .path = (outside / "secret.txt").string(), .bytes = 16});
    fs::create_symlink(outside / "gone", space / "dangling");
    // With its target gone a link has no facts of its own to show: it is no folder, has 0 bytes
    // and is marked missing.
    expect("dangling", Entry{.kind = Entry::Kind::link, .path = (outside / "gone").string(), .missing = true});
    // The stems mix cases, accents and scripts to strain the sorting; İ even lower-cases to more
    // than one code point. The name _metadata begins like _meta but must still be listed.
    const std::vector<std::string> stems = {"Zebra", "zebra", "\u00c9clair", "\u00e9b\u00e8ne", "\u0130stanbul",
                                            "\u00c4rger", "alpha", "BETA", "\u65e5\u672c", "_metadata"};
    // The running number makes each name unique, so expected grows by one a round. It starts at 5,
    // after the entries above: the first name is Ärger-5, a file of 5 bytes, and at 7 comes
    // BETA-7, a folder. The loop ends with 4,991 names to show and 9 never shown.
    while (expected.size() + never.size() < 5000) {
        const std::size_t n = expected.size();
        const std::string name = stems[n % stems.size()] + "-" + std::to_string(n);
        if (n % 7 == 0) {
            fs::create_directory(space / name);
            expect(name, Entry{.dir = true});
        } else {
            spill(space / name, std::string(n % 13, 'x'));
            expect(name, Entry{.bytes = n % 13});
        }
    }
    ASSERT_EQ(std::distance(fs::directory_iterator(space), fs::directory_iterator()), 5000);

    const auto listing = list_level(space);
    // Of the 4,991 names that may be shown, 895 have to be left out.
    ASSERT_EQ(listing.size(), k_listing_max);
    expect_listing_order(listing);
    for (const Entry& e : listing) {
        const auto it = expected.find(e.name);
        ASSERT_NE(it, expected.end()) << "listed a name never shown: " << e.name;
        Entry want = it->second;
        // The time of writing cannot be known beforehand, so it is copied from the listed entry to
        // let the rest compare as one text. The line after next then checks that a time is there
        // exactly when the target exists.
        want.modified = e.modified;
        EXPECT_EQ(e.to_text(), want.to_text());
        EXPECT_EQ(e.modified.has_value(), !e.missing) << e.name;
    }
    // The names kept are the first 4,096 shown in the folder's own order,
    // not the first in sorted order.
    std::set<std::string> first;
    // Reads the folder a second time. The check relies on an unchanged folder giving its names in
    // the same order both times.
    const auto on_disk = Env::system().list(space, Follow::links);
    ASSERT_TRUE(on_disk);
    for (const auto& listed : *on_disk) {
        // Names never shown are passed over without counting, so the limit is on entries shown and
        // not on entries read.
        if (first.size() == k_listing_max) break;
        if (expected.contains(listed.name)) first.insert(listed.name);
    }
    const auto kept = names_of(listing);
    // Comparing as sets leaves the sorting out of it and asks only which names were kept.
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), first);
}

// A link to a folder sorts among the folders, whether it stays in the space or leaves it. A
// dangling link is no folder, so it sorts with the files, here before secret.
TEST_F(ListLevel, LinksListAsLinksWhereverTheyLead) {
    fs::create_directories(space / "docs");
    fs::create_directory_symlink("docs", space / "inner");
    fs::create_directory_symlink(outside / "private", space / "out");
    fs::create_symlink(outside / "secret.txt", space / "secret");
    fs::create_symlink(outside / "gone", space / "dangling");
    const auto listing = list_level(space);
    ASSERT_EQ(names_of(listing), (std::vector<std::string>{"docs", "inner", "out", "dangling", "secret"}));
    const auto& dangling = listing[3];
    EXPECT_EQ(dangling.kind, Entry::Kind::link);
    EXPECT_EQ(dangling.path, (outside / "gone").string());
    EXPECT_TRUE(dangling.missing);
    EXPECT_FALSE(dangling.dir);
    EXPECT_EQ(dangling.bytes, 0u);
    EXPECT_EQ(dangling.modified, std::nullopt);
    for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) {
        EXPECT_EQ(listing[i].kind, Entry::Kind::link) << listing[i].name;
        EXPECT_TRUE(listing[i].dir) << listing[i].name;
        EXPECT_FALSE(listing[i].missing) << listing[i].name;
    }
    EXPECT_EQ(listing[1].path, "docs");
    EXPECT_EQ(listing[2].path, (outside / "private").string());
    // The size is that of the file behind the link, not of the link.
    EXPECT_EQ(listing[4].bytes, 16u);
    EXPECT_EQ(listing[4].kind, Entry::Kind::link);
    EXPECT_EQ(listing[0].kind, Entry::Kind::own);
}

// Counts the entries a listing reads from the folder.
class CountingEnv : public EnvWrapper {
public:
    CountingEnv() : EnvWrapper(Env::system()) {}
    std::size_t seen = 0;
    Result<void> list_each(const fs::path& path, Follow follow,
                           const std::function<bool(const Listed&)>& visit) override {
        // Counts before passing the entry on, so the entry at which the listing says stop is
        // counted too. The visitor's answer is returned unchanged; otherwise the listing could not
        // end the reading.
        return target().list_each(path, follow, [&](const Listed& e) {
            ++seen;
            return visit(e);
        });
    }
};

TEST_F(ListLevel, StopsReadingOnceFull) {
    // No name here is hidden, so each entry read is one kept. A count of exactly 4,096 then means
    // that the listing stops at the entry that fills it, without reading one more to find out that
    // it is full.
    for (int i = 0; i < 5000; ++i) spill(space / ("f" + std::to_string(i)), "");
    CountingEnv env;
    EXPECT_EQ(list_level(space, env).size(), k_listing_max);
    EXPECT_EQ(env.seen, k_listing_max);
}

// The case of a name does not matter, so folder a comes before B, and folders come before files
// whatever their names. The accented names follow zebra because they compare by code point and not
// by the rules of a language.
TEST_F(ListLevel, FoldersFirstThenNamesInLowerCase) {
    fs::create_directory(space / "B");
    fs::create_directory(space / "a");
    spill(space / "A.txt", "1");
    spill(space / "\u00c9clair", "");
    spill(space / "\u00e9b\u00e8ne", "");
    spill(space / "zebra", "");
    // The last byte is not valid UTF-8. The entry is still listed, with U+FFFD in place of that
    // byte, so the listed name is not the name on disk.
    spill(space / "bad\xff", "");
    // Full lower-casing puts ébène before Éclair; ASCII lower-casing would not.
    EXPECT_EQ(names_of(list_level(space)), (std::vector<std::string>{"a", "B", "A.txt", "bad\uFFFD", "zebra",
                                                                      "\u00e9b\u00e8ne", "\u00c9clair"}));
}

// Neither a missing folder nor a path that is a file raises an error, so a caller cannot tell them
// from an empty folder by the result.
TEST_F(ListLevel, AFolderThatCannotBeReadListsEmpty) {
    EXPECT_TRUE(list_level(space / "gone").empty());
    spill(space / "file", "x");
    EXPECT_TRUE(list_level(space / "file").empty());
}

TEST_F(ListLevel, AFrameIsAFolderHoldingAFileFrameJson) {
    fs::create_directories(space / "app");
    spill(space / "app" / "frame.json", "{}");
    // Makes a folder called frame.json, so looking for the name alone would wrongly mark its
    // parent as a frame.
    fs::create_directories(space / "not" / "frame.json");
    const auto listing = list_level(space);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_TRUE(listing[0].frame);
    EXPECT_FALSE(listing[1].frame) << "frame.json is a folder there";
}

// An Env that lists names in a fixed order with fixed facts, for what the
// disk cannot be made to show: the order names come in, and times before
// the epoch.
class FixedFolder : public EnvWrapper {
public:
    FixedFolder() : EnvWrapper(Env::system()) {}
    // Handed out in the order they were added, which is what lets a test choose the folder's
    // order.
    std::vector<Listed> names;
    // What info answers, found by the last part of the path alone; the folder asked about makes no
    // difference.
    std::map<std::string, FileInfo> followed;

    Result<void> list_each(const fs::path&, Follow, const std::function<bool(const Listed&)>& visit) override {
        for (const auto& e : names)
            if (!visit(e)) break;
        return {};
    }
    Result<FileInfo> info(const fs::path& path, Follow) override {
        const auto it = followed.find(path.filename().string());
        // A name that was never added gets default facts and not an error.
        return it == followed.end() ? FileInfo{} : it->second;
    }
    void add(const std::string& name, FileKind kind, std::int64_t mtime = 100) {
        // The listed entry carries the kind only. Size and time are held in followed, so a listing
        // has to ask info to learn them.
        names.push_back(Listed{name, FileInfo{.kind = kind}});
        followed[name] = FileInfo{.kind = kind, .size = 3, .mtime_s = mtime};
    }
};

// Names that are equal in lower case must not swap, which calls for a stable sort. Added as b, B,
// a they list as a, b, B; added as B, b, a they list as a, B, b.
TEST(ListLevelOrder, NamesEqualInLowerCaseKeepTheFolderOrder) {
    for (const auto& order : {std::vector<std::string>{"b", "B", "a"}, std::vector<std::string>{"B", "b", "a"}}) {
        FixedFolder env;
        for (const auto& name : order) env.add(name, FileKind::file);
        const std::vector<std::string> want = {"a", order[0], order[1]};
        EXPECT_EQ(names_of(list_level("/s", env)), want);
    }
}

// A time is unsigned in the listing, so one second before the epoch cannot be held and reads as no
// time, while 0 is a real time and stays. Sorted by name the entries are epoch, new, old, which
// gives 0, 1700000000 and none.
TEST(ListLevelOrder, ModifiedOnlyFromTheEpoch) {
    FixedFolder env;
    env.add("old", FileKind::file, -1);
    env.add("epoch", FileKind::file, 0);
    env.add("new", FileKind::file, 1700000000);
    const auto listing = list_level("/s", env);
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0].modified, std::optional<std::uint64_t>(0));
    EXPECT_EQ(listing[1].modified, std::optional<std::uint64_t>(1700000000));
    EXPECT_EQ(listing[2].modified, std::nullopt);
}

// Name, kind, dir, bytes, missing and published are always written. The others appear only when
// set, and away and frame only when true.
TEST(Entry, JsonKeysInOrderWithTheirOmissions) {
    Entry bare;
    bare.name = "notes.txt";
    bare.bytes = 12;
    EXPECT_EQ(bare.to_text(), R"({"name":"notes.txt","kind":"own","dir":false,"bytes":12,"missing":false,"published":false})");
    // Sets every field so that the text shows the place of each key. The values need not agree
    // with one another: this entry is both a folder and missing.
    Entry full{.name = "docs",
               .kind = Entry::Kind::link,
               .path = "/home/p/docs",
               .dir = true,
               .bytes = 0,
               .missing = true,
               .by = "did:dht:p",
               .away = true,
               .device_name = "laptop",
               .frame = true,
               .published = true,
               .reach = "link",
               .modified = 7};
    EXPECT_EQ(full.to_text(),
              R"({"name":"docs","kind":"link","path":"/home/p/docs","dir":true,"bytes":0,"missing":true,)"
              R"("by":"did:dht:p","away":true,"device_name":"laptop","frame":true,"published":true,"reach":"link",)"
              R"("modified":7})");
    EXPECT_EQ(full.to_json().dump(), full.to_text());
}

// The entry's text is written straight; it must read as the compact form
// of its JSON value, byte for byte, whatever its names hold.
TEST(Entry, TextIsTheCompactFormOfItsJson) {
    const std::vector<std::string> names = {
        "plain", "quote \" and \\ back", "tab\there\nnew\rline\bbell\ffeed", std::string("nul\0in", 6),
        "\x01\x1f\x7f", "Grüße ✓ 日本", "emoji 😀"};
    for (const auto& name : names) {
        // The same text goes into each field that holds one, so a field written without escaping
        // would show up as a difference.
        Entry e{.name = name, .path = name, .by = name, .device_name = name, .reach = name, .modified = 1};
        EXPECT_EQ(e.to_text(), to_compact(e.to_json())) << name;
    }
    // A link's target as read from disk need not be UTF-8.
    Entry raw{.name = "bad", .kind = Entry::Kind::link, .path = std::string("\xff\xfe/x")};
    EXPECT_EQ(raw.to_text(), to_compact(raw.to_json()));
    // Equal texts could both have lost the broken bytes, so this checks that a replacement
    // character really stands in for them.
    EXPECT_NE(raw.to_text().find("\xEF\xBF\xBD"), std::string::npos);
}

// Links are keyed by their path in the space, and a listing takes those lying directly in its
// folder. A link that is not on disk is added as away with the facts of its row, a link that is on
// disk only gains its by, and a folder of the space's own with the same name stays as it is.
// Hidden and reserved names are not added here either.
TEST(WithLinks, AddsTheRootsOfTheListedFolder) {
    const Links links = {
        {"docs", Link{.dir = true, .bytes = 0, .linked_by = "did:dht:a", .origin = "r"}},
        {"held", Link{.dir = true, .bytes = 0, .linked_by = "did:dht:b", .origin = "r"}},
        {"mine", Link{.dir = true, .bytes = 0, .linked_by = "did:dht:c", .origin = "r"}},
        {"work/docs", Link{.dir = false, .bytes = 42, .linked_by = "did:dht:d", .origin = "r"}},
        {".hidden", Link{.dir = true, .bytes = 0, .linked_by = "did:dht:e", .origin = "r"}},
        {"_Meta", Link{.dir = true, .bytes = 0, .linked_by = "did:dht:e", .origin = "r"}},
        {"_library", Link{.dir = true, .bytes = 0, .linked_by = "did:dht:e", .origin = "r"}},
    };
    std::vector<Entry> root = {Entry{.name = "held", .kind = Entry::Kind::link, .dir = true},
                               Entry{.name = "mine", .dir = true}, Entry{.name = "z.txt"}};
    with_links(root, links, "/");
    // The added docs stands first, so the listing is sorted again after the links are merged in.
    ASSERT_EQ(names_of(root), (std::vector<std::string>{"docs", "held", "mine", "z.txt"}));
    EXPECT_EQ(root[0].to_text(),
              R"({"name":"docs","kind":"link","dir":true,"bytes":0,"missing":false,"by":"did:dht:a","away":true,)"
              R"("published":false})");
    EXPECT_EQ(root[1].by, "did:dht:b") << "a link on disk learns who linked it";
    EXPECT_FALSE(root[1].away);
    EXPECT_EQ(root[2].by, std::nullopt) << "the space's own folder is left alone";

    std::vector<Entry> work;
    with_links(work, links, "work/");
    ASSERT_EQ(work.size(), 1u);
    // The folder's part of the key is cut off: work/docs is listed in work/ as docs.
    EXPECT_EQ(work[0].name, "docs");
    EXPECT_EQ(work[0].bytes, 42u);
    EXPECT_FALSE(work[0].dir);

    std::vector<Entry> other;
    // The text wor begins the key work/docs but is not the folder that holds it, so nothing is
    // added.
    with_links(other, links, "wor");
    EXPECT_TRUE(other.empty());
}

// Both links, a/l and top, lead to the same folder outside the space, while a/b is an ordinary
// folder within it.
class LinkedOnDisk : public testing::TempFolderTest {
protected:
    const fs::path space = temp() / "space";
    void SetUp() override {
        fs::create_directories(space / "a" / "b");
        fs::create_directories(temp() / "elsewhere" / "x");
        fs::create_directory_symlink(temp() / "elsewhere", space / "a" / "l");
        fs::create_directory_symlink(temp() / "elsewhere", space / "top");
    }
};

// The path is walked from the top, and the first part that is a link ends the search: a/l/x/y
// gives a/l, although nothing called y exists. A leading slash makes no difference. A path that
// meets a missing folder has no link, and neither has one with .. in it, even where it would lead
// back to a real link.
TEST_F(LinkedOnDisk, GivesTheFirstLinkAlongThePath) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a/l/x/y", "a/l"}, {"/a/l", "a/l"},         {"top/x", "top"},         {"a/b", std::nullopt},
        {"a/gone/l", std::nullopt}, {"", std::nullopt}, {"../space/top", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(linked_on_disk(space, path), want) << path;
}

// Links by a row (`top`, `a/l`), by hand (`hand`, `a/b/in`, within the
// space, and `top/x/deeper` below a link root), and into the data root
// (`keys`, which a row names too).
TEST_F(LinkedOnDisk, OnlyRowLinksOutsideTheDataRootAreReached) {
    const fs::path data = temp() / "data";
    fs::create_directories(data);
    fs::create_directory_symlink(temp() / "elsewhere", space / "hand");
    fs::create_directory_symlink(space / "a", space / "a" / "b" / "in");
    fs::create_directory_symlink(data, temp() / "elsewhere" / "x" / "deeper");
    fs::create_directory_symlink(data, space / "keys");
    // The links are left at their defaults, since only the keys decide here.
    const Links links{{"top", {}}, {"a/l", {}}, {"keys", {}}};
    // Paths need not exist, so new/folders/f.txt is reached. Every link along the way has to pass,
    // not just the first: top has a row, but deeper below it has none and leads into the data
    // root. The link a/b/in is refused although it stays in the space, because no row names it.
    // For keys a row is not enough, as its target is the data root.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"a/b/c.txt", true},
        {"new/folders/f.txt", true},
        {"top", true},
        {"top/x/f.txt", true},
        {"top/new/f.txt", true},
        {"/a/l/x", true},
        {"hand", false},
        {"hand/x", false},
        {"a/b/in/b", false},
        {"top/x/deeper/vault", false},
        {"keys", false},
        {"keys/vault", false},
        {"../space/top", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(reachable(space, path, links, data), want) << path;
    // Without a data root known only the rows decide.
    EXPECT_TRUE(reachable(space, "keys/vault", links, {}));
    EXPECT_FALSE(reachable(space, "hand/x", links, {}));
}

}  // namespace
}  // namespace tarnwick::space::listing_test

// The records of the backups folder as they are written and read: headers,
// list lines, the sweep's figures, the index, and the checks on ids and
// stored paths.

#include <gtest/gtest.h>

#include "backup_fixture.hpp"
#include "util/utf8.hpp"

namespace tarnwick::backup::testing::records_test {
namespace {

// Reading fills in each missing key with its default, and writing names all three even when they
// equal the defaults, so the saved text shows the values in force.
TEST(BackupRecords, SettingsOfAnEmptyObjectAreTheDefaultsAndAreWrittenWhole) {
    const auto read = Settings::deserialize("{}");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (Settings{true, 30, 6}));
    EXPECT_EQ(to_compact(read->serialize()), R"({"on":true,"days":30,"cap_pct":6})");
}

// `of`, `label` and `auto` are left out while empty or false; the numbers are written even when 0,
// as `files` and `bytes` are in the second header. Reading takes a missing optional key as its
// empty value, so both forms come back equal.
TEST(BackupRecords, AHeaderWritesOnlyTheKeysItHoldsAndReadsBack) {
    Snapshot plain{1, "20260101T000000000Z-profile", 5, Kind::profile, "", "", false, 2, 9};
    EXPECT_EQ(plain.to_text(), R"({"v":1,"id":"20260101T000000000Z-profile","at":5,"kind":"profile","files":2,"bytes":9})");
    EXPECT_EQ(Snapshot::deserialize(plain.to_text()).value(), plain);

    Snapshot full{1, "x-space-abc", 7, Kind::space, "abc", "before", true, 0, 0};
    EXPECT_EQ(full.to_text(),
              R"({"v":1,"id":"x-space-abc","at":7,"kind":"space","of":"abc","label":"before","auto":true,"files":0,"bytes":0})");
    EXPECT_EQ(Snapshot::deserialize(full.to_text()).value(), full);
}

// Unlike the optional keys, a missing `v` or `files` is refused, and so are a repeated key, a
// number given as text and a number out of range.
TEST(BackupRecords, HeadersThatDoNotParse) {
    const struct {
        const char* text;
        // An empty `says` is found in every message, so those rows check only that the text is
        // refused.
        const char* says;
    } cases[] = {
        {R"({"id":"a","at":1,"kind":"profile","files":0,"bytes":0})", "missing field `v`"},
        {R"({"v":1,"id":"a","at":1,"kind":"profile","bytes":0})", "missing field `files`"},
        {R"({"v":1,"v":1,"id":"a","at":1,"kind":"profile","files":0,"bytes":0})", "duplicate field `v`"},
        {R"({"v":1,"id":"a","at":-1,"kind":"profile","files":0,"bytes":0})", ""},
        {R"({"v":1,"id":"a","at":1,"kind":"profile","files":"2","bytes":0})", ""},
        {R"({"v":1,"id":"a","at":1,"kind":"profile","files":0,"bytes":1e400})", ""},
        {R"({"v":1,"id":"a","at":1,"kind":"volume","files":0,"bytes":0})", "expected one of `profile`, `frame`, `space`"},
        {R"({"v":1,"id":"a","at":1,"kind":{"space":1},"files":0,"bytes":0})", ""},
        {R"({"v":1,"id":7,"at":1,"kind":"profile","files":0,"bytes":0})", ""},
        {R"([1,"a",1,"profile",0,0])", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto read = Snapshot::deserialize(std::string_view(c.text));
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().message.find(c.says), std::string::npos) << c.text << ": " << read.error().message;
    }
    // A NUL byte inside the text, not at its end.
    std::string with_nul = R"({"v":1,"id":"aXb","at":1,"kind":"profile","files":0,"bytes":0})";
    // The std::string carries its length, so the parser gets the whole text and not just the part
    // before the NUL.
    with_nul[with_nul.find('X')] = '\0';
    EXPECT_FALSE(Snapshot::deserialize(with_nul));
    // Nesting far deeper than any record.
    EXPECT_FALSE(Snapshot::deserialize(std::string(100'000, '[') + std::string(100'000, ']')));
}

// The one-key form is accepted with null as its value; {"space":1} in the test above is refused. A
// key the header does not know, `other`, is passed over.
TEST(BackupRecords, KindReadsAsANameOrAOneKeyObject) {
    const auto header = Snapshot::deserialize(
        R"({"v":1,"id":"a","at":1,"kind":{"frame":null},"files":0,"bytes":0,"other":[1,2]})");
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(header->kind, Kind::frame);
    EXPECT_EQ(header->of, "");
    EXPECT_FALSE(header->automatic);
}

// `n` is written for links too, as 0, while `h` and `l` appear only when held. Only `p` is
// required on reading.
TEST(BackupRecords, ItemsOfFilesAndLinks) {
    const Item file{"docs/a.txt", std::string(64, 'a'), 3, std::nullopt};
    const Item link{"to", std::nullopt, 0, "docs"};
    EXPECT_EQ(file.to_text(), R"({"p":"docs/a.txt","h":")" + std::string(64, 'a') + R"(","n":3})");
    EXPECT_EQ(link.to_text(), R"({"p":"to","n":0,"l":"docs"})");
    EXPECT_EQ(Item::deserialize(file.to_text()).value(), file);
    EXPECT_EQ(Item::deserialize(link.to_text()).value(), link);
    EXPECT_EQ(Item::deserialize(R"({"p":"x"})").value(), (Item{"x", std::nullopt, 0, std::nullopt}));
    EXPECT_FALSE(Item::deserialize(R"({"h":"aa","n":1})"));
    EXPECT_FALSE(Item::deserialize(R"({"p":"x","p":"y"})"));
    // Every line is the JSON writer's compact form, whatever the path holds.
    for (const std::string& p : std::vector<std::string>{"a/b c.txt", "q\"uote", "back\\slash", "tab\there",
                                                         "caf\xc3\xa9", "bad\xff", "del\x7f", ""}) {
        for (const auto& item : {Item{p, std::string(64, 'f'), 12, std::nullopt}, Item{p, std::nullopt, 0, std::nullopt}}) {
            // to_text must give byte for byte what the JSON tree writer gives, so a change to the
            // escaping of either one shows here.
            EXPECT_EQ(item.to_text(), to_compact(item.serialize())) << p;
            // JSON text can't carry a byte that is not UTF-8, so "bad\xff" can't read back equal
            // and only its written form is checked.
            if (!utf8_valid(p)) continue;
            EXPECT_EQ(Item::deserialize(item.to_text()).value(), item) << p;
        }
    }
}

// `cap` is written only when there is one and `over` only when true.
TEST(BackupRecords, StatsFormsAndTheEmptyFigures) {
    const Stats under{10, 1, 2, 3, 100, false};
    EXPECT_EQ(to_compact(under.serialize()), R"({"at":10,"profile":1,"frame":2,"space":3,"cap":100})");
    EXPECT_EQ(to_compact(Stats{10, 1, 2, 3, std::nullopt, true}.serialize()),
              R"({"at":10,"profile":1,"frame":2,"space":3,"over":true})");
    // The array form goes by position: at, profile, frame, space, cap. The sixth, `over`, may be
    // missing and is then false.
    EXPECT_EQ(Stats::deserialize(R"([10,1,2,3,100])").value(), under);
    EXPECT_EQ(Stats::deserialize(R"({"at":10,"profile":1,"frame":2,"space":3,"cap":null})").value(),
              (Stats{10, 1, 2, 3, std::nullopt, false}));
    EXPECT_FALSE(Stats::deserialize(R"({"at":10,"profile":1,"frame":2})"));
    // Seven entries for six fields: a surplus is refused, not ignored.
    EXPECT_FALSE(Stats::deserialize(R"([10,1,2,3,100,false,7])"));
    EXPECT_FALSE(Stats::deserialize(R"({"at":1,"at":1,"profile":1,"frame":2,"space":3})"));
}

// Compared as text, so the order of the keys is part of the check.
TEST(BackupRecords, RestoredCountsInTheirOrder) {
    EXPECT_EQ((Restored{3, 1, 12}.to_text()), R"({"restored":3,"removed":1,"rows":12})");
}

// An index is read whole or not at all: one bad entry empties the result, and no caller gets a
// part of it.
TEST(BackupRecords, TheIndexIsWrittenInByteOrderAndReadsAsEmptyWhenDamaged) {
    Index index;
    // Put in as "b" before "a/x" but expected the other way round, so the text does not depend on
    // the order of insertion.
    index["b"] = {std::string(64, 'b'), 2, 20};
    index["a/x"] = {std::string(64, 'a'), 1, 10};
    const std::string text = index_text(index);
    EXPECT_EQ(text, R"({"a/x":{"h":")" + std::string(64, 'a') + R"(","n":1,"mtime":10},"b":{"h":")" +
                        std::string(64, 'b') + R"(","n":2,"mtime":20}})");
    EXPECT_EQ(read_index(text), index);
    // The hash "x" is accepted: reading the index does not check a hash's length.
    const std::string one = R"({"a":{"h":"x","n":1,"mtime":2}})";
    EXPECT_EQ(read_index(one), (Index{{"a", {"x", 1, 2}}}));
    EXPECT_EQ(read_index(R"({"a":{"mtime":2,"n":1,"h":"x"}})"), read_index(one));  // members in any order
    EXPECT_TRUE(read_index("{}").empty());
    // The cases cover text cut in half, text after the end, missing, repeated and wrongly typed
    // members, and a NUL in a path. An unknown member, `more`, is refused too, where a header
    // passes over one.
    for (const std::string& bad :
         {std::string(""), text.substr(0, text.size() / 2), text + "x", std::string(R"({"a":{"h":"x","n":1}})"),
          std::string("[]"), std::string(R"({"a":{"h":"x","n":1,"mtime":2},"a":{"h":"x","n":1,"mtime":2}})"),
          std::string(R"({"a":{"h":"x","h":"y","n":1,"mtime":2}})"),
          std::string(R"({"a":{"h":"x","n":1,"mtime":2,"more":3}})"), std::string(R"({"a":{"h":"x","n":-1,"mtime":2}})"),
          std::string(R"({"a":{"h":"x","n":1.5,"mtime":2}})"), std::string(R"({"a":{"h":{},"n":1,"mtime":2}})"),
          std::string(R"({"a":{"h":"x","n":1,"mtime":null}})"), std::string(R"({"a":[]})"), std::string(R"({"a":1})"),
          std::string(R"({"a\u0000b":{"h":"x","n":1,"mtime":2}})"), std::string(R"("a")")})
        EXPECT_TRUE(read_index(bad).empty()) << bad;
}

// index_text is held to the output of the tree writer, for paths that need escapes, for a control
// byte, for longer UTF-8 and for bytes that are not UTF-8.
TEST(BackupRecords, TheIndexIsWrittenAsTheTreeWritesIt) {
    Index index;
    index["quote\"back\\slash"] = {std::string(64, 'c'), 3, 30};
    index["tab\tline\nbell\x07"] = {std::string(64, 'd'), 4, 40};
    index["caf\xc3\xa9/\xe2\x82\xac"] = {std::string(64, 'e'), 5, 50};
    // Both the path and the hash hold a bad byte, so the replacing is tested for a key and for a
    // value.
    index["bad\xff"] = {"h\xfe", 6, 60};
    ordered_json tree = ordered_json::object();
    for (const auto& [path, seen] : index) tree[path] = seen.to_json();
    EXPECT_EQ(index_text(index), to_compact(tree));
    Index read = read_index(index_text(index));
    // Compared before the erase: the entry with the bad byte is still read, only under a changed
    // path.
    EXPECT_EQ(read.size(), index.size());
    index.erase("bad\xff");  // its bad byte is written replaced
    // at throws for a path that was lost, which fails the test as well.
    for (const auto& [path, seen] : index) EXPECT_EQ(read.at(path), seen) << path;
}

// An id becomes part of a file name, so it is held to 1 to 128 ASCII letters, digits, "-" and "_".
// The dot and the slash are out, which leaves no way to write "..".
TEST(BackupRecords, IdsThatMayNameASnapshot) {
    const struct {
        std::string id;
        bool ok;
    } cases[] = {
        {std::string(128, 'a'), true},
        {"20260101T000000000Z-space-Ab_9-x", true},
        {std::string(129, 'a'), false},
        {"", false},
        {"a.b", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {"a b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_id(c.id), c.ok) << c.id;
}

// A path is refused, not tidied up: "a/./b" gives nullopt and not "a/b". "C:x" and "a\\b" are
// refused although POSIX would take them as plain names. A leading dot is fine when the part is
// more than "." or "..".
TEST(BackupRecords, SafeRelativePaths) {
    EXPECT_EQ(safe_rel("a/b.txt"), fs::path("a/b.txt"));
    EXPECT_EQ(safe_rel(".hidden/x"), fs::path(".hidden/x"));
    // The explicit length 3 keeps the NUL; without it the string would end at "a" and be a valid
    // path.
    for (const std::string& bad : std::vector<std::string>{"/a", "a/", "a//b", "a/./b", "a/../b", "..", ".", "C:x",
                                                           "a\\b", "", "/", std::string("a\0b", 3)})
        EXPECT_EQ(safe_rel(bad), std::nullopt) << bad;
}

class BackupFolder : public BackupTest {};

TEST_F(BackupFolder, PathsOfTheLayout) {
    const Backups backups(root());
    const std::string h = "ab" + std::string(62, 'c');
    // Blobs are spread over folders named by the first two characters of the hash: "abcc…" lies in
    // blobs/ab.
    EXPECT_EQ(backups.blob_path(h), root() / "blobs" / "ab" / h);
    // A hash shorter than two characters gives a folder of what there is and does not throw.
    EXPECT_EQ(backups.blob_path("a"), root() / "blobs" / "a" / "a");
    EXPECT_EQ(backups.header_path("x"), root() / "snapshots" / "x.json");
    EXPECT_EQ(backups.list_path("x"), root() / "snapshots" / "x.list");
    const auto one = backups.tmp_file("blob").value();
    const auto two = backups.tmp_file("blob").value();
    EXPECT_EQ(one.parent_path(), root() / "tmp");
    // The process id keeps two processes apart, and what follows it differs between two calls in
    // one process.
    EXPECT_TRUE(one.filename().string().starts_with("blob-" + std::to_string(::getpid()) + "-"));
    EXPECT_NE(one, two);
}

// "c" at 9 comes before the two at 5, and for equal times the greater id comes first, so "b"
// precedes "a" and the order does not hang on the folder's own.
TEST_F(BackupFolder, ListingIsNewestFirstAndReadsOnlyJsonHeaders) {
    const Backups backups(root());
    EXPECT_TRUE(backups.list().empty()) << "a missing folder lists nothing";
    const auto header = [](std::string id, std::uint64_t at) {
        return Snapshot{1, std::move(id), at, Kind::profile, "", "", false, 0, 0}.to_text();
    };
    spill(root() / "snapshots" / "a.json", header("a", 5));
    spill(root() / "snapshots" / "b.json", header("b", 5));
    spill(root() / "snapshots" / "c.json", header("c", 9));
    // This one and "e.list" are given time 99, so reading either by mistake would put it at the
    // head of the list.
    spill(root() / "snapshots" / "d.json.bak", header("d", 99));
    spill(root() / "snapshots" / "e.list", header("e", 99));
    // A header without `files` and one that is not JSON are skipped; neither makes the whole
    // listing fail.
    spill(root() / "snapshots" / "f.json", R"({"v":1,"id":"f","at":99,"kind":"profile","bytes":0})");
    spill(root() / "snapshots" / "g.json", "not json");
    std::vector<std::string> ids;
    for (const auto& s : backups.list()) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(BackupFolder, ListLinesAndTheirFaults) {
    const Backups backups(root());
    const std::string a = R"({"p":"a","h":")" + std::string(64, 'a') + R"(","n":1})";
    // Blank lines at the start and in the middle are passed over, so five line feeds give two
    // items.
    spill(backups.list_path("blank"), "\n" + a + "\n\n" + R"({"p":"b"})" + "\n");
    // An empty list is a snapshot of nothing and succeeds, unlike the missing list of "gone".
    spill(backups.list_path("empty"), "");
    // The first line is good, yet the read fails as a whole: a caller never gets a shortened list
    // that looks complete.
    spill(backups.list_path("broken"), a + "\n{\"p\":\n");
    const auto blank = backups.items("blank");
    ASSERT_TRUE(blank) << blank.error().message;
    ASSERT_EQ(blank->size(), 2u);
    EXPECT_EQ((*blank)[0].p, "a");
    EXPECT_EQ((*blank)[1], (Item{"b", std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(backups.items("empty").value(), std::vector<Item>{});
    EXPECT_FALSE(backups.items("broken"));
    EXPECT_EQ(backups.items("gone").error().message, "no such backup");
    // An id of the wrong form gets the same words as one that is not there.
    EXPECT_EQ(backups.items("../x").error().message, "no such backup");
}

TEST_F(BackupFolder, GetAnswersNoSuchBackupForIdsOfTheWrongForm) {
    const Backups backups(root());
    // The longest form allowed; one byte more, in the loop below, is turned down.
    const std::string long_id(128, 'a');
    spill(backups.header_path(long_id), Snapshot{1, long_id, 1, Kind::profile, "", "", false, 0, 0}.to_text());
    ASSERT_TRUE(backups.get(long_id)) << "a 128-byte id is looked up";
    for (const std::string& id : {std::string("a.b"), std::string(""), std::string(129, 'a'), std::string("\xc3\xa9")})
        EXPECT_EQ(backups.get(id).error().message, "no such backup") << id;
}

// A missing file, absent fields, a short array and a number written as text all give the default
// Stats, so a caller of stats() has no error to handle.
TEST_F(BackupFolder, StatsBeforeAnySweepAndWhenEmptyOrDamaged) {
    const Backups backups(root());
    EXPECT_EQ(backups.stats(), Stats{});
    for (const char* text : {"{}", "[1,2]", "{\"at\":\"1\",\"profile\":0,\"frame\":0,\"space\":0}"}) {
        spill(root() / "stats.json", text);
        EXPECT_EQ(backups.stats(), Stats{}) << text;
    }
}

TEST_F(BackupFolder, ADamagedIndexReadsAsEmptyAndASavedOneReadsBack) {
    const Backups backups(root());
    // Cut off in mid-entry; the save below replaces it, so a damaged index does not stand in the
    // way of a new one.
    spill(root() / "index.json", "{\"a\":");
    EXPECT_TRUE(backups.index().empty());
    Index index{{"a", {std::string(64, 'a'), 1, 2}}};
    ASSERT_TRUE(backups.save_index(index));
    EXPECT_EQ(backups.index(), index);
}

}  // namespace
}  // namespace tarnwick::backup::testing::records_test

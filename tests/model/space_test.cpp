/*
 * Checks how a space's record, `_meta/space.json`, is read, written and reloaded, and how three
 * helpers treat paths, links and names. The record tests put raw text or a saved Space into the
 * fixture's folder, then compare the loaded fields, the exact bytes or the refusal with what is
 * expected. Several of them load the same file more than once, because a load may answer from a
 * parsed copy and must still agree with the disk. The link and name tests at the end need no
 * folder and run over tables of cases.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fault_env.hpp"
#include "common/temp_folder.hpp"
#include "model/space.hpp"
#include "util/json.hpp"

namespace tarnwick::space::space_test {
namespace {

namespace fs = std::filesystem;

class SpaceRecordTest : public tarnwick::testing::TempFolderTest {
protected:
    // Makes the whole chain of folders down to `_meta`, but no record: until a test writes or
    // saves one, a load finds nothing there.
    void SetUp() override { fs::create_directories(folder_ / "_meta"); }

    void write_record(std::string_view text) { spill(folder_ / "_meta" / "space.json", text); }

    // Must stay declared before `folder_`, which is built from it: members are initialised in the
    // order of their declaration.
    const fs::path root_ = temp();
    // Two levels below `root_`, which matters to the library path test: it expects `frames` to
    // stand beside `spaces`, not inside it.
    const fs::path folder_ = root_ / "spaces" / "20261215_notes";
};

// The name is the one key a record cannot do without; the other fields checked here fall back to
// their defaults when the file leaves them out.
TEST_F(SpaceRecordTest, NameAloneLoadsWithDefaults) {
    write_record(R"({"name":"Notes"})");
    auto s = Space::load(folder_);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->name, "Notes");
    // A record that states no version counts as version 1, not 0.
    EXPECT_EQ(s->v, 1u);
    EXPECT_EQ(s->index, 0u);
    EXPECT_EQ(s->created, 0u);
    EXPECT_EQ(s->tier, Tier::members);
    EXPECT_FALSE(s->online);
    EXPECT_FALSE(s->home);
    EXPECT_TRUE(s->sessions.empty());
    EXPECT_TRUE(s->seats.empty());
    EXPECT_FALSE(s->replica);
}

TEST_F(SpaceRecordTest, FullRecordReadsEveryField) {
    // Besides the known keys, the text holds an unknown one, which must not make the load fail,
    // and a second session that gives just an id and a null path.
    write_record(R"({
  "v": 1, "index": 42,
  "replica": {"address": "abc", "joined": 100, "door": "d1", "tier": "own", "role": "admin",
              "paused": true, "on_demand": true},
  "chat": "c1", "with": ["p1", "p2"], "created": 5, "back": 7, "name": "N",
  "description": "D", "hours": "H", "tier": "open", "color": "blue", "image": "AA",
  "media": ["camera"], "online": true, "home": true, "trial": true, "renderer": "r",
  "layout": "site", "layout_id": "site_x", "layout_approved": "fp",
  "sessions": [{"id": "s1", "frame": "notes", "title": "T", "path": "web", "runtime": "frame",
                "approved": "a", "for": "tool", "open": "x.txt", "since": 9},
               {"id": "s2", "path": null}],
  "seats": {"s1": "addr1", "s2": ""},
  "unknown_key": {"ignored": true}
})");
    auto s = Space::load(folder_);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->replica);
    EXPECT_EQ(s->replica->address, "abc");
    EXPECT_EQ(s->replica->joined, 100u);
    EXPECT_EQ(s->replica->door, "d1");
    EXPECT_EQ(s->replica->tier, Tier::own);
    EXPECT_EQ(s->replica->role, roles::Role::admin);
    EXPECT_TRUE(s->replica->paused && s->replica->on_demand);
    EXPECT_EQ(s->chat, "c1");
    EXPECT_EQ(s->with, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(s->back, 7u);
    EXPECT_EQ(s->tier, Tier::open);
    EXPECT_TRUE(s->home && s->trial && s->online);
    EXPECT_EQ(s->layout_approved, "fp");
    ASSERT_EQ(s->sessions.size(), 2u);
    EXPECT_EQ(s->sessions[0].runtime, Runtime::frame);
    EXPECT_EQ(s->sessions[0].for_, "tool");
    EXPECT_EQ(s->sessions[0].since, 9u);
    // The second session names no runtime, so it gets the static one.
    EXPECT_EQ(s->sessions[1].runtime, Runtime::static_);
    EXPECT_FALSE(s->sessions[1].path);
    // An empty seat is still an entry. Had the reader dropped it, `at` would throw here.
    EXPECT_EQ(s->seats.at("s2"), "");
}

TEST_F(SpaceRecordTest, MadeAndSavedHoldsExactlyTheAlwaysWrittenKeys) {
    testing::ClockEnv clock(1'765'000'000'999);
    const Space made = Space::make(7, "Notes", clock);
    // The clock counts milliseconds and the record whole seconds: 1'765'000'000'999 becomes
    // 1'765'000'000, the last 999 ms cut off and not rounded up.
    EXPECT_EQ(made.created, 1'765'000'000u);
    ASSERT_TRUE(made.save(folder_, clock));
    // The comparison is byte for byte, so it also pins the two-space indent and the missing
    // newline at the end. An empty session list is written, while empty seats, an absent replica
    // and the other optional fields leave no trace.
    EXPECT_EQ(slurp(folder_ / "_meta" / "space.json"),
              "{\n"
              "  \"v\": 1,\n"
              "  \"index\": 7,\n"
              "  \"created\": 1765000000,\n"
              "  \"name\": \"Notes\",\n"
              "  \"tier\": \"members\",\n"
              "  \"online\": false,\n"
              "  \"sessions\": []\n"
              "}");
    // Before the epoch the record counts from 0.
    testing::ClockEnv before(0);
    EXPECT_EQ(Space::make(1, "x", before).created, 0u);
}

TEST_F(SpaceRecordTest, NameAloneGainsTheAlwaysWrittenKeysWhenSavedAndUnknownKeysGo) {
    write_record(R"({"name":"x","colour":"red","extra":{"a":[1]}})");
    const auto s = Space::load(folder_);
    ASSERT_TRUE(s) << s.error().message;
    // Loading and saving is not neutral: `colour` and `extra` have no field to live in, so they
    // are gone from the file afterwards, while the defaults filled in by the load are now spelled
    // out.
    ASSERT_TRUE(s->save(folder_));
    EXPECT_EQ(slurp(folder_ / "_meta" / "space.json"),
              "{\n  \"v\": 1,\n  \"index\": 0,\n  \"created\": 0,\n  \"name\": \"x\",\n"
              "  \"tier\": \"members\",\n  \"online\": false,\n  \"sessions\": []\n}");
}

// Every key written, in declared order, nested records indented one step
// further; what a table leaves out when empty stays out.
TEST_F(SpaceRecordTest, FullRecordIsWrittenInDeclaredOrderAndReadsBackEqual) {
    Space s;
    s.index = 3;
    // The last two values are `paused` and `on_demand`. In the expected text the true one appears
    // and the false one is left out.
    s.replica = Replica{"addr", 100, "door1", Tier::own, roles::Role::collaborator, true, false};
    s.chat = "c1";
    s.with = {"p1"};
    s.created = 5;
    s.back = 9;
    s.name = "N";
    s.hours = "H";
    s.tier = Tier::open;
    s.media = {"camera"};
    s.online = true;
    s.home = true;
    // Present but empty, which is not the same as absent: this field is written as `""`, because
    // its presence decides and not its length.
    s.layout_approved = "";
    Session plain;
    // With nothing but an id set, the session is written as that one key; the default runtime and
    // a `since` of 0 are left out.
    plain.id = "s1";
    Session full{"s2", "f", "T", "web", Runtime::frame, "fp", "tool", "a.txt", 12};
    s.sessions = {plain, full};
    // Given in reverse on purpose. The map sorts its keys, so `s1` is written before `s2`, and
    // equal records give equal text whatever the order of insertion.
    s.seats = {{"s2", "seat2"}, {"s1", ""}};
    const std::string text = s.to_text();
    EXPECT_EQ(text, R"({
  "v": 1,
  "index": 3,
  "replica": {
    "address": "addr",
    "joined": 100,
    "door": "door1",
    "tier": "own",
    "role": "collaborator",
    "paused": true
  },
  "chat": "c1",
  "with": [
    "p1"
  ],
  "created": 5,
  "back": 9,
  "name": "N",
  "hours": "H",
  "tier": "open",
  "media": [
    "camera"
  ],
  "online": true,
  "home": true,
  "layout_approved": "",
  "sessions": [
    {
      "id": "s1"
    },
    {
      "id": "s2",
      "frame": "f",
      "title": "T",
      "path": "web",
      "runtime": "frame",
      "approved": "fp",
      "for": "tool",
      "open": "a.txt",
      "since": 12
    }
  ],
  "seats": {
    "s1": "",
    "s2": "seat2"
  }
})");
    const auto again = Space::parse(text);
    ASSERT_TRUE(again) << again.error().message;
    // Comparing whole records also covers what was left out of the text: those fields must come
    // back as the defaults they had.
    EXPECT_EQ(*again, s);
}

TEST_F(SpaceRecordTest, NullIsAbsentOnlyWhereAFieldMayBeAbsent) {
    // For these optional fields null reads the same as a missing key, inside a session too.
    const auto s = Space::parse(
        R"({"name":"n","replica":null,"chat":null,"layout_approved":null,"sessions":[{"id":"a","open":null}]})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_FALSE(s->replica || s->chat || s->layout_approved || s->sessions[0].open);
    // Leaving these keys out would be fine, since they have defaults, but an explicit null is a
    // value of the wrong type and refuses the whole record. The same goes for a null seat.
    for (const char* text : {R"({"name":"n","online":null})", R"({"name":"n","with":null})",
                             R"({"name":"n","description":null})", R"({"name":"n","index":null})",
                             R"({"name":"n","sessions":null})", R"({"name":"n","seats":{"a":null}})"})
        EXPECT_FALSE(Space::parse(text)) << text;
}

TEST_F(SpaceRecordTest, InsideSeatsTheLaterEntryWins) {
    // Seat names are data and not fields, so a repeated one is no error: `a` is first `x`, then
    // `z`, and `z` stays.
    const auto s = Space::parse(R"({"name":"n","seats":{"a":"x","b":"y","a":"z"}})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->seats, (std::map<std::string, std::string>{{"a", "z"}, {"b", "y"}}));
    // The leniency ends at the braces of `seats`: the key `seats` itself given twice is refused
    // like any other repeated field.
    EXPECT_FALSE(Space::parse(R"({"name":"n","seats":{"a":"x"},"seats":{}})"));
}

TEST_F(SpaceRecordTest, AFailedSaveLeavesTheOldRecord) {
    write_record(R"({"name":"old"})");
    testing::FlakyEnv flaky;
    // The fault strikes the rename onto the record, the last step of a save. By then the new text
    // has been written under another name, so the test covers both the old record and the
    // leftover.
    flaky.plan.ending = "space.json";
    flaky.plan.rename_fails = true;
    Space s;
    s.name = "new";
    EXPECT_FALSE(s.save(folder_, flaky));
    // Read through the ordinary environment, so this is what the disk really holds after the
    // failure.
    EXPECT_EQ(Space::load(folder_)->name, "old");
    // Nothing but the record is left in `_meta`.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_ / "_meta")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"space.json"});
    // `_meta` cannot be made where a file stands.
    const fs::path blocked = root_ / "blocked";
    // With a plain file in the place of the folder, the save has nowhere to write and must report
    // failure.
    spill(blocked / "_meta", "a file");
    EXPECT_FALSE(s.save(blocked));
}

TEST_F(SpaceRecordTest, MalformedRecordsAreRefused) {
    // Each text has one flaw, named by its label. Tiers, roles and runtimes match in exact lower
    // case. The version case is 2^32, one more than 32 bits can hold, and must be refused rather
    // than wrapped to 0. Repeated keys are refused at every level where they name fields.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no name", R"({"index": 1})"},
        {"capital tier", R"({"name": "n", "tier": "Open"})"},
        {"unknown tier", R"({"name": "n", "tier": "public"})"},
        {"key twice", R"({"name": "n", "name": "m"})"},
        {"wrong type", R"({"name": "n", "online": "yes"})"},
        {"null in a required text", R"({"name": null})"},
        {"negative number", R"({"name": "n", "index": -1})"},
        {"session without id", R"({"name": "n", "sessions": [{"frame": "x"}]})"},
        {"replica without joined", R"({"name": "n", "replica": {"address": "a"}})"},
        {"replica with unknown role", R"({"name": "n", "replica": {"address": "a", "joined": 1, "role": "boss"}})"},
        {"bad runtime", R"({"name": "n", "sessions": [{"id": "s", "runtime": "Frame"}]})"},
        {"trailing text", R"({"name": "n"} x)"},
        {"key twice in a session", R"({"name": "n", "sessions": [{"id": "a", "id": "b"}]})"},
        {"key twice in a replica", R"({"name": "n", "replica": {"address": "a", "joined": 1, "joined": 2}})"},
        {"replica role in capitals", R"({"name": "n", "replica": {"address": "a", "joined": 1, "role": "Admin"}})"},
        {"seat not text", R"({"name": "n", "seats": {"a": 1}})"},
        {"version beyond 32 bits", R"({"name": "n", "v": 4294967296})"},
        {"fraction", R"({"name": "n", "created": 1.5})"},
        {"not an object", R"(["name"])"},
    };
    for (const auto& [what, text] : cases) {
        // The record is overwritten in the same folder for each case, so a load that answered from
        // an earlier state of the file would be noticed as well.
        write_record(text);
        EXPECT_FALSE(Space::load(folder_)) << what;
    }
}

// A record read once is kept parsed; each later load must still answer
// what the file holds now, however it was changed: in place with the same
// size and modification time, made unreadable, removed, or written back.
TEST_F(SpaceRecordTest, ALoadAnswersTheFileAsItIsNowAfterEveryKindOfChange) {
    const fs::path file = folder_ / "_meta" / "space.json";
    write_record(R"({"name":"aaaa","seats":{"s":"x"}})");
    // The first load parses the file; the second, with nothing changed between them, may use what
    // the first one kept. Both must give the same answer.
    ASSERT_EQ(Space::load(folder_)->name, "aaaa");
    ASSERT_EQ(Space::load(folder_)->name, "aaaa");

    // Same length, same inode, the old modification time put back.
    const auto stamp = fs::last_write_time(file);
    {
        // The mode `r+` opens the existing file without emptying it, so the bytes are overwritten
        // in place. Writing a new file and renaming it would give a new inode, and the change
        // would be easier to notice.
        std::FILE* f = std::fopen(file.c_str(), "r+");
        ASSERT_TRUE(f);
        // As long as the first text to the byte: four letters for the name and one for the seat
        // differ, nothing else. A shorter text would leave the tail of the old one behind.
        ASSERT_GE(std::fputs(R"({"name":"bbbb","seats":{"s":"y"}})", f), 0);
        std::fclose(f);
    }
    // Has to come after the close, which flushes the buffered text and would otherwise set a new
    // modification time.
    fs::last_write_time(file, stamp);
    auto changed = Space::load(folder_);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->name, "bbbb");
    EXPECT_EQ(changed->seats.at("s"), "y");

    write_record(R"({"name":"bbbb","online":"yes"})");
    // A record that has become malformed must fail; falling back on the last good copy would hide
    // the damage.
    EXPECT_FALSE(Space::load(folder_));
    fs::remove(file);
    auto gone = Space::load(folder_);
    ASSERT_FALSE(gone);
    // The kind matters, not just the failure: a removed file is reported as missing, even though
    // its record was read before.
    EXPECT_EQ(gone.error().kind, ErrorKind::not_found);

    // Saved through the record's own writer, then read through another Env.
    Space saved;
    saved.name = "cccc";
    ASSERT_TRUE(saved.save(folder_));
    testing::FlakyEnv other;
    // What was saved through the default environment has to be visible through a different one, as
    // both look at the same file.
    EXPECT_EQ(Space::load(folder_, other)->name, "cccc");
    write_record(R"({"name":"aaaa","seats":{"s":"x"}})");
    EXPECT_EQ(Space::load(folder_, other)->name, "aaaa");
    // The default environment last saw `cccc`, by its own save. The file has since been rewritten
    // by other means, and its next load must follow.
    EXPECT_EQ(Space::load(folder_)->seats.at("s"), "x");
}

// A save keeps what it wrote parsed, so the load after it must answer what
// reading the file's bytes answers: the record saved where its texts are
// UTF-8, and the writer's replacement where they are not.
TEST_F(SpaceRecordTest, ALoadAfterASaveAnswersWhatTheWrittenFileReads) {
    // The base that the cases below start from, with the replica, a session, seats and many
    // optional fields filled in, so that a field lost between save and load shows up.
    Space full = Space::make(7, "Notes");
    full.replica = Replica{"addr", 5, "door", Tier::open, roles::Role::collaborator, true, true};
    full.chat = "chat";
    full.with = {"did:dht:a"};
    full.back = 9;
    full.description = "d";
    full.media = {"m.png"};
    full.online = full.home = full.trial = true;
    full.renderer = "r";
    full.layout = "{}";
    full.layout_id = "l";
    full.layout_approved = "yes";
    full.sessions = {Session{"s1", "notes", "Notes", "docs", Runtime::frame, "a", "did:dht:b", "o", 12}};
    full.seats = {{"s1", "seat-one"}, {"s2/did:dht:b", "seat-two"}};
    struct Case {
        const char* what;
        std::function<void(Space&)> edit;
        // False where the writer has to replace bytes, so that the record read back differs from
        // the one that was saved.
        bool reads_as_saved;
    };
    // The length 8 is given because the text holds a zero byte, at which a plain C string would
    // end. The last three cases hold a byte that never occurs in UTF-8, a lead byte with nothing
    // after it, and the first two bytes of a three-byte character.
    const std::vector<Case> cases = {
        {"every field", [](Space&) {}, true},
        {"control bytes and a zero byte", [](Space& s) { s.name = std::string("a\n\t\x01\0b\"\\", 8); }, true},
        {"many seats", [](Space& s) { for (int i = 0; i < 500; ++i) s.seats["x" + std::to_string(i)] = "seat"; }, true},
        {"a name that is not UTF-8", [](Space& s) { s.name = "bad \xff name"; }, false},
        {"a seat that is not UTF-8", [](Space& s) { s.seats["s3"] = "\xc3"; }, false},
        {"a session title that is not UTF-8", [](Space& s) { s.sessions[0].title = "\xe2\x82"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that one edit does not carry over into the next.
        Space saved = full;
        c.edit(saved);
        ASSERT_TRUE(saved.save(folder_));
        // Parses the bytes on disk directly and so serves as the yardstick: no copy kept by the
        // save or a load is involved.
        const auto read = Space::parse(slurp(folder_ / "_meta" / "space.json"));
        ASSERT_TRUE(read) << read.error().message;
        const auto loaded = Space::load(folder_);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(*loaded, *read);
        // In the cases that are not UTF-8 the two must differ. A save that simply kept the record
        // in memory would fail here.
        EXPECT_EQ(*loaded == saved, c.reads_as_saved);
    }
}

// However its seats are written, the record's text is the JSON writer's
// own form of what it holds, and reads back as the record.
TEST_F(SpaceRecordTest, TheTextIsTheWritersFormWhateverTheSeatsHold) {
    // The seats range from plain text to characters JSON must escape, the delete byte, valid UTF-8
    // and a stray byte, since each may need different treatment when written.
    const struct {
        const char* what;
        std::map<std::string, std::string> seats;
        bool reads_as_written = true;  // the writer replaces what is not UTF-8
    } cases[] = {
        {"no seats", {}},
        {"plain seats", {{"s1", "addr-one"}, {"s2/did:dht:b", "addr two"}, {"~!#$%&'()*+,-./:;<=>?@[]^_`{|}", "x"}}},
        {"a quote", {{"s1", "addr"}, {"s\"2", "addr"}}},
        {"a backslash", {{"s1", "a\\b"}}},
        {"a control byte", {{"s1", "a\tb"}, {"s2", std::string("a\0b", 3)}}},
        {"the delete byte", {{"s1", "a\x7f"}}},
        {"UTF-8", {{"s1", "caf\xc3\xa9"}}},
        {"not UTF-8", {{"s1", "a\xff"}}, false},
    };
    for (const auto& c : cases) {
        Space record = Space::make(3, "Notes");
        record.sessions = {Session{"s1", "notes", "", std::nullopt, Runtime::static_, std::nullopt, std::nullopt,
                                   std::nullopt, 0}};
        record.seats = c.seats;
        // These fifty plain seats sort before the case's own, because `m` comes before `s` and
        // `~`. The unusual seat is thus met after a long run of ordinary ones.
        for (int i = 0; i < 50; ++i) record.seats["many" + std::to_string(i)] = "seat-" + std::to_string(i);
        const std::string text = record.to_text();
        const auto tree = parse_ordered_json_strict(text);
        ASSERT_TRUE(tree) << c.what;
        // Parsing keeps the order of the keys, so printing the tree again must give the same
        // bytes. Any difference in escaping, indent or order shows up here.
        EXPECT_EQ(to_pretty(*tree), text) << c.what;
        const auto read = Space::parse(text);
        ASSERT_TRUE(read) << c.what << ": " << read.error().message;
        EXPECT_EQ(*read == record, c.reads_as_written) << c.what;
    }
}

TEST_F(SpaceRecordTest, MissingRecordIsNotFound) {
    // Not even the folder exists. This is the same kind of error as a missing file in an existing
    // folder, and distinct from a malformed record.
    auto s = Space::load(root_ / "nowhere");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::not_found);
}

TEST_F(SpaceRecordTest, LibraryPathsLeadIntoFramesOnlyInTheHome) {
    const fs::path frames = root_ / "frames";
    // Not the home: `_library` is an ordinary folder of the space.
    write_record(R"({"name": "n"})");
    // The answer depends on the record as it is at the time of the call, which is why each group
    // below first rewrites it.
    EXPECT_EQ(disk(folder_, "_library/notes/index.html"), folder_ / "_library/notes/index.html");
    write_record(R"({"name": "n", "home": true})");
    // In the home the `_library` segment is dropped and the rest is put under `frames`, so
    // `_library/notes/index.html` becomes `notes/index.html` there.
    EXPECT_EQ(disk(folder_, "_library/notes/index.html"), frames / "notes/index.html");
    EXPECT_EQ(disk(folder_, "_library"), frames);
    // The first segment has to match as a whole; sharing its first letters is not enough.
    EXPECT_EQ(disk(folder_, "_libraryx/a"), folder_ / "_libraryx/a");
    EXPECT_EQ(disk(folder_, "docs/a.txt"), folder_ / "docs/a.txt");
    // A broken record: the path stays in the space.
    write_record("{");
    EXPECT_EQ(disk(folder_, "_library/x"), folder_ / "_library/x");
}

TEST(LinkOver, FindsTheNearestLinkedAncestor) {
    // Links sit at two depths of one branch, and `ab` shares a first letter with `a`, to show that
    // whole segments are compared.
    const Links links = {{"a", Link{true, 0, "", ""}}, {"a/b/c", Link{false, 5, "", ""}}, {"ab", Link{}}};
    // The path itself counts as its own nearest ancestor, and slashes at either end are ignored.
    // From `a/b/c/d` the first hit going up is `a/b/c`; from `a/b`, which has no link of its own,
    // it is `a`. In `b/a` the linked name is only the last segment, so nothing matches.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a/b/c/d", "a/b/c"}, {"a/b", "a"},      {"a", "a"},         {"/a/b/", "a"},
        {"ab/c", "ab"},       {"abc", std::nullopt}, {"", std::nullopt}, {"/", std::nullopt},
        {"b/a", std::nullopt},
    };
    for (const auto& [path, want] : cases) {
        auto got = link_over(links, path);
        EXPECT_EQ(got ? std::optional<std::string>(got->first) : std::nullopt, want) << path;
    }
    EXPECT_FALSE(link_over({}, "a"));
    // The 5 belongs to the nearer link. The one at `a` has 0, so this also shows that the link
    // returned goes with the path found.
    EXPECT_EQ(link_over(links, "a/b/c/d")->second.bytes, 5u);
}

TEST(CheckName, AcceptsPlainNamesAndRefusesTheRest) {
    // Both refusal texts are compared word for word, so changing the wording in the code means
    // changing it here.
    const std::string k_length = "a name is 1..128 characters";
    const std::string k_plain = "a name is one plain segment: no slashes, and it does not start with a dot";
    struct Case {
        std::string name;
        std::string result;  // the accepted name or the refusal text
    };
    // White space is trimmed first, the ideographic and no-break spaces included, so three blanks
    // fail as too short. The reserved `_meta` is refused in any case and with a dot after it, but
    // `_metadata` is a different name and passes. Control characters inside a name are refused,
    // also those beyond ASCII.
    const std::vector<Case> cases = {
        {"  notes.txt  ", "notes.txt"},
        {"\u3000caf\u00e9\u00a0", "caf\u00e9"},
        {"", k_length},
        {"   ", k_length},
        {std::string(129, 'a'), k_length},
        {"a/b", k_plain},
        {"a\\b", k_plain},
        {".x", k_plain},
        {"..", k_plain},
        {"_meta", k_plain},
        {"_META. ", k_plain},
        {"a\tb", k_plain},
        {"a\u0085b", k_plain},
        {"a\x7f", k_plain},
        {"_metadata", "_metadata"},
    };
    for (const auto& c : cases) {
        auto got = check_name(c.name);
        EXPECT_EQ(got ? *got : got.error().message, c.result) << c.name;
    }
    // 128 characters pass whatever their byte length.
    std::string wide;
    // Each of these characters takes two bytes in UTF-8, so the name is 256 bytes long and still
    // within the limit; one more character makes 129 and is refused.
    for (int i = 0; i < 128; ++i) wide += "\u00e9";
    EXPECT_TRUE(check_name(wide));
    EXPECT_FALSE(check_name(wide + "\u00e9"));
}

}  // namespace
}  // namespace tarnwick::space::space_test

#include "store/sync_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <thread>

#include "fault_env.hpp"
#include "store/state_log.hpp"
#include "sync_fixture.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store::sync::sync_state_test {
namespace {

namespace fs = std::filesystem;
using testing::SpaceFolderTest;
using StateTest = SpaceFolderTest;

const Seen k_a{std::string(64, 'a'), 1, 10};
const Seen k_b{std::string(64, 'b'), 2, 20};
const Seen k_c{std::string(64, 'c'), 3, 30};

TEST(HashText, AHashIsKeptAsBytesAndAnyOtherTextAsItIs) {
    const std::string hex = blake3_hex(as_bytes("x"));
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"a hash", hex},
        {"upper case", upper},
        {"one digit short", hex.substr(1)},
        {"one more", hex + "0"},
        {"not a digit", "g" + hex.substr(1)},
        {"short", "x"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const HashText h = c.text;
        EXPECT_EQ(h.str(), c.text) << c.name;
        EXPECT_TRUE(h == c.text) << c.name;
        std::array<char, 64> room;
        EXPECT_EQ(h.text(room), c.text) << c.name;
        HashText copy = h;
        EXPECT_EQ(copy, h) << c.name;
        copy = "y";
        EXPECT_EQ(h.str(), c.text) << c.name << ": a copy is apart";
        copy = h;
        copy = copy.text(room);  // from a view of its own text
        EXPECT_EQ(copy, h) << c.name;
        for (const auto& other : cases) {
            EXPECT_EQ(h == HashText(other.text), c.text == other.text) << c.name << " against " << other.name;
            EXPECT_EQ(h == other.text, c.text == other.text) << c.name << " against " << other.name;
        }
    }
}

TEST_F(StateTest, AHashThatIsNoHashIsSavedAndReadAsItWas) {
    State s;
    s.seen["a"] = Seen{"x", 1, 1};
    s.seen["b"] = Seen{std::string(64, 'A'), 2, 2};
    s.seen["c"] = k_c;
    ASSERT_TRUE(s.save(space_));
    const State read = State::load(space_);
    EXPECT_EQ(read.seen.at("a").h.str(), "x");
    EXPECT_EQ(read.seen.at("b").h.str(), std::string(64, 'A'));
    EXPECT_EQ(read.seen.at("c").h.str(), std::string(64, 'c'));
    EXPECT_EQ(read, s);
}

TEST_F(StateTest, EmptyStateLoadsAndSavesFiveKeys) {
    EXPECT_FALSE(fs::exists(State::file(space_)));
    const State s = State::load(space_);
    EXPECT_EQ(s, State{});
    ASSERT_TRUE(s.save(space_));
    EXPECT_EQ(slurp(space_ / "_meta/sync/state.json"),
              state_log::marked(
                  "{\n  \"seen\": {},\n  \"applied\": {},\n  \"missing\": [],\n  \"conflicts\": 0,\n  \"synced_at\": 0\n}"));
    // A space folder that is gone is never created by a save.
    auto missing = s.save(root_ / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST_F(StateTest, FullStateIsWrittenInFieldOrderAndReadBack) {
    State s;
    s.seen["b.txt"] = k_b;
    s.seen["a.txt"] = k_a;
    s.applied["a.txt"] = 7;
    s.missing = {"z", "m"};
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
    const std::string a = "{\n      \"h\": \"" + k_a.h.str() + "\",\n      \"n\": 1,\n      \"mtime\": 10\n    }";
    const std::string b = "{\n      \"h\": \"" + k_b.h.str() + "\",\n      \"n\": 2,\n      \"mtime\": 20\n    }";
    const std::string expected =
        "{\n  \"seen\": {\n    \"a.txt\": " + a + ",\n    \"b.txt\": " + b +
        "\n  },\n  \"applied\": {\n    \"a.txt\": 7\n  },\n  \"missing\": [\n    \"m\",\n    \"z\"\n  ],\n"
        "  \"opened\": {\n    \"o\": 3\n  },\n  \"over\": {\n    \"big\": 99\n  },\n  \"sent\": {\n    \"a.txt\": \"" +
        k_a.h.str() +
        "\"\n  },\n  \"marks\": {\n    \"door\": \"door1\",\n    \"tables\": {\n      \"t\": [\n        \"d\",\n"
        "        \"o\"\n      ]\n    }\n  },\n  \"level\": {\n    \"door\": \"door1\",\n    \"theirs\": \"th\",\n"
        "    \"ours\": \"ou\",\n    \"full_at\": 5\n  },\n  \"conflicts\": 2,\n  \"synced_at\": 100,\n"
        "  \"error\": \"no way\",\n  \"ways\": {\n    \"relay\": \"timeout\"\n  },\n  \"via\": \"lan\",\n"
        "  \"lapsed\": 9,\n  \"refused\": {\n    \"tab\\tname\": \"a name holds a control character\"\n  }\n}";
    EXPECT_EQ(s.to_text(), expected);
    ASSERT_TRUE(s.save(space_));
    EXPECT_EQ(State::load(space_), s);
}

// Paths and texts come from other devices and from file names: escapes,
// bytes that are not UTF-8 and characters beyond ASCII are written exactly
// as the JSON library writes them, and what is valid reads back.
TEST(StateText, TextsAreEscapedAsTheJsonLibraryEscapesThem) {
    const std::string cases[] = {
        "plain.txt", "say \"hi\".txt", "back\\slash", "tab\there", "line\nfeed", std::string("nul\0byte", 8),
        "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "bad \xff byte", "cut \xe2\x82", "",
    };
    for (const std::string& text : cases) {
        State s;
        s.seen[text] = Seen{text, 1, 2};
        s.missing = {text};
        s.sent[text] = text;
        s.error = text.empty() ? "e" : text;
        ordered_json seen = ordered_json::object();
        seen["h"] = text;
        seen["n"] = 1;
        seen["mtime"] = 2;
        ordered_json want = ordered_json::object();
        want["seen"] = ordered_json::object({{text, seen}});
        want["applied"] = ordered_json::object();
        want["missing"] = ordered_json::array({text});
        want["sent"] = ordered_json::object({{text, text}});
        want["conflicts"] = 0;
        want["synced_at"] = 0;
        want["error"] = s.error;
        EXPECT_EQ(s.to_text(), to_pretty(want)) << text;
        if (utf8_valid(text)) {
            auto read = State::parse(s.to_text());
            ASSERT_TRUE(read) << text;
            EXPECT_EQ(*read, s) << text;
        }
    }
}

// A state read or saved once is read again from memory, but never once the
// file changed: every way it can change is read fresh.
TEST_F(StateTest, AStateReadAgainIsTheFileAsItIsNow) {
    const auto saved = [](std::uint64_t conflicts) {
        State s;
        s.seen["a.txt"] = k_a;
        s.conflicts = conflicts;
        return s;
    };
    ASSERT_TRUE(saved(1).save(space_));
    EXPECT_EQ(State::load(space_), saved(1));
    ASSERT_TRUE(saved(2).save(space_));
    EXPECT_EQ(State::load(space_), saved(2)) << "a later save";
    // Written in place by another program, as long as before and not: the
    // text differs, the modification time may not.
    const std::string text = saved(3).to_text();
    ASSERT_EQ(text.size(), saved(2).to_text().size());
    spill(State::file(space_), text);
    EXPECT_EQ(State::load(space_), saved(3)) << "the same size, written in place";
    spill(State::file(space_), saved(12).to_text());
    EXPECT_EQ(State::load(space_).conflicts, 12u) << "another size";
    fs::remove(State::file(space_));
    EXPECT_EQ(State::load(space_), State{}) << "removed";
}

// Counts whole reads of one file.
class ReadsEnv : public EnvWrapper {
public:
    ReadsEnv(Env& target, fs::path watched) : EnvWrapper(target), watched_(std::move(watched)) {}
    Result<std::string> read_file(const fs::path& path) override {
        if (path == watched_) ++reads;
        return EnvWrapper::read_file(path);
    }
    int reads = 0;

private:
    fs::path watched_;
};

std::pair<std::int64_t, std::int64_t> changed_at(const fs::path& path) {
    const auto info = Env::system().info(path, Follow::no_links);
    return {info->ctime_s, info->ctime_ns};
}

// A state file that last changed before its log or its folder did is not
// read again while its stamp stays: the batches of a large space appended
// to the log read the whole state file for each, and every quiet exchange
// read it for its check. Once it is written by another program,
// in place and as long as before, it is read.
TEST_F(StateTest, ASettledStateFileIsReadOnlyOnceItChanged) {
    State want;
    for (int i = 0; i < 100; ++i) want.seen["f" + std::to_string(i)] = k_a;
    ASSERT_TRUE(want.save(space_));
    ReadsEnv env(Env::system(), State::file(space_));
    const auto batch = [&](const std::string& path) {
        auto lock = lock_state(space_);
        State taken = State::take(space_, env);
        taken.seen[path] = k_b;
        want.seen[path] = k_b;
        ASSERT_TRUE(std::move(taken).keep(space_, env));
    };
    // Appends until the log has changed on a later tick of the clock than
    // the state file (the two are written together by the whole write).
    for (int i = 0; changed_at(State::log_file(space_)) <= changed_at(State::file(space_)); ++i) {
        ASSERT_LT(i, 10000) << "the clock of the file times never moved";
        batch("tick" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string base = slurp(State::file(space_));
    batch("settles");
    EXPECT_GE(env.reads, 1) << "read while it was not settled";
    env.reads = 0;
    for (const char* path : {"a", "b", "c"}) batch(path);
    EXPECT_EQ(env.reads, 0) << "a settled state file was read again";
    EXPECT_EQ(slurp(State::file(space_)), base) << "no batch wrote it whole";
    EXPECT_EQ(State::load(space_, env), want);
    EXPECT_EQ(State::parse(slurp(State::file(space_)), slurp(State::log_file(space_))), want);

    // The same size, in place: the inode and size stay, the change time moves.
    State theirs = State::parse(base).value();
    theirs.seen["f0"] = k_c;
    const std::string text = state_log::marked(theirs.to_text());
    ASSERT_EQ(text.size(), base.size());
    spill(State::file(space_), text);
    EXPECT_EQ(State::load(space_, env), theirs) << "written in place by another program";
    EXPECT_EQ(env.reads, 1);

    // A quiet copy appends nothing, but the time it saves apart is a name
    // put in the folder, later than the state file. (No log here, so the
    // folder alone can tell.)
    ASSERT_TRUE(theirs.save(space_));
    fs::remove(State::log_file(space_));
    for (int i = 0; changed_at(State::file(space_).parent_path()) <= changed_at(State::file(space_)); ++i) {
        ASSERT_LT(i, 10000) << "the clock of the file times never moved";
        ASSERT_TRUE(save_synced_at(space_, 100u + static_cast<std::uint64_t>(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)State::shared(space_, env);
    env.reads = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*State::shared(space_, env), theirs);
    EXPECT_EQ(env.reads, 0) << "a settled state file was read again";
}

// What a caller under the state's lock loads and saves moves through the
// kept state; what it reads is the file as it is now all the same.
TEST_F(StateTest, ATakenStateIsTheFileAsItIsNowAndKeepSavesIt) {
    State s;
    s.seen["a.txt"] = k_a;
    ASSERT_TRUE(s.save(space_));
    EXPECT_EQ(State::take(space_), s) << "from the kept state";
    EXPECT_EQ(State::take(space_), s) << "nothing kept: parsed again";

    State changed = State::take(space_);
    changed.seen["b.txt"] = k_b;
    const State want = changed;
    ASSERT_TRUE(std::move(changed).keep(space_));
    EXPECT_EQ(changed, State{}) << "kept, not copied";
    EXPECT_EQ(State::parse(slurp(State::file(space_)), slurp(State::log_file(space_))), want) << "on disk";
    EXPECT_EQ(State::load(space_), want);
    EXPECT_EQ(State::take(space_), want);

    State other = want;
    other.conflicts = 5;
    spill(State::file(space_), other.to_text());
    EXPECT_EQ(State::take(space_), other) << "written by another program";

    State gone = want;
    EXPECT_FALSE(std::move(gone).keep(root_ / "gone"));
    EXPECT_EQ(gone, want) << "a failed save leaves the state as it was";
}

// A shared state is the file as it is now, and stays what it was when
// given: neither a later save nor a take of the same file changes it, and
// the take still gets every entry.
TEST_F(StateTest, ASharedStateStaysAsGivenWhileOthersTakeAndSave) {
    State s;
    s.seen["a.txt"] = k_a;
    s.lapsed = 3;
    ASSERT_TRUE(s.save(space_));
    const auto shared = State::shared(space_);
    EXPECT_EQ(*shared, s);
    EXPECT_EQ(State::shared(space_).get(), shared.get()) << "the kept one, not a copy";

    State taken = State::take(space_);
    EXPECT_EQ(taken, s) << "taken while shared: a copy of it";
    taken.seen["b.txt"] = k_b;
    const State want = taken;
    ASSERT_TRUE(std::move(taken).keep(space_));
    EXPECT_EQ(*shared, s) << "the earlier one, unchanged";
    EXPECT_EQ(*State::shared(space_), want) << "the saved one";

    spill(State::file(space_), s.to_text());
    EXPECT_EQ(*State::shared(space_), s) << "written by another program";
    fs::remove(State::file(space_));
    EXPECT_EQ(*State::shared(space_), State{}) << "removed";
}

// While a writer has the state taken out, `shared` reads the files as they
// stand; `shared_when_kept` waits for the writer's save and gives the state
// it kept, with nothing parsed again.
TEST_F(StateTest, ASharedStateWhenKeptWaitsForTheWritersSave) {
    State s;
    s.seen["a.txt"] = k_a;
    ASSERT_TRUE(s.save(space_));

    std::shared_ptr<const State> waited;
    std::atomic<bool> asking = false;
    std::thread reader;
    {
        auto held = lock_state(space_);
        State taken = State::take(space_);
        reader = std::thread([&] {
            asking = true;
            waited = State::shared_when_kept(space_);
        });
        while (!asking) std::this_thread::yield();
        EXPECT_EQ(*State::shared(space_), s) << "taken out: the files as they stand";
        taken.seen["b.txt"] = k_b;
        ASSERT_TRUE(std::move(taken).keep(space_));
    }
    reader.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->seen.contains("b.txt")) << "the state the writer kept";
    EXPECT_EQ(waited.get(), State::shared(space_).get()) << "the kept one, not a parse of the files";
}

TEST_F(StateTest, DamagedFilesLoadAsEmpty) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"seen\": "},
        {"seen without mtime", R"({"seen": {"a": {"h": "x", "n": 1}}})"},
        {"key twice", R"({"conflicts": 1, "conflicts": 2})"},
        {"key twice inside seen", R"({"seen": {"a": {"h": "x", "n": 1, "mtime": 1, "n": 2}}})"},
        {"three marks", R"({"marks": {"door": "d", "tables": {"t": ["a", "b", "c"]}}})"},
        {"mark not text", R"({"marks": {"tables": {"t": ["a", 1]}}})"},
        {"negative count", R"({"conflicts": -1})"},
        {"fraction", R"({"synced_at": 1.5})"},
        {"missing not a list", R"({"missing": "a"})"},
        {"not an object", "[]"},
        // Refused after the hash was read: the sanitizer build shows a leak
        // if the half-read entry is not destroyed.
        {"fractional size after a good hash",
         R"({"seen":{"a.txt":{"h":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","n":1.5,"mtime":10}}})"},
    };
    for (const auto& [what, text] : cases) {
        put("_meta/sync/state.json", text);
        EXPECT_EQ(State::load(space_), State{}) << what;
    }
}

// What a state text reads as, or the refusal it reads as first: a text
// given twice anywhere or a text that is no JSON before any field, the
// first refused entry of "seen" in the order of its paths before any other
// field.
TEST(StateText, ATextReadsAsItSaysOrAsItsFirstRefusal) {
    const auto read = [](std::string_view text) -> std::string {
        const auto state = State::parse(text);
        if (!state) return "refused: " + state.error().message;
        std::string out = "read:";
        for (const auto& [path, seen] : state->seen)
            out += " " + path + "=" + seen.h.str() + "/" + std::to_string(seen.n) + "/" + std::to_string(seen.mtime);
        return out + " conflicts " + std::to_string(state->conflicts);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"seen":{"b":{"h":"x","n":2,"mtime":3},"a":{"mtime":1,"h":"y","n":1}},"conflicts":2})",
         "read: a=y/1/1 b=x/2/3 conflicts 2"},
        {R"({"level":{"seen":{"a":5}},"seen":{"a":{"h":"x","n":1,"mtime":1,"more":{"deep":[1,{"k":[]}]}}}})",
         "read: a=x/1/1 conflicts 0"},
        {R"({"seen":{}})", "read: conflicts 0"},
        {R"({"seen":{"b":{"h":"x"},"a":{"h":"x","n":"1","mtime":1}}})",
         "refused: sync state: \"n\" is not a whole number"},
        {R"({"applied":{"x":"no"},"seen":{"a":{}}})",
         "refused: sync state: a seen entry needs \"h\", \"n\" and \"mtime\""},
        {R"({"seen":{"a":{"h":"x","n":1,"mtime":1},"a":{"h":"x","n":1,"mtime":1}}})",
         "refused: sync state: duplicate field `a`"},
        {R"({"seen":{"a":{"h":"x","n":1,"mtime":1,"n":2}}})", "refused: sync state: duplicate field `n`"},
        {R"({"seen":{},"seen":{}})", "refused: sync state: duplicate field `seen`"},
        {R"({"seen":{"a":{},"b":1,"b":2}})", "refused: sync state: duplicate field `b`"},
        {R"({"seen":{"a":1,"a":2})", "refused: sync state: duplicate field `a`"},
        {R"({"seen":{"a":{"h":"x",}}})",
         "refused: sync state: invalid JSON: "
         "[json.exception.parse_error.101] parse error at line 1, column 23: syntax error while parsing object key - "
         "unexpected '}'; expected string literal"},
        {R"({"seen":5})", "refused: sync state: \"seen\" is not an object"},
        {R"({"seen":null})", "refused: sync state: \"seen\" is not an object"},
        {R"({"seen":{"a":5}})", "refused: sync state: a seen entry is not an object"},
        {R"({"seen":{"a":[1,2]}})", "refused: sync state: a seen entry is not an object"},
        {R"({"seen":{"a":{"h":1,"n":1,"mtime":1}}})", "refused: sync state: \"h\" is not text"},
        {R"(["seen",{"a":5}])", "refused: sync state: the state is not an object"},
        {R"({"seen":{"a":{"h":"x","n":1,"mtime":1}}} x)",
         "refused: sync state: invalid JSON: "
         "[json.exception.parse_error.101] parse error at line 1, column 42: syntax error while parsing value - "
         "invalid literal; last read: '1}}} x'; expected end of input"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

TEST_F(StateTest, AbsentKeysTakeEmptyValuesAndUnknownKeysAreDropped) {
    put("_meta/sync/state.json", R"({"conflicts": 4, "future": {"x": 1}, "level": {"full_at": 3}})");
    State s = State::load(space_);
    EXPECT_EQ(s.conflicts, 4u);
    EXPECT_EQ(s.level, (Level{"", "", "", 3}));
    EXPECT_TRUE(s.seen.empty());
    ASSERT_TRUE(s.save(space_));
    const std::string text = slurp(State::file(space_));
    EXPECT_EQ(text.find("future"), std::string::npos);
    // A level with only its time is still written, all four keys.
    EXPECT_NE(text.find("\"level\": {\n    \"door\": \"\",\n    \"theirs\": \"\",\n    \"ours\": \"\",\n    \"full_at\": 3"),
              std::string::npos);
}

TEST(StateText, OptionalFieldsFollowTheirRules) {
    State s;
    s.marks.tables["t"] = {"a", "b"};  // no door, some tables: written
    EXPECT_NE(s.to_text().find("\"marks\": {\n    \"door\": \"\",\n    \"tables\""), std::string::npos);
    s.marks = {};
    const std::string empty = s.to_text();
    for (const char* key : {"marks", "level", "lapsed", "error", "via", "ways", "opened", "over", "sent", "refused"})
        EXPECT_EQ(empty.find(std::string("\"") + key + "\""), std::string::npos) << key;
    EXPECT_TRUE(is_default_marks(TableMarks{}));
    EXPECT_FALSE(is_default_marks(TableMarks{"d", {}}));
    EXPECT_FALSE(is_default_marks(TableMarks{"", {{"t", {"a", "b"}}}}));
}

TEST_F(StateTest, TakeOthersMergesSeenThreeWays) {
    // base: what this copy loaded; disk: what others saved since.
    State loaded;
    loaded.seen = {{"both", k_a}, {"disk_changed", k_a}, {"disk_removed", k_a}, {"mem_changed", k_a},
                   {"mem_removed", k_a}, {"untouched", k_a}};
    loaded.conflicts = 5;
    Base base = Base::of(loaded);
    State disk;
    disk.seen = {{"both", k_c}, {"disk_changed", k_b}, {"mem_changed", k_a}, {"mem_removed", k_a},
                 {"untouched", k_a}, {"disk_added", k_b}};
    disk.conflicts = 77;
    ASSERT_TRUE(disk.save(space_));

    State mine;
    mine.seen = {{"both", k_b}, {"disk_changed", k_a}, {"disk_removed", k_a}, {"mem_changed", k_c},
                 {"untouched", k_a}, {"mem_added", k_c}};
    mine.take_others(space_, base);

    const SeenMap want = {{"both", k_b},        {"disk_changed", k_b}, {"mem_changed", k_c},
                          {"untouched", k_a},   {"disk_added", k_b},   {"mem_added", k_c}};
    EXPECT_EQ(mine.seen, want);
    EXPECT_EQ(base.seen->seen, disk.seen);
    EXPECT_EQ(mine.conflicts, 0u);  // other fields of the file are not taken
    EXPECT_EQ(base.rest->conflicts, 5u);  // nor the base's
}

// A caller that keeps its last look skips the merge only while the file is
// the one it read: a save since, or a write by another program, is merged.
TEST_F(StateTest, TakeOthersWithALookKeptStillMergesEveryLaterWrite) {
    State disk;
    disk.seen = {{"a", k_a}};
    ASSERT_TRUE(disk.save(space_));
    Base base;
    State mine = State::load_held(space_, base);
    std::uint64_t looked = 0;
    mine.take_others(space_, base, &looked);
    EXPECT_NE(looked, 0u);
    mine.seen["mine"] = k_c;
    mine.take_others(space_, base, &looked);
    EXPECT_EQ(mine.seen, (SeenMap{{"a", k_a}, {"mine", k_c}}));

    disk.seen["saved"] = k_b;
    ASSERT_TRUE(disk.save(space_));
    mine.take_others(space_, base, &looked);
    EXPECT_EQ(mine.seen, (SeenMap{{"a", k_a}, {"mine", k_c}, {"saved", k_b}}));

    disk.seen["by hand"] = k_b;
    put("_meta/sync/state.json", disk.to_text());
    mine.take_others(space_, base, &looked);
    EXPECT_EQ(mine.seen, (SeenMap{{"a", k_a}, {"by hand", k_b}, {"mine", k_c}, {"saved", k_b}}));
    EXPECT_EQ(base.seen->seen, disk.seen);
}

// Both ends of a long-held copy: saved and kept on with (`save_merged`),
// or moved in as the kept state when the holder is done (`keep_merged`).
TEST_F(StateTest, LongHeldCopyKeepsOthersUpdatesOfEveryField) {
    for (const bool done : {false, true}) {
        SCOPED_TRACE(done ? "kept" : "saved");
        fs::remove_all(space_ / "_meta" / "sync");
        ASSERT_TRUE(update_state(space_, [](State& s) {
            s.seen["old.txt"] = k_b;
            s.applied["old.txt"] = 7;
        }));
        Base base;
        State engine = State::load_held(space_, base);
        const State started = *base.rest;
        engine.seen["mine.txt"] = k_a;
        engine.synced_at = 500;
        engine.conflicts += 1;

        // Meanwhile the door notes a fetch on demand and a conflict
        // elsewhere, and removes a file: its take of the state the base
        // shares leaves the base as it was.
        ASSERT_TRUE(update_state(space_, [](State& s) {
            s.opened["asked.txt"] = 42;
            s.missing.insert("later.bin");
            s.conflicts += 2;
            s.refused["a\tb"] = "a name holds a control character";
            s.seen.erase("old.txt");
            s.applied.erase("old.txt");
        }));
        EXPECT_EQ(*base.rest, started);

        const Base before = base;
        if (done) {
            ASSERT_TRUE(std::move(engine).keep_merged(space_, base));
        } else {
            ASSERT_TRUE(engine.save_merged(space_, base));
        }
        const State saved = State::load(space_);
        EXPECT_EQ(saved.opened.at("asked.txt"), 42u);
        EXPECT_TRUE(saved.missing.contains("later.bin"));
        EXPECT_EQ(saved.seen.at("mine.txt"), k_a);
        EXPECT_EQ(saved.synced_at, 500u);
        EXPECT_EQ(saved.conflicts, 3u);
        EXPECT_EQ(saved.refused.size(), 1u);
        EXPECT_FALSE(saved.seen.contains("old.txt"));
        EXPECT_FALSE(saved.applied.contains("old.txt"));
        EXPECT_EQ(*State::shared(space_), saved);
        if (done) {
            EXPECT_EQ(engine, State{});
            EXPECT_EQ(base.rest, before.rest);
        } else {
            // The base is the state kept for the save, not a copy of it.
            EXPECT_EQ(base.rest, State::shared(space_));
            EXPECT_EQ(base.seen, base.rest);
            EXPECT_EQ(*base.rest, saved);
        }
    }

    // A time saved apart by another writer is the disk's time: a copy that
    // left its own as it was takes it, one that moved it keeps its own.
    for (const bool done : {false, true}) {
        for (const std::uint64_t mine : {500u, 700u}) {
            ASSERT_TRUE(update_state(space_, [](State& s) { s.synced_at = 500; }));
            Base held_base;
            State held = State::load_held(space_, held_base);
            held.synced_at = mine;
            ASSERT_TRUE(save_synced_at(space_, 600));
            if (done) {
                ASSERT_TRUE(std::move(held).keep_merged(space_, held_base));
            } else {
                ASSERT_TRUE(held.save_merged(space_, held_base));
            }
            EXPECT_EQ(State::load(space_).synced_at, mine == 500u ? 600u : 700u) << mine << " " << done;
            if (!done) {
                EXPECT_EQ(held_base.synced_at, State::load(space_).synced_at) << mine;
            }
        }
    }
}

TEST_F(StateTest, ConcurrentUpdatesLoseNothing) {
    constexpr int k_threads = 8;
    constexpr int k_each = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < k_each; ++i) {
                // Two spellings of one folder share one lock.
                const fs::path folder = (t % 2) ? space_ : space_ / "_meta" / "..";
                auto done = update_state(folder, [&](State& s) {
                    s.opened["f" + std::to_string(t) + "_" + std::to_string(i)] = 1;
                });
                ASSERT_TRUE(done);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(State::load(space_).opened.size(), static_cast<std::size_t>(k_threads * k_each));
}

// The synced time is saved apart without a flush; a power cut may take it
// back to the time of the last flushed save (one more exchange), never any
// further, and never anything else the state holds.
TEST_F(StateTest, APowerCutLosesAtMostTheSyncedTimeSavedApart) {
    for (const auto tails : {tarnwick::testing::FaultEnv::Tails::none, tarnwick::testing::FaultEnv::Tails::some}) {
        fs::remove_all(space_ / "_meta" / "sync");
        tarnwick::testing::FaultEnv env(space_, 11);
        State first;
        first.seen["a.txt"] = k_a;
        first.level = Level{"door1", "th", "ou", 5};
        first.synced_at = 100;
        ASSERT_TRUE(first.save(space_, env));
        ASSERT_TRUE(save_synced_at(space_, 200, env));
        EXPECT_EQ(State::load(space_, env).synced_at, 200u);

        // A flushed save takes the time saved apart in with it.
        State second = State::load(space_, env);
        second.seen["b.txt"] = k_b;
        ASSERT_TRUE(second.save(space_, env));
        EXPECT_FALSE(fs::exists(State::synced_file(space_)));
        EXPECT_EQ(State::load(space_, env).synced_at, 200u);

        ASSERT_TRUE(save_synced_at(space_, 300, env));
        EXPECT_EQ(State::load(space_, env).synced_at, 300u);
        env.power_cut(tails);

        const State after = State::load(space_, env);
        EXPECT_EQ(after.seen, second.seen);
        EXPECT_EQ(after.level, first.level);
        EXPECT_GE(after.synced_at, 200u);
        EXPECT_LE(after.synced_at, 300u);
    }
}

// A torn or foreign file beside the state is no time: the state's own holds.
TEST_F(StateTest, ASyncedFileThatDoesNotReadLeavesTheStatesTime) {
    State s;
    s.synced_at = 100;
    ASSERT_TRUE(s.save(space_));
    for (const char* text : {"", "{\"synced_at\":3", "{\"synced_at\":-4}", "{\"synced_at\":\"5\"}", "[7]"}) {
        put("_meta/sync/synced.json", text);
        EXPECT_EQ(State::load(space_).synced_at, 100u) << text;
        EXPECT_EQ(State::synced_at_of(space_), 100u) << text;
    }
    put("_meta/sync/synced.json", "{\"synced_at\":150}");
    EXPECT_EQ(State::load(space_).synced_at, 150u);
    EXPECT_EQ(State::synced_at_of(space_), 150u);
}

TEST_F(StateTest, NoteSeenTakesSizeAndTimeFromTheFile) {
    put("docs/a.txt", "hello");
    set_mtime(space_ / "docs/a.txt", 1'700'000'000, 123'456'789);
    State s;
    note_seen(s, space_, "docs/a.txt", k_a.h.str());
    EXPECT_EQ(s.seen.at("docs/a.txt"), (Seen{k_a.h.str(), 5, 1'700'000'000'123ULL}));

    const State before = s;
    note_seen(s, space_, "docs/missing.txt", k_b.h.str());
    EXPECT_EQ(s, before);

    // A time before the epoch counts as unavailable.
    set_mtime(space_ / "docs/a.txt", -5, 0);
    note_seen(s, space_, "docs/a.txt", k_b.h.str());
    EXPECT_EQ(s.seen.at("docs/a.txt"), (Seen{k_b.h.str(), 5, 0}));
}

TEST_F(StateTest, NoteSeenFollowsTheHomeLibrary) {
    record(R"({"name": "home", "home": true})");
    spill(profile_ / "frames/notes/index.html", "<p>");
    State s;
    note_seen(s, space_, "_library/notes/index.html", k_c.h.str());
    ASSERT_TRUE(s.seen.contains("_library/notes/index.html"));
    EXPECT_EQ(s.seen.at("_library/notes/index.html").n, 3u);
}

TEST(FileOpText, WrittenAndReadAsTheRowValue) {
    struct Case {
        FileOp op;
        std::string text;
    };
    const std::vector<Case> cases = {
        {FileOp{std::nullopt, 0, true, false}, R"({"n":0,"del":true})"},
        {FileOp{std::string(64, 'a'), 12, false, false}, "{\"h\":\"" + std::string(64, 'a') + "\",\"n\":12}"},
        {FileOp{std::string("x"), 3, false, true}, R"({"h":"x","n":3,"table":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op.to_text(), c.text);
        EXPECT_EQ(FileOp::parse(c.text), c.op);
    }
    EXPECT_EQ(FileOp::parse("{}"), (FileOp{}));
    EXPECT_EQ(FileOp::parse(R"({"h":null,"n":1,"other":[1]})"), (FileOp{std::nullopt, 1, false, false}));
    auto twice = FileOp::parse(R"({"n":1,"n":2})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `n`");
    EXPECT_FALSE(FileOp::parse(R"({"del":"yes"})"));
    EXPECT_FALSE(FileOp::content(R"({"n":1,"table":true})"));
    EXPECT_FALSE(FileOp::content("nope"));
    EXPECT_TRUE(FileOp::content(R"({"n":1})"));
}

// Rows in the compact form are read without the JSON parser; texts a step
// away from it must read exactly as the parser reads them.
TEST(FileOpText, NearlyCompactTextsReadAsTheParserReadsThem) {
    struct Case {
        std::string text;
        std::optional<FileOp> op;  // none: refused
    };
    const std::vector<Case> cases = {
        {R"({"h":"ab","n":7,"del":true,"table":true})", FileOp{std::string("ab"), 7, true, true}},
        {R"({"h":"","n":0})", FileOp{std::string(), 0, false, false}},
        {R"({"n":18446744073709551615})", FileOp{std::nullopt, 18446744073709551615ull, false, false}},
        {R"({"n":1234567890123456789})", FileOp{std::nullopt, 1234567890123456789ull, false, false}},
        {R"({"n":18446744073709551616})", std::nullopt},
        {R"({"n":01})", std::nullopt},
        {R"({"n":-1})", std::nullopt},
        {R"({"n":1.5})", std::nullopt},
        {R"({"n":1}})", std::nullopt},
        {R"({"n":1} )", FileOp{std::nullopt, 1, false, false}},
        {R"({"h":"AB","n":1})", FileOp{std::string("AB"), 1, false, false}},
        {R"({"h":"ab","n":1})", FileOp{std::string("ab"), 1, false, false}},
        {R"({"h":"ab","n":1,"h":"cd"})", std::nullopt},
        {R"({"n":1,"del":false})", FileOp{std::nullopt, 1, false, false}},
        {R"({"n":1,"del":true,"del":true})", std::nullopt},
        {R"({"n":1,"table":true,"del":true})", FileOp{std::nullopt, 1, true, true}},
        {R"({"h":"ab", "n":1})", FileOp{std::string("ab"), 1, false, false}},
        {R"({"h":"ab","n":1)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = FileOp::parse(c.text);
        ASSERT_EQ(read.has_value(), c.op.has_value());
        if (c.op) {
            EXPECT_EQ(*read, *c.op);
        }
    }
}

TEST(StatusJson, KeysInOrderWithOptionalOnesLeftOut) {
    Status s;
    s.synced_at = 5;
    s.pending = 2;
    s.conflicts = 1;
    s.missing = 3;
    s.tallies["x"] = 9;
    s.fetched = 4;
    EXPECT_EQ(s.to_body(), R"({"synced_at":5,"pending":2,"conflicts":1,"missing":3})");
    s.error = "e";
    s.ways["w"] = "r";
    s.via = "v";
    s.lapsed = 8;
    EXPECT_EQ(s.to_body(),
              R"({"synced_at":5,"pending":2,"conflicts":1,"missing":3,"error":"e","ways":{"w":"r"},"via":"v","lapsed":8})");
    EXPECT_EQ(to_compact(s.to_json()), s.to_body());
}

}  // namespace
}  // namespace tarnwick::store::sync::sync_state_test

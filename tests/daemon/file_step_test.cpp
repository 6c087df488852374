// The file step against a scripted door: every row of the decision table,
// conflict copies, fetches whole and in parts (resumed from the staged
// length), the allowance, sends and their answers, the state kept on every
// path, and rows another device may send to do harm.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "../common/fault_env.hpp"
#include "../common/temp_folder.hpp"
#include "daemon/sync/sync.hpp"
#include "scripted_door.hpp"
#include "step_space.hpp"
#include "store/store.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"

namespace tarnwick::daemon::files::file_step_test {
namespace {

namespace fs = std::filesystem;
namespace ss = store::sync;
using testing::put_value;
using testing::ScriptedDoor;
using testing::slurp;
using testing::spill;

std::string hash_of(std::string_view bytes) { return blake3_hex(as_bytes(bytes)); }
const std::string k_del = R"({"n":0,"del":true})";

// The UTC date as conflict copies carry it.
std::string today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Each test has its own space folder, row store and scripted door. It plants rows as another
// device, puts files on disk, runs the step, then looks at the folder, the saved state and the
// requests the door noted.
class FileStep : public ::testing::Test {
protected:
    void SetUp() override {
        folder = tmp.path() / "space";
        auto made = testing::step_in(folder);
        ASSERT_TRUE(made) << made.error().message;
        in = std::move(*made);
        // The same store the step works on, so rows planted through `files` are the ones it reads,
        // and rows it writes can be looked up here.
        files = in.files;
    }

    // A row from another device; the door serves the bytes.
    void door_has(const std::string& path, const std::string& bytes) {
        // Bytes and row are set apart from each other in other tests: a row without bytes is
        // content the door cannot serve, and other bytes under the row's path are a door that
        // lies.
        door.files[path] = bytes;
        row(path, put_value(bytes));
    }
    // A value of std::nullopt takes the row away. That differs from k_del, which is a row saying
    // that the file was deleted.
    void row(const std::string& key, std::optional<std::string> value) {
        ASSERT_TRUE(files->lock()->put("owner:did:dht:other", key, value));
    }
    void local(const std::string& path, const std::string& bytes) { spill(folder / path, bytes); }
    // What this device knows of a file it has: as if synced before.
    void known(const std::string& path, const std::string& bytes) {
        local(path, bytes);
        // The file is on disk before it is noted, since the note is about that file. Calling
        // local() on the same path afterwards leaves the old hash in `seen`, which is how the
        // tests make an edit.
        ASSERT_TRUE(ss::update_state(folder, [&](ss::State& s) { ss::note_seen(s, folder, path, hash_of(bytes)); }));
    }
    // The settings in `in` last from one run to the next, so a second call acts as the next
    // exchange of the same device.
    Result<StepOut> run() { return file_step(door, in); }
    ss::State state() const { return ss::State::load(folder); }
    // Gives nothing for a missing row, one without a value, one that does not parse, or one last
    // written by another device. A test can therefore ask in one call whether this device has sent
    // the path on.
    std::optional<ss::FileOp> own_row(const std::string& path) {
        auto held = files->lock();
        const auto op = held->get(path);
        if (!op || !op->value || op->writer != "owner:did:dht:me") return std::nullopt;
        auto parsed = ss::FileOp::parse(*op->value);
        return parsed ? std::optional(*parsed) : std::nullopt;
    }
    // The count goes before the extension: conflict("r", ".md", "2") gives "r (conflict, mk, DATE)
    // 2.md", where DATE is today().
    std::string conflict(const std::string& stem, const std::string& ext, const std::string& n = "") const {
        return stem + " (conflict, mk, " + today() + ")" + (n.empty() ? "" : " " + n) + ext;
    }

    // Declared first and so destroyed last: the store and the step's settings go before the folder
    // their files lie in.
    testing::TempFolder tmp;
    fs::path folder;
    std::shared_ptr<RowStore> files;
    ScriptedDoor door;
    StepIn in;
};

// ---- the rules ----

TEST(FileRules, EveryRowOfTheDecisionTable) {
    // `h` is the hash the put row names and `other` is any different content, so a case can say
    // whether the disk and the last seen content agree with the row or not.
    const std::string h(64, 'a'), other(64, 'b');
    const ss::Seen seen_h{h, 1, 5}, seen_other{other, 1, 5};
    const Row del{"p", 1, "", 0, true}, put{"p", 1, h, 1, false};
    struct Case {
        const char* name;
        Row row;
        Local local;
        Act act;
    };
    // The seen hash tells an edit from an older version. With the row at h and the disk at other,
    // seen h means the row was here before and the edit is newer, so it is recorded and not
    // fetched. Seen other means the disk is merely behind, so the row is fetched.
    const Case cases[] = {
        {"deletion, nothing here", del, {std::nullopt, std::nullopt}, Act::forget},
        {"deletion, nothing here though seen", del, {std::nullopt, seen_h}, Act::forget},
        {"deletion, edited here (never seen)", del, {h, std::nullopt}, Act::conflict_out},
        {"deletion, edited here (seen other)", del, {h, seen_other}, Act::conflict_out},
        {"deletion, unedited", del, {h, seen_h}, Act::remove},
        {"put seen already, nothing here", put, {std::nullopt, seen_h}, Act::record},
        {"put, nothing here", put, {std::nullopt, std::nullopt}, Act::fetch},
        {"put, nothing here, seen other", put, {std::nullopt, seen_other}, Act::fetch},
        {"put, same content here", put, {h, std::nullopt}, Act::note},
        {"put, same content here, seen other", put, {h, seen_other}, Act::note},
        {"put seen already, edited here", put, {other, seen_h}, Act::record},
        {"put, differs here", put, {other, std::nullopt}, Act::fetch},
        {"put, differs here, seen that", put, {other, seen_other}, Act::fetch},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(c.row, c.local), c.act) << c.name;
}

TEST(FileRules, RowsTakenOnlyInTheirOneShape) {
    const std::string h(64, 'a');
    const std::string put = R"({"h":")" + h + R"(","n":3})";
    struct Case {
        std::string key, value;
        bool taken;
    };
    // The key with a zero byte is built with its length, since a plain literal would end at "a"
    // and be taken. `_META./x` comes with a deletion to show that the path rules hold for
    // deletions as well as for puts.
    const Case cases[] = {
        {"a/b.txt", put, true},
        {"a/b.txt", k_del, true},
        {"_library/x/app.js", put, true},
        // unsafe paths
        {"../x", put, false},
        {"a/../../x", put, false},
        {"/etc/passwd", put, false},
        {"a//b", put, false},
        {"./a", put, false},
        {"", put, false},
        {".hidden", put, false},
        {"a/.git/config", put, false},
        {"_meta/space.json", put, false},
        {"a/_meta/x", put, false},
        {"_META./x", k_del, false},
        {"notes.table.jsonl", put, false},
        {std::string("a\0b", 3), put, false},
        // hashes and shapes
        {"a", R"({"n":3})", false},  // a put without a hash
        {"a", R"({"h":"","n":0})", false},
        {"a", R"({"h":")" + std::string(64, 'A') + R"(","n":3})", false},
        {"a", R"({"h":")" + std::string(63, 'a') + R"(","n":3})", false},
        {"a", R"({"h":")" + std::string(63, 'a') + R"(g","n":3})", false},
        {"a", R"({"h":"../../x","n":3})", false},
        {"a", R"({"h":")" + h + R"(","n":3,"table":true})", false},
        {"a", "not json", false},
        {"a", R"({"h":")" + h + R"(","n":-1})", false},
    };
    // The key and value are printed with a failure, since many cases differ in a single character.
    for (const auto& c : cases)
        EXPECT_EQ(read_row(c.key, 1, c.value).has_value(), c.taken) << c.key << " " << c.value;
}

// ---- pulls ----

TEST_F(FileStep, FetchesNewFilesAndAppliesEachRowOnce) {
    door_has("a.txt", "alpha");
    door_has("deep/er/b.bin", "beta");
    in.view = json{{"name", "Shared"}, {"role", "collaborator"}};
    auto out = run();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->name, "Shared");
    EXPECT_EQ(slurp(folder / "a.txt"), "alpha");
    EXPECT_EQ(slurp(folder / "deep/er/b.bin"), "beta");
    const auto s = state();
    EXPECT_EQ(s.seen.at("a.txt").h, hash_of("alpha"));
    EXPECT_EQ(s.applied.size(), 2u);
    EXPECT_GT(s.synced_at, 0u);
    // 5 bytes of "alpha" and 4 of "beta": the counter adds up the content fetched.
    EXPECT_EQ(in.fetched->load(), 9u);
    EXPECT_FALSE(own_row("a.txt"));  // a fetched file is not sent back

    // Cleared so that the counts below belong to the second run alone.
    door.asked.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("GET"), 0u);  // applied rows cost nothing
    EXPECT_EQ(door.count("PUT"), 0u);
}

TEST_F(FileStep, DeletionsRemoveOrKeepTheEditAside) {
    known("plain.txt", "old");
    known("notes.md", "old");
    // The state still holds the hash of "old" while the disk holds something else, so the deletion
    // finds an edit that no other device has. Removing the file would lose it.
    local("notes.md", "edited here");
    row("plain.txt", k_del);
    row("notes.md", k_del);
    row("never.txt", k_del);
    ASSERT_TRUE(run());
    EXPECT_FALSE(fs::exists(folder / "plain.txt"));
    EXPECT_FALSE(fs::exists(folder / "notes.md"));
    EXPECT_EQ(slurp(folder / conflict("notes", ".md")), "edited here");
    const auto s = state();
    // One copy was made; the unedited file and the one that was not here add nothing to the count.
    EXPECT_EQ(s.conflicts, 1u);
    EXPECT_FALSE(s.seen.contains("plain.txt"));
    // A deletion with nothing to delete is still marked, or each later exchange would consider it
    // again.
    EXPECT_TRUE(s.applied.contains("never.txt"));
    // The copy is an ordinary new file that this exchange already sent on.
    EXPECT_TRUE(own_row(conflict("notes", ".md")));
}

TEST_F(FileStep, ConflictNamesCountUpAndKeepTheExtension) {
    // Takes the plain conflict name beforehand, so the copy made below has to move on to "2"
    // instead of writing over it.
    local(conflict("r", ".md"), "first copy");
    local(".env", "secret here");  // a dot name has no extension, and hidden names never travel
    known("r.md", "old");
    // The disk now differs both from what was seen and from the row, so "theirs" takes the name
    // and "mine" has to be moved aside first.
    local("r.md", "mine");
    door_has("r.md", "theirs");
    ASSERT_TRUE(run());
    EXPECT_EQ(slurp(folder / "r.md"), "theirs");
    EXPECT_EQ(slurp(folder / conflict("r", ".md", "2")), "mine");
    // The dot that opens `.profile` does not begin an extension, so the suffix goes after the
    // whole name, and the folder part stays in front.
    EXPECT_EQ(ss::conflict_name(folder, "dir/.profile", "mk"), "dir/.profile (conflict, mk, " + today() + ")");
}

TEST_F(FileStep, AnEditOverTheSeenRowIsSentNotFetched) {
    known("doc.txt", "v1");
    // The row names the content last seen here, so it brings nothing new; the change is all on
    // this side.
    row("doc.txt", put_value("v1"));
    local("doc.txt", "v2 here");
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("GET"), 0u);
    EXPECT_EQ(door.count("PUT doc.txt?" + hash_of("v1")), 1u);  // with the base it replaces
    EXPECT_EQ(door.files.at("doc.txt"), "v2 here");
    EXPECT_EQ(own_row("doc.txt")->h, hash_of("v2 here"));
    EXPECT_EQ(state().seen.at("doc.txt").h, hash_of("v2 here"));
    // The mark of a send under way is taken off once the door has answered, and `seen` has moved
    // to the content that was sent.
    EXPECT_TRUE(state().sent.empty());
}

TEST_F(FileStep, MissingAndWrongContentAreNotApplied) {
    row("gone.txt", put_value("never served"));
    // The door answers for this path, but its bytes do not have the hash the row promises. That
    // has to count as missing, just like content that is not served at all.
    door.files["liar.txt"] = "other bytes";
    row("liar.txt", put_value("promised"));
    ASSERT_TRUE(run());
    const auto s = state();
    EXPECT_TRUE(s.missing.contains("gone.txt"));
    EXPECT_TRUE(s.missing.contains("liar.txt"));
    // The row stays unapplied, and that is what makes the next exchange try it again.
    EXPECT_FALSE(s.applied.contains("gone.txt"));
    EXPECT_FALSE(fs::exists(folder / "liar.txt"));
    // Once served, the next exchange fetches it and the path leaves `missing`.
    door.files["gone.txt"] = "never served";
    ASSERT_TRUE(run());
    EXPECT_FALSE(state().missing.contains("gone.txt"));
    EXPECT_EQ(slurp(folder / "gone.txt"), "never served");
}

TEST_F(FileStep, TheEchoOfAnInterruptedSendIsNotFetched) {
    local("mine.txt", "sent before");
    // The state a step leaves when it stops between noting a send and hearing its answer: `sent`
    // holds the hash, `seen` knows nothing of the path.
    ASSERT_TRUE(ss::update_state(folder, [&](ss::State& s) { s.sent["mine.txt"] = hash_of("sent before"); }));
    row("mine.txt", put_value("sent before"));
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("GET"), 0u);
    EXPECT_EQ(door.count("PUT"), 0u);
    const auto s = state();
    // The row carries the hash noted in `sent`, so the send did arrive: the mark goes and the file
    // becomes known, with no bytes moved either way.
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(s.seen.at("mine.txt").h, hash_of("sent before"));
}

TEST_F(FileStep, TheAllowanceAndOnDemandDecideWhatIsFetched) {
    door_has("small", "12345");
    door_has("big", std::string(100, 'x'));
    // With 50 bytes left the 5 of "small" fit and the 100 of "big" do not. One file over the
    // allowance does not stop the others.
    in.allowance->store(50);
    ASSERT_TRUE(run());
    EXPECT_TRUE(fs::exists(folder / "small"));
    EXPECT_FALSE(fs::exists(folder / "big"));
    EXPECT_EQ(state().over.at("big"), 100u);
    // 50 less the 5 bytes fetched; a file passed over costs nothing.
    EXPECT_EQ(in.allowance->load(), 45u);
    // Nothing but the allowance changes. The row was left unapplied, so a larger allowance is
    // enough to fetch it and to clear its entry in `over`.
    in.allowance->store(1000);
    ASSERT_TRUE(run());
    EXPECT_TRUE(fs::exists(folder / "big"));
    EXPECT_FALSE(state().over.contains("big"));

    door_has("later", "on demand");
    in.on_demand = true;
    // Leaving content for later is no failure: the run succeeds, and the row stays unapplied so
    // that it is not taken for a file that is here.
    ASSERT_TRUE(run());
    EXPECT_FALSE(fs::exists(folder / "later"));
    EXPECT_FALSE(state().applied.contains("later"));
}

TEST_F(FileStep, LargeFilesMoveInPartsAndResumeFromTheStagedLength) {
    // Two full parts and 1000 bytes more make three parts, so a break after the first leaves a
    // real remainder to resume.
    std::string big(ss::k_part_max * 2 + 1000, 'q');
    // Letters spread through the filler make its stretches differ, so a part written at the wrong
    // offset or left out shows up when the contents are compared.
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    door_has("video.bin", big);
    door.parts_left = 1;  // the way breaks after the first part
    ASSERT_FALSE(run());
    // The staged file is found by the content's hash and not by the path, so a later run that
    // wants the same content finds the bytes already there.
    const fs::path staged = *ss::staging(folder, hash_of(big));
    EXPECT_EQ(fs::file_size(staged), ss::k_part_max);
    EXPECT_FALSE(state().applied.contains("video.bin"));
    // Nothing half-done is placed or taken as seen.
    EXPECT_FALSE(fs::exists(folder / "video.bin"));
    EXPECT_FALSE(state().seen.contains("video.bin"));

    door.parts_left.reset();
    door.asked.clear();
    ASSERT_TRUE(run());
    // The first request of the second run starts at the staged length. Starting at 0 would fetch
    // the first part again.
    EXPECT_EQ(door.asked.front(), "PARTS video.bin@" + std::to_string(ss::k_part_max));
    EXPECT_EQ(slurp(folder / "video.bin"), big);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(state().applied.contains("video.bin"));
}

// A file saved here while a newer one came, whole or in parts, is kept
// beside it, whether the path was known unchanged or held nothing when the
// fetch began.
TEST_F(FileStep, AFileSavedHereWhileItsNewerVersionComesIsKeptBeside) {
    std::string big(ss::k_part_max * 2 + 1000, 'q');
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    // The large content comes in parts and the short one whole. Each is tried over a file already
    // known and over a path that held nothing, because the last look before placing must find the
    // new file in all four cases.
    const struct {
        const char* stem;
        bool known;
        std::string bytes;
    } cases[] = {
        {"known-parts", true, big},
        {"new-parts", false, big},
        {"known-whole", true, "the newer version"},
        {"new-whole", false, "the newer version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        const std::string name = std::string(c.stem) + ".bin";
        if (c.known) known(name, "the last version");
        door_has(name, c.bytes);
        // The door calls this while the step is fetching, after the step has decided what to do,
        // so a check made at the start cannot notice this save.
        door.while_fetching = [&] { local(name, "saved here meanwhile"); };
        ASSERT_TRUE(run());
        // The callback refers to variables of this loop pass, so it is taken off before they go.
        door.while_fetching = nullptr;
        EXPECT_EQ(slurp(folder / name), c.bytes);
        EXPECT_EQ(slurp(folder / conflict(c.stem, ".bin")), "saved here meanwhile");
    }
    // The count adds up over the four runs, which share one space.
    EXPECT_EQ(state().conflicts, std::size(cases));
}

TEST_F(FileStep, AStagedFileOfTheWrongContentIsDropped) {
    // Ten bytes over one part, so the content is staged and not fetched whole. Both contents have
    // the same length, which leaves the hash as the one thing that tells them apart.
    const std::string promised(ss::k_part_max + 10, 'p');
    row("x.bin", put_value(promised));
    door.files["x.bin"] = std::string(ss::k_part_max + 10, 'z');
    ASSERT_TRUE(run());
    // The staged file is at its full length with wrong bytes. Left in place, the next run would
    // resume from it and could not reach the right content.
    EXPECT_FALSE(fs::exists(*ss::staging(folder, hash_of(promised))));
    EXPECT_TRUE(state().missing.contains("x.bin"));
    EXPECT_FALSE(fs::exists(folder / "x.bin"));
}

// ---- sends ----

TEST_F(FileStep, SendsNewChangedAndRemovedFiles) {
    known("gone.txt", "was here");
    // Known in the state but gone from the disk, which is what a removal by the user looks like to
    // the step.
    fs::remove(folder / "gone.txt");
    door.files["gone.txt"] = "was here";
    local("new.txt", "fresh");
    ASSERT_TRUE(run());
    // The question mark ends the path, so a longer name that begins the same way does not count.
    EXPECT_EQ(door.count("PUT new.txt?"), 1u);
    // A deletion names the content it removes, as a changed file names the one it replaces.
    EXPECT_EQ(door.count("DELETE gone.txt?" + hash_of("was here")), 1u);
    EXPECT_EQ(own_row("new.txt")->n, 5u);
    const auto del = files->lock()->get("gone.txt");
    // The deletion stays in the log as a row with a value, so other devices can learn of it; a
    // missing row would tell them nothing.
    ASSERT_TRUE(del && del->value);
    EXPECT_TRUE(ss::FileOp::parse(*del->value)->del);
    EXPECT_FALSE(state().seen.contains("gone.txt"));
}

TEST_F(FileStep, RefusedSendsLeaveTheStateAsItWas) {
    for (const std::uint16_t status : {std::uint16_t{409}, std::uint16_t{400}, std::uint16_t{0}}) {
        SCOPED_TRACE(status);
        // Sets the file and its seen hash back to v1 on every pass, so no status is tried on what
        // the one before it left.
        known("doc.txt", "v1");
        local("doc.txt", "edit " + std::to_string(status));
        door.statuses["doc.txt"] = status;
        ASSERT_TRUE(run());
        EXPECT_EQ(state().seen.at("doc.txt").h, hash_of("v1"));
        // The mark of the send has to go as well, since one left behind would make a later row
        // with that hash look like this device's own.
        EXPECT_TRUE(state().sent.empty());
        EXPECT_FALSE(own_row("doc.txt"));
        // The next walk reports the change again.
        EXPECT_EQ(ss::changes_as_walked(folder, {}, state()).size(), 1u);
    }
}

TEST_F(FileStep, AViewerSendsNothing) {
    known("doc.txt", "v1");
    local("doc.txt", "v2");
    local("new.txt", "n");
    in.may_send = false;
    // Asking for a path again does not get round the missing right to send.
    in.wanted = {"doc.txt"};
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("PUT"), 0u);
    EXPECT_EQ(door.count("DELETE"), 0u);
    EXPECT_TRUE(state().sent.empty());
    // No row was written either, so the log does not claim changes that this device could not
    // send.
    EXPECT_EQ(files->lock()->key_count(), 0u);
}

// Sends go only from the space's own files: nothing found through a
// symbolic link, or asked for again through one, is read, whether a link
// row names the link or it was made by hand, to a file or to a folder.
TEST_F(FileStep, NothingIsSentThroughALink) {
    const fs::path far = tmp.path() / "elsewhere";
    spill(far / "secret.txt", "secret");
    spill(far / "d" / "f.txt", "far");
    fs::create_symlink(far / "secret.txt", folder / "leak.txt");
    fs::create_directory_symlink(far / "d", folder / "by_hand");
    fs::create_directory_symlink(far / "d", folder / "linked");
    fs::create_directories(folder / "own");
    fs::create_symlink(far / "secret.txt", folder / "own" / "leak.txt");
    // Here `linked` is both a symbolic link on disk and a link the space knows of, while `by_hand`
    // is on disk alone.
    in.links = {{"linked", space::Link{true, 0, "", ""}}};
    local("plain.txt", "mine");
    // Every row names the very bytes that lie behind its link. The hashes would match if the files
    // were read, so the link itself has to be what keeps them back.
    const std::pair<std::string, std::string> asked[] = {
        {"leak.txt", "secret"}, {"by_hand/f.txt", "far"}, {"linked/f.txt", "far"}, {"own/leak.txt", "secret"}};
    for (const auto& [path, bytes] : asked) {
        row(path, put_value(bytes));
        in.wanted.push_back(path);
    }
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("PUT plain.txt?"), 1u);
    // The plain file is the one send in all, so none of the four paths went out, whether found by
    // the walk or asked for by name.
    EXPECT_EQ(door.count("PUT"), 1u);
}

TEST_F(FileStep, WantedPathsAreResentOnlyWhenTheyHoldTheirRow) {
    known("a.txt", "aaa");
    row("a.txt", put_value("aaa"));
    known("b.txt", "old");
    row("b.txt", put_value("old"));
    // b.txt no longer holds the content its row names, so it cannot answer a request for that
    // content; what goes out is the edit.
    local("b.txt", "changed");
    // The edit is refused so that the row of b.txt stays the old one through the whole step.
    door.statuses["b.txt"] = 409;
    // The last three have to be passed over quietly: one climbs out, one lies in `_meta`, and one
    // has neither a row nor a file.
    in.wanted = {"a.txt", "b.txt", "../etc/passwd", "_meta/space.json", "nope.txt"};
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("PUT a.txt?"), 1u);
    EXPECT_EQ(door.count("PUT b.txt?"), 1u);  // only the push of the edit, not a re-send
    EXPECT_EQ(door.count("PUT ../"), 0u);
    EXPECT_EQ(door.count("PUT _meta"), 0u);
}

// Paths the rules refuse, from the door's rows, on this device's disk or
// refused by the door when sent, are each said once, kept in the state, and
// stop none of the files beside them.
TEST_F(FileStep, RefusedNamesAreSaidOnceAndStopNothingElse) {
    std::vector<std::string> said;
    in.say = [&](std::string_view line) { said.emplace_back(line); };
    for (const std::string key : {"../up.txt", "_meta/x", "_META./y", "_meta /z", ".hidden"})
        row(key, put_value("refused"));
    // `_metadata` and `_meta x` begin like the reserved folder but are ordinary names. Comparing
    // only the first letters would refuse them.
    door_has("_metadata/theirs.txt", "theirs");
    door_has("_meta x/theirs.txt", "theirs too");
    local("tab\there.txt", "tab");
    // The literal is split because a hex escape runs on through every hex digit after it: the d of
    // "dir" would become part of the character.
    local("ctl\x01" "dir/in.txt", "in");
    local("a refused by the door.txt", "sent, refused");
    door.bad["a refused by the door.txt"] = "a file name may not hold what this one holds";
    local("mine.txt", "mine");
    local("beside/mine.txt", "mine too");

    // The second pass meets the same refusals with the state of the first. It must come out the
    // same and add nothing to `said`.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto out = run();
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(slurp(folder / "_metadata" / "theirs.txt"), "theirs");
        EXPECT_EQ(slurp(folder / "_meta x" / "theirs.txt"), "theirs too");
        EXPECT_EQ(door.files["mine.txt"], "mine");
        EXPECT_EQ(door.files["beside/mine.txt"], "mine too");
        EXPECT_TRUE(own_row("mine.txt"));
        EXPECT_FALSE(own_row("a refused by the door.txt"));
        EXPECT_EQ(door.count("PUT tab"), 0u);
        EXPECT_EQ(door.count("PUT ctl"), 0u);
        EXPECT_FALSE(fs::exists(folder / ".." / "up.txt"));
    }
    // Sent again, since the door may take it later, but said once.
    EXPECT_EQ(door.count("PUT a refused by the door.txt"), 2u);
    const ss::Refusals refused = state().refused;
    // Five from the rows, two from the disk and one from the door. For the control character in a
    // folder's name the folder is the entry, not the file inside it.
    EXPECT_EQ(refused.size(), 8u);
    for (const std::string path : {"../up.txt", "_meta/x", "_META./y", "_meta /z", ".hidden", "tab\there.txt",
                                   "ctl\x01" "dir", "a refused by the door.txt"})
        EXPECT_TRUE(refused.contains(path)) << path;
    // A refusal by the door keeps its status in front of the door's own words.
    EXPECT_EQ(refused.at("a refused by the door.txt"), "400: a file name may not hold what this one holds");
    ASSERT_EQ(said.size(), refused.size());
    // The line shown to a person has the tab written out as \x09, while the key in the state keeps
    // the real character.
    EXPECT_NE(std::find(said.begin(), said.end(), "tab\\x09here.txt is not synced: a name holds a control character"),
              said.end());

    // Gone from disk, from the rows, or taken by the door: forgotten.
    fs::remove(folder / "tab\there.txt");
    door.bad.clear();
    // Takes the row away altogether, where a deletion row would still carry the refused name.
    ASSERT_TRUE(files->lock()->put("owner:did:dht:other", "../up.txt", std::nullopt));
    ASSERT_TRUE(run());
    EXPECT_FALSE(state().refused.contains("tab\there.txt"));
    EXPECT_FALSE(state().refused.contains("a refused by the door.txt"));
    EXPECT_TRUE(own_row("a refused by the door.txt"));
    // That folder is still on disk, so its refusal stays, and it is not said a second time.
    EXPECT_TRUE(state().refused.contains("ctl\x01" "dir"));
    EXPECT_EQ(said.size(), 8u);
}

// ---- the state on every path ----

TEST_F(FileStep, AFailureKeepsWhatWasPlacedAndTheErrorGoesBack) {
    door_has("a.txt", "first");
    door_has("b.txt", "second");
    door.broken.insert("b.txt");
    // One file to a batch, so a.txt is fetched and placed before b.txt breaks the run; in a shared
    // batch the two might fail together.
    in.batch = 1;
    ASSERT_TRUE(ss::update_state(folder, [](ss::State& s) { s.error = "before"; }));
    auto out = run();
    ASSERT_FALSE(out);
    const auto s = state();
    // The state was saved although the step failed. Without it the file already placed would look
    // like a new local one at the next run.
    EXPECT_TRUE(s.seen.contains("a.txt"));
    EXPECT_TRUE(s.applied.contains("a.txt"));
    EXPECT_EQ(s.error, "before");  // the step never writes an error itself
    door.broken.clear();
    ASSERT_TRUE(run());
    // A step that succeeds clears the error that an earlier exchange left.
    EXPECT_TRUE(state().error.empty());
}

TEST_F(FileStep, WorkWithoutAStateFileWritesOne) {
    // The space is new and there is nothing to fetch or send, so the file can come from the end of
    // the step alone.
    ASSERT_FALSE(fs::exists(ss::State::file(folder)));
    ASSERT_TRUE(run());
    EXPECT_TRUE(fs::exists(ss::State::file(folder)));
}

TEST_F(FileStep, WhatOthersSavedMeanwhileIsKept) {
    door_has("a.txt", "alpha");
    // The step calls this while it is at work, which puts another writer's save between its own
    // reading and saving of the state. Writing back a copy loaded earlier would drop up.txt.
    in.shelves = [&](ss::State&) -> Result<void> {
        // Another writer (an upload) records a file while the step runs.
        local("up.txt", "u");
        return ss::update_state(folder, [&](ss::State& s) { ss::note_seen(s, folder, "up.txt", hash_of("u")); });
    };
    ASSERT_TRUE(run());
    EXPECT_TRUE(state().seen.contains("up.txt"));
    EXPECT_TRUE(state().seen.contains("a.txt"));
    EXPECT_EQ(door.count("PUT"), 0u);  // known as the upload left it: nothing to send
}

// A file system on which one name cannot be removed.
class KeepsOne : public EnvWrapper {
public:
    KeepsOne(std::string name) : EnvWrapper(Env::system()), name_(std::move(name)) {}
    // Files are removed through open folders, so wrapping the folder handed out here is what
    // brings the removals under control.
    Result<std::unique_ptr<Folder>> open_folder(const fs::path& path) override {
        return wrap(TRY(target().open_folder(path)));
    }

private:
    class Kept : public FolderWrapper {
    public:
        Kept(std::unique_ptr<Folder> in, const std::string& name) : FolderWrapper(std::move(in)), name_(name) {}
        Result<void> remove(std::string_view n) override {
            // Compares the last name alone, so the file is kept in whatever folder it lies; other
            // names go to the real file system.
            if (n == name_) return fail(ErrorKind::io, "cannot remove " + name_);
            return target().remove(n);
        }

    protected:
        // Folders opened from this one are wrapped too, or a removal further down would slip past.
        std::unique_ptr<Folder> wrap(std::unique_ptr<Folder> opened) override {
            return std::make_unique<Kept>(std::move(opened), name_);
        }

    private:
        // Refers to the name held by the KeepsOne that opened the folder, so that object has to
        // outlive its folders.
        const std::string& name_;
    };
    std::unique_ptr<Folder> wrap(std::unique_ptr<Folder> f) { return std::make_unique<Kept>(std::move(f), name_); }
    std::string name_;
};

TEST_F(FileStep, AFailedLocalDeleteKeepsTheFileKnown) {
    KeepsOne env("stuck.txt");
    in.env = &env;
    known("stuck.txt", "here");
    row("stuck.txt", k_del);
    // One file that cannot be removed does not fail the step.
    ASSERT_TRUE(run());
    EXPECT_TRUE(fs::exists(folder / "stuck.txt"));
    const auto s = state();
    EXPECT_TRUE(s.seen.contains("stuck.txt"));  // else the next walk would send it back
    // Unapplied, the deletion is tried again at the next exchange.
    EXPECT_FALSE(s.applied.contains("stuck.txt"));
    EXPECT_EQ(door.count("PUT"), 0u);
}

// Counts the flushes of each folder below a space, by the Env or through an
// open folder, and can fail those of one. At each it notes the files of that
// folder that the sync state on disk has forgotten already: a removal is
// durable only once its folder is flushed, so the state must not be ahead.
class FolderFlushes : public EnvWrapper {
public:
    FolderFlushes(Env& target, fs::path space, std::set<std::string> removed)
        : EnvWrapper(target), space_(std::move(space)), removed_(std::move(removed)) {}

    std::optional<std::string> failing;  // the folder whose flushes fail
    std::map<std::string, int> flushes;  // below the space, "" for itself; `_meta` left out
    std::vector<std::string> ahead;      // forgotten by the saved state before their folder flushed

    // The other way to flush a folder is sync() on an open one. Both go through flushed(), so a
    // folder counts the same whichever way the step takes.
    Result<void> sync_folder(const fs::path& path) override {
        return flushed(path, [&] { return target().sync_folder(path); });
    }
    Result<std::unique_ptr<Folder>> open_folder(const fs::path& path) override {
        return std::unique_ptr<Folder>(std::make_unique<Counted>(*this, TRY(target().open_folder(path))));
    }

private:
    Result<void> flushed(const fs::path& path, const std::function<Result<void>()>& flush) {
        // The folder's path below the space: `space/a/b` gives "a/b". The space itself gives ".",
        // which becomes "" to match the parent path of a file at the top.
        std::string at = path.lexically_normal().lexically_relative(space_).generic_string();
        if (at == ".") at.clear();
        // Flushes in `_meta` or outside the space are passed on uncounted, since they are not of
        // folders the deletions touched.
        if (at.starts_with("_meta") || at.starts_with("..")) return flush();
        {
            std::lock_guard lock(mutex_);
            ++flushes[at];
            // Read before the real flush below. A removed file that the saved state no longer
            // lists at this point was forgotten while its removal could still be undone.
            const auto saved = ss::State::load(space_);
            for (const auto& file : removed_)
                if (fs::path(file).parent_path().generic_string() == at && !saved.seen.contains(file))
                    ahead.push_back(file);
        }
        // Reached after the counting, so a failing flush is counted like the others. While
        // `failing` is unset it equals no folder, not even "".
        if (failing == at) return fail(ErrorKind::io, "flushing " + path.string() + ": input/output error");
        return flush();
    }

    class Counted : public FolderWrapper {
    public:
        Counted(FolderFlushes& env, std::unique_ptr<Folder> in) : FolderWrapper(std::move(in)), env_(env) {}
        Result<void> sync() override {
            return env_.flushed(path(), [&] { return target().sync(); });
        }

    protected:
        // A folder opened from a counted one is counted too, which brings the deeper folders in.
        std::unique_ptr<Folder> wrap(std::unique_ptr<Folder> opened) override {
            return std::make_unique<Counted>(env_, std::move(opened));
        }

    private:
        FolderFlushes& env_;
    };

    fs::path space_;
    std::set<std::string> removed_;
    std::mutex mutex_;
};

// Deletions of one step spread over several folders: each folder touched is
// flushed once, after its files are gone and before the state forgets them.
// A folder whose flush fails keeps its files known and their deletions not
// applied, so that after a power cut undid those removals the next step
// applies them again; the other folders' removals hold.
TEST_F(FileStep, ADeletionBatchFlushesEachTouchedFolderOnce) {
    // Thirteen files in four folders, one of them nested in another, so a flush per file would
    // show as 4 for `a/b` and not as 1.
    const std::vector<std::string> gone{"top.txt",  "a/f0",   "a/f1",   "a/f2",   "a/b/f0", "a/b/f1", "a/b/f2",
                                        "a/b/f3", "c/f0",   "c/f1",   "c/f2",   "c/f3",   "c/f4"};
    const std::map<std::string, int> touched{{"", 1}, {"a", 1}, {"a/b", 1}, {"c", 1}};
    // A file that is not deleted in a folder that is touched: it has to survive the removals, the
    // cut and the second run.
    const std::string stays = "a/stays.txt";
    struct Case {
        const char* name;
        std::optional<std::string> failing;
    };
    for (const Case& c : {Case{"every flush holds", std::nullopt}, Case{"a/b fails to flush", "a/b"}}) {
        SCOPED_TRACE(c.name);
        // A space of its own for each case, so the second does not start from the first one's
        // state.
        folder = tmp.path() / (c.failing ? "failing" : "holding");
        auto made = testing::step_in(folder);
        ASSERT_TRUE(made) << made.error().message;
        in = std::move(*made);
        files = in.files;
        door.asked.clear();
        for (const auto& p : gone) known(p, "bytes of " + p);
        known(stays, "kept");
        for (const auto& p : gone) row(p, k_del);
        const auto in_failing = [&](const std::string& p) {
            return c.failing && fs::path(p).parent_path().generic_string() == *c.failing;
        };

        {
            // The counting environment sits on top of the one that can lose power. A flush failed
            // on purpose stops in the upper one, so the lower one still holds that folder's
            // removals as not durable.
            testing::FaultEnv durable(folder, 3);
            FolderFlushes env(durable, folder, {gone.begin(), gone.end()});
            env.failing = c.failing;
            in.env = &env;
            // A folder that fails to flush is left for the next step and is no failure of this
            // one.
            ASSERT_TRUE(run());
            EXPECT_EQ(env.flushes, touched) << "a folder flushed per file, or one left unflushed";
            EXPECT_TRUE(env.ahead.empty()) << "the state forgot " << env.ahead.front() << " before its folder flushed";
            const auto s = state();
            for (const auto& p : gone) {
                SCOPED_TRACE(p);
                // The files are gone from view in both cases; what differs is whether the removal
                // would outlast a cut, and the state has to follow that.
                EXPECT_FALSE(fs::exists(folder / p));
                EXPECT_EQ(s.seen.contains(p), in_failing(p));
                EXPECT_EQ(s.applied.contains(p), !in_failing(p));
            }
            // Undoes what was not flushed, so the files of `a/b` come back in the failing case.
            durable.power_cut(testing::FaultEnv::Tails::none);
        }
        for (const auto& p : gone) EXPECT_EQ(fs::exists(folder / p), in_failing(p)) << p;
        EXPECT_EQ(slurp(folder / stays), "kept");

        // Started again: only the deletions that did not hold apply again.
        FolderFlushes again(Env::system(), folder, {gone.begin(), gone.end()});
        in.env = &again;
        ASSERT_TRUE(run());
        // After a failed flush `a/b` alone is worked on again; when every flush held there is
        // nothing left to do, and no folder is flushed.
        const std::map<std::string, int> refolded =
            c.failing ? std::map<std::string, int>{{*c.failing, 1}} : std::map<std::string, int>{};
        EXPECT_EQ(again.flushes, refolded);
        const auto s = state();
        for (const auto& p : gone) {
            SCOPED_TRACE(p);
            EXPECT_FALSE(fs::exists(folder / p));
            EXPECT_FALSE(s.seen.contains(p));
            EXPECT_TRUE(s.applied.contains(p));
        }
        EXPECT_EQ(slurp(folder / stays), "kept");
        EXPECT_TRUE(s.seen.contains(stays));
        EXPECT_EQ(door.count("PUT"), 0u) << "a removed file was sent back";
        EXPECT_EQ(door.count("DELETE"), 0u);
        // `again` ends with this loop pass, so the step must not keep pointing at it.
        in.env = &Env::system();
        if (HasFailure()) return;
    }
}

// Deletions applied, then the power goes: whatever of the burst a cut
// undid is applied again, and no removed file comes back as a new one that
// the next walk would send everywhere.
TEST_F(FileStep, APowerCutAfterDeletionsBringsNoFileBack) {
    std::vector<std::string> gone, kept;
    // The numbers 2, 5 and 8 are kept and the other six go, spread over d0 and d1, so each folder
    // has both files to remove and files to keep.
    for (int i = 0; i < 9; ++i) (i % 3 == 2 ? kept : gone).push_back("d" + std::to_string(i % 2) + "/f" + std::to_string(i));
    // A fresh space folder with every file known and a deletion row for
    // each of `gone`.
    const auto fresh = [&](const std::string& name) {
        folder = tmp.path() / name;
        auto made = testing::step_in(folder);
        ASSERT_TRUE(made) << made.error().message;
        in = std::move(*made);
        files = in.files;
        door.asked.clear();
        for (const auto& p : gone) known(p, "bytes of " + p);
        for (const auto& p : kept) known(p, "bytes of " + p);
        for (const auto& p : gone) row(p, k_del);
    };
    std::uint64_t budget = 0;
    {
        fresh("dry");
        // A run without a cut counts the calls the step makes, which gives the loop below every
        // place to cut at.
        testing::FaultEnv dry(folder, 0);
        in.env = &dry;
        ASSERT_TRUE(run());
        budget = dry.calls();
    }
    // Guards the loop: with fewer calls than deletions the environment would not be seeing the
    // work, and the cuts would prove little.
    ASSERT_GT(budget, gone.size());
    // 0: the step ends, then the power goes.
    for (std::uint64_t cut = 0; cut < budget; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(budget) + " calls");
        // Each cut starts in a new folder, so what one cut left behind does not reach the next.
        fresh("cut" + std::to_string(cut));
        {
            testing::FaultEnv env(folder, cut);
            in.env = &env;
            env.cut_after(cut);
            (void)run();
            // Odd cuts leave some of what was not yet durable and even cuts leave none, so both
            // kinds of remains are tried.
            env.power_cut(cut % 2 ? testing::FaultEnv::Tails::some : testing::FaultEnv::Tails::none);
        }
        // The next start is on the real file system. The environment of the cut is gone by now, so
        // the pointer is replaced before the step runs.
        in.env = &Env::system();
        ASSERT_TRUE(run());
        for (const auto& p : gone) {
            EXPECT_FALSE(fs::exists(folder / p)) << p;
            // A file that came back while the state had forgotten it would be taken for a new one
            // and sent to every device.
            EXPECT_EQ(door.count("PUT " + p + "?"), 0u) << p << " was sent back";
            EXPECT_FALSE(own_row(p)) << p;
        }
        // The opposite mistake: a kept file lost by the cut, or taken for one removed here and
        // deleted at the door.
        for (const auto& p : kept) {
            EXPECT_EQ(slurp(folder / p), "bytes of " + p);
            EXPECT_EQ(door.count("DELETE " + p), 0u) << p << " was deleted";
        }
        if (HasFailure()) return;
    }
}

// ---- rows that mean harm ----

TEST_F(FileStep, HostileRowsChangeNothingOutsideAndHonestRowsGoOn) {
    const fs::path outside = tmp.path() / "outside.txt";
    spill(outside, "keep me");
    spill(tmp.path() / "elsewhere" / "victim.txt", "keep me too");
    fs::create_directories(folder / "linked");
    // `via` is a link on disk that leads out of the space, while `linked` is a plain folder here
    // that the space records as a link. The rows below try both.
    fs::create_symlink(tmp.path() / "elsewhere", folder / "via");
    spill(folder / "linked" / "own.txt", "linked content");
    in.links = {{"linked", space::Link{true, 0, "", ""}}};
    const std::string evil = "evil bytes";
    // The door does serve these bytes, so the path has to be what stops them and not a lack of
    // content.
    door.files["../outside.txt"] = evil;
    for (const std::string key : {"../outside.txt", "a/../../outside.txt", "/abs.txt", ".hidden", "d/.git/config",
                                  "_meta/space.json", "_meta/sync/state.json", "t.table.jsonl", "a//b"})
        row(key, put_value(evil));
    row("_meta/space.json", k_del);
    // The three rows from here on have good paths but no hash, one shaped like a path, and one in
    // capitals. A hash names a staged file, so a wrong shape must be refused before it is used.
    row("nohash.txt", R"({"n":10})");
    row("badhash.txt", R"({"h":"../../../outside.txt","n":10})");
    row("upper.txt", R"({"h":")" + std::string(64, 'F') + R"(","n":10})");
    row("via/victim.txt", k_del);  // a deletion through a link on disk
    row("via/new.txt", put_value(evil));
    row("linked/own.txt", k_del);  // a deletion under a folder link
    row("linked/put.txt", put_value(evil));
    door_has("honest.txt", "honest");
    door.files["via/new.txt"] = evil;
    door.files["linked/put.txt"] = evil;

    auto out = run();
    // Bad rows are passed over and do not fail the step; otherwise one of them could hold up the
    // whole space.
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_EQ(slurp(tmp.path() / "elsewhere" / "victim.txt"), "keep me too");
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "new.txt"));
    EXPECT_EQ(slurp(folder / "linked" / "own.txt"), "linked content");
    EXPECT_FALSE(fs::exists(folder / "linked" / "put.txt"));
    EXPECT_FALSE(fs::exists(folder / ".hidden"));
    EXPECT_FALSE(fs::exists(folder / "nohash.txt"));
    // Not even the folder for staged parts was made, so none of the refused content got as far as
    // being staged.
    EXPECT_FALSE(fs::exists(folder / "_meta" / "sync" / "parts"));
    EXPECT_EQ(slurp(folder / "honest.txt"), "honest");
    EXPECT_EQ(door.count("GET"), 1u);  // the honest row alone
    // Nothing lost later: the state knows no hostile path, and the next
    // exchange sends nothing back.
    const auto s = state();
    // The honest row alone. A refused row marked as applied or as missing would be treated as a
    // file of this space later on.
    EXPECT_EQ(s.applied.size(), 1u);
    EXPECT_TRUE(s.missing.empty());
    door.asked.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("DELETE"), 0u);
    EXPECT_EQ(door.count("GET"), 0u);
}

TEST_F(FileStep, HostileDeletionsRemoveOnlyWhatMembersMaySync) {
    spill(tmp.path() / "elsewhere" / "victim.txt", "theirs");
    fs::create_symlink(tmp.path() / "elsewhere", folder / "via");
    in.links = {{"linked", space::Link{true, 0, "", ""}}};
    // `path` is what the row names and `file` is what would be lost if it were followed. For the
    // link on disk and the path that climbs out, that file lies outside the space.
    struct Case {
        const char* what;
        std::string path;
        fs::path file;  // what must stay
    };
    const Case cases[] = {
        {"the space's record", "_meta/space.json", folder / "_meta" / "space.json"},
        {"the file log itself", "_meta/tables/_files.table.jsonl", folder / "_meta" / "tables" / "_files.table.jsonl"},
        {"a hidden file", ".env", folder / ".env"},
        {"a hidden folder's file", "d/.git/config", folder / "d" / ".git" / "config"},
        {"_meta below the top", "a/_meta/x", folder / "a" / "_meta" / "x"},
        {"a table log as content", "notes.table.jsonl", folder / "notes.table.jsonl"},
        {"through a link on disk", "via/victim.txt", tmp.path() / "elsewhere" / "victim.txt"},
        {"under a folder link", "linked/own.txt", folder / "linked" / "own.txt"},
        {"climbing out", "../outside.txt", tmp.path() / "outside.txt"},
    };
    for (const auto& c : cases) {
        // Files that are there already are left as they are: writing over the space's record or
        // its file log would break the space under test.
        if (!fs::exists(c.file)) spill(c.file, "keep");
        row(c.path, k_del);
    }
    // One deletion that is allowed, to show that the step did apply deletions while it refused the
    // others.
    known("honest.txt", "gone soon");
    row("honest.txt", k_del);

    ASSERT_TRUE(run());
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(c.file)) << c.what;
    EXPECT_FALSE(fs::exists(folder / "honest.txt"));
    EXPECT_EQ(door.count("DELETE"), 0u);
    EXPECT_EQ(state().applied.size(), 1u);
}

TEST_F(FileStep, SmallFilesTravelInBatchesNotOneByOne) {
    // A hundred files over seven folders, each with its own content, so a batch that mixed up its
    // answers would show when the files are compared.
    for (int i = 0; i < 100; ++i) door_has("d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x" + std::to_string(i));
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("GET"), 100u);
    std::size_t largest = 0;
    for (auto b : door.batches) largest = std::max(largest, b);
    // The batch is filled to its limit and not passed; the bound on the number of batches shows
    // that they do not go out nearly empty.
    EXPECT_EQ(largest, in.batch);
    EXPECT_LE(door.batches.size(), 4u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(slurp(folder / ("d" + std::to_string(i % 7) + "/f" + std::to_string(i))), "x" + std::to_string(i));

    const std::size_t sends = 2 * in.batch + 6;
    for (std::size_t i = 0; i < sends; ++i) local("up/u" + std::to_string(i), "u" + std::to_string(i));
    door.batches.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("PUT up/"), sends);
    EXPECT_EQ(door.batches.size(), 3u);  // two whole batches and the six left
}

// A folder removed here: its deletions go beside the puts, in a batch
// wider than the window of sends; puts still go a window at a time.
TEST_F(FileStep, ARunOfDeletionsGoesInOneWideBatch) {
    // More than three windows of deletions, so sending them a window at a time would take at least
    // four batches and show in the counts below.
    const std::size_t count = 3 * in.batch + 5;
    // Counting from 1000 keeps the names at one length, so they sort in the order of their
    // numbers.
    for (std::size_t i = 0; i < count; ++i) known("gone/f" + std::to_string(1000 + i), "g" + std::to_string(i));
    fs::remove_all(folder / "gone");
    // More than one window of puts, so they cannot all travel in one batch.
    const std::size_t puts = in.batch + 6;
    for (std::size_t i = 0; i < puts; ++i) local("later/n" + std::to_string(i), "n" + std::to_string(i));
    ASSERT_TRUE(run());
    EXPECT_EQ(door.count("DELETE gone/"), count);
    EXPECT_EQ(door.count("PUT later/"), puts);
    std::size_t sent = 0, widest = 0;
    for (const std::size_t b : door.batches) sent += b, widest = std::max(widest, b);
    // Deletions and puts together, each sent once: nothing was left out or repeated where the
    // batches meet.
    EXPECT_EQ(sent, count + puts);
    EXPECT_GE(widest, count) << "the deletions went a window at a time";
    // The puts need two batches, and the deletions may add one more at most.
    EXPECT_LE(door.batches.size(), 3u);
    const auto s = state();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = "gone/f" + std::to_string(1000 + i);
        EXPECT_FALSE(s.seen.contains(path)) << path;
        const auto del = files->lock()->get(path);
        // Checked path by path, so a wide batch has to record every one of its answers, both in
        // the state and as a row in the log.
        ASSERT_TRUE(del && del->value) << path;
        EXPECT_TRUE(ss::FileOp::parse(*del->value)->del) << path;
    }
}

}  // namespace
}  // namespace tarnwick::daemon::files::file_step_test

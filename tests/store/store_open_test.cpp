// Opening a store: its files, reading a log, the meta file, checkpoints and
// the compaction an opening may run.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

#include "store_test_util.hpp"

namespace tarnwick::store::testing::store_open_test {
namespace {

// Wall-clock milliseconds since the epoch, the same scale the tests expect in the times of
// checkpoint marks, so a value taken here can be compared with a mark or written into one.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Builds the log line of an op without a value. An empty `by` leaves the origin out and sets oseq
// to 0; otherwise oseq equals seq, as for ops the named replica numbered itself.
std::string deletion_line(std::uint64_t seq, std::uint64_t hlc, std::string_view key, std::string_view by = "") {
    Op o = op(std::string(key)).deletion().hlc(hlc).by(std::string(by), by.empty() ? 0 : seq);
    o.seq = seq;
    return line_of(o);
}

// `marks` and `readers` go into the text unquoted, so both must already be valid JSON: a list of
// [seq, milliseconds] pairs and an object from reader to seq. The compaction fields are fixed at
// 0, the state of a log that was never compacted.
std::string meta_text(std::uint64_t next_seq, std::string_view marks, std::string_view readers = "{}") {
    return "{\"version\":2,\"compacted_to\":0,\"compacted_at\":0,\"folded\":0,\"next_seq\":" + std::to_string(next_seq) +
           ",\"readers\":" + std::string(readers) + ",\"marks\":" + std::string(marks) + "}";
}

using StoreOpen = StoreDir;

TEST_F(StoreOpen, NewStoreLeavesFoldersEmptyLogAndDefaultMeta) {
    // Taken before the opening, so the time of the first mark can't be lower than this.
    const auto before = now_ms();
    {
        Store s = open();
        EXPECT_EQ(s.next_seq(), 1u);
        EXPECT_EQ(s.hlc(), 0u);
        EXPECT_TRUE(s.ops().empty());
    }
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(fs::file_size(log), 0u);
    const std::string text = slurp(meta);
    auto m = Meta::from_text(text);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->marks.size(), 1u);
    const auto at = m->marks[0].second;
    EXPECT_GE(at, before);
    // Compares the whole text, so member order, indentation and the missing final line feed are
    // all part of what is checked. The mark's time is the only part that changes between runs and
    // is put in from the parsed meta.
    EXPECT_EQ(text, "{\n  \"version\": 2,\n  \"compacted_to\": 0,\n  \"compacted_at\": 0,\n  \"folded\": 0,\n"
                    "  \"next_seq\": 1,\n  \"peers\": {},\n  \"synced_at\": 0,\n  \"readers\": {},\n  \"pushed\": {},\n"
                    "  \"marks\": [\n    [\n      0,\n      " +
                        std::to_string(at) + "\n    ]\n  ]\n}");
}

TEST_F(StoreOpen, CheckpointOnlyWhenTheLogGrew) {
    { open(); }
    // Replacing the meta file by a new one would change its inode, so an equal inode after the
    // second opening shows that no replacement took place.
    const auto first = inode_of(meta);
    { open(); }
    EXPECT_EQ(inode_of(meta), first) << "an opening without writes leaves the meta file alone";
    {
        Store s = open();
        ASSERT_TRUE(s.put("w", "k", "v"));
    }
    {
        Store s = open();
        // The mark at seq 0 comes from the very first opening. The put then took seq 1, so this
        // opening finds a longer log and adds a mark at 1; the opening in between added none.
        ASSERT_EQ(s.meta().marks.size(), 2u);
        EXPECT_EQ(s.meta().marks[1].first, 1u);
    }
}

TEST(ReadLog, Lines) {
    const std::string good = line(1, 1, "k", "v");
    const std::string good2 = line(2, 2, "k", "w");
    // The first 20 bytes of a good line, which is neither a complete JSON object nor ended by a
    // line feed.
    const std::string cut = good.substr(0, 20);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t ops;         // when it reads
        std::uint64_t bad_line;  // 0: reads
    };
    const std::vector<Case> cases = {
        {"empty file", "", 0, 0},
        {"two lines", good + good2, 2, 0},
        {"empty lines skipped", "\n\n" + good + "\n" + good2, 2, 0},
        {"cut last line", good + cut, 1, 0},
        {"cut last line with its line feed", good + cut + "\n", 1, 0},
        {"crlf", good.substr(0, good.size() - 1) + "\r\n", 1, 0},
        {"last line without line feed", good + good2.substr(0, good2.size() - 1), 2, 0},
        {"bad line then two line feeds", good + cut + "\n\n", 0, 2},
        {"bad line then a good one", good + cut + "\n" + good2, 0, 2},
        {"numbered with empty lines", "\n\n" + good + cut + "\n" + good2, 0, 4},
        {"spaces are not an empty line", good + "   \n" + good2, 0, 2},
    };
    for (const auto& c : cases) {
        auto r = read_log(c.bytes);
        if (c.bad_line == 0) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(r->size(), c.ops) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, StoreError::Corrupt) << c.name;
            EXPECT_TRUE(r.error().text().starts_with("corrupt op-log line " + std::to_string(c.bad_line) + ": "))
                << c.name << ": " << r.error().text();
        }
    }
}

// A crash can leave half a line at the end; the store must open without it,
// and what it appends next must stay readable.
TEST_F(StoreOpen, TruncatedMidLineReopensAndKeepsWriting) {
    struct Case {
        const char* name;
        std::size_t cut_from_end;
        bool leave_line_feed;
    };
    // A cut of 15 bytes ends inside the last op's JSON. A cut of 2 removes just the closing brace
    // and the line feed, the shortest cut that still makes the line unreadable; a cut of 1 would
    // leave a whole op.
    const std::vector<Case> cases = {{"mid-line", 15, false}, {"mid-line with a line feed", 15, true}, {"only the closing brace and line feed", 2, false}};
    for (const auto& c : cases) {
        // Removes log and meta together, so each case numbers its ops from 1 again.
        fs::remove_all(space / "_meta");
        {
            Store s = open();
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.put("w", "k" + std::to_string(i), "v"));
        }
        const auto size = fs::file_size(log);
        fs::resize_file(log, size - c.cut_from_end);
        if (c.leave_line_feed) {
            std::ofstream(log, std::ios::app) << "\n";
        }
        {
            Store s = open();
            // Ten ops were written and the tenth, k9, was cut. The half line has to be gone from
            // the file before the next append, or "after" would be joined to it and the third
            // opening could not read it.
            ASSERT_EQ(s.ops().size(), 9u) << c.name;
            EXPECT_EQ(s.get("k9"), std::nullopt) << c.name;
            ASSERT_TRUE(s.put("w", "after", "x")) << c.name;
        }
        Store s = open();
        EXPECT_EQ(s.ops().size(), 10u) << c.name;
        ASSERT_NE(s.get("after"), std::nullopt) << c.name;
        // Nine ops were kept, so the next seq is 10 again, the number the lost k9 had. A lost line
        // leaves no gap in the numbering here.
        EXPECT_EQ(s.ops().back().seq, 10u) << c.name;
    }
}

// Here the last line is whole and only its line feed is missing, so the op is kept instead of
// dropped. Without a line feed put in first, the next append would leave two JSON objects on one
// line.
TEST_F(StoreOpen, LastLineWithoutLineFeedGetsOneBeforeTheNextAppend) {
    fs::create_directories(log.parent_path());
    const std::string first = line(1, 5, "a", "1");
    spill(log, first.substr(0, first.size() - 1));
    {
        Store s = open();
        ASSERT_EQ(s.ops().size(), 1u);
        ASSERT_TRUE(s.put("w", "b", "2"));
    }
    Store s = open();
    EXPECT_EQ(s.ops().size(), 2u);
}

// Each case overwrites the meta file and opens the store. The case that opens stands last on
// purpose, because the checks after the loop read the file that this opening left behind.
TEST_F(StoreOpen, MetaFileRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_start;  // empty: opens
    };
    const std::vector<Case> cases = {
        {"no next_seq", R"({"version":2,"compacted_to":0,"compacted_at":0,"folded":0})",
         "corrupt op-log line 0: log meta: missing field `next_seq`"},
        {"no version", R"({"compacted_to":0,"compacted_at":0,"folded":0,"next_seq":1})",
         "corrupt op-log line 0: log meta: missing field `version`"},
        {"member twice", R"({"version":2,"compacted_to":0,"compacted_at":0,"folded":0,"next_seq":1,"next_seq":2})",
         "corrupt op-log line 0: log meta: duplicate field `next_seq`"},
        {"wrong type", R"({"version":2,"compacted_to":0,"compacted_at":0,"folded":0,"next_seq":"1"})",
         "corrupt op-log line 0: log meta: "},
        {"not JSON", "{", "corrupt op-log line 0: log meta: "},
        {"version beyond 32 bits", R"({"version":4294967296,"compacted_to":0,"compacted_at":0,"folded":0,"next_seq":1})",
         "corrupt op-log line 0: log meta: "},
        {"optional members absent and one unknown",
         R"({"version":7,"compacted_to":0,"compacted_at":0,"folded":0,"next_seq":1,"mystery":true})", ""},
    };
    for (const auto& c : cases) {
        fs::create_directories(meta.parent_path());
        spill(meta, c.text);
        auto s = Store::open(log, "me");
        if (c.error_start.empty()) {
            ASSERT_TRUE(s) << c.name << ": " << s.error().text();
            EXPECT_TRUE(s->meta().peers.empty() && s->meta().readers.empty() && s->meta().pushed.empty());
            EXPECT_EQ(s->meta().synced_at, 0u);
            EXPECT_EQ(s->meta().version, 7u) << "written back unchanged";
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().kind, StoreError::Corrupt);
            EXPECT_EQ(s.error().line, 0u);
            EXPECT_TRUE(s.error().text().starts_with(c.error_start)) << c.name << ": " << s.error().text();
        }
    }
    // The text given had version 7 and an unknown member. The store keeps a version it was given
    // but writes only members it knows.
    const std::string saved = slurp(meta);
    EXPECT_EQ(saved.find("mystery"), std::string::npos) << "unknown members are gone after the next save";
    EXPECT_NE(saved.find("\"version\": 7"), std::string::npos);
}

// The next seq is the larger of the meta file's next_seq and the log's highest seq plus one. With
// 10 and a log up to 4 it is 10, as the log alone would give 5 and hand out used numbers; with 3
// and a log up to 7 it is 8.
TEST_F(StoreOpen, NextSeqFromMetaAndLog) {
    struct Case {
        std::uint64_t meta_next;
        std::uint64_t log_top;
        std::uint64_t expected;
    };
    for (const auto& c : std::vector<Case>{{10, 4, 10}, {3, 7, 8}, {1, 0, 1}}) {
        fs::remove_all(space / "_meta");
        fs::create_directories(meta.parent_path());
        spill(meta, meta_text(c.meta_next, "[]"));
        std::string bytes;
        // A log_top of 0 writes no lines, which leaves an empty log beside the meta file.
        for (std::uint64_t i = 1; i <= c.log_top; ++i) bytes += line(i, i, "k", "v");
        spill(log, bytes);
        Store s = open();
        EXPECT_EQ(s.next_seq(), c.expected) << c.meta_next << "/" << c.log_top;
        EXPECT_EQ(s.meta().next_seq, c.expected);
        auto op = s.put("w", "x", "y");
        ASSERT_TRUE(op);
        EXPECT_EQ(op->seq, c.expected);
    }
}

// A line without an origin is taken as this replica's own: `by` becomes the name the store was
// opened with and oseq becomes the line's seq. This happens in memory only. A line that names its
// origin keeps it, here peer and 40 although its seq is 2.
TEST_F(StoreOpen, OldLinesWithoutOriginAreAdopted) {
    fs::create_directories(log.parent_path());
    const std::string bytes = line(1, 1, "a", "1") + line(2, 2, "b", "2", "peer", 40);
    spill(log, bytes);
    Store s = open("mine");
    ASSERT_EQ(s.ops().size(), 2u);
    EXPECT_EQ(s.ops()[0].by, "mine");
    EXPECT_EQ(s.ops()[0].oseq, 1u);
    EXPECT_EQ(s.ops()[1].by, "peer");
    EXPECT_EQ(s.ops()[1].oseq, 40u);
    // The adopted origin also counts when asking whether an op is held.
    EXPECT_TRUE(s.holds(HeldId{"mine", 1}));
    EXPECT_EQ(slurp(log), bytes) << "the file keeps them as they were";
}

// The greater hlc wins, then the greater `by`, then the greater oseq; on a full tie the op read
// first stays. For k, "b" beats "a" although its oseq is 1 against 9. For h, hlc 4 beats 3
// although the older op comes later in the log and has the greater `by` and oseq.
TEST_F(StoreOpen, WinnerOrderBuildsTheIndex) {
    fs::create_directories(log.parent_path());
    spill(log, line(1, 5, "k", "by-b", "b", 1) + line(2, 5, "k", "by-a", "a", 9) +  // greater by wins
                   line(3, 5, "j", "low", "x", 1) + line(4, 5, "j", "high", "x", 2) +  // then oseq
                   line(5, 5, "i", "first", "x", 7) + line(6, 5, "i", "second", "x", 7) +  // equal: earlier stays
                   line(7, 4, "h", "newer", "x", 1) + line(8, 3, "h", "older", "z", 9));
    Store s = open();
    EXPECT_EQ(*s.get("k")->value, "by-b");
    EXPECT_EQ(*s.get("j")->value, "high");
    EXPECT_EQ(*s.get("i")->value, "first");
    EXPECT_EQ(*s.get("h")->value, "newer");
    EXPECT_EQ(s.key_count(), 4u);
}

// The meta file's name does not follow the log's name: notes.table.jsonl still gets
// space.meta.json in its own folder.
TEST_F(StoreOpen, OpenPutsTheMetaFileBesideAnyLog) {
    const fs::path other = space / "notes.table.jsonl";
    {
        auto s = Store::open(other, "me");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->meta_path(), space / "space.meta.json");
    }
    EXPECT_TRUE(fs::exists(space / "space.meta.json"));
}

// Opening creates the folders below a space but not the space itself, so a space that was removed
// or moved away does not come back as an empty one.
TEST_F(StoreOpen, MissingSpaceFolderIsNotRecreated) {
    fs::remove_all(space);
    auto s = Store::open(log, "me");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, StoreError::Io);
    EXPECT_EQ(s.error().io.kind, ErrorKind::not_found);
    EXPECT_FALSE(fs::exists(space));
    // Outside any space, missing parents are created.
    auto loose = Store::open_at(dir / "a" / "b" / "x.jsonl", dir / "c" / "x.meta.json", "me");
    ASSERT_TRUE(loose) << loose.error().text();
    EXPECT_TRUE(fs::exists(dir / "c" / "x.meta.json"));
}

TEST_F(StoreOpen, OneOpenStorePerLog) {
    auto first = Store::open(log, "me");
    ASSERT_TRUE(first);
    // Another spelling of the same path. The claim has to be compared on the resolved path, or the
    // "." would let a second store in.
    auto second = Store::open(space / "_meta" / "." / "space.jsonl", "me");
    ASSERT_FALSE(second) << "two open values would hand out the same seq";
    EXPECT_EQ(second.error().kind, StoreError::Io);
    Store moved = std::move(*first);
    // Destroys the moved-from store inside `first`. That must not release the claim, which now
    // belongs to `moved`. The error is only a value to assign; nothing reads it.
    first = std::unexpected(StoreError::value_too_large());
    EXPECT_FALSE(Store::open(log, "me")) << "the claim moves with the store";
    { Store dropped = std::move(moved); }
    EXPECT_TRUE(Store::open(log, "me")) << "dropping the store frees the log";
}

// A folder moved away while a store of its log is open: its path stays
// claimed until the store is gone, and only paths at or inside it wait.
TEST_F(StoreOpen, AWaitForALogsClaimEndsWhenTheStoreIsGone) {
    // A wait of zero only asks whether the path is free at this moment.
    constexpr std::chrono::milliseconds none{0};
    EXPECT_TRUE(Store::wait_closed_within(space, none));
    // Held by pointer so that another thread can end the store below.
    auto held = std::make_unique<Store>(open());
    fs::rename(space, dir / "moved");
    fs::create_directories(space);
    // A path has to wait if it is the claimed log or a folder above it. The comparison goes by
    // path components: the space's path with "2" appended starts with the same characters but is
    // another folder. The place the folder was moved to is free, because the claim stays on the
    // path used at opening.
    const struct {
        fs::path path;
        bool free;
    } cases[] = {
        {log, false},
        {space, false},
        {space / "_meta" / "", false},
        {space / "_meta" / "other.jsonl", true},
        {space.string() + "2", true},
        {dir / "moved", true},
    };
    for (const auto& one : cases)
        EXPECT_EQ(Store::wait_closed_within(one.path, std::chrono::milliseconds(20)), one.free) << one.path;
    const auto refused = Store::open(log, "me");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io.kind, ErrorKind::conflict) << "the old path is still claimed";

    // Ends the store while this thread waits. The minute is only an upper limit; the wait is meant
    // to return once the claim is gone. `held` must not be touched here before the join.
    std::thread dropping([&] { held.reset(); });
    EXPECT_TRUE(Store::wait_closed_within(space, std::chrono::minutes(1)));
    dropping.join();
    EXPECT_TRUE(Store::open(log, "me")) << "a new folder at the old path opens its own log";
}

// A folder moved away with its log open, then let go: a store opens at
// the old path at once, the old one reads what it holds and writes
// nowhere, and its end does not free the path the new one holds.
TEST_F(StoreOpen, ALogLetGoWithItsFolderOpensAnewAndTheOldStoreWritesNothing) {
    auto held = std::make_unique<Store>(open());
    ASSERT_TRUE(held->put("w", "a", "1"));
    fs::rename(space, dir / "moved");
    fs::create_directories(space);
    // Releasing a folder that does not contain the log has to leave the claim alone.
    Store::release_claims_under(dir / "elsewhere");
    ASSERT_FALSE(Store::open(log, "me")) << "only the folder named is let go";

    Store::release_claims_under(space);
    auto fresh = Store::open(log, "me");
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_TRUE(fresh->ops().empty());
    EXPECT_EQ(held->ops().size(), 1u) << "the old store still reads what it holds";
    // The old store is refused even though a new log now exists at its path. Appending there would
    // put its ops and numbers into a log that belongs to `fresh`.
    const auto refused = held->put("w", "b", "2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io.kind, ErrorKind::not_found) << refused.error().text();
    EXPECT_FALSE(held->set_reader_mark("r", 1));
    EXPECT_EQ(slurp(log), "") << "nothing of the old store reached the new log";

    // `fresh` must still be alive here: the old store's end may free only a claim it still owns,
    // and its own was let go before.
    held.reset();
    EXPECT_FALSE(Store::open(log, "me")) << "the new store still holds the path";
    EXPECT_TRUE(fresh->put("w", "c", "3"));
}

// Peek returns the winner of each key under the prefix, deletions included. Of the four lines, the
// deletion of t/a beats its put by hlc 2 over 1, t/b stands alone and u/c is outside "t/", which
// leaves two. It neither adopts lines without an origin nor creates a meta file.
TEST_F(StoreOpen, PeekReadsOnlyTheLog) {
    auto missing = Store::peek(log, "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, StoreError::Io);
    EXPECT_EQ(missing.error().io.kind, ErrorKind::not_found);

    fs::create_directories(log.parent_path());
    spill(log, line(1, 1, "t/a", "1") + deletion_line(2, 2, "t/a") + line(3, 3, "t/b", "2") + line(4, 4, "u/c", "3"));
    auto got = Store::peek(log, "t/");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].key, "t/a");
    EXPECT_FALSE((*got)[0].value);
    EXPECT_EQ((*got)[0].by, "") << "not adopted";
    EXPECT_EQ((*got)[1].key, "t/b");
    EXPECT_FALSE(fs::exists(meta));
}

// ---- compaction ----

std::string log_of(std::size_t count, std::size_t keys) {
    std::string bytes;
    for (std::size_t i = 1; i <= count; ++i)
        bytes += line(i, 1000 + i, "k" + std::to_string(i % keys), std::to_string(i), "me", i);
    return bytes;
}

// An opening compacts from 1000 ops on, and only if at least half of them are superseded. 1000 ops
// over 500 keys have 500 superseded and shrink to 500; over 501 keys only 499 are superseded and
// all stay. 999 ops over one key stay too, being one short.
TEST_F(StoreOpen, CompactionThreshold) {
    struct Case {
        std::size_t ops;
        std::size_t keys;
        std::size_t after;
    };
    for (const auto& c : std::vector<Case>{{1000, 400, 400}, {999, 1, 999}, {1000, 501, 1000}, {1000, 500, 500}}) {
        fs::remove_all(space / "_meta");
        fs::create_directories(log.parent_path());
        spill(log, log_of(c.ops, c.keys));
        {
            Store s = open();
            EXPECT_EQ(s.ops().size(), c.after) << c.ops << " over " << c.keys;
        }
        // The first store is closed by now, which frees the log for this one. It shows that the
        // file itself was rewritten and not just the ops in memory.
        auto as_is = Store::open_as_is(log, meta, "me");
        ASSERT_TRUE(as_is);
        EXPECT_EQ(as_is->ops().size(), c.after) << "the file holds what the store kept";
    }
}

TEST_F(StoreOpen, CompactionOfOneKey) {
    fs::create_directories(log.parent_path());
    spill(log, log_of(1000, 1));
    Store s = open();
    ASSERT_EQ(s.ops().size(), 1u);
    EXPECT_EQ(s.ops()[0].seq, 1000u);
    // Counts the ops dropped: 1000 read, 1 kept.
    EXPECT_EQ(s.meta().folded, 999u);
    EXPECT_EQ(s.meta().compacted_to, 1000u);
    EXPECT_GT(s.meta().compacted_at, 0u);
    EXPECT_EQ(slurp(log), line(1000, 2000, "k0", "1000", "me", 1000));
    EXPECT_FALSE(fs::exists(space / "_meta" / "space.rewriting"));
    auto next = s.put("w", "k0", "after");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 1001u) << "numbering goes on after the highest seq ever given";
    EXPECT_TRUE(s.holds(HeldId{"me", 1000}));
    // Only ops still in the store count as held, so a superseded op that was folded away no longer
    // does.
    EXPECT_FALSE(s.holds(HeldId{"me", 999}));
}

// A deletion may go only when a checkpoint at or past its seq is old enough and every reader has
// reached it. Without any readers, it may go only if the log has no op of another replica, since
// that replica might not have seen the deletion.
TEST_F(StoreOpen, CompactionKeepsDeletionsUntilOldAndTakenByEveryone) {
    struct Case {
        const char* name;
        std::string marks;
        std::string readers;
        bool foreign_op;
        bool deletion_kept;
    };
    // Marks are [seq, milliseconds]. This one covers the deletion at seq 1000 but was made just
    // now, while [1000,1000] dates from one second after the epoch and is old by any measure.
    const std::string recent = "[[1000," + std::to_string(now_ms()) + "]]";
    const std::vector<Case> cases = {
        {"no old checkpoint", recent, "{}", false, true},
        {"a reader below it", "[[1000,1000]]", R"({"r":999})", false, true},
        {"another replica's op and no readers", "[[1000,1000]]", "{}", true, true},
        {"old, only this replica, no readers", "[[1000,1000]]", "{}", false, false},
        {"old, every reader past it", "[[1000,1000]]", R"({"r":1000,"s":2000})", true, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(space / "_meta");
        fs::create_directories(log.parent_path());
        std::string bytes;
        // With the put and the deletion of "d" this makes 1000 ops over two keys, so the opening
        // compacts. The foreign op is the first line, which later lines supersede; it still counts
        // as a sign of another replica.
        for (std::uint64_t i = 1; i <= 998; ++i)
            bytes += line(i, i, "a", std::to_string(i), c.foreign_op && i == 1 ? "other" : "me", i);
        bytes += line(999, 999, "d", "x", "me", 999);
        bytes += deletion_line(1000, 1000, "d", "me");
        spill(log, bytes);
        spill(meta, meta_text(1001, c.marks, c.readers));
        Store s = open();
        const bool kept = s.winner("d").has_value();
        EXPECT_EQ(kept, c.deletion_kept) << c.name;
        // The winner of "a" remains in each case, plus the deletion if it is kept. The put of "d"
        // goes either way, so dropping the deletion can't bring the value back.
        EXPECT_EQ(s.ops().size(), c.deletion_kept ? 2u : 1u) << c.name;
        EXPECT_EQ(s.get("d"), std::nullopt) << c.name;
    }
}

// A compaction that cannot write its new file takes the half-written file
// away again and leaves the log as it was.
TEST_F(StoreOpen, FailedCompactionRemovesItsFile) {
    fs::create_directories(log.parent_path());
    const std::string bytes = log_of(1000, 400);
    spill(log, bytes);
    spill(meta, meta_text(1001, "[]"));
    // The file size limit holds for a whole process and a lowered hard limit can't normally be
    // raised again, so the opening runs in a child and the test process keeps its own limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes is too little for the 400 ops the compaction would keep, so writing the new
        // file fails partway. With SIGXFSZ ignored, the write returns an error instead of ending
        // the child.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto s = Store::open(log, "me");
        // The child reports through its exit code alone. Leaving by _exit skips the exit handlers
        // and the rest of the test run that it copied from the parent.
        const bool failed_with_io = !s && s.error().kind == StoreError::Io;
        ::_exit(failed_with_io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Fails if a signal ended the child, in which case there would be no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the opening fails with Io";
    EXPECT_FALSE(fs::exists(space / "_meta" / "space.rewriting"));
    EXPECT_EQ(slurp(log), bytes);
}

}  // namespace
}  // namespace tarnwick::store::testing::store_open_test

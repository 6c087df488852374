// Marks kept for peers, doors and readers, and the broadcast of new
// operations and pushes.

#include <thread>

#include "store_test_util.hpp"

namespace tarnwick::store::testing::store_marks_test {
namespace {

using StoreMarks = StoreDir;
using Marks = std::map<std::string, std::uint64_t>;

// Reads the meta file back from disk, so a test can tell what was saved from what is only held in
// memory. It returns a value, so a fatal ASSERT can't be used here: text that doesn't parse is
// recorded as a failure and the caller goes on with an empty Meta.
Meta saved(const fs::path& meta) {
    auto m = Meta::from_text(slurp(meta));
    EXPECT_TRUE(m);
    return m ? *m : Meta{};
}

// These marks take whatever value comes last, so p goes from 9 down to 4. Zero means no mark: it
// removes q and never enters "gone".
TEST_F(StoreMarks, PeerAndPushedMarks) {
    Store s = open();
    ASSERT_TRUE(s.set_peer_mark("p", 9));
    ASSERT_TRUE(s.set_peer_mark("p", 4));
    ASSERT_TRUE(s.set_peer_mark("q", 2));
    ASSERT_TRUE(s.set_peer_mark("q", 0));
    ASSERT_TRUE(s.set_pushed_mark("door", 7));
    ASSERT_TRUE(s.set_pushed_mark("gone", 0));
    EXPECT_EQ(s.meta().peers, (Marks{{"p", 4}}));
    EXPECT_EQ(s.meta().pushed, (Marks{{"door", 7}}));
    EXPECT_EQ(saved(meta), s.meta());
}

TEST_F(StoreMarks, ReaderMarksNeverGoDown) {
    Store s = open();
    ASSERT_TRUE(s.set_reader_mark("new", 0));
    EXPECT_EQ(s.meta().readers, (Marks{{"new", 0}})) << "a new reader enters even at 0";
    ASSERT_TRUE(s.set_reader_mark("r", 5));
    // A save puts a new file in place of the old one, so the inode number tells whether one
    // happened. Comparing contents would miss a save that wrote the same marks again.
    const auto file = inode_of(meta);
    ASSERT_TRUE(s.set_reader_mark("r", 3));
    ASSERT_TRUE(s.set_reader_mark("r", 5));
    EXPECT_EQ(s.meta().readers.at("r"), 5u);
    EXPECT_EQ(inode_of(meta), file) << "nothing saved";
    ASSERT_TRUE(s.forget_reader("nobody"));
    EXPECT_EQ(inode_of(meta), file) << "nothing to forget, nothing saved";
    // Exactly one save lies between the two inode readings. After a second one the file system
    // could hand out the first number again.
    ASSERT_TRUE(s.forget_reader("r"));
    EXPECT_NE(inode_of(meta), file);
    EXPECT_EQ(saved(meta).readers, (Marks{{"new", 0}}));
}

TEST_F(StoreMarks, AdoptMarks) {
    struct Case {
        const char* name;
        Marks peers, pushed;
        std::string from, to;
        Marks peers_after, pushed_after;
        bool saves;
    };
    // In the second case the mark 3 under "old" is dropped, not merged into the 8 under "new".
    // That still changes the marks, so a save is expected.
    const std::vector<Case> cases = {
        {"moves both", {{"old", 3}}, {{"old", 4}}, "old", "new", {{"new", 3}}, {{"new", 4}}, true},
        {"new keeps its own", {{"old", 3}, {"new", 8}}, {}, "old", "new", {{"new", 8}}, {}, true},
        {"same name", {{"old", 3}}, {}, "old", "old", {{"old", 3}}, {}, false},
        {"nothing under old", {{"x", 1}}, {}, "old", "new", {{"x", 1}}, {}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(space / "_meta");
        Store s = open();
        // The marks are planted straight in memory and saved once, so the inode read below is the
        // baseline and any later change comes from adopt_marks.
        s.meta().peers = c.peers;
        s.meta().pushed = c.pushed;
        s.meta().readers = {{"old", 1}};
        ASSERT_TRUE(s.save_meta());
        const auto file = inode_of(meta);
        ASSERT_TRUE(s.adopt_marks(c.from, c.to));
        EXPECT_EQ(s.meta().peers, c.peers_after) << c.name;
        EXPECT_EQ(s.meta().pushed, c.pushed_after) << c.name;
        EXPECT_EQ(s.meta().readers, (Marks{{"old", 1}})) << c.name << ": readers are not touched";
        EXPECT_EQ(inode_of(meta) != file, c.saves) << c.name;
    }
}

TEST_F(StoreMarks, Taken) {
    Store s = open();
    EXPECT_EQ(s.taken(), std::nullopt);
    ASSERT_TRUE(s.set_peer_mark("peer", 50));
    EXPECT_EQ(s.taken(), std::nullopt) << "peers do not count";
    ASSERT_TRUE(s.set_reader_mark("reader", 5));
    ASSERT_TRUE(s.set_pushed_mark("door", 9));
    EXPECT_EQ(s.taken(), 9u);
    // Zero acts differently on the two kinds: the reader stays at 5, as its mark can't go down,
    // while the door's 9 is removed. The highest mark left is then 5.
    ASSERT_TRUE(s.set_reader_mark("reader", 0));
    ASSERT_TRUE(s.set_pushed_mark("door", 0));
    EXPECT_EQ(s.taken(), 5u);
}

TEST_F(StoreMarks, ForgetPeersKeepsCheckpointsAndSyncTime) {
    Store s = open();
    ASSERT_TRUE(s.put("w", "k", "v"));
    ASSERT_TRUE(s.set_peer_mark("p", 1));
    ASSERT_TRUE(s.set_pushed_mark("d", 1));
    ASSERT_TRUE(s.set_reader_mark("r", 1));
    ASSERT_TRUE(s.mark_synced());
    EXPECT_GT(s.meta().synced_at, 0u);
    // A copy, not a reference: forget_peers changes the store's own meta, and a reference would
    // compare it with itself.
    const Meta before = s.meta();
    ASSERT_TRUE(s.forget_peers());
    EXPECT_TRUE(s.meta().peers.empty() && s.meta().pushed.empty() && s.meta().readers.empty());
    EXPECT_EQ(s.meta().marks, before.marks);
    EXPECT_EQ(s.meta().synced_at, before.synced_at);
    const Meta on_disk = saved(meta);
    EXPECT_EQ(on_disk, s.meta());
    // The single put took seq 1, so the next one is 2.
    EXPECT_EQ(on_disk.next_seq, 2u) << "every save carries next_seq";
}

TEST_F(StoreMarks, FailedSaveKeepsTheChangeForTheNextSave) {
    // Log and meta get separate folders, so that removing one makes saves fail while the log's
    // folder stays in place.
    const fs::path meta_dir = dir / "m";
    auto opened = Store::open_at(dir / "l" / "x.jsonl", meta_dir / "x.meta.json", "me");
    ASSERT_TRUE(opened);
    Store s = std::move(*opened);
    fs::remove_all(meta_dir);
    auto r = s.set_peer_mark("p", 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Io);
    EXPECT_EQ(s.meta().peers.at("p"), 3u);
    fs::create_directories(meta_dir);
    // Setting a different mark is enough: a save writes the whole meta, so the peer mark left in
    // memory by the failed save goes to disk too.
    ASSERT_TRUE(s.set_pushed_mark("d", 4));
    const Meta on_disk = saved(meta_dir / "x.meta.json");
    EXPECT_EQ(on_disk.peers.at("p"), 3u);
    EXPECT_EQ(on_disk.pushed.at("d"), 4u);
}

// ---- broadcast ----

TEST_F(StoreMarks, PushIsBroadcastButNeverStored) {
    Store s = open();
    ASSERT_TRUE(s.put("w", "k", "v"));
    const std::string log_before = slurp(log);
    auto rx = s.subscribe();
    s.push_from("member:did:dht:x", "typing", std::optional<std::string_view>("alice"));
    s.push_event("daemon", "hello");
    auto first = rx.try_receive();
    ASSERT_TRUE(std::holds_alternative<Op>(first));
    const Op& push = std::get<Op>(first);
    // The expected hlc is read after both pushes, so this also checks that the second push did not
    // move the store's clock. Both seq and oseq are 0, as a push takes no number in the log.
    EXPECT_EQ(push.to_json_text(),
              R"({"seq":0,"hlc":)" + std::to_string(s.hlc()) +
                  R"(,"writer":"member:did:dht:x","key":"~push","value":"typing","by":"","oseq":0,"from":"alice"})");
    auto second = rx.try_receive();
    ASSERT_TRUE(std::holds_alternative<Op>(second));
    // With no sender given, the op carries no "from" field at all.
    EXPECT_TRUE(std::get<Op>(second).extra.empty());
    EXPECT_EQ(std::get<Op>(second).writer, "daemon");
    EXPECT_EQ(slurp(log), log_before);
    EXPECT_EQ(s.ops().size(), 1u);
    EXPECT_EQ(s.key_count(), 1u);

    auto late = s.subscribe();
    EXPECT_TRUE(std::holds_alternative<Empty>(late.try_receive())) << "a later receiver sees no earlier push";
}

}  // namespace
}  // namespace tarnwick::store::testing::store_marks_test

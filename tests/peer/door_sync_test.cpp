// The op exchange against the real door over QUIC: what this device pushes
// the door takes and what the door has comes back, reserved rows only when
// they verify for the space; the marks make the next exchange send and ask
// for nothing more; a large log goes in batches the door takes, and a
// large log of the door's comes in bounded answers over several exchanges;
// a sender written to the protocol alone, which expects every op above its
// mark back, ends level with the door all the same.

#include <set>
#include <tuple>

#include "peer/envelope.hpp"
#include "peer/exchange.hpp"
#include "peer_test_util.hpp"
#include "real_door.hpp"

namespace tarnwick::peer::door_sync_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

const std::string k_space = "spacesync";

class DoorSync : public RealDoorTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        const auto folder = space_folder(k_space);
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        // A member row the owner wrote unsigned: it stands at the door, but
        // a copy takes reserved rows only when they verify for the space.
        ASSERT_TRUE(rows->put("owner:" + owner, "member/" + editor, R"({"role":"collaborator"})"));
        ASSERT_TRUE(rows->put("member:" + owner, "notes/door", "from the door"));
        auto access = std::make_unique<door::Access>(
            space::Tier::open,
            roles::MemberList{{roles::Member{editor, roles::Role::collaborator, ""},
                               roles::Member{owner, roles::Role::owner, ""}}},
            key_of(1));
        live = std::make_shared<door::LiveSpace>(k_space, "door", owner, folder, space::Space{},
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon, key_of(1));
        live->access->owners.set({owner});
        token = live->access->new_device_session(editor, editor, std::nullopt);
        serve(live);
        open_door();
        way = way_to("127.0.0.1", door->port(), k_space);
        auto local_log = store::Store::open(temp.path() / "mine.jsonl", "mine");
        ASSERT_TRUE(local_log);
        mine.emplace(std::move(*local_log));
    }
    PeerResult<Synced> sync(std::string_view scope = {}) { return sync_into(*mine, scope); }
    PeerResult<Synced> sync_into(door::Exclusive<store::Store>& log, std::string_view scope) {
        const Door at{way, k_space, key_of(1), token};
        return exchange(log, scope, at, "wt://#door", {k_space}, [](const store::Store&) { return true; });
    }

    const std::string owner = "did:dht:owner", editor = "did:dht:editor";
    std::shared_ptr<door::LiveSpace> live;
    std::string way, token;
    std::optional<door::Exclusive<store::Store>> mine;
};

TEST_F(DoorSync, PushedAndPulledWithTheirMarks) {
    ASSERT_TRUE(mine->lock()->put("member:" + editor, "notes/mine", "from this device"));
    auto first = sync();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->sent, 1u);
    EXPECT_EQ(first->merged, 1u);
    EXPECT_EQ(first->taken, 1u);  // the unsigned member row is not taken
    EXPECT_TRUE(mine->lock()->get("notes/door"));
    EXPECT_FALSE(mine->lock()->get("member/" + editor));
    EXPECT_TRUE(live->rows->lock()->get("notes/mine"));

    // Nothing new either way: nothing sent, nothing back.
    auto second = sync();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->sent, 0u);
    EXPECT_EQ(second->taken, 0u);
}

TEST_F(DoorSync, LargeLogsBothWays) {
    const std::string value(60'000, 'v');
    {
        auto held = mine->lock();
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(held->put("member:" + editor, "r" + std::to_string(i), value));
    }
    auto pushed = sync("big");
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->sent, 300u);
    EXPECT_EQ(pushed->merged, 300u);

    // The door's own large table comes in bounded answers, one per exchange.
    {
        auto table = live->shelf(door::Shelf{door::Shelf::Table{"wide"}});
        ASSERT_TRUE(table);
        auto held = (*table)->lock();
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(held->put("member:" + owner, "w" + std::to_string(i), value));
    }
    // A store of its own folder: a folder's stores share one meta file.
    std::filesystem::create_directories(temp.path() / "wide");
    auto opened = store::Store::open(temp.path() / "wide" / "wide.jsonl", "mine");
    ASSERT_TRUE(opened);
    door::Exclusive<store::Store> wide(std::move(*opened));
    std::uint64_t taken = 0;
    int exchanges = 0;
    for (; exchanges < 10; ++exchanges) {
        auto got = sync_into(wide, "wide");
        ASSERT_TRUE(got) << got.error().message();
        if (got->taken == 0) break;
        taken += got->taken;
    }
    EXPECT_EQ(taken, 300u);
    EXPECT_GE(exchanges, 2);
}

std::uint64_t last_seq(const store::Store& log) { return log.ops().empty() ? 0 : log.ops().back().seq; }

std::set<std::tuple<std::string, std::uint64_t, std::string, std::string>> contents(const store::Store& log) {
    std::set<std::tuple<std::string, std::uint64_t, std::string, std::string>> out;
    for (const store::OpRef op : log.ops())
        out.emplace(std::string(op.by), op.oseq, std::string(op.key), std::string(op.value.value_or("")));
    return out;
}

// A sender that knows only the protocol: it sends every op above its
// pushed mark, takes every op of the answer as the door's log above its
// mark (its own among them, it expects), merges them all, and moves its
// marks as the protocol says. What it sent and what it got back.
struct BookSender {
    store::Store log;
    std::uint64_t mark = 0, pushed = 0;

    std::pair<std::size_t, std::size_t> exchange(const std::string& way, const std::string& token) {
        std::string body;
        std::size_t sent = 0;
        for (const store::OpRef op : log.since(pushed)) {
            body += op.to_json_text() + "\n";
            ++sent;
        }
        const std::uint64_t high_at_send = last_seq(log);
        auto reply = envelope_within(way, k_space, key_of(1), "SYNC " + std::to_string(mark) + " s:" + token, body, 10);
        EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().message());
        if (!reply || reply->status != 200) return {sent, 0};
        const json answer = json::parse(reply->body);
        std::vector<store::Op> ops;
        for (const auto& op : answer["ops"]) ops.push_back(*store::read_op(op.dump()));
        const std::uint64_t before = last_seq(log);
        EXPECT_TRUE(log.merge_checked(ops, [](const store::Op&) { return true; }));
        const std::uint64_t high = answer["high"].get<std::uint64_t>();
        if (high >= mark) {
            mark = high;
            pushed = before == high_at_send ? last_seq(log) : high_at_send;
        } else {
            mark = pushed = 0;
        }
        return {sent, ops.size()};
    }
};

TEST_F(DoorSync, ASenderThatExpectsEveryOpBackEndsLevel) {
    auto opened = store::Store::open(temp.path() / "book.jsonl", "book");
    ASSERT_TRUE(opened);
    BookSender book{std::move(*opened)};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(book.log.put("member:" + editor, "notes/book" + std::to_string(i), "b"));
    // The door's two rows come back, and none of the three just sent.
    EXPECT_EQ(book.exchange(way, token), std::make_pair(std::size_t{3}, std::size_t{2}));
    EXPECT_EQ(book.mark, 5u);
    EXPECT_EQ(book.pushed, 5u);
    // Another device's row reaches the door meanwhile.
    ASSERT_TRUE(mine->lock()->put("member:" + editor, "notes/mine", "m"));
    ASSERT_TRUE(sync());
    ASSERT_TRUE(book.log.put("member:" + editor, "notes/book3", "b"));
    EXPECT_EQ(book.exchange(way, token), std::make_pair(std::size_t{1}, std::size_t{1}));
    // Level: nothing either way, and both logs hold the same rows.
    EXPECT_EQ(book.exchange(way, token), std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_TRUE(contents(book.log) == contents(*live->rows->lock()));
    EXPECT_EQ(contents(book.log).size(), 7u);
    // And this device's copy gets what the book sender sent.
    ASSERT_TRUE(sync());
    EXPECT_EQ(contents(*mine->lock()).size(), 6u);  // all but the member row nobody signed
}

}  // namespace
}  // namespace tarnwick::peer

// One op exchange against a scripted door that records every line and
// body: the scope's word, what is pushed and how the marks move, a door
// whose log restarted, a local write during the request, a large log sent
// in batches, answers that do not read, and
// what a door that is not trusted can hand over. Then against a door that
// keeps a log: batches pushed a few at a time with only the last one
// reading, for one batch to many, a failed batch anywhere, and a door
// that echoes what it was sent and answers pushes with its high.

#include <set>
#include <tuple>

#include "door/line.hpp"
#include "door/sync_exchange.hpp"
#include "op_builder.hpp"
#include "peer/exchange.hpp"
#include "peer_test_util.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::peer::exchange_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;
using tarnwick::testing::op;

// A door's answer: these ops, this high mark.
std::string answer_of(const std::vector<store::Op>& ops, std::uint64_t high, std::uint64_t merged = 0) {
    json list = json::array();
    for (const auto& o : ops) list.push_back(json::parse(o.to_json_text()));
    return json{{"merged", merged}, {"ops", list}, {"high", high}, {"want", json::array()}}.dump();
}

class Exchange : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        auto opened = store::Store::open(temp.path() / "space.jsonl", "me");
        ASSERT_TRUE(opened) << opened.error().text();
        log.emplace(std::move(*opened));
        door.script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            const std::size_t cut = request.find('\n');
            std::string answer;
            {
                std::lock_guard lock(mutex);
                seen.emplace_back(request.substr(0, cut), request.substr(cut + 1));
                if (answer_for) {
                    answer = answer_for(request.substr(0, cut));
                } else {
                    answer = answers.empty() ? answer_of({}, 0) : answers.front();
                    if (answers.size() > 1) answers.erase(answers.begin());
                }
                if (during) during();
            }
            return {answer.starts_with("!") ? answer.substr(1) : reply(200, answer)};
        });
    }
    void write_local(int count, std::size_t value_size = 1) {
        auto held = log->lock();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(held->put("member:did:dht:me", "k" + std::to_string(held->next_seq()), std::string(value_size, 'v')));
    }
    PeerResult<Synced> sync(std::string_view scope = {}, bool trusted = true) {
        return exchange(*log, scope, at, "wt://#door", {address}, [trusted](const store::Store&) { return trusted; });
    }
    std::uint64_t peers_mark() { return log->lock()->meta().peers["wt://#door"]; }
    std::uint64_t pushed_mark() { return log->lock()->meta().pushed["wt://#door"]; }
    std::vector<std::pair<std::string, std::string>> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
    static std::size_t lines_in(const std::string& body) { return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')); }

    tarnwick::testing::TempFolder temp;
    std::optional<door::Exclusive<store::Store>> log;
    ScriptedDoor door{io(), "127.0.0.1", {"space"}};
    const std::string way = door.way("127.0.0.1", "space");
    const std::string address = "space";
    const hail::CapabilityKey key = key_of(1);
    const std::string token = "tok";
    const Door at{way, address, key, token};

    std::mutex mutex;
    std::vector<std::string> answers;  // in turn; the last one stays; "!" and a whole reply for another status
    std::vector<std::pair<std::string, std::string>> seen;  // (line, body)
    std::function<void()> during;  // runs while the door answers
    std::function<std::string(const std::string& line)> answer_for;  // over `answers`, by the request's line
};

TEST_F(Exchange, TheScopesWord) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "SYNC 0 s:tok"},
        {"o:my file%", "SYNC 0 o:my%20file%25 s:tok"},
        {"d:notes", "SYNC 0 d:notes s:tok"},
        {"shared/a b.table.jsonl", "SYNC 0 t:shared/a%20b.table.jsonl s:tok"},
        {"notes", "SYNC 0 t:notes s:tok"},
    };
    for (const auto& [scope, line] : cases) {
        ASSERT_TRUE(sync(scope)) << scope;
        EXPECT_EQ(requests().back().first, line);
    }
    const auto before = requests().size();
    for (const char* bad : {"d:a b", "o:a\nb", "notes\r", "d:\x7f"}) EXPECT_FALSE(sync(bad)) << bad;
    EXPECT_EQ(requests().size(), before);
}

TEST_F(Exchange, PushesWhatIsNewAndMovesTheMarks) {
    write_local(3);
    answers = {answer_of({op("a").by("door", 1).get(), op("b").by("door", 2).get()}, 7, 3)};
    auto first = sync();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->sent, 3u);
    EXPECT_EQ(first->taken, 2u);
    EXPECT_EQ(first->merged, 3u);
    EXPECT_EQ(lines_in(requests().back().second), 3u);
    EXPECT_EQ(peers_mark(), 7u);
    EXPECT_EQ(pushed_mark(), 5u);  // what came from that door is not sent back
    EXPECT_TRUE(log->lock()->get("a"));

    answers = {answer_of({}, 7)};
    auto second = sync();
    ASSERT_TRUE(second);
    EXPECT_EQ(requests().back().first, "SYNC 7 s:tok");
    EXPECT_EQ(requests().back().second, "");
    EXPECT_EQ(second->sent, 0u);

    // The door's log restarted below the mark: both marks go, and the next
    // exchange asks from the start and sends everything.
    answers = {answer_of({}, 2), answer_of({}, 0)};
    ASSERT_TRUE(sync());
    EXPECT_FALSE(log->lock()->meta().peers.contains("wt://#door"));
    EXPECT_FALSE(log->lock()->meta().pushed.contains("wt://#door"));
    auto again = sync();
    ASSERT_TRUE(again);
    EXPECT_EQ(requests().back().first, "SYNC 0 s:tok");
    EXPECT_EQ(again->sent, 5u);
}

TEST_F(Exchange, ALocalWriteDuringTheRequestIsPushedNextTime) {
    write_local(3);
    answers = {answer_of({op("a").by("door", 1).get()}, 1), answer_of({}, 1)};
    during = [this] { write_local(1); };
    ASSERT_TRUE(sync());
    during = nullptr;
    EXPECT_EQ(pushed_mark(), 3u);  // high at send, not the log's end
    auto next = sync();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sent, 2u);  // the write made during the request, and the op merged after it
}

TEST_F(Exchange, ALargeLogGoesInFullBatches) {
    write_local(300, 60'000);  // about 18 MB
    answers = {answer_of({}, 0)};
    auto done = sync();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->sent, 300u);
    // They reach the door in any order: put back in the order sent, by the
    // seq each begins with.
    std::vector<std::pair<std::uint64_t, std::string>> sent;
    for (const auto& [line, body] : requests()) {
        ASSERT_TRUE(body.starts_with("{\"seq\":"));
        sent.emplace_back(std::stoull(body.substr(7)), body);
    }
    std::ranges::sort(sent);
    ASSERT_GE(sent.size(), 18'000'000 / k_exchange_batch_bytes + 1);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::string& body = sent[i].second;
        EXPECT_LE(body.size(), exchange_batch_bound(i)) << "batch " << i;
        // Every batch but the last was full: its next line would not fit.
        if (i + 1 < sent.size()) {
            EXPECT_GT(body.size() + 60'200, exchange_batch_bound(i)) << "batch " << i;
        }
        lines += lines_in(body);
    }
    EXPECT_EQ(lines, 300u);
    EXPECT_EQ(pushed_mark(), 300u);
}

TEST_F(Exchange, ADoorThatRestartedIsAskedFromTheStartNextTime) {
    answers = {answer_of({}, 1000)};
    ASSERT_TRUE(sync());
    write_local(300, 60'000);
    // The pushes are answered with the door's high as it stands; the last
    // batch, the one that reads, below the mark it asked from: both marks go.
    answer_for = [](const std::string& line) {
        return line == "SYNC 1000 s:tok" ? answer_of({}, 0) : answer_of({}, 5000);
    };
    auto done = sync();
    ASSERT_TRUE(done) << done.error().message();
    // The first exchange's request, then the batches: every one but one a push.
    const auto heard = requests();
    ASSERT_GE(heard.size(), 3u);
    const auto lines_are = [&heard](const std::string& line) {
        return static_cast<std::size_t>(
            std::ranges::count(heard, line, &std::pair<std::string, std::string>::first));
    };
    EXPECT_EQ(lines_are("SYNC 1000 s:tok"), 1u);
    EXPECT_EQ(lines_are("SYNC 18446744073709551615 s:tok"), heard.size() - 2);
    EXPECT_FALSE(log->lock()->meta().peers.contains("wt://#door"));
    EXPECT_FALSE(log->lock()->meta().pushed.contains("wt://#door"));
    answer_for = nullptr;
    answers = {answer_of({}, 0)};
    auto again = sync();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sent, 300u);
}

TEST_F(Exchange, AnswersThatDoNotReadMergeNothing) {
    write_local(1);
    const std::string op_a = op("a").by("door", 1).get().to_json_text();
    const std::pair<std::string, std::string> cases[] = {
        {R"({"ops":[)" + op_a + "]}", "the door's answer to a sync names no high mark"},
        {R"({"ops":[)" + op_a + R"(,{"key":1}],"high":9})", ""},
        {"not json", ""},
        {"!" + reply(403, "replication is for members of this space"),
         "peer refused the sync: replication is for members of this space"},
    };
    for (const auto& [answer, text] : cases) {
        answers = {answer};
        auto got = sync();
        ASSERT_FALSE(got) << answer;
        if (!text.empty()) {
            EXPECT_EQ(got.error().message(), text);
        }
        EXPECT_FALSE(log->lock()->get("a")) << answer;
        EXPECT_FALSE(log->lock()->meta().peers.contains("wt://#door")) << answer;
    }
}

TEST_F(Exchange, WhatADoorNotTrustedCanHandOver) {
    // An ordinary row, and a member row nobody signed for the space.
    answers = {answer_of({op("notes/x").by("door", 1).get(),
                          op("member/did:dht:eve").value(R"({"role":"owner"})").by("door", 2).get()},
                         2)};
    auto untrusted = sync({}, false);
    ASSERT_TRUE(untrusted) << untrusted.error().message();
    EXPECT_EQ(untrusted->taken, 0u);
    EXPECT_FALSE(log->lock()->get("notes/x"));
    EXPECT_FALSE(log->lock()->get("member/did:dht:eve"));

    answers = {answer_of({op("notes/x").by("door", 1).get(),
                          op("member/did:dht:eve").value(R"({"role":"owner"})").by("door", 2).get()},
                         2)};
    auto trusted = sync({}, true);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->taken, 1u);  // the forged member row never merges
    EXPECT_TRUE(log->lock()->get("notes/x"));
    EXPECT_FALSE(log->lock()->get("member/did:dht:eve"));

    // A chat row whose writer is not the author it names is left out, and counted.
    answers = {answer_of({op("bob/1").writer("member:did:dht:eve").by("door", 3).get(),
                          op("eve/1").writer("member:did:dht:eve").by("door", 4).get()},
                         4)};
    auto chat = sync("talk.chat", false);
    ASSERT_TRUE(chat) << chat.error().message();
    EXPECT_EQ(chat->left_out, 1u);
    EXPECT_EQ(chat->taken, 1u);  // a chat row is what an untrusted door may hand over
    EXPECT_TRUE(log->lock()->get("eve/1"));
    EXPECT_FALSE(log->lock()->get("bob/1"));
}

// Each op of a log as (by, oseq, key, value): two logs hold the same rows
// when these are equal, whatever order and seqs they came in.
std::set<std::tuple<std::string, std::uint64_t, std::string, std::string>> contents(const store::Store& log) {
    std::set<std::tuple<std::string, std::uint64_t, std::string, std::string>> out;
    for (const store::OpRef op : log.ops())
        out.emplace(std::string(op.by), op.oseq, std::string(op.key), std::string(op.value.value_or("")));
    return out;
}

// A door keeping a log of its own and answering SYNC as a door does: a
// push (the mark of all ones) is merged and answered with nothing and the
// log's last seq; any other mark with the ops above it, leaving out what
// the request carried and, unless it `echoes` as older doors did, what the
// same line pushed before. `refuse` picks the requests it answers 413.
class LogDoor {
public:
    LogDoor(const std::filesystem::path& folder, bool echoes) : echoes_(echoes) {
        std::filesystem::create_directories(folder);
        auto opened = store::Store::open(folder / "space.jsonl", "door");
        EXPECT_TRUE(opened);
        log_.emplace(std::move(*opened));
    }
    std::function<bool(const std::string& line, const std::vector<store::Op>& sent)> refuse;

    ScriptedDoor::Script script() {
        return [this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            const std::size_t cut = request.find('\n');
            const std::string line = request.substr(0, cut);
            const auto sent = door::sync_ops(request.substr(cut + 1));
            const std::uint64_t mark = door::sync_mark(line.substr(5, line.find(' ', 5) - 5));
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            if (refuse && refuse(line, sent)) return {reply(413, "too large")};
            door::Carried carried{log_->next_seq() - 1, 0, sent, {}};
            auto merged = log_->merge_checked(sent, [](const store::Op&) { return true; });
            EXPECT_TRUE(merged);
            carried.merged_upto = log_->next_seq() - 1;
            door::OpsAbove out;
            out.high = log_->next_seq() - 1;
            if (mark == door::k_push_only) {
                pushed_.note("tok", "space", {carried.merged_after, carried.merged_upto});
            } else {
                const auto ranges = pushed_.above("tok", "space", mark);
                carried.pushed = ranges;
                out = door::ops_above(*log_, mark, door::k_sync_ops_bytes, echoes_ ? door::Carried{} : carried);
            }
            for (const auto& op : json::parse(out.json)) echoed_ += op["by"] == "me";
            return {reply(200, R"({"merged":)" + std::to_string(merged ? merged->merged : 0) + R"(,"ops":)" +
                                   out.json + R"(,"high":)" + std::to_string(out.high) + R"(,"want":[]})")};
        };
    }
    void put(const std::string& key) {
        std::lock_guard lock(mutex_);
        ASSERT_TRUE(log_->put("member:did:dht:door", key, "1"));
    }
    auto contents_now() {
        std::lock_guard lock(mutex_);
        return contents(*log_);
    }
    std::uint64_t last() {
        std::lock_guard lock(mutex_);
        return log_->next_seq() - 1;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t echoed() {
        std::lock_guard lock(mutex_);
        return echoed_;
    }

private:
    bool echoes_;
    std::mutex mutex_;
    std::optional<store::Store> log_;
    door::PushedRanges pushed_;
    std::vector<std::string> lines_;
    std::size_t echoed_ = 0;
};

// What the batches of ours hold: ops of 64,000 bytes and a line of about
// 150 more, so that 8 fill the first with room to spare, then 16, 32, and
// 65 each of the largest.
constexpr std::size_t k_batched_op = 64'000;
constexpr int k_per_batch[] = {8, 16, 32, 65};
constexpr bool fills(std::size_t index, int ops) {
    const std::size_t bound = exchange_batch_bound(index);
    const auto count = static_cast<std::size_t>(ops);
    return count * (k_batched_op + 300) <= bound && (count + 1) * k_batched_op > bound;
}
static_assert(fills(0, 8) && fills(1, 16) && fills(2, 32) && fills(3, 65) && fills(9, 65));
// How many ops the first `batches` batches hold.
constexpr std::uint64_t ops_in(int batches) {
    std::uint64_t ops = 0;
    for (int i = 0; i < batches; ++i) ops += static_cast<std::uint64_t>(k_per_batch[std::min(i, 3)]);
    return ops;
}

class Pipelined : public Exchange {
protected:
    // A fresh log of ours and a door of `LogDoor`'s, the door holding two
    // rows of its own.
    LogDoor& fresh(const std::string& name, bool echoes = false) {
        const auto folder = temp.path() / name;
        std::filesystem::create_directories(folder / "ours");
        auto ours = store::Store::open(folder / "ours" / "space.jsonl", "me");
        EXPECT_TRUE(ours);
        log.reset();
        log.emplace(std::move(*ours));
        theirs = std::make_unique<LogDoor>(folder / "theirs", echoes);
        for (const char* key : {"notes/a", "notes/b"}) theirs->put(key);
        door.script_apart(theirs->script());
        return *theirs;
    }
    static constexpr std::size_t k_op = k_batched_op;
    void write_batches(int batches) { write_local(static_cast<int>(ops_in(batches)), k_op); }
    static bool push_line(const std::string& line) { return line == "SYNC 18446744073709551615 s:tok"; }

    std::unique_ptr<LogDoor> theirs;
};

TEST_F(Pipelined, EveryBatchButTheLastIsAPushAndTheLogsEndEqual) {
    // Nine: more than go on the wire at once.
    for (const int batches : {1, 2, 3, 9}) {
        SCOPED_TRACE(std::to_string(batches) + " batches");
        LogDoor& them = fresh("batches" + std::to_string(batches));
        write_batches(batches);
        auto done = sync();
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(done->sent, ops_in(batches));
        EXPECT_EQ(done->taken, 2u);
        const auto lines = them.lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(batches));
        EXPECT_EQ(std::ranges::count_if(lines, push_line), batches - 1);
        EXPECT_EQ(std::ranges::count(lines, std::string("SYNC 0 s:tok")), 1);
        EXPECT_EQ(them.echoed(), 0u);
        EXPECT_LE(door.most_open_at_once(), k_exchange_batches_in_flight);
        EXPECT_EQ(pushed_mark(), ops_in(batches) + 2);
        // Level: the next exchange sends and takes nothing, and whatever
        // order the batches were merged in, nothing of ours comes back.
        auto second = sync();
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->sent, 0u);
        EXPECT_EQ(second->taken, 0u);
        EXPECT_EQ(them.echoed(), 0u);
        EXPECT_EQ(peers_mark(), them.last());
        EXPECT_TRUE(contents(*log->lock()) == them.contents_now());
    }
}

TEST_F(Pipelined, AFailedBatchLosesNothing) {
    // The batch that holds the op of ours with this oseq is refused.
    struct Case {
        const char* what;
        std::uint64_t refused_oseq;
        std::uint64_t pushed_after;  // the pushed mark the failure leaves
    };
    const Case cases[] = {
        {"the first of three", 1, 0},
        {"the middle of three", ops_in(1) + 1, ops_in(1)},
        {"the last of three", ops_in(2) + 1, ops_in(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogDoor& them = fresh(std::string("failed ") + c.what);
        write_batches(3);
        const std::uint64_t oseq = c.refused_oseq;
        them.refuse = [oseq](const std::string&, const std::vector<store::Op>& sent) {
            return std::ranges::any_of(sent, [oseq](const store::Op& op) { return op.oseq == oseq; });
        };
        auto failed = sync();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "peer refused the sync: too large");
        EXPECT_EQ(pushed_mark(), c.pushed_after);
        // Only a read moves the read mark, and the one read failed or was passed over.
        EXPECT_EQ(peers_mark(), 0u);
        EXPECT_FALSE(log->lock()->get("notes/a"));

        them.refuse = nullptr;
        auto again = sync();
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->sent, ops_in(3) - c.pushed_after);
        EXPECT_TRUE(log->lock()->get("notes/a"));
        EXPECT_TRUE(contents(*log->lock()) == them.contents_now());
        // The last batches travel together and the door may merge the
        // reading one first, so its answer's mark can stop short of the
        // push merged after it; the next exchange reads the rest, all ours.
        auto level = sync();
        ASSERT_TRUE(level) << level.error().message();
        EXPECT_EQ(level->sent, 0u);
        EXPECT_EQ(level->taken, 0u);
        EXPECT_EQ(peers_mark(), them.last());
    }
}

// A door of an older build answers a push with the high of its log, and
// echoes what it was sent: the read mark never moves on such an answer,
// so the door's own rows above it still come, and the logs end equal.
TEST_F(Pipelined, AnOlderDoorsAnswersToPushesMoveNoReadMark) {
    LogDoor& them = fresh("older", true);
    // More than one answer of the door's bound holds, once echoed.
    write_batches(6);
    // Every push answered; the last batch, which reads, refused once.
    them.refuse = [](const std::string& line, const std::vector<store::Op>&) { return !push_line(line); };
    ASSERT_FALSE(sync());
    EXPECT_EQ(pushed_mark(), ops_in(5));
    EXPECT_EQ(peers_mark(), 0u);  // though each push was answered with the door's high
    them.refuse = nullptr;
    auto again = sync();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->taken, 2u);
    EXPECT_TRUE(log->lock()->get("notes/a"));
    // What it echoes fills answers of its bound: the rest comes next time.
    EXPECT_LT(peers_mark(), them.last());
    ASSERT_TRUE(sync());
    EXPECT_TRUE(contents(*log->lock()) == them.contents_now());
    EXPECT_EQ(peers_mark(), them.last());
    EXPECT_GT(them.echoed(), 0u);  // an older door gives back what it was sent; that merges nothing
}

}  // namespace
}  // namespace tarnwick::peer::exchange_test

// What two homes send each other for a chat, read and written apart from
// any store: the CHAT.PUT body, the CHAT.SYNC answer both ways, and push
// bodies cut under a bound.

#include <gtest/gtest.h>

#include "daemon/chats/wire.hpp"
#include "store/op.hpp"

namespace tarnwick::chats::chat_wire_test {
namespace {

// Builds ops in memory and runs them through the functions that read and write chat bodies.
// read_put and read_sync take text apart, while sync_answer and push_batches turn op references
// into text. Expected bodies come from the ops' own to_json_text, so the tests fix which ops are
// carried, in what order and under what bound, not how one op is spelled. Here bo sends the put
// body, and ann is the side that answers and pushes.
const std::string ann(52, 'a');
const std::string bo(52, 'b');

// Time and oseq follow seq, so a list in seq order is in order by each of the three.
store::Op op(std::uint64_t seq, const std::string& key, std::optional<std::string> value = "{}") {
    store::Op out;
    out.seq = seq;
    out.hlc = 1000 + seq;
    out.writer = "did:dht:x";
    out.key = key;
    out.value = std::move(value);
    out.by = "device";
    out.oseq = seq;
    return out;
}

std::string lines(const std::vector<store::Op>& ops) {
    std::string out;
    for (const auto& one : ops) out += one.to_json_text() + "\n";
    return out;
}

std::vector<std::string> keys(const std::vector<store::Op>& ops) {
    std::vector<std::string> out;
    for (const auto& one : ops) out.push_back(one.key);
    return out;
}

TEST(ChatPutBody, SplitsSaidFromStoredAndKeepsOnlyTheSendersRows) {
    const std::string body = "\n" + op(1, bo + "/m1").to_json_text() + "\nnot an op\n" +
                             lines({op(2, "~here"), op(3, ann + "/m2"), op(4, "got/" + bo), op(5, "read/" + ann),
                                    op(6, bo + "/call/~push"), op(7, "~here/more"), op(8, "did:dht:" + bo + "/m")}) +
                             op(9, "got/" + bo + "x").to_json_text();  // the last line has no line feed
    // Of the ops here, ann's two rows go because bo is the sender. "~here/more" and the key that
    // starts with a whole DID go as well, and so does "got/" with one character too many after
    // bo's address. The blank line and the line that is no op are passed over without losing those
    // after them.
    const PutBody read = read_put(body, bo);
    EXPECT_EQ(keys(read.transient), (std::vector<std::string>{"~here", bo + "/call/~push"}));
    EXPECT_EQ(keys(read.stored), (std::vector<std::string>{bo + "/m1", "got/" + bo}));
    EXPECT_TRUE(read_put("", bo).stored.empty());
}

TEST(ChatSyncAnswer, ReadsEachMemberAsItComes) {
    const std::string two = "[" + op(1, bo + "/a").to_json_text() + "," + op(2, bo + "/b").to_json_text() + "]";
    // Only text that is no JSON object fails. Below that each member falls back by itself: a bad
    // device reads as none, a bad high as 0 and bad ops as an empty list, while the other members
    // keep their values.
    const struct Case {
        const char* what;
        std::string body;
        bool fails;
        std::optional<std::string> device;
        std::uint64_t high;
        std::size_t ops;
    } cases[] = {
        {"a whole answer", R"({"device":"dev","high":7,"ops":)" + two + "}", false, "dev", 7, 2},
        {"no chat there", std::string(k_no_chat_answer), false, std::nullopt, 0, 0},
        {"a device that is no text", R"({"device":5,"high":3,"ops":[]})", false, std::nullopt, 3, 0},
        {"a high that is negative", R"({"device":"dev","high":-1,"ops":[]})", false, "dev", 0, 0},
        {"a high that is a fraction", R"({"device":"dev","high":1.5,"ops":[]})", false, "dev", 0, 0},
        {"ops that are no array", R"({"device":"dev","high":2,"ops":{}})", false, "dev", 2, 0},
        {"one element that is no op empties the list",
         R"({"high":2,"ops":[)" + op(1, bo + "/a").to_json_text() + R"(,{"seq":"x"}]})", false, std::nullopt, 2, 0},
        {"no JSON", "<html>", true, std::nullopt, 0, 0},
        {"JSON that is no object", "[1,2]", true, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_sync(c.body);
        // Stops the test on a mismatch, so the error and the value below are read only when they
        // are there.
        ASSERT_EQ(!read, c.fails);
        if (!read) {
            EXPECT_EQ(read.error().message, "their answer is not JSON");
            continue;
        }
        EXPECT_EQ(read->device, c.device);
        EXPECT_EQ(read->high, c.high);
        EXPECT_EQ(read->ops.size(), c.ops);
    }
}

TEST(ChatSyncAnswer, CarriesTheOwnRowsInOrderAndStopsAtTheBoundAfterTheLastLookedAt) {
    const std::vector<store::Op> held = {op(3, ann + "/a"), op(4, bo + "/theirs"), op(5, "read/" + ann),
                                         op(6, ann + "/b"), op(7, "got/" + bo)};
    std::vector<store::OpRef> refs(held.begin(), held.end());
    const auto whole = parse_json(sync_answer("dev", refs, 9, ann));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->dump().substr(0, 20), R"({"device":"dev","hig)") << "device first, then high";
    EXPECT_EQ((*whole)["high"], 9) << "the log's last op when every op was looked at";
    // Ops 3, 5 and 6 are ann's, her read mark among them; 4 and 7 carry bo's address and stay out.
    ASSERT_EQ((*whole)["ops"].size(), 3u);
    EXPECT_EQ((*whole)["ops"][2]["key"], ann + "/b");

    // A bound of one byte: one op goes, and high is the op looked at last.
    const auto cut = parse_json(sync_answer("dev", refs, 9, ann, 1));
    ASSERT_TRUE(cut);
    ASSERT_EQ((*cut)["ops"].size(), 1u);
    // Op 3 goes although it is longer than the bound, or the asker would get nothing and ask for
    // the same again. Op 4 is bo's and is passed over, and op 5 no longer fits, so high is 4 and
    // not 9.
    EXPECT_EQ((*cut)["high"], 4) << "the asker goes on after the other side's row it passed";
    const auto empty = parse_json(sync_answer("dev", {}, 0, ann));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), R"({"device":"dev","high":0,"ops":[]})");
}

TEST(ChatPushBatches, CutUnderTheBoundWithTheirLastSeq) {
    const std::vector<store::Op> mine = {op(1, ann + "/a", std::string(100, 'x')), op(2, ann + "/b"),
                                         op(5, ann + "/c", std::string(300, 'y')), op(8, ann + "/d")};
    std::vector<store::OpRef> refs(mine.begin(), mine.end());
    // Exactly the first two ops with a line feed each, so a batch that just fills the bound must
    // still be allowed.
    const std::size_t first = mine[0].to_json_text().size() + mine[1].to_json_text().size() + 2;
    const auto batches = push_batches(refs, first);
    ASSERT_EQ(batches.size(), 3u) << "the long op goes alone";
    // A batch's last is the seq of its final op, not a count: the gaps in 1, 2, 5, 8 show as 2, 5
    // and 8.
    EXPECT_EQ(batches[0].last, 2u);
    EXPECT_EQ(batches[0].body, lines({mine[0], mine[1]}));
    EXPECT_EQ(batches[1].last, 5u);
    EXPECT_EQ(batches[2].last, 8u);
    EXPECT_EQ(push_batches(refs).size(), 1u);
    // No ops means no batch at all, not one with an empty body.
    EXPECT_TRUE(push_batches({}).empty());
}

}  // namespace
}  // namespace tarnwick::chats::chat_wire_test
